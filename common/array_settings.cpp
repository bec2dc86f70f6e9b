/*
 * Reads the Amazon array's connection details and the tuning settings from the host platform.
 * GetArrayInfo goes through GetAmazonArrayInfo, which fetches the array-properties text through
 * the device (ReadArrayProperties grows its buffer when the host answers that it is too small).
 * ParseAmazonArrayInfo then copies keyed items from that text into an AmazonArrayInfo, and a user
 * name holding "arn:" becomes a role ARN in place of key credentials. SetAdminCredentials copies
 * credentials into a request's target. The remaining functions read single settings from the text,
 * integer and list sections and apply floors and defaults.
 */
#include "common/array_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "host/ev_debug.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace AmazonCommonUtils {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    // Strings that differ only in letter case compare as equivalent, so a map ordered this way
    // treats them as one key.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

constexpr int kArrayPropertiesAttempts = 3;
constexpr const char* kNoArrayInfo = "Error:Unable to get the array information.";

// Value of `item` in `text`: from just after the item up to `terminator`, else "}".
// The terminator is searched from the character after the start of the item. A missing
// item or terminator leaves `value` unchanged.
void FindItem(const std::string& text, const char* item, const char* terminator,
              std::string& value) {
    size_t start = text.find(item);
    if (start == std::string::npos) return;
    // Example: text "a,arrayId:7,b" with item ",arrayId:" gives start 1, begin 10 and end 11 (the
    // next comma), so the value is "7".
    size_t end = text.find(terminator, start + 1);
    // The last item of a record has no following comma, so the closing brace ends it.
    if (end == std::string::npos) end = text.find('}', start + 1);
    size_t begin = start + std::char_traits<char>::length(item);
    // This also rejects a terminator found inside the item itself, before its value begins.
    if (end == std::string::npos || end < begin) return;
    value = deformatString(text.substr(begin, end - begin));
}

// Reads the array properties into `buffer`, honouring the host's "too small" answer.
int ReadArrayProperties(ZRSO::SnapInfo* device, int arrayId, const std::string& arrayName,
                        std::unique_ptr<char[]>& buffer, uint32_t& length) {
    int rc = 0;
    int budget = kArrayPropertiesAttempts;
    for (;;) {
        if (arrayId > 0) {
            rc = device->GetArrayPropertiesById(arrayId, buffer.get(), &length);
        } else if (!arrayName.empty()) {
            rc = device->GetArrayPropertiesByName(arrayName.c_str(), buffer.get(), &length);
        } else {
            // The device's own array answers through a 16-bit length.
            uint16_t shortLength = static_cast<uint16_t>(std::min<uint32_t>(length, UINT16_MAX));
            rc = device->GetArrayProperties(buffer.get(), &shortLength);
            length = shortLength;
        }
        // At most three reads are made. The budget drops only on a too-small answer, and the third
        // such answer is returned as is, which the caller treats as failure.
        if (rc != ZRSO::HOST_BUFFER_TOO_SMALL || --budget <= 0) return rc;
        // Grow to what the host asked for, with room for a terminating zero.
        uint32_t wanted = std::max<uint32_t>(length, 1);
        // One extra byte beyond what the host reports, zeroed below, so the text stays terminated
        // after the host fills `length` bytes.
        buffer.reset(new (std::nothrow) char[wanted + 1]);
        if (!buffer) ZR_THROW("Memory allocation failed for sMemBuf");
        std::fill_n(buffer.get(), wanted + 1, '\0');
        length = wanted;
    }
}

}  // namespace

