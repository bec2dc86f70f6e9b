#include "common/array_settings.h"

#include <gtest/gtest.h>

#include "host/platform_info.h"
#include "tests/support/recording_snap_info.h"

using namespace AmazonCommonUtils;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ZRPlatformInfo::Instance().Reset(); }
    void TearDown() override { ZRPlatformInfo::Instance().Reset(); }
    void SetInt(const char* key, const std::string& value) {
        ZRPlatformInfo::Instance().Set(SETTINGS_SECTION_INT, key, value);
    }
    void SetText(const char* key, const std::string& value) {
        ZRPlatformInfo::Instance().Set(SETTINGS_SECTION_TEXT, key, value);
    }
};

}  // namespace

TEST(ParseAmazonArrayInfo, Items) {
    AmazonArrayInfo a;
    ASSERT_TRUE(ParseAmazonArrayInfo(
        "{hostid:12,arrayId:7,hostUserName:AKIDEXAMPLE,hostPassword:pa,ss:wo}rd,engineName:x,"
        "hostOption:1}",
        a, nullptr));
    EXPECT_EQ(a.hostId, 12);
    EXPECT_EQ(a.arrayIdText, "7");
    EXPECT_EQ(a.arrayId, "7");
    EXPECT_EQ(a.hostUserName, "AKIDEXAMPLE");
    EXPECT_EQ(a.accessKey, "AKIDEXAMPLE");
    EXPECT_EQ(a.hostPassword, "pa,ss:wo}rd");  // commas stay until ",engineName:"
    EXPECT_EQ(a.secretKey, a.hostPassword);
    EXPECT_EQ(a.hostOption, "1");
}

TEST(ParseAmazonArrayInfo, FirstItemArrayIdAndRoles) {
    AmazonArrayInfo a;
    ParseAmazonArrayInfo("{arrayId:5,hostUserName:arn:aws:iam::123456789012:role/backup}", a,
                         nullptr);
    EXPECT_EQ(a.arrayId, "5");
    EXPECT_EQ(a.arrayIdText, "");  // ",arrayId:" is absent
    EXPECT_EQ(a.roleARN, "arn:aws:iam::123456789012:role/backup");
    EXPECT_EQ(a.hostUserName, "");
    EXPECT_EQ(a.accessKey, "");
}

TEST(ParseAmazonArrayInfo, EscapesAndBrokenTexts) {
    AmazonArrayInfo a;
    ParseAmazonArrayInfo("{x:1,hostUserName:AK\\,ID,hostPassword:s\\,\\nk}", a, nullptr);
    // The search does not know escapes: it ends at the escaped comma, and the lone trailing
    // backslash is dropped when the value is un-escaped.
    EXPECT_EQ(a.hostUserName, "AK");
    EXPECT_EQ(a.hostPassword, "s,\nk");

    for (const char* text : {"", "{", ",hostUserName:", ",hostPassword:abc", "}}}}", "hostid:"}) {
        AmazonArrayInfo b;
        EXPECT_TRUE(ParseAmazonArrayInfo(text, b, nullptr)) << text;
        EXPECT_EQ(b.hostPassword, "") << text;
    }
    EXPECT_TRUE(ParseAmazonArrayInfo(nullptr, a, nullptr));
}

TEST(GetAmazonArrayInfo, ReadsTheDevicesArrayAndNamesTheDefaultArray) {
    ZRPlatformInfo::Instance().Reset();
    RecordingSnapInfo d;
    d.arrayProperties = ArrayPropertiesText("AKID1", "secret1");
    AmazonArrayInfo a;
    std::string err;
    ASSERT_TRUE(GetAmazonArrayInfo(&d, nullptr, a, err, 0, ""));
    EXPECT_EQ(a.accessKey, "AKID1");
    EXPECT_EQ(a.secretKey, "secret1");
    EXPECT_EQ(d.arrayName, "AWS-DefaultUseIAMRoleArray");  // GetArrayId 0: name from settings
}

TEST(GetAmazonArrayInfo, ByIdByNameAndTheTooSmallProtocol) {
    std::string big = "{arrayId:9,hostUserName:AKIDBIG,hostPassword:" + std::string(6000, 's') +
                      ",engineName:x}";
    RecordingSnapInfo d;
    d.arrayId = 1;
    d.arrayPropertiesById[9] = big;
    d.arrayPropertiesByName["acct"] = ArrayPropertiesText("AKIDNAME", "s2");
    AmazonArrayInfo a;
    std::string err;
    ASSERT_TRUE(GetAmazonArrayInfo(&d, nullptr, a, err, 9, "ignored"));
    EXPECT_EQ(a.hostPassword.size(), 6000u);
    EXPECT_EQ(d.arrayPropertiesCalls, 2);  // "too small", then the grown buffer
    EXPECT_TRUE(d.arrayName.empty());      // the device names an array

    AmazonArrayInfo b;
    ASSERT_TRUE(GetAmazonArrayInfo(&d, nullptr, b, err, 0, "acct"));
    EXPECT_EQ(b.accessKey, "AKIDNAME");
}

// A host that keeps answering "too small" is asked three times at most.
TEST(GetAmazonArrayInfo, GivesUpAfterThreeTooSmallAnswers) {
    struct Greedy : RecordingSnapInfo {
        int GetArrayPropertiesById(int, char*, uint32_t* length) override {
            ++arrayPropertiesCalls;
            *length += 100;
            return 2;
        }
    } d;
    d.arrayId = 1;
    AmazonArrayInfo a;
    std::string err;
    EXPECT_FALSE(GetAmazonArrayInfo(&d, nullptr, a, err, 4, ""));
    EXPECT_EQ(d.arrayPropertiesCalls, 3);
    EXPECT_EQ(err, "Error:Unable to get the array information.");
}

