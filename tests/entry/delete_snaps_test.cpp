// zrso_deleteSnaps and zrso_reconcileSnaps through the exports against a scripted AWS.

#include <gtest/gtest.h>

#include <functional>

#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

class RetentionTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        // Per snapshot id: its DescribeSnapshots answer and whether DeleteSnapshot succeeds.
        actions["DescribeSnapshots"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "SnapshotId");
            return described.count(id) ? described[id] : Snapshot("completed");
        };
        actions["DeleteSnapshot"] = [this](const HttpRequest& q) {
            std::string id = ParamOf(q.url, "SnapshotId.1");
            if (refused.count(id)) return AwsError("InvalidSnapshot.InUse");
            return std::string(
                "<DeleteSnapshotResponse><return>true</return>"
                "</DeleteSnapshotResponse>");
        };
    }
    void Snapped(RestoreDevices& d) {
        for (int i = 0; i < d.count(); ++i) {
            d[i].textValues[GET_VALUE_SNAP_METADATA] =
                SnapMetadata("snap-" + std::to_string(i), "vol-" + std::to_string(i));
        }
    }
    std::map<std::string, std::string> described;
    std::set<std::string> refused;
};

}  // namespace

TEST_F(RetentionTest, DeletionOfTwoDevicesWithOneFailing) {
    refused.insert("snap-0");
    RestoreDevices d(2);
    Snapped(d);
    EXPECT_EQ(zrso_deleteSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_DELETE);
    EXPECT_EQ(d[0].errors[0].message.rfind("Delete Amazon Snapshot failed - Err[", 0), 0u);
    EXPECT_EQ(d[0].status, SNAP_STATUS_DELETE_FAILED);
    EXPECT_EQ(d[1].status, SNAP_STATUS_DELETED);
    EXPECT_TRUE(d[1].errors.empty());
    EXPECT_TRUE(d[0].Logged("End Delete with partial errors"));
}

