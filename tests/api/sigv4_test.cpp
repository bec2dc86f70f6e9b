// The signer against botocore's SigV4Auth (a reference nobody here wrote) and AWS's published
// example; the signed host header against the endpoint overrides.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "api/endpoint_override.h"
#include "api/sigv4.h"
#include "tests/api/test_client.h"
#include "tests/support/botocore_reference.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kAccess = "AKIDEXAMPLE00000001";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

struct SignCase {
    const char* name;
    int serviceType;
    const char* service;  // explicit service name, "" for the client's own
    const char* expectedService;
    const char* region;
    const char* endpoint;
    const char* query;                                        // as the builder writes it
    std::vector<std::pair<std::string, std::string>> params;  // the same, decoded
    int64_t when;
    const char* token;
};

std::vector<SignCase> Cases() {
    const int64_t morning = UtcSeconds(2026, 12, 5, 9, 6, 33);
    const int64_t lastSecond = UtcSeconds(2026, 12, 5, 23, 59, 59);
    const int64_t midnight = UtcSeconds(2026, 12, 6, 0, 0, 0);
    return {
        {"ec2_plain",
         AMAZON_SERVICE_EBS,
         "",
         "ec2",
         "us-east-1",
         "https://ec2.us-east-1.amazonaws.com",
         "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-0a1b",
         {{"Action", "DescribeVolumes"}, {"Version", "2016-11-15"}, {"VolumeId.1", "vol-0a1b"}},
         morning,
         ""},
        {"ec2_colon_slash_space",
         AMAZON_SERVICE_EBS,
         "",
         "ec2",
         "eu-west-1",
         "https://ec2.eu-west-1.amazonaws.com",
         "Action=CreateTags&ResourceId.1=snap-1&Tag.1.Key=job:a/b&Tag.1.Value=my "
         "value&Version=2016-11-15",
         {{"Action", "CreateTags"},
          {"ResourceId.1", "snap-1"},
          {"Tag.1.Key", "job:a/b"},
          {"Tag.1.Value", "my value"},
          {"Version", "2016-11-15"}},
         morning,
         ""},
        {"rds_percent_escape",
         AMAZON_SERVICE_RDS,
         "",
         "rds",
         "us-west-2",
         "https://rds.us-west-2.amazonaws.com",
         "Action=DescribeDBSnapshots&DBSnapshotIdentifier=a%2Fb%25c&Version=2014-10-31",
         {{"Action", "DescribeDBSnapshots"},
          {"DBSnapshotIdentifier", "a/b%c"},
          {"Version", "2014-10-31"}},
         morning,
         "FQoGZXIvYXdzEXAMPLETOKEN/with+chars=="},
        {"docdb_signs_as_rds",
         AMAZON_SERVICE_DOCUMENTDB,
         "",
         "rds",
         "ap-south-1",
         "https://rds.ap-south-1.amazonaws.com",
         "Action=DescribeDBClusters&Version=2014-10-31",
         {{"Action", "DescribeDBClusters"}, {"Version", "2014-10-31"}},
         morning,
         ""},
        {"redshift_last_second",
         AMAZON_SERVICE_REDSHIFT,
         "",
         "redshift",
         "us-east-2",
         "https://redshift.us-east-2.amazonaws.com",
         "Action=DescribeClusters&Version=2012-12-01",
         {{"Action", "DescribeClusters"}, {"Version", "2012-12-01"}},
         lastSecond,
         ""},
        {"redshift_midnight",
         AMAZON_SERVICE_REDSHIFT,
         "",
         "redshift",
         "us-east-2",
         "https://redshift.us-east-2.amazonaws.com",
         "Action=DescribeClusters&Version=2012-12-01",
         {{"Action", "DescribeClusters"}, {"Version", "2012-12-01"}},
         midnight,
         ""},
        {"sts_role_arn",
         AMAZON_SERVICE_EBS,
         "sts",
         "sts",
         "us-east-1",
         "https://sts.us-east-1.amazonaws.com",
         "Action=AssumeRole&RoleArn=arn:aws:iam::111122223333:role/Backup "
         "Role&RoleSessionName=qrvt&Version=2011-06-15",
         {{"Action", "AssumeRole"},
          {"RoleArn", "arn:aws:iam::111122223333:role/Backup Role"},
          {"RoleSessionName", "qrvt"},
          {"Version", "2011-06-15"}},
         morning,
         "IQoJb3JpZ2luX2VjEXAMPLE"},
        {"kms_no_version",
         AMAZON_SERVICE_RDS,
         "kms",
         "kms",
         "cn-north-1",
         "https://kms.cn-north-1.amazonaws.com.cn",
         "Action=ListGrants&KeyId=arn:aws-cn:kms:cn-north-1:111122223333:key/1234abcd",
         {{"Action", "ListGrants"},
          {"KeyId", "arn:aws-cn:kms:cn-north-1:111122223333:key/1234abcd"}},
         morning,
         ""},
        {"iam_empty_query",
         AMAZON_SERVICE_EBS,
         "iam",
         "iam",
         "us-east-1",
         "https://iam.amazonaws.com",
         "",
         {},
         morning,
         ""},
        {"http_endpoint_with_port",
         AMAZON_SERVICE_EBS,
         "",
         "ec2",
         "us-east-1",
         "http://127.0.0.1:4566",
         "Action=DescribeRegions&Version=2016-11-15",
         {{"Action", "DescribeRegions"}, {"Version", "2016-11-15"}},
         morning,
         ""},
    };
}

