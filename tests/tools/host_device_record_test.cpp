#include "tools/host_device_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/snap_constants.h"

using namespace zrsohost;

namespace {

struct Line {
    int device;
    int level;
    std::string tag;
    std::string text;
};

class HostDeviceRecordTest : public ::testing::Test {
  protected:
    HostDeviceRecord Make(JobDevice values, int index = 0) {
        return HostDeviceRecord(
            index, std::move(values), arrays_,
            [this](int d, int level, const std::string& tag, const std::string& text) {
                lines_.push_back({d, level, tag, text});
            });
    }

    std::map<std::string, JobArray> arrays_ = {
        {"acct", {7, "{arrayId:acct,hostUserName:AKIA1,hostPassword:pw,engineName:aws}"}},
        {"other", {9, std::string(5000, 'p')}},
    };
    std::vector<Line> lines_;
};

TEST_F(HostDeviceRecordTest, ArrayPropertiesFollowTheBufferTooSmallProtocol) {
    JobDevice d;
    d.array = "acct";
    HostDeviceRecord r = Make(d);
    const std::string& text = arrays_["acct"].properties;

    char small[8] = "unset";
    uint16_t length = sizeof small;
    EXPECT_EQ(ZRSO::HOST_BUFFER_TOO_SMALL, r.GetArrayProperties(small, &length));
    EXPECT_EQ(text.size() + 1, length);
    EXPECT_STREQ("unset", small);  // nothing written on "too small"

    std::vector<char> buffer(length);
    EXPECT_EQ(0, r.GetArrayProperties(buffer.data(), &length));
    EXPECT_EQ(text, buffer.data());

    // The same protocol through the 32-bit calls, by id and by name.
    uint32_t wide = 16;
    char w[16];
    EXPECT_EQ(ZRSO::HOST_BUFFER_TOO_SMALL, r.GetArrayPropertiesById(9, w, &wide));
    EXPECT_EQ(5001u, wide);
    std::vector<char> big(wide);
    EXPECT_EQ(0, r.GetArrayPropertiesByName("other", big.data(), &wide));
    EXPECT_EQ(arrays_["other"].properties, big.data());
}

TEST_F(HostDeviceRecordTest, ArrayReadsFailWhenTheHostHasNoSuchArray) {
    char buffer[4096];
    uint16_t length = sizeof buffer;
    uint32_t wide = sizeof buffer;
    HostDeviceRecord none = Make(JobDevice{});
    EXPECT_EQ(0, none.GetArrayId());
    EXPECT_NE(0, none.GetArrayProperties(buffer, &length));
    EXPECT_NE(ZRSO::HOST_BUFFER_TOO_SMALL, none.GetArrayProperties(buffer, &length));
    EXPECT_NE(0, none.GetArrayPropertiesById(8, buffer, &wide));
    EXPECT_NE(0, none.GetArrayPropertiesByName("nowhere", buffer, &wide));

    // A name given by the plug-in is looked up like the host's own.
    none.SetArrayName("acct");
    EXPECT_EQ(7, none.GetArrayId());
    EXPECT_EQ(0, none.GetArrayProperties(buffer, &length));
    EXPECT_EQ("acct", none.Values().array.value());
}

TEST_F(HostDeviceRecordTest, MissingValuesAreFailedReads) {
    HostDeviceRecord r = Make(JobDevice{});
    char buffer[1024];
    uint16_t length = sizeof buffer;
    uint32_t wide = sizeof buffer;
    int value = -7;
    std::string text = "untouched";
    EXPECT_NE(0, r.GetSourceDevice(buffer, &length));
    EXPECT_NE(0, r.GetSnapUUID(buffer, &length));
    EXPECT_NE(0, r.GetSnapDevice(buffer, &length));
    EXPECT_NE(0, r.GetMountHost(buffer, &length));
    EXPECT_NE(0, r.GetValueInt(ZRSO::GET_VALUE_APP_TYPE, &value));
    EXPECT_EQ(-7, value);
    EXPECT_NE(0, r.GetValue(ZRSO::GET_VALUE_VOL_MOUNT_PATH, buffer, &length));
    EXPECT_NE(0, r.GetValueBuffer(ZRSO::GET_VALUE_SNAP_METADATA, buffer, &wide));
    EXPECT_FALSE(r.GetValueString(ZRSO::GET_VALUE_TRANSIENT_METADATA, text));
    EXPECT_FALSE(r.GetSnapValueString(ZRSO::GET_VALUE_CLEANUP_METADATA, text));
    EXPECT_FALSE(r.GetSourceDeviceString(text));
    EXPECT_FALSE(r.GetSnapUUIDString(text));
    EXPECT_EQ("untouched", text);
}

TEST_F(HostDeviceRecordTest, TextsThatDoNotFitAreRefusedWithoutOverflow) {
    JobDevice d;
    d.sourceDevice = "/us-east-1/xvdf";
    d.texts[ZRSO::GET_VALUE_SNAP_METADATA] = std::string(5000, 'm');
    HostDeviceRecord r = Make(d);
    char buffer[8] = "guard";
    uint16_t length = 4;
    EXPECT_NE(0, r.GetSourceDevice(buffer, &length));
    EXPECT_STREQ("guard", buffer);
    std::vector<char> meta(4096);
    uint32_t wide = 4096;
    EXPECT_NE(0, r.GetValueBuffer(ZRSO::GET_VALUE_SNAP_METADATA, meta.data(), &wide));
}

TEST_F(HostDeviceRecordTest, KeepsWhatThePluginWrites) {
    JobDevice d;
    d.sourceDevice = "/us-east-1/xvdf";
    d.snapFlags = ZRSO::SNAP_FLAG_EBS;
    d.ints[ZRSO::GET_VALUE_APP_TYPE] = 33;
    HostDeviceRecord r = Make(d, 3);

    EXPECT_EQ(0, r.SetSnapUUID("snap-1"));
    r.SetSnapFlagsEx(r.GetSnapFlagsEx() | ZRSO::SNAP_FLAG_UUID_SET);
    r.SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, "snapUUID:snap-1;");
    EXPECT_EQ(0, r.PutValueString(ZRSO::GET_VALUE_CLEANUP_METADATA, "a<<>>b"));
    r.SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
    r.SetDeviceError(60001, "Failed to take snapshot - Err[x]");
    r.SetSnapDevice("/dev/xvdg");
    r.SetSnapSize(1234);
    r.SetTargetArrayName("other");
    r.SetFailureKind(ZRSO::FAILURE_KIND_REMOTE_COPY);
    r.Log(1, "zrso_snapDevices::Amazon", "Snap UUID set as-[%s] %d", "snap-1", 7);

