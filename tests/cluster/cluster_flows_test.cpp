// The flows Redshift and DocumentDB share, run over both services with the same cases: the
// recording host record and the scripted transport answer as each service writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "documentdb/documentdb_flows.h"
#include "redshift/redshift_flows.h"
#include "tests/cluster/cluster_test_support.h"

using namespace cluster_test;

namespace {

constexpr const char* kOtherKey = "AKIDCLUSTEROTHER0002";
constexpr const char* kOtherSecret = "otherAccountSecret/abcdefghijklmnopqrst";

struct Redshift {
    using Flows = AmazonRedshift;
    static constexpr int64_t kFlag = ZRSO::SNAP_FLAG_REDSHIFT;
    static constexpr const char* kDescribeSnapshots = "DescribeClusterSnapshots";
    static constexpr const char* kDeleteSnapshot = "DeleteClusterSnapshot";
    static std::string Snapshot(const std::string& status) {
        return Answer(kDescribeSnapshots, "<Snapshots><Snapshot><Status>" + status +
                                              "</Status></Snapshot></Snapshots>");
    }
    static std::string SnapshotNotFound() { return ErrorAnswer("ClusterSnapshotNotFound"); }
    static std::string Deleted() {
        return Answer(kDeleteSnapshot, "<Snapshot><Status>deleted</Status></Snapshot>");
    }
};

struct DocumentDB {
    using Flows = AmazonDocumentDB;
    static constexpr int64_t kFlag = ZRSO::SNAP_FLAG_DOCUMENTDB;
    static constexpr const char* kDescribeSnapshots = "DescribeDBClusterSnapshots";
    static constexpr const char* kDeleteSnapshot = "DeleteDBClusterSnapshot";
    static std::string Snapshot(const std::string& status) {
        return RdsAnswer(kDescribeSnapshots,
                         "<DBClusterSnapshots><DBClusterSnapshot><Status>" + status +
                             "</Status></DBClusterSnapshot></DBClusterSnapshots>");
    }
    static std::string SnapshotNotFound() { return ErrorAnswer("DBClusterSnapshotNotFoundFault"); }
    static std::string Deleted() {
        return RdsAnswer(kDeleteSnapshot,
                         "<DBClusterSnapshot><Status>available</Status></DBClusterSnapshot>");
    }
};

template <class Service>
class ClusterFlowsTest : public ClusterTest {
  protected:
    // A device of the service in `region`, its snapshot recorded in that region.
    RecordingSnapInfo& AddDevice(const std::string& region) {
        auto device = std::make_unique<RecordingSnapInfo>();
        const std::string n = std::to_string(devices.size() + 1);
        SetUpDevice(*device, Service::kFlag, region, "c-" + n);
        device->snapUUID = "snap-" + n;
        device->textValues[ZRSO::GET_VALUE_SNAP_METADATA] =
            "sourceRegion:" + region + ";targetRegion:" + region + ";snapUUID:snap-" + n + ";";
        devices.push_back(std::move(device));
        return *devices.back();
    }
    ZRSO::SnapInfo** Array() {
        array.clear();
        for (auto& d : devices) array.push_back(d.get());
        return array.data();
    }
    int16_t Count() const { return static_cast<int16_t>(devices.size()); }
    // The access key that signed each request.
    std::vector<std::string> SigningKeys() const {
        std::vector<std::string> keys;
        for (const HttpRequest& r : http.Requests()) {
            const std::string auth = r.Header("Authorization");
            const size_t at = auth.find("Credential=") + 11;
            keys.push_back(auth.substr(at, auth.find('/', at) - at));
        }
        return keys;
    }
    std::vector<std::string> Hosts() const {
        std::vector<std::string> hosts;
        for (const HttpRequest& r : http.Requests()) {
            const size_t at = r.url.find("://") + 3;
            hosts.push_back(r.url.substr(at, r.url.find('/', at) - at));
        }
        return hosts;
    }

    std::vector<std::unique_ptr<RecordingSnapInfo>> devices;
    std::vector<ZRSO::SnapInfo*> array;
    ZRSO::ZROSUtil util;
};

using Services = ::testing::Types<Redshift, DocumentDB>;
TYPED_TEST_SUITE(ClusterFlowsTest, Services);

// Devices of two arrays (two accounts, two regions): each snapshot is described and deleted
// with its own array's keys in its own region; the second is never reported gone because the
// first account cannot see it.
TYPED_TEST(ClusterFlowsTest, DeleteAndReconcileUseEachDevicesOwnArray) {
    RecordingSnapInfo& a = this->AddDevice("us-east-1");
    RecordingSnapInfo& b = this->AddDevice("eu-west-1");
    b.arrayProperties = ArrayPropertiesText(kOtherKey, kOtherSecret, 9);
    this->script.Add(TypeParam::kDescribeSnapshots, TypeParam::Snapshot("available"));
    this->script.Add(TypeParam::kDeleteSnapshot, TypeParam::Deleted());

    int deleted = 0;
    CNuError err =
        TypeParam::Flows::DeleteSnaps(this->Array(), this->Count(), &this->util, deleted);
    EXPECT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(a.statuses.back(), ZRSO::SNAP_STATUS_DELETED);
    EXPECT_EQ(b.statuses.back(), ZRSO::SNAP_STATUS_DELETED);
    EXPECT_EQ(this->SigningKeys(),
              (std::vector<std::string>{kAccessKey, kAccessKey, kOtherKey, kOtherKey}));
    const std::vector<std::string> hosts = this->Hosts();
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_NE(hosts[2].find("eu-west-1"), std::string::npos) << hosts[2];

    // Reconcile: only the first account's snapshot is gone.
    this->http.Clear();
    this->script = ActionScript();
    this->script.Install(this->http);
    this->script.Add(TypeParam::kDescribeSnapshots, TypeParam::SnapshotNotFound());
    this->script.Add(TypeParam::kDescribeSnapshots, TypeParam::Snapshot("available"));
    int marked = 0;
    err = TypeParam::Flows::ReconcileSnaps(this->Array(), this->Count(), &this->util, marked);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(a.statuses.back(), ZRSO::SNAP_STATUS_EXTERNALLY_DELETED);
    EXPECT_EQ(b.statuses.back(), ZRSO::SNAP_STATUS_DELETED);
    EXPECT_EQ(this->SigningKeys(), (std::vector<std::string>{kAccessKey, kOtherKey}));
}

// A device whose array cannot be read fails alone; the others are still handled.
TYPED_TEST(ClusterFlowsTest, ADeviceWithoutItsArrayFailsAlone) {
    RecordingSnapInfo& a = this->AddDevice("us-east-1");
    RecordingSnapInfo& b = this->AddDevice("us-east-1");
    b.arrayProperties.reset();
    this->script.Add(TypeParam::kDescribeSnapshots, TypeParam::Snapshot("available"));
    this->script.Add(TypeParam::kDeleteSnapshot, TypeParam::Deleted());
    int deleted = 0;
    CNuError err =
        TypeParam::Flows::DeleteSnaps(this->Array(), this->Count(), &this->util, deleted);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(a.statuses.back(), ZRSO::SNAP_STATUS_DELETED);
    EXPECT_EQ(b.statuses.back(), ZRSO::SNAP_STATUS_DELETE_FAILED);
    ASSERT_FALSE(b.errors.empty());
    EXPECT_EQ(b.errors.back().code, ZRSO::SNAP_ERR_ARRAY_INFO);
    EXPECT_EQ(this->SigningKeys().size(), 2u);
}

}  // namespace
