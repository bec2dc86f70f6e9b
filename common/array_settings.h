#pragma once
// Account settings of a device's array (the host's properties text) and the tuning values of
// the host's settings store, with their defaults and bounds.

#include <map>
#include <string>
#include <vector>

#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// Settings keys (text keys in "MediaAgent", integer keys in "~MediaAgent", lists in
// "VirtualServer").
constexpr const char* SETTINGS_SECTION_TEXT = "MediaAgent";
constexpr const char* SETTINGS_SECTION_INT = "~MediaAgent";
constexpr const char* SETTINGS_SECTION_LIST = "VirtualServer";
constexpr const char* KEY_AMAZON_ARRAY = "sAmazonArray";
constexpr const char* KEY_POLL_TIME = "sAmazonRequestPollTimeInSec";
constexpr const char* KEY_SNAP_CREATE_LIMIT = "iSNAPCREATELIMITMAX";
constexpr const char* KEY_SNAP_COPY_LIMIT = "sSNAPCOPYLIMITMAX";
constexpr const char* KEY_PARALLEL_VOL_MAP = "nAmazonParallelVolMap";
constexpr const char* KEY_CURL_TIMEOUT = "nAmazonCurlTimeOutInSec";
constexpr const char* KEY_RETRY_COUNT = "sAmazonRetryRequestCount";
constexpr const char* KEY_RETRY_DELAY = "sAmazonRetryRequestDelaySec";
constexpr const char* KEY_EBS_MOUNT_WAIT = "sEBSMountWait";
constexpr const char* KEY_EBS_UNMOUNT_WAIT = "sEBSUnMountWait";
constexpr const char* KEY_INDUCE_FAILURE = "bInduceFailureForInstances";
constexpr const char* KEY_MAX_WAIT = "nAmazonMaxWaitInSec";
constexpr const char* KEY_HTTP_PROXY_NAME = "httpProxyName";
constexpr const char* KEY_HTTP_PROXY_PORT = "httpProxyPort";
constexpr const char* KEY_HTTP_PROXY_USER = "httpProxyUser";
constexpr const char* KEY_HTTP_PROXY_PASSWORD = "httpProxyPassword";
// Set by a host that runs a mount as a restore test: the test run's id.
constexpr const char* KEY_RESTORE_TEST_ID = "sAmazonRestoreTestId";
constexpr const char* DEFAULT_ARRAY_NAME = "AWS-DefaultUseIAMRoleArray";

// A settings key the plug-in reads, and the section it reads it from.
struct SettingsKey {
    const char* section;
    const char* key;
};
// Every settings key the plug-in reads; a key elsewhere (or in another section) has no effect.
const std::vector<SettingsKey>& KnownSettings();

// Map whose keys compare without regard to letter case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using ErrorConditionMap = std::map<std::string, std::vector<std::string>, CaseInsensitiveLess>;

bool GetAmazonArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil* util, AmazonArrayInfo& info,
                        std::string& errorText, int arrayId, const std::string& arrayName);
bool GetAmazonAdminArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil* util, AmazonArrayInfo& info,
                             std::string& errorText, int arrayId);
CNuError GetArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil* util, AmazonArrayInfo& info,
                      const std::string& tag);
bool ParseAmazonArrayInfo(const char* text, AmazonArrayInfo& info, ZRSO::SnapInfo* device);
bool SetAdminCredentials(ObjectRequestInfo& request, AmazonArrayInfo& admin);

std::string GetArrayNameFromReg();
std::string GetRegKeyValue(const std::string& key);
int GetRegKeyValueInt(const std::string& key);
int GetEBSMountWaitTime();
int GetEBSUnMountWaitTime();
void PopulateRetryValues(int& retryCount, int& delaySeconds);
int GetVSAMountOptions(const std::string& options, std::string& value);
bool GetErrorConditionsToInduce(ErrorConditionMap& conditions);

// Tuning values with their defaults applied.
int GetPollTimeInSec();         // < 1 -> 3
int GetSnapCreateLimit();       // < 1 -> 10
int GetSnapCopyLimit();         // < 1 -> 5
int GetParallelVolMapLimit();   // < 1 -> 10
int GetCurlTimeOutInSec();      // < 1 or > 120 -> 20
int GetMaxWaitInSec();          // < 1 (or missing) -> 0: waits are unbounded

}  // namespace AmazonCommonUtils
