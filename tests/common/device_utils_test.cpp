#include "common/device_utils.h"
#include "common/records.h"

#include <gtest/gtest.h>

#include "host/ev_debug.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

using namespace AmazonCommonUtils;

TEST(CheckPassedInDevices, RejectsBadArgumentsWithoutTouchingRecords) {
    std::vector<std::string> lines;
    EvDebug::SetSink([&](const char*, int, const std::string& t) { lines.push_back(t); });
    RecordingSnapInfo a, b;
    ZRSO::ZROSUtil util;
    ZRSO::SnapInfo* good[] = {&a, &b};
    ZRSO::SnapInfo* holey[] = {&a, nullptr};
    ZRSO::SnapInfo* nullFirst[] = {nullptr, &b};
    struct Case {
        ZRSO::SnapInfo** devices;
        int16_t count;
        ZRSO::ZROSUtil* util;
        bool ok;
        const char* line;
    } cases[] = {
        {good, 2, &util, true, ""},
        {good, 0, &util, false, "Device count[0] not valid"},
        {good, -3, &util, false, "Device count[-3] not valid"},
        {nullptr, 1, &util, false, "Device list is null"},
        {nullFirst, 2, &util, false, "Device list is null"},
        {good, 2, nullptr, false, "Snap Util object is null"},
        {holey, 2, &util, false, "Invalid SnapInfo pointer."},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(CheckPassedInDevices(c.devices, c.count, c.util), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
    }
    EvDebug::SetSink(nullptr);
    EXPECT_FALSE(a.Touched());
    EXPECT_FALSE(b.Touched());
}

TEST(GetSnapshotFlagEx, ZeroReadsAsEbs) {
    RecordingSnapInfo a;
    ZRSO::SnapInfo* d[] = {&a};
    int64_t flags = -1;
    ASSERT_TRUE(GetSnapshotFlagEx(d, 1, nullptr, flags).Success());
    EXPECT_EQ(flags, ZRSO::SNAP_FLAG_EBS);
    a.flags = ZRSO::SNAP_FLAG_RDS;
    GetSnapshotFlagEx(d, 1, nullptr, flags);
    EXPECT_EQ(flags, ZRSO::SNAP_FLAG_RDS);
    EXPECT_TRUE(GetSnapshotFlagEx(d, 0, nullptr, flags).IsError());
}

TEST(SetError, LogsSetsAndFlags) {
    RecordingSnapInfo d;
    bool failed = false;
    SetError(&d, 60001, "tag", "it broke 100%", &failed);
    EXPECT_TRUE(failed);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].code, 60001);
    EXPECT_EQ(d.errors[0].message, "it broke 100%");
    ASSERT_EQ(d.logs.size(), 1u);
    EXPECT_EQ(d.logs[0].level, 2);
    EXPECT_EQ(d.logs[0].text, "it broke 100%");  // literal, not a format

    bool flagOnly = false;
    SetError(nullptr, 1, "tag", "m", &flagOnly);
    EXPECT_TRUE(flagOnly);
}

TEST(GetAppTypeId, ZeroIsAnError) {
    RecordingSnapInfo d;
    d.intValues[ZRSO::GET_VALUE_APP_TYPE] = 0;
    int app = -1;
    CNuError e = GetAppTypeId(&d, app, "tag");
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(e.Message(), "Failed to fetch the apptype from ZRSO SnapInfo [0]");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].code, ZRSO::SNAP_ERR_PREPARE);

    d.intValues[ZRSO::GET_VALUE_APP_TYPE] = 106;
    ASSERT_TRUE(GetAppTypeId(&d, app, "tag").Success());
    EXPECT_EQ(app, 106);
}

TEST(SplitSourceDeviceName, Forms) {
    struct {
        const char* in;
        const char* region;
        const char* device;
    } cases[] = {{"/us-east-1/vol-0abc", "us-east-1", "vol-0abc"},
                 {"/eu-west-1/mydb", "eu-west-1", "mydb"},
                 {"/us-east-1/dev/xvdf", "us-east-1/dev", "xvdf"},
                 {"vol-1", "", "vol-1"},
                 {"/", "", ""},
                 {"", "", ""}};
    for (const auto& c : cases) {
        std::string r, d;
        SplitSourceDeviceName(c.in, r, d);
        EXPECT_EQ(r, c.region) << c.in;
        EXPECT_EQ(d, c.device) << c.in;
    }
}

TEST(Records, CopiesAreMemberWise) {
    RecordingSnapInfo host;
    ObjectRequestInfo r;
    r.device = &host;
    r.tags["a"] = "b";
    r.arrayInfo.useIAMRole = true;
    r.arrayInfo.hostId = 5;
    r.transMeta.clusterTargetAvailibilityZone = {"z1"};
    ObjectRequestInfo copy = r;
    EXPECT_EQ(copy.device, &host);
    EXPECT_EQ(copy.tags, r.tags);
    EXPECT_TRUE(copy.arrayInfo.useIAMRole);
    EXPECT_EQ(copy.transMeta.clusterTargetAvailibilityZone, r.transMeta.clusterTargetAvailibilityZone);
    AmazonArrayInfo other;
    other = r.arrayInfo;
    EXPECT_EQ(other.hostId, 5);
    EXPECT_TRUE(other.useIAMRole);
}