std::string AmzDate(int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// botocore's canonical requests and signatures for the cases; empty when python3 or botocore
// is not there.
nlohmann::json Reference(const std::vector<SignCase>& cases) {
    nlohmann::json input = nlohmann::json::array();
    for (const SignCase& c : cases) {
        nlohmann::json params = nlohmann::json::array();
        for (const auto& [k, v] : c.params) params.push_back({k, v});
        input.push_back({{"secret", kSecret},
                         {"access", kAccess},
                         {"region", c.region},
                         {"service", c.expectedService},
                         {"url", std::string(c.endpoint) + "/"},
                         {"amz_date", AmzDate(c.when)},
                         {"params", params}});
    }
    return botocore_ref::Run("sigv4_reference.py", input);
}

}  // namespace

TEST(SigV4, MatchesBotocoreForEveryCase) {
    const std::vector<SignCase> cases = Cases();
    const nlohmann::json reference = Reference(cases);
    if (!reference.is_array() || reference.size() != cases.size()) {
        GTEST_SKIP() << "python3 with botocore is not available";
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const SignCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.QueueBody("<ok/>");
        TestClient client(c.serviceType);
        client.SetAccessKey(kAccess);
        client.SetSecretAccessKey(kSecret);
        client.SetServiceRegion(c.region);
        client.SetSessionToken(c.token);
        client.SetClock([&c] { return c.when; });
        ObjectRequestInfo r;
        ASSERT_TRUE(client.FillCurrentServiceTime(r).Success());
        r.endpointURL = c.endpoint;
        r.queryString = c.query;
        client.FormCanonicalRequest(r, true);
        client.GenerateAmazonV4Signature(r, c.service);
        EXPECT_EQ(r.canonicalRequest, reference[i]["canonical"].get<std::string>());
        EXPECT_EQ(r.signature, reference[i]["signature"].get<std::string>());
        EXPECT_EQ(client.GetSigningService(), c.expectedService);

        // The headers that carry it: the query goes out unescaped, the token unsigned.
        std::string response;
        client.SendGetRequest(r.endpointURL + "/?" + r.queryString, response, &r);
        ASSERT_EQ(http.Requests().size(), 1u);
        const HttpRequest& sent = http.Requests()[0];
        EXPECT_EQ(sent.url, std::string(c.endpoint) + "/?" + c.query);
        EXPECT_EQ(sent.Header("host"), AmazonEndpoints::HostOf(c.endpoint));
        EXPECT_EQ(sent.Header("x-amz-date"), AmzDate(c.when));
        EXPECT_EQ(sent.Header("Authorization"),
                  std::string("AWS4-HMAC-SHA256 Credential=") + kAccess + "/" +
                      AmzDate(c.when).substr(0, 8) + "/" + c.region + "/" + c.expectedService +
                      "/aws4_request, SignedHeaders=host;x-amz-date, Signature=" +
                      reference[i]["signature"].get<std::string>());
        EXPECT_EQ(sent.HasHeader("X-Amz-Security-Token"), *c.token != '\0');
        if (*c.token) {
            EXPECT_EQ(sent.Header("X-Amz-Security-Token"), c.token);
        }
    }
}