    const JobDevice& v = r.Values();
    EXPECT_EQ("snap-1", v.snapUUID.value());
    EXPECT_EQ(ZRSO::SNAP_FLAG_EBS | ZRSO::SNAP_FLAG_UUID_SET, v.snapFlags);
    EXPECT_EQ("snapUUID:snap-1;", v.texts.at(ZRSO::GET_VALUE_SNAP_METADATA));
    EXPECT_EQ("a<<>>b", v.texts.at(ZRSO::GET_VALUE_CLEANUP_METADATA));
    EXPECT_EQ(ZRSO::SNAP_STATUS_SNAPPED, r.GetStatus());
    EXPECT_EQ(60001, v.errorCode);
    EXPECT_EQ("/dev/xvdg", v.snapDevice.value());
    EXPECT_EQ(1234u, v.snapSize.value());
    EXPECT_EQ("other", v.targetArrayName.value());
    EXPECT_EQ(ZRSO::FAILURE_KIND_REMOTE_COPY, v.failureKind);
    ASSERT_EQ(1u, lines_.size());
    EXPECT_EQ(3, lines_[0].device);
    EXPECT_EQ(1, lines_[0].level);
    EXPECT_EQ("zrso_snapDevices::Amazon", lines_[0].tag);
    EXPECT_EQ("Snap UUID set as-[snap-1] 7", lines_[0].text);

    // What was written reads back through every read form.
    std::string text;
    EXPECT_TRUE(r.GetSnapValueString(ZRSO::GET_VALUE_CLEANUP_METADATA, text));
    EXPECT_EQ("a<<>>b", text);
    char buffer[1024];
    uint16_t length = sizeof buffer;
    EXPECT_EQ(0, r.GetSnapUUID(buffer, &length));
    EXPECT_STREQ("snap-1", buffer);

    r.SetDeviceError(0, "");
    EXPECT_EQ(0, r.Values().errorCode);
    EXPECT_EQ("", r.Values().errorMessage);
}

TEST_F(HostDeviceRecordTest, ValuesUnderUnknownIdsAreRefusedAndSaid) {
    HostDeviceRecord r = Make(JobDevice{});
    EXPECT_NE(0, r.PutValueString(77, "x"));
    r.SetValueString(78, "y");
    EXPECT_TRUE(r.Values().texts.empty());
    ASSERT_EQ(2u, lines_.size());
    EXPECT_EQ("value id 77 is not one this host keeps; dropped", lines_[0].text);
}

}  // namespace