TEST_F(RetentionTest, SnapshotStatesDecideTheDeletion) {
    // (DescribeSnapshots answer, deletes sent, final status, result)
    struct Case {
        std::string answer;
        size_t deletes;
        int status;
        ResultCode result;
    };
    const Case cases[] = {
        {Snapshot("completed"), 1, SNAP_STATUS_DELETED, RESULT_SUCCESS},
        {Snapshot("error"), 1, SNAP_STATUS_DELETED, RESULT_SUCCESS},
        {SnapshotNotFound(), 0, SNAP_STATUS_DELETED, RESULT_SUCCESS},
        {Snapshot("pending"), 0, SNAP_STATUS_DELETE_FAILED, RESULT_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        http.Clear();
        described["snap-0"] = c.answer;
        RestoreDevices d(1);
        Snapped(d);
        EXPECT_EQ(zrso_deleteSnaps(d.data(), d.count(), &util), c.result);
        EXPECT_EQ(Sent("DeleteSnapshot"), c.deletes);
        EXPECT_EQ(d[0].status, c.status);
    }
}

TEST_F(RetentionTest, ErrorStateSnapshotIsStillDeleted) {
    described["snap-0"] = Snapshot("error");
    RestoreDevices d(1);
    Snapped(d);
    ASSERT_EQ(zrso_deleteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(d[0].Logged("Attempting to delete Snap [snap-0] in error state."));
}

TEST_F(RetentionTest, DeviceWithoutMetadataIsDeletedWithoutAnyCall) {
    RestoreDevices d(1);
    ASSERT_EQ(zrso_deleteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_EQ(d[0].status, SNAP_STATUS_DELETED);
    ASSERT_EQ(d[0].errors.size(), 1u);  // cleared
    EXPECT_EQ(d[0].errors[0].code, 0);
}

TEST_F(RetentionTest, EachDeviceUsesItsOwnArrayAndRegion) {
    RestoreDevices d(2);
    Snapped(d);
    d[1].arrayProperties = ArrayPropertiesText("AKIDOTHER", "otherSecret", 9);
    d[1].textValues[GET_VALUE_SNAP_METADATA] =
        SnapMetadata("snap-1", "vol-1", [](auto& m) { m.targetRegion = "eu-west-1"; });
    ASSERT_EQ(zrso_deleteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    auto deletes = http.RequestsTo("Action=DeleteSnapshot");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_NE(deletes[0].url.find("ec2.us-east-1."), std::string::npos);
    EXPECT_NE(deletes[1].url.find("ec2.eu-west-1."), std::string::npos);
    EXPECT_NE(deletes[0].Header("Authorization").find("AKIDRESTORE/"), std::string::npos);
    EXPECT_NE(deletes[1].Header("Authorization").find("AKIDOTHER/"), std::string::npos);
}

TEST_F(RetentionTest, ReconcileIsZeroWhenAllExistAndTwoWhenOneVanished) {
    RestoreDevices all(2);
    Snapped(all);
    EXPECT_EQ(zrso_reconcileSnaps(all.data(), all.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(all[0].Logged("End Reconcile success"));
    EXPECT_TRUE(all[0].statuses.empty());
    EXPECT_EQ(Sent("DeleteSnapshot"), 0u);

    described["snap-1"] = SnapshotNotFound();
    RestoreDevices one(2);
    Snapped(one);
    EXPECT_EQ(zrso_reconcileSnaps(one.data(), one.count(), &util), RESULT_PARTIAL);
    EXPECT_TRUE(one[0].statuses.empty());
    EXPECT_EQ(one[1].statuses, std::vector<int>{SNAP_STATUS_EXTERNALLY_DELETED});
    EXPECT_TRUE(
        one[0].Logged("Snap [snap-1] does not exist on the account.. marking Externally "
                      "deleted."));
    EXPECT_TRUE(one[0].Logged("End Reconcile with partial errors"));
    EXPECT_EQ(Sent("DeleteSnapshot"), 0u);

    RestoreDevices broken(1);
    broken[0].arrayProperties.reset();
    EXPECT_EQ(zrso_reconcileSnaps(broken.data(), broken.count(), &util), RESULT_FAILURE);
    EXPECT_EQ(broken[0].errors.at(0).code, SNAP_ERR_ARRAY_INFO);
}

// A snapshot AWS could not be asked about is neither "externally deleted" nor proof that all
// is well: with nothing found missing, the run fails; with something missing, the host still
// hears about it.
TEST_F(RetentionTest, ReconcileThatCouldNotCheckASnapshotIsNotASuccess) {
    described["snap-0"] = AwsError("UnauthorizedOperation");
    RestoreDevices d(2);
    Snapped(d);
    EXPECT_EQ(zrso_reconcileSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    EXPECT_TRUE(d[0].statuses.empty());
    EXPECT_TRUE(d[1].statuses.empty());
    EXPECT_TRUE(d[0].Logged("End Reconcile with errors. Snapshots not checked [1]"));

    described["snap-1"] = SnapshotNotFound();
    RestoreDevices mixed(2);
    Snapped(mixed);
    EXPECT_EQ(zrso_reconcileSnaps(mixed.data(), mixed.count(), &util), RESULT_PARTIAL);
    EXPECT_EQ(mixed[1].statuses, std::vector<int>{SNAP_STATUS_EXTERNALLY_DELETED});
}

// One case per fault of deletion and reconcile: DELETED only when the snapshot is gone,
// externally deleted only when AWS said so, and a run that could check nothing is no success.
TEST_F(RetentionTest, FailurePathsReportWhatReallyHappened) {
    const std::string kTooLong = SnapMetadata("snap-0", "vol-0") + std::string(5000, 'x') + ";";
    struct Case {
        const char* fault;
        std::function<void(RestoreDevices&)> arrange;
        bool reconcile;
        ResultCode result;
        int status;  // last status, 0 for none
        size_t deletes;
    };
    const Case cases[] = {
        {"metadata too long for the host's buffer reported deleted",
         [&](RestoreDevices& d) { d[0].textValues[GET_VALUE_SNAP_METADATA] = kTooLong; }, false,
         RESULT_FAILURE, SNAP_STATUS_DELETE_FAILED, 0},
        {"snapshot the delete found gone reported not deleted",
         [this](RestoreDevices&) {
             described["snap-0"] = AwsError("UnauthorizedOperation");
             actions["DeleteSnapshot"] = [](const HttpRequest&) {
                 return AwsError("InvalidSnapshot.NotFound");
             };
         },
         false, RESULT_SUCCESS, SNAP_STATUS_DELETED, 1},
        {"reconcile that could read no metadata reported as all present",
         [&](RestoreDevices& d) { d[0].textValues[GET_VALUE_SNAP_METADATA] = kTooLong; }, true,
         RESULT_FAILURE, 0, 0},
    };
    const auto original = actions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        http.Clear();
        described.clear();
        actions = original;
        RestoreDevices d(1);
        Snapped(d);
        c.arrange(d);
        EXPECT_EQ(c.reconcile ? zrso_reconcileSnaps(d.data(), d.count(), &util)
                              : zrso_deleteSnaps(d.data(), d.count(), &util),
                  c.result);
        EXPECT_EQ(d[0].statuses.empty() ? 0 : d[0].status, c.status);
        EXPECT_EQ(Sent("DeleteSnapshot"), c.deletes);
    }
}
