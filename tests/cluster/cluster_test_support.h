#pragma once
// Fixtures shared by the Redshift and DocumentDB tests: answers as AWS writes them, a device
// record for one cluster, and a test base that counts pauses instead of sleeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/amazon_ops.h"
#include "common/records.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/query_property.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

namespace cluster_test {

constexpr const char* kAccessKey = "AKIDCLUSTERTEST00001";
constexpr const char* kSecretKey = "clusterTestSecret/abcdefghijklmnopqrstuv";

// <Action>Response with the service's namespace around `result` (inside <Action>Result).
inline std::string Answer(const std::string& action, const std::string& result,
                          const std::string& ns = "http://redshift.amazonaws.com/doc/2012-12-01/") {
    return "<" + action + "Response xmlns=\"" + ns + "\"><" + action + "Result>" + result + "</" +
           action + "Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" +
           action + "Response>";
}
inline std::string RdsAnswer(const std::string& action, const std::string& result) {
    return Answer(action, result, "http://rds.amazonaws.com/doc/2014-10-31/");
}
inline std::string ErrorAnswer(const std::string& code, const std::string& message = "m") {
    return "<ErrorResponse xmlns=\"http://redshift.amazonaws.com/doc/2012-12-01/\"><Error>"
           "<Type>Sender</Type><Code>" +
           code + "</Code><Message>" + message +
           "</Message></Error><RequestId>r-2</RequestId></ErrorResponse>";
}

// Names of the query's parameters, in the order written.
inline std::vector<std::string> ParameterNames(const std::string& query) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= query.size()) {
        size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(begin, end - begin);
        names.push_back(item.substr(0, item.find('=')));
        begin = end + 1;
    }
    return names;
}

// The signature is computed over the query as written: names must be in byte order, once each.
inline void ExpectSignableOrder(const std::string& query) {
    std::vector<std::string> names = ParameterNames(query);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << query;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << query;
}

// The value of the "Action" parameter of a recorded URL.
inline std::string ActionOf(const std::string& url) {
    size_t at = url.find("Action=");
    if (at == std::string::npos) return {};
    at += 7;
    return url.substr(at, url.find('&', at) - at);
}

// The value of `name` in a recorded URL, or empty.
inline std::string ParamOf(const std::string& url, const std::string& name) {
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
}

// One cluster device of `flags`'s kind in region/cluster.
inline void SetUpDevice(RecordingSnapInfo& d, int64_t flags, const std::string& region,
                        const std::string& cluster) {
    d.arrayProperties = ArrayPropertiesText(kAccessKey, kSecretKey);
    d.sourceDevice = "/" + region + "/" + cluster;
    d.flags = flags;
}

// Answers by the request's Action: each action's bodies are used in order, its last one for
// every later request; an action without bodies gets an empty answer.
class ActionScript {
  public:
    void Add(const std::string& action, const std::string& body, int times = 1) {
        for (int i = 0; i < times; ++i) bodies_[action].push_back(body);
    }
    void Install(ScriptedTransport& http) {
        http.SetResponder([this](const HttpRequest& request) {
            std::deque<std::string>& queue = bodies_[ActionOf(request.url)];
            if (queue.empty()) return ScriptedTransport::Body("");
            std::string body = queue.front();
            if (queue.size() > 1) queue.pop_front();
            return ScriptedTransport::Body(body);
        });
    }

  private:
    std::map<std::string, std::deque<std::string>> bodies_;
};

// Every test runs without waiting: pauses are recorded, settings start empty.
class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRPlatformInfo::Instance().Reset();
        previousSleeper = SetSleeper([this](unsigned ms) { sleeps.push_back(ms); });
        script.Install(http);
    }
    void TearDown() override {
        SetSleeper(previousSleeper);
        ZRPlatformInfo::Instance().Reset();
    }
    size_t SleepsOf(unsigned ms) const {
        return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), ms));
    }
    // Actions of the requests sent so far, in order.
    std::vector<std::string> Actions() const {
        std::vector<std::string> out;
        for (const HttpRequest& r : http.Requests()) out.push_back(ActionOf(r.url));
        return out;
    }

    ScriptedTransport http;
    ActionScript script;
    std::vector<unsigned> sleeps;
    Sleeper previousSleeper;
};

// Whatever the free fields hold, every request a cluster client builds goes out encoded and
// signed as botocore signs it for `service`.
template <class Client>
void ExpectEveryQueryLikeBotocore(const char* service) {
    using namespace AmazonEngineDefines;
    const uint32_t seed = query_property::Seed();
    std::vector<query_property::Built> built;
    for (int round = 0; round < query_property::kRounds; ++round) {
        for (int op = AMAZON_OP_DESCRIBE_DEVICE; op <= AMAZON_OP_UNSHARE_SNAP; ++op) {
            query_property::Values v(seed, round);
            Client client;
            client.SetDebug(false);
            client.SetServiceRegion("il-central-1");
            client.SetAccessKey(kAccessKey);
            client.SetSecretAccessKey(kSecretKey);
            client.SetClock([] { return int64_t{1796461593}; });
            ObjectRequestInfo r;
            EXPECT_TRUE(client.FillCurrentServiceTime(r).Success());
            AmazonSnapTransMetaInfo& t = r.transMeta;
            r.targetId = v.Next();
            t.snapUUID = v.Next();
            t.dbClusterName = v.Next();
            t.nameTag = v.Next();
            t.description = v.Next();
            t.targetAvailibilityZone = v.Next();
            t.targetParameterGroupName = v.Next();
            t.targetSubnetGroupName = v.Next();
            t.targetDBInstanceClass = v.Next();
            t.targetEngine = v.Next();
            t.targetInstance = v.Next();
            t.securityGroup = v.Next() + "," + v.Next();
            t.autoMinorVersionUpgrade = t.publicAccess = round % 2;
            if (client.FormAmazonRESTURLRequest(r, static_cast<AmazonOp>(op), AMAZON_OP_NONE)
                    .IsError()) {
                continue;
            }
            client.FormCanonicalRequest(r, true);
            client.GenerateAmazonV4Signature(r, "");
            built.push_back({"round " + std::to_string(round) + " op " + std::to_string(op),
                             r.endpointURL + "/?" + r.queryString, r.amzDate, r.canonicalRequest,
                             r.signature, kAccessKey, kSecretKey, "il-central-1", service});
        }
    }
    ASSERT_GT(built.size(), 200u);
    query_property::ExpectLikeBotocore(built);
}

}  // namespace cluster_test
