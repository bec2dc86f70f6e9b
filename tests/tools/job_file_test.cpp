#include "tools/job_file.h"

#include <gtest/gtest.h>

#include "host/snap_constants.h"
#include "tools/state_file.h"

using namespace zrsohost;

namespace {

struct BadJob {
    const char* name;
    const char* json;
    const char* message;  // the whole message after "job.json: "
};

// One device object with `fields` added to a valid source device.
std::string OneDevice(const std::string& fields) {
    return R"({"devices":[{"sourceDevice":"/us-east-1/xvdf")" + fields + "}]}";
}

class JobFileTypeErrors : public ::testing::TestWithParam<BadJob> {};

TEST_P(JobFileTypeErrors, NameTheFieldAndWhatWasExpected) {
    const BadJob& c = GetParam();
    try {
        ParseJob(c.json, "job.json", true);
        FAIL() << "accepted: " << c.json;
    } catch (const JobError& e) {
        EXPECT_EQ(std::string("job.json: ") + c.message, e.what());
    }
}

const std::string kFlagsText = OneDevice(R"(,"snapFlags":"0xZZ")");
const std::string kFlagsLong = OneDevice(R"(,"snapFlags":"0x11112222333344445")");
const std::string kFlagsFloat = OneDevice(R"(,"snapFlags":1.5)");
const std::string kAppType = OneDevice(R"(,"appType":"33")");
const std::string kIntRange = OneDevice(R"(,"copyId":4294967296)");
const std::string kMetadata = OneDevice(R"(,"snapMetadata":17)");
const std::string kArrayName = OneDevice(R"(,"array":7)");
const std::string kUnknown = OneDevice(R"(,"snapflags":1)");
const std::string kError = OneDevice(R"(,"error":{"code":"x"})");
const std::string kSnapSize = OneDevice(R"(,"snapSize":-1)");
// Lists nested to the limit (64 levels: only the list at the top is wrong) and one beyond it.
const std::string kNestedAtLimit = std::string(64, '[') + std::string(64, ']');
const std::string kNestedBeyond = std::string(65, '[') + std::string(65, ']');
std::string Indexes(int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += "[0]";
    return path;
}
const std::string kNestedBeyondMessage =
    "nested deeper than 64 levels (at (top level)" + Indexes(64) + ")";

INSTANTIATE_TEST_SUITE_P(
    Table, JobFileTypeErrors,
    ::testing::Values(
        BadJob{"TopLevelList", "[1,2]",
               "(top level): expected an object with \"settings\", \"arrays\", \"host\" and "
               "\"devices\", got a list"},
        BadJob{"UnknownTopLevel", R"({"device":[]})",
               "device: expected a known field (one of: settings, arrays, host, devices)"},
        BadJob{"DevicesNotList", R"({"devices":{}})",
               "devices: expected a list of devices, got an object"},
        BadJob{"DeviceNotObject", R"({"devices":["x"]})",
               "devices[0]: expected a device object, got text"},
        BadJob{"NoSourceDevice", R"({"devices":[{"appType":1}]})",
               "devices[0].sourceDevice: expected the source device name (text): this operation "
               "reads it"},
        BadJob{"SourceDeviceNumber", R"({"devices":[{"sourceDevice":5}]})",
               "devices[0].sourceDevice: expected text, got a whole number"},
        BadJob{"FlagsBadHex", kFlagsText.c_str(),
               "devices[0].snapFlags: expected a number or \"0x…\" text, got text"},
        BadJob{"FlagsTooLong", kFlagsLong.c_str(),
               "devices[0].snapFlags: expected a number or \"0x…\" text, got text"},
        BadJob{"FlagsFloat", kFlagsFloat.c_str(),
               "devices[0].snapFlags: expected a number or \"0x…\" text, got a fractional number"},
        BadJob{
            "AppTypeText", kAppType.c_str(),
            "devices[0].appType: expected a whole number from -2147483648 to 2147483647, got text"},
        BadJob{"IntOutOfRange", kIntRange.c_str(),
               "devices[0].copyId: expected a whole number from -2147483648 to 2147483647, got a "
               "whole number"},
        BadJob{"MetadataNumber", kMetadata.c_str(),
               "devices[0].snapMetadata: expected text, got a whole number"},
        BadJob{"ArrayNameNumber", kArrayName.c_str(),
               "devices[0].array: expected text, got a whole number"},
        BadJob{"UnknownDeviceField", kUnknown.c_str(),
               "devices[0].snapflags: expected a known field (one of: sourceDevice, snapFlags, "
               "array, snapUUID, snapDevice, mountHost, status, error, snapSize, targetArrayName, "
               "failureKind, snapMetadata, volMountPath, sourceSnapMetadata, transientMetadata, "
               "cleanupMetadata, subclientId, snapJobId, appType, copyId, mountJobId)"},
        BadJob{"ErrorCodeText", kError.c_str(),
               "devices[0].error.code: expected a whole number from -2147483648 to 2147483647, got "
               "text"},
        BadJob{"SnapSizeNegative", kSnapSize.c_str(),
               "devices[0].snapSize: expected a whole number of bytes (0 or more), got a whole "
               "number"},
        BadJob{"NestedAtTheLimit", kNestedAtLimit.c_str(),
               "(top level): expected an object with \"settings\", \"arrays\", \"host\" and "
               "\"devices\", got a list"},
        BadJob{"NestedBeyondTheLimit", kNestedBeyond.c_str(), kNestedBeyondMessage.c_str()},
        BadJob{"SettingsSection", R"({"settings":{"Mediaagent":{}}})",
               "settings.Mediaagent: expected a known field (one of: MediaAgent, ~MediaAgent, "
               "VirtualServer)"},
        BadJob{"SettingValueBool", R"({"settings":{"MediaAgent":{"sAmazonArray":true}}})",
               "settings.MediaAgent.sAmazonArray: expected text or a whole number, got true/false"},
        BadJob{"SettingListItem", R"({"settings":{"VirtualServer":{"k":["a",2]}}})",
               "settings.VirtualServer.k[1]: expected text, got a whole number"},
        BadJob{"ArrayWithoutId", R"({"arrays":{"acct":{"properties":"{}"}}})",
               "arrays.acct.id: expected the array id (a whole number above 0)"},
        BadJob{"ArrayIdZero", R"({"arrays":{"acct":{"id":0,"properties":"{}"}}})",
               "arrays.acct.id: expected a whole number from 1 to 2147483647, got a whole number"},
        BadJob{"ArrayDuplicateId",
               R"({"arrays":{"a":{"id":3,"properties":"{}"},"b":{"id":3,"properties":"{}"}}})",
               "arrays.b.id: expected an id no other array has (\"a\" has 3)"},
        BadJob{"ArrayPropertiesObject", R"({"arrays":{"acct":{"id":1,"properties":{}}}})",
               "arrays.acct.properties: expected text, got an object"},
        BadJob{"HostUnknown", R"({"host":{"proxy":{}}})",
               "host.proxy: expected a known field (one of: globalParams, httpProxy, "
               "copyRegionMap, crossAccount)"},
        BadJob{"ProxyPort", R"({"host":{"httpProxy":{"port":70000}}})",
               "host.httpProxy.port: expected a port number (0 to 65535), got a whole number"},
        BadJob{"ProxyEnabledText", R"({"host":{"httpProxy":{"enabled":"yes"}}})",
               "host.httpProxy.enabled: expected true or false, got text"},
        BadJob{"RegionMapMissingTarget",
               R"({"host":{"copyRegionMap":[{"copyId":2,"sourceRegion":"us-east-1"}]}})",
               "host.copyRegionMap[0].targetRegion: expected a value (required)"},
        BadJob{
            "CrossAccountFlag",
            R"({"host":{"crossAccount":{"subclients":[{"id":1,"fullCopy":1}]}}})",
            "host.crossAccount.subclients[0].fullCopy: expected true or false, got a whole number"},
        BadJob{"InstanceWithoutType",
               R"({"host":{"crossAccount":{"clients":[{"id":5,"instances":[{"id":1}]}]}}})",
               "host.crossAccount.clients[0].instances[0].appType: expected a whole number "
               "(required)"}),
    [](const ::testing::TestParamInfo<BadJob>& info) { return std::string(info.param.name); });

TEST(JobFile, SyntaxErrorsGiveThePositionButNoBytesOfTheFile) {
    const std::string text =
        "{\n  \"arrays\": {\"a\": {\"id\": 1, \"properties\": \"{hostPassword:Pa55\\q}\"}}\n}";
    try {
        ParseJob(text, "job.json", true);
        FAIL() << "accepted";
    } catch (const JobError& e) {
        std::string message = e.what();
        EXPECT_EQ(0u, message.rfind("job.json: not a JSON document (syntax error at line 2", 0))
            << message;
        EXPECT_EQ(std::string::npos, message.find("Pa55")) << message;
    }
}

TEST(JobFile, SourceDeviceIsOptionalForOperationsThatDoNotReadIt) {
    Job job = ParseJob(R"({"devices":[{"appType":1}]})", "job.json", false);
    ASSERT_EQ(1u, job.devices.size());
    EXPECT_FALSE(job.devices[0].sourceDevice);
}

TEST(JobFile, ReadsEveryDeviceValueUnderItsValueId) {
    Job job = ParseJob(OneDevice(R"(,"snapFlags":"0x40000000000","appType":106,"subclientId":11,
        "snapJobId":12,"mountJobId":13,"copyId":14,"snapMetadata":"m","volMountPath":"v",
        "sourceSnapMetadata":"s","transientMetadata":"t","cleanupMetadata":"c","array":"nowhere",
        "status":5,"error":{"code":60001,"message":"x"},"snapSize":5000000000,"failureKind":4)"),
                       "job.json", true);
    const JobDevice& d = job.devices.at(0);
    EXPECT_EQ(ZRSO::SNAP_FLAG_DOCUMENTDB, d.snapFlags);
    EXPECT_EQ(106, d.ints.at(ZRSO::GET_VALUE_APP_TYPE));
    EXPECT_EQ(11, d.ints.at(ZRSO::GET_VALUE_SUBCLIENT_ID));
    EXPECT_EQ(12, d.ints.at(ZRSO::GET_VALUE_SNAP_JOB_ID));
    EXPECT_EQ(13, d.ints.at(ZRSO::GET_VALUE_MOUNT_JOB_ID));
    EXPECT_EQ(14, d.ints.at(ZRSO::GET_VALUE_COPY_ID));
    EXPECT_EQ("m", d.texts.at(ZRSO::GET_VALUE_SNAP_METADATA));
    EXPECT_EQ("v", d.texts.at(ZRSO::GET_VALUE_VOL_MOUNT_PATH));
    EXPECT_EQ("s", d.texts.at(ZRSO::GET_VALUE_SOURCE_SNAP_METADATA));
    EXPECT_EQ("t", d.texts.at(ZRSO::GET_VALUE_TRANSIENT_METADATA));
    EXPECT_EQ("c", d.texts.at(ZRSO::GET_VALUE_CLEANUP_METADATA));
    EXPECT_EQ("nowhere", d.array.value());  // the host has no such array: its reads fail
    EXPECT_EQ(5, d.status);
    EXPECT_EQ(60001, d.errorCode);
    EXPECT_EQ(5000000000u, d.snapSize.value());
    EXPECT_EQ(4, d.failureKind);
    EXPECT_FALSE(d.snapUUID);
    EXPECT_FALSE(d.mountHost);
}

TEST(JobFile, FlagsAcceptNumbersAndHexText) {
    struct Case {
        const char* value;
        int64_t flags;
    } cases[] = {{"4294967296", ZRSO::SNAP_FLAG_EBS},
                 {"\"0x80000000\"", ZRSO::SNAP_FLAG_RDS},
                 {"\"0X20000000080\"", ZRSO::SNAP_FLAG_REDSHIFT | 0x80},
                 {"0", 0}};
    for (const auto& c : cases) {
        Job job = ParseJob(OneDevice(std::string(",\"snapFlags\":") + c.value), "job.json", true);
        EXPECT_EQ(c.flags, job.devices.at(0).snapFlags) << c.value;
    }
}

TEST(JobFile, SettingsAndHostSectionsBecomeStoreValues) {
    Job job = ParseJob(R"({"settings":{"~MediaAgent":{"nAmazonParallelVolMap":4},
        "VirtualServer":{"bInduceFailureForInstances":["describe:i-1,i-2","x:y"]}},
        "host":{"globalParams":{"SENDLOGS_USE_HTTP_PROXY":1},
                "httpProxy":{"clientId":3,"host":"p","port":3128,"enabled":true}}})",
                       "job.json", true);
    EXPECT_EQ("4", job.settings["~MediaAgent"]["nAmazonParallelVolMap"]);
    EXPECT_EQ("describe:i-1,i-2;x:y", job.settings["VirtualServer"]["bInduceFailureForInstances"]);
    EXPECT_EQ("1", job.host.globalParams["SENDLOGS_USE_HTTP_PROXY"]);
    EXPECT_EQ(3, job.host.proxyClientId.value());
    EXPECT_EQ("3128", job.host.httpProxy["port"]);
    EXPECT_EQ("1", job.host.httpProxy["enabled"]);
}