bool ParseAmazonArrayInfo(const char* text, AmazonArrayInfo& info, ZRSO::SnapInfo*) {
    // A null text parses as empty, which leaves every field of info unchanged.
    const std::string props = text ? text : "";
    FindItem(props, ",arrayId:", ",", info.arrayIdText);
    std::string user = info.hostUserName;
    FindItem(props, ",hostUserName:", ",", user);
    // Comparing with the old value detects whether the item was found; accessKey changes only
    // together with hostUserName.
    if (user != info.hostUserName) {
        info.hostUserName = user;
        info.accessKey = user;
    }
    std::string password = info.hostPassword;
    FindItem(props, ",hostPassword:", ",engineName:", password);
    if (password != info.hostPassword) {
        info.hostPassword = password;
        info.secretKey = password;
    }
    std::string hostId;
    FindItem(props, "hostid:", ",", hostId);
    // Set only when the item is present; atoi gives 0 for text that does not start with a number.
    if (!hostId.empty()) info.hostId = std::atoi(hostId.c_str());
    FindItem(props, "hostOption:", ",", info.hostOption);
    // The unprefixed item matches the first "arrayId:" anywhere, including the one inside
    // ",arrayId:", so both fields can receive the same value.
    FindItem(props, "arrayId:", ",", info.arrayId);
    if (info.hostUserName.find("arn:") != std::string::npos) {
        info.roleARN = info.hostUserName;
        // secretKey keeps any password read above; only the key-style user fields are cleared.
        info.accessKey.clear();
        info.hostUserName.clear();
    }
    return true;
}

bool GetAmazonArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil*, AmazonArrayInfo& info,
                        std::string& errorText, int arrayId, const std::string& arrayName) {
    const char* tag = "AmazonCommonUtils::GetAmazonArrayInfo";
    if (!device) {
        errorText = kNoArrayInfo;
        return false;
    }
    try {
        // With no array id, the array name from settings is set on the device before its
        // properties are read.
        if (device->GetArrayId() == 0) device->SetArrayName(GetArrayNameFromReg().c_str());
        uint32_t length = ZRSO::ARRAY_PROPERTIES_BUFFER_SIZE;
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + 1]);
        if (!buffer) ZR_THROW("Memory allocation failed for sMemBuf");
        std::fill_n(buffer.get(), length + 1, '\0');
        int rc = ReadArrayProperties(device, arrayId, arrayName, buffer, length);
        // Any non-zero result fails, including a third too-small answer.
        if (rc != 0) {
            device->Log(2, tag, "%s", kNoArrayInfo);
            ZR_THROW(kNoArrayInfo);
        }
        if (!ParseAmazonArrayInfo(buffer.get(), info, device)) {
            device->Log(2, tag, "Error:Unable to ParseAmazonArrayInfo.");
            ZR_THROW("Error:Unable to ParseAmazonArrayInfo.");
        }
        return true;
    } catch (const ZrException& e) {
        // errorText is set only here; for an unknown exception it keeps whatever the caller passed
        // in.
        errorText = e.getMessage();
        device->Log(2, tag, "Error:Exception [%s]:[%d]", e.getFileName().c_str(), e.getLineNum());
    } catch (...) {
        device->Log(2, tag, "Error:Unknown Exception.");
    }
    return false;
}

bool GetAmazonAdminArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil* util, AmazonArrayInfo& info,
                             std::string& errorText, int arrayId) {
    return GetAmazonArrayInfo(device, util, info, errorText, arrayId, "");
}

CNuError GetArrayInfo(ZRSO::SnapInfo* device, ZRSO::ZROSUtil* util, AmazonArrayInfo& info,
                      const std::string& tag) {
    std::string errorText;
    if (GetAmazonArrayInfo(device, util, info, errorText, 0, "")) return CNuError();
    CNuError err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "GetAmazonArrayInfo failed - Error : [%s]",
                                           errorText.c_str());
    SetError(device, ZRSO::SNAP_ERR_ARRAY_INFO, tag.c_str(), err.Message().c_str());
    return err;
}

bool SetAdminCredentials(ObjectRequestInfo& request, AmazonArrayInfo& admin) {
    // With no role ARN on either side, nothing is copied.
    if (request.transMeta.targetRoleARN.empty() && request.arrayInfo.roleARN.empty()) return true;
    // Cross-account with no stored password: the admin array's credentials are fetched, and if
    // that fetch fails the target credentials stay as they were, yet true is still returned.
    if (request.transMeta.crossAccountOp == 1 && request.arrayInfo.hostPassword.empty()) {
        std::string errorText;
        if (GetAmazonAdminArrayInfo(request.device, nullptr, admin, errorText, 0)) {
            request.targetArrayInfo.hostUserName = admin.hostUserName;
            request.targetArrayInfo.hostPassword = admin.hostPassword;
        }
    } else if (!request.arrayInfo.useIAMRole) {
        request.targetArrayInfo.hostUserName = request.arrayInfo.hostUserName;
        request.targetArrayInfo.hostPassword = request.arrayInfo.hostPassword;
    }
    return true;
}