TEST(GetArrayInfo, ReportsIntoTheDevice) {
    RecordingSnapInfo d;  // no properties
    AmazonArrayInfo a;
    CNuError e = GetArrayInfo(&d, nullptr, a, "tag");
    ASSERT_TRUE(e.IsError());
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].code, 62005);
    EXPECT_EQ(d.errors[0].message,
              "GetAmazonArrayInfo failed - Error : [Error:Unable to get the array information.]");
}

TEST(SetAdminCredentials, CopiesKeysOnlyForRoleRequests) {
    ObjectRequestInfo r;
    r.arrayInfo.hostUserName = "AK";
    r.arrayInfo.hostPassword = "SK";
    AmazonArrayInfo admin;
    SetAdminCredentials(r, admin);
    EXPECT_EQ(r.targetArrayInfo.hostUserName, "");  // no role anywhere: untouched

    r.transMeta.targetRoleARN = "arn:aws:iam::1:role/x";
    SetAdminCredentials(r, admin);
    EXPECT_EQ(r.targetArrayInfo.hostUserName, "AK");
    EXPECT_EQ(r.targetArrayInfo.hostPassword, "SK");

    ObjectRequestInfo iam = r;
    iam.targetArrayInfo = {};
    iam.arrayInfo.useIAMRole = true;
    SetAdminCredentials(iam, admin);
    EXPECT_EQ(iam.targetArrayInfo.hostUserName, "");

    // Cross-account on a role without keys: the device's own array supplies them.
    RecordingSnapInfo d;
    d.arrayProperties = ArrayPropertiesText("AKADMIN", "SKADMIN");
    ObjectRequestInfo cross;
    cross.device = &d;
    cross.arrayInfo.roleARN = "arn:aws:iam::1:role/x";
    cross.transMeta.crossAccountOp = 1;
    ASSERT_TRUE(SetAdminCredentials(cross, admin));
    EXPECT_EQ(cross.targetArrayInfo.hostUserName, "AKADMIN");
    EXPECT_EQ(cross.targetArrayInfo.hostPassword, "SKADMIN");
}

TEST_F(SettingsTest, DefaultsAndBounds) {
    EXPECT_EQ(GetPollTimeInSec(), 3);
    EXPECT_EQ(GetSnapCreateLimit(), 10);
    EXPECT_EQ(GetSnapCopyLimit(), 5);
    EXPECT_EQ(GetParallelVolMapLimit(), 10);
    EXPECT_EQ(GetCurlTimeOutInSec(), 20);
    EXPECT_EQ(GetEBSMountWaitTime(), 120);
    EXPECT_EQ(GetEBSUnMountWaitTime(), 120);
    EXPECT_EQ(GetArrayNameFromReg(), "AWS-DefaultUseIAMRoleArray");
    int count = 0, delay = 0;
    PopulateRetryValues(count, delay);
    EXPECT_EQ(count, 15);
    EXPECT_EQ(delay, 3);
    EXPECT_EQ(GetRegKeyValueInt("missing"), -1);

    struct {
        const char* timeout;
        int expected;
    } timeouts[] = {{"0", 20}, {"121", 20}, {"120", 120}, {"1", 1}, {"abc", 20}, {"-5", 20}};
    for (const auto& t : timeouts) {
        SetInt(KEY_CURL_TIMEOUT, t.timeout);
        EXPECT_EQ(GetCurlTimeOutInSec(), t.expected) << t.timeout;
    }
    SetText(KEY_EBS_MOUNT_WAIT, "30");
    EXPECT_EQ(GetEBSMountWaitTime(), 120);
    SetText(KEY_EBS_MOUNT_WAIT, "300");
    EXPECT_EQ(GetEBSMountWaitTime(), 300);
    SetText(KEY_EBS_UNMOUNT_WAIT, "x");
    EXPECT_EQ(GetEBSUnMountWaitTime(), 120);
    SetText(KEY_SNAP_CREATE_LIMIT, "4");
    EXPECT_EQ(GetSnapCreateLimit(), 4);
    SetText(KEY_SNAP_COPY_LIMIT, "0");
    EXPECT_EQ(GetSnapCopyLimit(), 5);
    SetInt(KEY_POLL_TIME, "7");
    EXPECT_EQ(GetPollTimeInSec(), 7);
    SetText(KEY_AMAZON_ARRAY, "MyAccount");
    EXPECT_EQ(GetArrayNameFromReg(), "MyAccount");
}

TEST_F(SettingsTest, ErrorConditionsToInduce) {
    ErrorConditionMap m;
    EXPECT_FALSE(GetErrorConditionsToInduce(m));
    ZRPlatformInfo::Instance().Set(SETTINGS_SECTION_LIST, KEY_INDUCE_FAILURE,
                                   " describe : i-1 , i-2 ;noColon;DESCRIBE:i-3;other:");
    ASSERT_TRUE(GetErrorConditionsToInduce(m));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["describe"], (std::vector<std::string>{"i-3"}));  // later item, other case, wins
    EXPECT_EQ(m["Other"], (std::vector<std::string>{""}));
}

TEST(GetVSAMountOptions, Extracts) {
    std::string v = "keep";
    EXPECT_EQ(GetVSAMountOptions("a,esxname:host1,username:u", v), 0);
    EXPECT_EQ(v, "host1");
    v = "keep";
    EXPECT_EQ(GetVSAMountOptions("a,esxname:host1", v), -1);
    EXPECT_EQ(v, "keep");
    EXPECT_EQ(GetVSAMountOptions(",username:u,esxname:h", v), 0);  // out of order: empty
    EXPECT_EQ(v, "");
}
