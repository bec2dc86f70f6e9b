// One typical EC2 request built and signed, and one typical answer verified, as every
// service call does them.

#include <benchmark/benchmark.h>

#include "ebs/amazon_api_ebs.h"

namespace {

constexpr const char* kThreeVolumes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DescribeVolumesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
    "<requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId><volumeSet>"
    "<item><volumeId>vol-0a1b2c3d4e5f60001</volumeId><size>80</size><snapshotId/>"
    "<availabilityZone>us-east-1a</availabilityZone><status>in-use</status>"
    "<createTime>2026-12-01T10:00:00.000Z</createTime><attachmentSet><item>"
    "<volumeId>vol-0a1b2c3d4e5f60001</volumeId><instanceId>i-0123456789abcdef0</instanceId>"
    "<device>/dev/sdf</device><status>attached</status>"
    "<attachTime>2026-12-01T10:01:00.000Z</attachTime><deleteOnTermination>false"
    "</deleteOnTermination></item></attachmentSet><volumeType>gp3</volumeType><iops>3000</iops>"
    "<encrypted>false</encrypted><multiAttachEnabled>false</multiAttachEnabled></item>"
    "<item><volumeId>vol-0a1b2c3d4e5f60002</volumeId><size>100</size><snapshotId/>"
    "<availabilityZone>us-east-1a</availabilityZone><status>in-use</status>"
    "<createTime>2026-12-01T10:00:00.000Z</createTime><attachmentSet><item>"
    "<volumeId>vol-0a1b2c3d4e5f60002</volumeId><instanceId>i-0123456789abcdef0</instanceId>"
    "<device>/dev/sdg</device><status>attached</status>"
    "<attachTime>2026-12-01T10:01:00.000Z</attachTime><deleteOnTermination>false"
    "</deleteOnTermination></item></attachmentSet><volumeType>gp3</volumeType><iops>3000</iops>"
    "<encrypted>true</encrypted><multiAttachEnabled>false</multiAttachEnabled></item>"
    "<item><volumeId>vol-0a1b2c3d4e5f60003</volumeId><size>8</size><snapshotId>snap-1</snapshotId>"
    "<availabilityZone>us-east-1a</availabilityZone><status>in-use</status>"
    "<createTime>2026-12-01T10:00:00.000Z</createTime><attachmentSet><item>"
    "<volumeId>vol-0a1b2c3d4e5f60003</volumeId><instanceId>i-0123456789abcdef0</instanceId>"
    "<device>/dev/xvda</device><status>attached</status>"
    "<attachTime>2026-12-01T10:01:00.000Z</attachTime><deleteOnTermination>true"
    "</deleteOnTermination></item></attachmentSet><volumeType>gp2</volumeType><iops>100</iops>"
    "<encrypted>false</encrypted><multiAttachEnabled>false</multiAttachEnabled></item>"
    "</volumeSet></DescribeVolumesResponse>";

void Configure(AmazonAPIEBS& client) {
    client.SetDebug(false);
    client.SetAccessKey("AKIDEXAMPLE00000001");
    client.SetSecretAccessKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    client.SetServiceRegion("us-east-1");
}

void BM_BuildAndSignDescribeVolumes(benchmark::State& state) {
    AmazonAPIEBS client;
    Configure(client);
    ObjectRequestInfo r;
    r.targetId = "vol-0a1b2c3d4e5f60001";
    for (auto _ : state) {
        client.FillCurrentServiceTime(r);
        client.FormAmazonRESTURLRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                        AmazonEngineDefines::AMAZON_OP_NONE);
        client.FormCanonicalRequest(r, true);
        client.GenerateAmazonV4Signature(r, "");
        benchmark::DoNotOptimize(r.signature.data());
    }
}
BENCHMARK(BM_BuildAndSignDescribeVolumes);

void BM_VerifyThreeVolumeDescribeVolumes(benchmark::State& state) {
    AmazonAPIEBS client;
    Configure(client);
    ObjectRequestInfo r;
    r.response = kThreeVolumes;
    for (auto _ : state) {
        CNuError err = client.VerifyRESTResponse(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES);
        benchmark::DoNotOptimize(err);
    }
    if (r.resultState != RESULT_STATE_READY) state.SkipWithError("answer not understood");
}
BENCHMARK(BM_VerifyThreeVolumeDescribeVolumes);

}  // namespace