const std::vector<SettingsKey>& KnownSettings() {
    static const std::vector<SettingsKey> keys = {
        {SETTINGS_SECTION_TEXT, KEY_AMAZON_ARRAY},
        {SETTINGS_SECTION_TEXT, KEY_SNAP_CREATE_LIMIT},
        {SETTINGS_SECTION_TEXT, KEY_SNAP_COPY_LIMIT},
        {SETTINGS_SECTION_TEXT, KEY_EBS_MOUNT_WAIT},
        {SETTINGS_SECTION_TEXT, KEY_EBS_UNMOUNT_WAIT},
        {SETTINGS_SECTION_TEXT, KEY_RESTORE_TEST_ID},
        {SETTINGS_SECTION_INT, KEY_POLL_TIME},
        {SETTINGS_SECTION_INT, KEY_PARALLEL_VOL_MAP},
        {SETTINGS_SECTION_INT, KEY_CURL_TIMEOUT},
        {SETTINGS_SECTION_INT, KEY_RETRY_COUNT},
        {SETTINGS_SECTION_INT, KEY_RETRY_DELAY},
        {SETTINGS_SECTION_INT, KEY_MAX_WAIT},
        {SETTINGS_SECTION_LIST, KEY_INDUCE_FAILURE},
        {SETTINGS_SECTION_LIST, KEY_HTTP_PROXY_NAME},
        {SETTINGS_SECTION_LIST, KEY_HTTP_PROXY_PORT},
        {SETTINGS_SECTION_LIST, KEY_HTTP_PROXY_USER},
        {SETTINGS_SECTION_LIST, KEY_HTTP_PROXY_PASSWORD},
    };
    return keys;
}

std::string GetRegKeyValue(const std::string& key) {
    std::string value;
    // A missing key and an empty value both end as "" with a level-2 log.
    if (!ZRPlatformInfo::Instance().getString(SETTINGS_SECTION_TEXT, key, value) ||
        value.empty()) {
        EvDebug::DebugLvl(__PRETTY_FUNCTION__, 2, "Failed to read registry key %s", key.c_str());
        value.clear();
    }
    EvDebug::DebugLvl(__PRETTY_FUNCTION__, 5, "[%s]-[%s]", key.c_str(), value.c_str());
    return value;
}

int GetRegKeyValueInt(const std::string& key) {
    // -1 marks an unread key; the callers below that use AtLeastOne replace it with their
    // fallback.
    int value = -1;
    if (!ZRPlatformInfo::Instance().getRegInt(SETTINGS_SECTION_INT, key, value)) {
        value = -1;
        EvDebug::DebugLvl(__PRETTY_FUNCTION__, 7, "Failed to read registry key %s", key.c_str());
    }
    EvDebug::DebugLvl(__PRETTY_FUNCTION__, 7, "[%s]-[%d]", key.c_str(), value);
    return value;
}

std::string GetArrayNameFromReg() {
    std::string name;
    if (!ZRPlatformInfo::Instance().getString(SETTINGS_SECTION_TEXT, KEY_AMAZON_ARRAY, name) ||
        name.empty()) {
        EvDebug::DebugLvl(__PRETTY_FUNCTION__, 2, "Failed to read registry key %s",
                          KEY_AMAZON_ARRAY);
    }
    // Applied whether the key is missing or empty, so the name returned is never empty.
    if (name.empty()) name = DEFAULT_ARRAY_NAME;
    EvDebug::DebugLvl(__PRETTY_FUNCTION__, 1, "Using Array[%s]", name.c_str());
    return name;
}