TEST(SigV4, MidnightStartsANewScope) {
    TestClient client(AMAZON_SERVICE_EBS);
    client.SetAccessKey(kAccess);
    client.SetSecretAccessKey(kSecret);
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo before, after;
    client.SetClock([] { return UtcSeconds(2026, 12, 5, 23, 59, 59); });
    client.FillCurrentServiceTime(before);
    client.SetClock([] { return UtcSeconds(2026, 12, 6, 0, 0, 0); });
    client.FillCurrentServiceTime(after);
    EXPECT_EQ(before.dateStamp, "20261205");
    EXPECT_EQ(before.amzDate, "20261205T235959Z");
    EXPECT_EQ(after.dateStamp, "20261206");
    EXPECT_EQ(after.amzDate, "20261206T000000Z");
    for (ObjectRequestInfo* r : {&before, &after}) {
        r->endpointURL = "https://ec2.us-east-1.amazonaws.com";
        r->queryString = "Action=DescribeRegions&Version=2016-11-15";
        client.FormCanonicalRequest(*r, true);
        client.GenerateAmazonV4Signature(*r, "");
    }
    // Same request, same key holder: only the day differs, and with it the signing key.
    EXPECT_NE(before.signature, after.signature);
}

// AWS's published example (IAM ListUsers, 2015-08-30): its canonical request signs a
// content-type header as well, so it is handed to the signer as it stands.
TEST(SigV4, ReproducesThePublishedExample) {
    TestClient client(AMAZON_SERVICE_EBS);
    client.SetAccessKey("AKIDEXAMPLE");
    client.SetSecretAccessKey(kSecret);
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    r.dateStamp = "20150830";
    r.amzDate = "20150830T123600Z";
    r.canonicalRequest =
        "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
        "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
        "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
        "content-type;host;x-amz-date\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    client.GenerateAmazonV4Signature(r, "iam");
    EXPECT_EQ(r.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, PresignedFormSignsOnlyTheHost) {
    TestClient client(AMAZON_SERVICE_EBS);
    client.SetServiceRegion("us-west-2");
    ObjectRequestInfo r;
    r.endpointURL = "https://ec2.us-west-2.amazonaws.com";
    r.queryString = "Action=CopySnapshot&X-Amz-SignedHeaders=host";
    client.FormCanonicalRequest(r, false);
    EXPECT_EQ(
        r.canonicalRequest,
        "GET\n/\nAction=CopySnapshot&X-Amz-SignedHeaders=host\nhost:ec2.us-west-2.amazonaws.com"
        "\n\nhost\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Overrides redirect by service; the request, the signed host and the header all follow.
TEST(EndpointOverride, RedirectsEachServiceAndSignsTheRequestedHost) {
    struct Case {
        const char* endpoint;
        std::vector<std::pair<const char*, const char*>> env;
        const char* expected;
    } cases[] = {
        {"https://ec2.us-east-1.amazonaws.com", {}, "https://ec2.us-east-1.amazonaws.com"},
        {"https://ec2.us-east-1.amazonaws.com",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000/"}},
         "http://127.0.0.1:5000"},
        {"https://rds.eu-west-1.amazonaws.com",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000"},
          {"AWS_ENDPOINT_URL_RDS", "http://localhost:7001"}},
         "http://localhost:7001"},
        {"https://ec2.us-east-1.amazonaws.com",
         {{"AWS_ENDPOINT_URL_RDS", "http://localhost:7001"}},
         "https://ec2.us-east-1.amazonaws.com"},
        {"https://iam.amazonaws.com",
         {{"AWS_ENDPOINT_URL_IAM", "https://iam.test:8443"}},
         "https://iam.test:8443"},
        {"https://kms.cn-north-1.amazonaws.com.cn",
         {{"AWS_ENDPOINT_URL_KMS", "http://[::1]:9000"}},
         "http://[::1]:9000"},
        {"https://redshift.us-east-2.amazonaws.com",
         {{"AWS_ENDPOINT_URL_REDSHIFT", "http://rs:1"}},
         "http://rs:1"},
        {"https://sts.us-east-1.amazonaws.com",
         {{"AWS_ENDPOINT_URL_STS", "http://sts.local:2"}},
         "http://sts.local:2"},
        // Already redirected: applying again changes nothing.
        {"http://127.0.0.1:5000",
         {{"AWS_ENDPOINT_URL", "http://other:1"}},
         "http://127.0.0.1:5000"},
    };
    const char* names[] = {"AWS_ENDPOINT_URL",          "AWS_ENDPOINT_URL_RDS",
                           "AWS_ENDPOINT_URL_IAM",      "AWS_ENDPOINT_URL_KMS",
                           "AWS_ENDPOINT_URL_REDSHIFT", "AWS_ENDPOINT_URL_STS",
                           "AWS_ENDPOINT_URL_EC2"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        for (const char* n : names) unsetenv(n);
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        ScriptedTransport http;
        http.QueueBody("<DescribeRegionsResponse/>");
        TestClient client(AMAZON_SERVICE_EBS);
        client.SetAccessKey(kAccess);
        client.SetSecretAccessKey(kSecret);
        client.SetServiceRegion("us-east-1");
        client.endpoint = c.endpoint;
        ObjectRequestInfo r;
        EXPECT_TRUE(client
                        .SendAmazonRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                           AmazonEngineDefines::AMAZON_OP_NONE, "test")
                        .Success());
        ASSERT_EQ(http.Requests().size(), 1u);
        const std::string host = AmazonEndpoints::HostOf(c.expected);
        EXPECT_EQ(http.Requests()[0].url, std::string(c.expected) + "/?" + client.query);
        EXPECT_EQ(http.Requests()[0].Header("host"), host);
        EXPECT_NE(r.canonicalRequest.find("\nhost:" + host + "\n"), std::string::npos);
        EXPECT_EQ(client.verified, 1);
    }
    for (const char* n : names) unsetenv(n);
}

// A builder that refuses leaves the last request's endpoint and query behind; the wrapper
// must not send them again.
TEST(SendAmazonRequest, SendsNothingWhenTheBuilderRefuses) {
    ScriptedTransport http;
    http.QueueBody("<DescribeRegionsResponse/>");
    TestClient client(AMAZON_SERVICE_EBS);
    client.SetAccessKey(kAccess);
    client.SetSecretAccessKey(kSecret);
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    ASSERT_TRUE(client
                    .SendAmazonRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                       AmazonEngineDefines::AMAZON_OP_NONE, "test")
                    .Success());
    client.refuse = true;
    CNuError err = client.SendAmazonRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                            AmazonEngineDefines::AMAZON_OP_NONE, "test");
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Region currently not supported");
    EXPECT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(client.verified, 1);
}