TEST(JobFile, TheExampleWithEveryFieldIsAccepted) {
    Job job = ReadJobFile(ZRSO_TOOLS_EXAMPLES "/every-field.json", true);
    EXPECT_EQ(7, job.arrays.at("acct").id);
    ASSERT_EQ(1u, job.host.copyRegionMap.size());
    EXPECT_EQ("us-west-2", job.host.copyRegionMap[0].region.targetRegionName);
    ASSERT_EQ(1u, job.host.clients.size());
    EXPECT_EQ(HOST_APP_TYPE_CLOUD_APPS, job.host.clients[0].instances.at(0).appType);
    EXPECT_EQ(1u, job.devices.size());
}

TEST(JobFile, AMissingFileIsNamed) {
    try {
        ReadJobFile("/nonexistent/job.json", true);
        FAIL();
    } catch (const JobError& e) {
        EXPECT_STREQ("/nonexistent/job.json: cannot be read", e.what());
    }
}

TEST(JobFile, AStateDocumentReadsBackAsTheSameDevices) {
    Job job = ParseJob(OneDevice(R"(,"appType":33,"array":"acct","snapMetadata":"a:b;")"),
                       "job.json", true);
    JobDevice after = job.devices[0];
    after.snapFlags = ZRSO::SNAP_FLAG_EBS | ZRSO::SNAP_FLAG_UUID_SET;
    after.snapUUID = "snap-1";
    after.texts[ZRSO::GET_VALUE_CLEANUP_METADATA] = "x<<>>y";
    after.status = ZRSO::SNAP_STATUS_SNAPPED;
    after.errorCode = 60001;
    after.errorMessage = "m";
    after.snapSize = 42;
    after.targetArrayName = "other";
    after.failureKind = 4;

    Job again = ParseJob(StateDocument(job, {after}).dump(), "state.json", true);
    ASSERT_EQ(1u, again.devices.size());
    const JobDevice& d = again.devices[0];
    EXPECT_EQ(after.snapFlags, d.snapFlags);
    EXPECT_EQ(after.snapUUID, d.snapUUID);
    EXPECT_EQ(after.texts, d.texts);
    EXPECT_EQ(after.ints, d.ints);
    EXPECT_EQ(after.array, d.array);
    EXPECT_EQ(after.status, d.status);
    EXPECT_EQ(after.errorCode, d.errorCode);
    EXPECT_EQ(after.errorMessage, d.errorMessage);
    EXPECT_EQ(after.snapSize, d.snapSize);
    EXPECT_EQ(after.targetArrayName, d.targetArrayName);
    EXPECT_EQ(after.failureKind, d.failureKind);
}

}  // namespace

// The wipe walks a document of any depth without recursing: a document 200,000 deep would
// overflow the stack of a recursive walk.
TEST(JobFile, WipingReachesTextsAtAnyDepth) {
    constexpr int kDepth = 200000;
    Json document = Json::array();
    Json* at = &document;
    for (int i = 0; i < kDepth; ++i) {
        at->push_back("Sup3rSecretValue");
        at->push_back(Json::array());
        at = &at->back();
    }
    WipeDocument(document);
    at = &document;
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ((*at)[0], "") << "depth " << i;
        at = &(*at)[1];
    }
}