namespace {

int ReadWaitSeconds(const char* key) {
    int value = 0;
    std::string text = GetRegKeyValue(key);
    if (std::sscanf(text.c_str(), "%d", &value) != 1) value = 0;
    // A floor of 120 seconds: unreadable text or "90" gives 120, while "300" gives 300.
    return value < 120 ? 120 : value;
}

// Any value below 1, including -1 for an unread key, takes the fallback; for example a retry count
// of 0 becomes 15.
int AtLeastOne(int value, int fallback) { return value < 1 ? fallback : value; }

}  // namespace

int GetEBSMountWaitTime() { return ReadWaitSeconds(KEY_EBS_MOUNT_WAIT); }
int GetEBSUnMountWaitTime() { return ReadWaitSeconds(KEY_EBS_UNMOUNT_WAIT); }

void PopulateRetryValues(int& retryCount, int& delaySeconds) {
    retryCount = AtLeastOne(GetRegKeyValueInt(KEY_RETRY_COUNT), 15);
    delaySeconds = AtLeastOne(GetRegKeyValueInt(KEY_RETRY_DELAY), 3);
}

int GetPollTimeInSec() { return AtLeastOne(GetRegKeyValueInt(KEY_POLL_TIME), 3); }
int GetSnapCreateLimit() {
    // atoi returns 0 for empty or non-numeric text, which then falls back to 10.
    return AtLeastOne(std::atoi(GetRegKeyValue(KEY_SNAP_CREATE_LIMIT).c_str()), 10);
}
int GetSnapCopyLimit() {
    return AtLeastOne(std::atoi(GetRegKeyValue(KEY_SNAP_COPY_LIMIT).c_str()), 5);
}
int GetParallelVolMapLimit() { return AtLeastOne(GetRegKeyValueInt(KEY_PARALLEL_VOL_MAP), 10); }
int GetCurlTimeOutInSec() {
    int value = GetRegKeyValueInt(KEY_CURL_TIMEOUT);
    // Only values from 1 to 120 are kept; anything else, including unread, gives 20.
    return (value < 1 || value > 120) ? 20 : value;
}
int GetMaxWaitInSec() {
    int value = GetRegKeyValueInt(KEY_MAX_WAIT);
    // Unread or non-positive values all become 0.
    return value < 1 ? 0 : value;
}

int GetVSAMountOptions(const std::string& options, std::string& value) {
    const std::string esx = ",esxname:", user = ",username:";
    size_t a = options.find(esx);
    size_t b = options.find(user);
    if (a == std::string::npos || b == std::string::npos) return -1;
    size_t begin = a + esx.size();
    // Example: "x,esxname:h1,username:u" gives "h1". If ",username:" comes first, the value is
    // empty and 0 is still returned.
    value = b > begin ? options.substr(begin, b - begin) : std::string();
    return 0;
}

namespace {
std::string TrimBlanks(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}
}  // namespace

bool GetErrorConditionsToInduce(ErrorConditionMap& conditions) {
    std::vector<std::string> items;
    if (!ZRPlatformInfo::Instance().getStringList(SETTINGS_SECTION_LIST, KEY_INDUCE_FAILURE,
                                                  items)) {
        // A missing list returns false and leaves `conditions` untouched.
        return false;
    }
    for (const std::string& item : items) {
        size_t colon = item.find(':');
        if (colon == std::string::npos) continue;  // no meaning without a key
        std::string key = TrimBlanks(item.substr(0, colon));
        std::string rest = item.substr(colon + 1);
        std::vector<std::string> values;
        size_t start = 0;
        // `<=` runs one more pass after the last comma, so "k: a, b," gives the values "a", "b"
        // and "", and "k:" gives a single empty value.
        while (start <= rest.size()) {
            size_t comma = rest.find(',', start);
            if (comma == std::string::npos) comma = rest.size();
            values.push_back(TrimBlanks(rest.substr(start, comma - start)));
            start = comma + 1;
        }
        conditions.erase(key);  // a later item replaces an earlier one, in any letter case
        conditions[key] = values;
    }
    return true;
}

}  // namespace AmazonCommonUtils
