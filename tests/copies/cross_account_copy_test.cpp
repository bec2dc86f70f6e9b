// The encrypted copies of a snapshot job over the scripted transport: a batch of copies is
// looked at in passes, one pause and one describe for the whole batch per pass.
#include "copies/cross_account_copy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "tests/support/scripted_transport.h"

namespace {

std::string Param(const std::string& url, const std::string& name) {
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
}

}  // namespace

TEST(CopySnapShotAndEncrypt, ABatchOfCopiesPausesOnceAndIsAskedForOncePerPass) {
    ZRPlatformInfo::Instance().Reset();
    std::map<std::string, int> looks;   // describes of each copy
    std::vector<std::string> timeline;  // actions sent and pauses, in order
    ScriptedTransport http;
    http.SetResponder([&](const HttpRequest& q) {
        const std::string action = Param(q.url, "Action");
        timeline.push_back(action);
        if (action == "CopySnapshot") {
            return ScriptedTransport::Body("<CopySnapshotResponse><snapshotId>copy-" +
                                           Param(q.url, "SourceSnapshotId") +
                                           "</snapshotId></CopySnapshotResponse>");
        }
        if (action == "DescribeSnapshots") {
            std::string items;
            for (int n = 1; !Param(q.url, "SnapshotId." + std::to_string(n)).empty(); ++n) {
                const std::string id = Param(q.url, "SnapshotId." + std::to_string(n));
                // Every copy is pending at its first look.
                items += "<item><snapshotId>" + id + "</snapshotId><status>" +
                         (++looks[id] == 1 ? "pending" : "completed") + "</status></item>";
            }
            return ScriptedTransport::Body("<DescribeSnapshotsResponse><snapshotSet>" + items +
                                           "</snapshotSet></DescribeSnapshotsResponse>");
        }
        if (action == "DeleteSnapshot") {
            return ScriptedTransport::Body(
                "<DeleteSnapshotResponse><return>true</return></DeleteSnapshotResponse>");
        }
        return ScriptedTransport::Body("", 500);
    });
    Sleeper previous = SetSleeper([&](unsigned int ms) {
        if (ms == 3000) timeline.push_back("pause");
    });

    ObjectRequestFlagMap requests;
    for (int i = 1; i <= 3; ++i) {
        ObjectRequestInfo r;
        r.snapshotId = "snap-" + std::to_string(i);
        r.sourceRegion = r.targetRegion = "us-east-1";
        r.transMeta.useTargetEncryptionKey = true;
        r.transMeta.targetEncryptionKey = "key-1";
        requests.emplace(i, r);
    }
    AmazonArrayInfo array;
    array.hostUserName = "AKIDCOPY";
    array.hostPassword = "copySecret";
    int finished = 3;
    CNuError err = AmazonCommonUtils::CopySnapShotAndEncrypt(requests, array, finished);
    SetSleeper(previous);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(finished, 3);

    // Each copy is started (the copy request waits its own 3 s first), then the batch is
    // looked at: one pause, one describe of all three copies; once more for the pending ones;
    // then the originals are deleted.
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"pause", "CopySnapshot"});
    expected.insert(expected.end(), {"pause", "DescribeSnapshots", "pause", "DescribeSnapshots",
                                     "DeleteSnapshot", "DeleteSnapshot", "DeleteSnapshot"});
    EXPECT_EQ(timeline, expected);
    auto describes = http.RequestsTo("Action=DescribeSnapshots");
    ASSERT_EQ(describes.size(), 2u);
    EXPECT_EQ(Param(describes[0].url, "SnapshotId.3"), "copy-snap-3");
    for (auto& entry : requests) {
        EXPECT_FALSE(entry.second.transMeta.useTargetEncryptionKey);
    }
}