// The signer keeps its last signing key: a change of secret, date, region or service must
// give the signature a fresh signer gives, never the kept key's.
TEST(SigV4Signer, TheKeptSigningKeyFollowsSecretDateRegionAndService) {
    const std::string canonical =
        SigV4::CanonicalRequest("Action=DescribeRegions&Version=2016-11-15",
                                "ec2.us-east-1.amazonaws.com", "20261205T090633Z", true);
    struct Case {
        const char* secret;
        const char* date;
        const char* region;
        const char* service;
    } cases[] = {
        {kSecret, "20261205", "us-east-1", "ec2"}, {"otherSecret", "20261205", "us-east-1", "ec2"},
        {kSecret, "20261206", "us-east-1", "ec2"}, {kSecret, "20261205", "eu-west-1", "ec2"},
        {kSecret, "20261205", "us-east-1", "sts"}, {kSecret, "20261205", "us-east-1", "ec2"},
    };
    SigV4Signer kept;
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.secret) + c.date + c.region + c.service);
        SigV4Signer fresh;
        const std::string expected =
            fresh.Sign(canonical, c.date, "20261205T090633Z", c.region, c.service, c.secret);
        EXPECT_EQ(kept.Sign(canonical, c.date, "20261205T090633Z", c.region, c.service, c.secret),
                  expected);
        seen.insert(expected);
    }
    EXPECT_EQ(seen.size(), 5u);
}
