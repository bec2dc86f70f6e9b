// The wait budget: the setting that bounds a wait, the time it counts (pauses through the
// poll sleep only, per thread), when it is spent, and what the device is told.

#include "common/wait_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/array_settings.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"

using namespace AmazonCommonUtils;

namespace {

class WaitBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = SetSleeper([this](unsigned int ms) { slept.push_back(ms); });
    }
    void TearDown() override {
        SetSleeper(previous_);
        ZRPlatformInfo::Instance().Reset();
    }
    std::vector<unsigned int> slept;

  private:
    Sleeper previous_;
};

}  // namespace

TEST_F(WaitBudgetTest, SettingBoundsWaitsOnlyWhenPositive) {
    // (value in the settings store or none, limit in effect)
    const std::pair<const char*, int> cases[] = {
        {nullptr, 0}, {"0", 0}, {"-5", 0}, {"1", 1}, {"3600", 3600}};
    for (const auto& [value, limit] : cases) {
        ZRPlatformInfo::Instance().Reset();
        if (value) ZRPlatformInfo::Instance().Set(SETTINGS_SECTION_INT, KEY_MAX_WAIT, value);
        SCOPED_TRACE(value ? value : "unset");
        EXPECT_EQ(GetMaxWaitInSec(), limit);
        WaitBudget budget;
        EXPECT_EQ(budget.LimitSeconds(), limit);
        EXPECT_EQ(budget.Bounded(), limit > 0);
    }
}

TEST_F(WaitBudgetTest, SpentOnceThePollPausesReachTheLimit) {
    WaitBudget budget(60);
    for (int poll = 1; poll <= 19; ++poll) budget.SleepSeconds(3);
    EXPECT_FALSE(budget.Spent());
    EXPECT_EQ(budget.WaitedSeconds(), 57);
    budget.SleepSeconds(3);
    EXPECT_TRUE(budget.Spent());
    EXPECT_EQ(budget.WaitedSeconds(), 60);
    // Every pause went to the host's sleep.
    EXPECT_EQ(slept, std::vector<unsigned int>(20, 3000));
}

TEST_F(WaitBudgetTest, UnboundedBudgetIsNeverSpent) {
    for (int limit : {0, -1}) {
        WaitBudget budget(limit);
        for (int poll = 0; poll < 1000; ++poll) budget.Sleep(60000);
        EXPECT_FALSE(budget.Spent());
        EXPECT_EQ(budget.WaitedSeconds(), 60000);
    }
}

TEST_F(WaitBudgetTest, CountsEveryPollPauseSinceItStartedButNoOtherSleep) {
    PollSleep(5000);  // before the budget started
    WaitBudget budget(10);
    NUSLEEP(30000);  // a fixed pause, not a poll
    EXPECT_FALSE(budget.Spent());
    // A window polls several resources in turn: each budget sees all of their pauses.
    WaitBudget other(100);
    PollSleepSeconds(4);
    PollSleepSeconds(6);
    EXPECT_TRUE(budget.Spent());
    EXPECT_EQ(budget.WaitedSeconds(), 10);
    EXPECT_EQ(other.WaitedSeconds(), 10);
    EXPECT_FALSE(other.Spent());
}

TEST_F(WaitBudgetTest, ErrorNamesResourceStateAndTimeWaited) {
    WaitBudget budget(60);
    for (int i = 0; i < 21; ++i) budget.SleepSeconds(3);
    CNuError err = budget.Error(FXLOC, "snapshot [snap-1]", "pending");
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(IsWaitBudgetSpent(err));
    EXPECT_EQ(err.Code(), WAIT_BUDGET_SPENT_CODE);
    EXPECT_EQ(err.Message(),
              "Gave up waiting for snapshot [snap-1]: still [pending] after [63] seconds "
              "(nAmazonMaxWaitInSec is [60])");
    EXPECT_FALSE(IsWaitBudgetSpent(CNuError()));
    EXPECT_FALSE(IsWaitBudgetSpent(FXErrorUtil::ErrorErrNo(FXLOC, -1, "other")));
}

TEST_F(WaitBudgetTest, StateComesFromTheLastAnswerElseTheResultState) {
    struct Case {
        const char* response;
        int resultState;
        const char* state;
    } cases[] = {
        {"<DescribeSnapshotsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
         "<snapshotSet><item><snapshotId>snap-1</snapshotId><status>pending</status></item>"
         "</snapshotSet></DescribeSnapshotsResponse>",
         RESULT_STATE_IN_PROGRESS, "pending"},
        {"<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
         "<DBInstanceStatus>creating</DBInstanceStatus></DBInstance></DBInstances>"
         "</DescribeDBInstancesResult></DescribeDBInstancesResponse>",
         RESULT_STATE_NONE, "creating"},
        {"<DescribeImagesResponse><imagesSet><item><imageState>pending</imageState></item>"
         "</imagesSet></DescribeImagesResponse>",
         RESULT_STATE_IN_PROGRESS, "pending"},
        // An attachment: the volume's own status ("in-use") would mislead.
        {"<DescribeVolumesResponse><volumeSet><item><status>in-use</status><attachmentSet><item>"
         "<status>attaching</status></item></attachmentSet></item></volumeSet>"
         "</DescribeVolumesResponse>",
         RESULT_STATE_ATTACHING, "attaching"},
        {"", RESULT_STATE_DETACHING, "detaching"},
        {"", RESULT_STATE_IN_PROGRESS, "in progress"},
        {"not xml at all", RESULT_STATE_NONE, "not ready"},
    };
    for (const Case& c : cases) {
        ObjectRequestInfo r;
        r.response = c.response;
        r.resultState = c.resultState;
        EXPECT_EQ(WaitStateOf(r), c.state) << c.response;
    }
}
