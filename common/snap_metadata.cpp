#include "common/snap_metadata.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/device_utils.h"
#include "common/regions.h"
#include "common/utf8_text.h"
#include "common/xml_document.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"

namespace AmazonCommonUtils {
namespace {

// atoi without its undefined behaviour on overflow: a non-number reads as 0, out-of-range
// values are clamped.
int ToInt(const std::string& text) {
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A whole unsigned decimal number, nothing else.
bool ToUInt64(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = v;
    return true;
}

// Walks "key:value;" items. Returns false on an item without ":" or ";", or when `take`
// refuses an item; `take(key, value)` returns false for an unknown key.
template <class Take>
bool ForEachItem(const std::string& text, Take take) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos) return false;
        size_t semi = text.find(';', colon + 1);
        if (semi == std::string::npos) return false;
        if (!take(text.substr(pos, colon - pos), text.substr(colon + 1, semi - colon - 1))) {
            return false;
        }
        pos = semi + 1;
    }
    return true;
}

using MetaText = std::string AmazonSnapMetaInfo::*;
using MetaInt = int AmazonSnapMetaInfo::*;

struct MetaTextKey {
    const char* key;
    MetaText field;
};
struct MetaIntKey {
    const char* key;
    MetaInt field;
};

// The persisted order of the text items.
const MetaTextKey kMetaText[] = {
    {"sourceRegion", &AmazonSnapMetaInfo::sourceRegion},
    {"sourceInstance", &AmazonSnapMetaInfo::sourceInstance},
    {"targetRegion", &AmazonSnapMetaInfo::targetRegion},
    {"targetAvailibilityZone", &AmazonSnapMetaInfo::targetAvailibilityZone},
    {"snapUUID", &AmazonSnapMetaInfo::snapUUID},
    {"sourceEC2Instance", &AmazonSnapMetaInfo::sourceEC2Instance},
    {"sourceSDDevice", &AmazonSnapMetaInfo::sourceSDDevice},
    {"description", &AmazonSnapMetaInfo::description},
    {"encryptKey", &AmazonSnapMetaInfo::encryptKey},
    {"dbClusterName", &AmazonSnapMetaInfo::dbClusterName},
    {"adminArrayName", &AmazonSnapMetaInfo::adminArrayName},
    {"dbInstanceClass", &AmazonSnapMetaInfo::dbInstanceClass},
    {"volumeType", &AmazonSnapMetaInfo::volumeType},
    {"sourceArrayName", &AmazonSnapMetaInfo::sourceArrayName},
    {"securityGroup", &AmazonSnapMetaInfo::securityGroup},
    {"tags", &AmazonSnapMetaInfo::tags},
    {"reservedStr1", &AmazonSnapMetaInfo::reservedStr1},
    {"reservedStr2", &AmazonSnapMetaInfo::reservedStr2},
};

const MetaIntKey kMetaInt[] = {
    {"contentId", &AmazonSnapMetaInfo::contentId},
    {"regionId", &AmazonSnapMetaInfo::regionId},
    {"isMultiAZ", &AmazonSnapMetaInfo::isMultiAZ},
    {"opType", &AmazonSnapMetaInfo::opType},
    {"encrypt", &AmazonSnapMetaInfo::encrypt},
    {"instanceType", &AmazonSnapMetaInfo::instanceType},
    {"subclientId", &AmazonSnapMetaInfo::subclientId},
    {"volumeIops", &AmazonSnapMetaInfo::volumeIops},
};

using TransText = std::string AmazonSnapTransMetaInfo::*;
using TransInt = int AmazonSnapTransMetaInfo::*;

struct TransTextKey {
    const char* key;
    TransText field;
};
struct TransIntKey {
    const char* key;
    TransInt field;
};

const TransTextKey kTransText[] = {
    {"targetRegion", &AmazonSnapTransMetaInfo::targetRegion},
    {"targetAvailibilityZone", &AmazonSnapTransMetaInfo::targetAvailibilityZone},
    {"targetInstance", &AmazonSnapTransMetaInfo::targetInstance},
    {"tagInfo", &AmazonSnapTransMetaInfo::tagInfo},
    {"volumeType", &AmazonSnapTransMetaInfo::volumeType},
    {"nameTag", &AmazonSnapTransMetaInfo::nameTag},
    {"description", &AmazonSnapTransMetaInfo::description},
    {"securityGroup", &AmazonSnapTransMetaInfo::securityGroup},
    {"arrayName", &AmazonSnapTransMetaInfo::arrayName},
    {"snapUUID", &AmazonSnapTransMetaInfo::snapUUID},
    {"ec2Instance", &AmazonSnapTransMetaInfo::ec2Instance},
    {"encryptKey", &AmazonSnapTransMetaInfo::encryptKey},
    {"dbClusterName", &AmazonSnapTransMetaInfo::dbClusterName},
    {"dbInstanceClass", &AmazonSnapTransMetaInfo::dbInstanceClass},
    {"targetAccessKey", &AmazonSnapTransMetaInfo::targetAccessKey},
    {"targetSecretKey", &AmazonSnapTransMetaInfo::targetSecretKey},
    {"targetParameterGroupName", &AmazonSnapTransMetaInfo::targetParameterGroupName},
    {"targetDBInstanceClass", &AmazonSnapTransMetaInfo::targetDBInstanceClass},
    {"targetDatabaseName", &AmazonSnapTransMetaInfo::targetDatabaseName},
    {"targetDomain", &AmazonSnapTransMetaInfo::targetDomain},
    {"targetDomainIAMRoleName", &AmazonSnapTransMetaInfo::targetDomainIAMRoleName},
    {"targetEngine", &AmazonSnapTransMetaInfo::targetEngine},
    {"targetStorageType", &AmazonSnapTransMetaInfo::targetStorageType},
    {"targetOptionGroupName", &AmazonSnapTransMetaInfo::targetOptionGroupName},
    {"targetLicenseModel", &AmazonSnapTransMetaInfo::targetLicenseModel},
    {"targetEncryptionKey", &AmazonSnapTransMetaInfo::targetEncryptionKey},
    {"targetRoleARN", &AmazonSnapTransMetaInfo::targetRoleARN},
    {"adminArrayName", &AmazonSnapTransMetaInfo::adminArrayName},
    {"reservedStr1", &AmazonSnapTransMetaInfo::reservedStr1},
    {"reservedStr2", &AmazonSnapTransMetaInfo::reservedStr2},
    {"outpostsARN", &AmazonSnapTransMetaInfo::outpostsARN},
    {"targetSubnetGroupName", &AmazonSnapTransMetaInfo::targetSubnetGroupName},
};

const TransIntKey kTransInt[] = {
    {"appType", &AmazonSnapTransMetaInfo::appType},
    {"contentId", &AmazonSnapTransMetaInfo::contentId},
    {"publicAccess", &AmazonSnapTransMetaInfo::publicAccess},
    {"doAttachVol", &AmazonSnapTransMetaInfo::doAttachVol},
    {"iops", &AmazonSnapTransMetaInfo::iops},
    {"subclientId", &AmazonSnapTransMetaInfo::subclientId},
    {"crossAccountOp", &AmazonSnapTransMetaInfo::crossAccountOp},
    {"encrypt", &AmazonSnapTransMetaInfo::encrypt},
    {"opType", &AmazonSnapTransMetaInfo::opType},
    {"regionId", &AmazonSnapTransMetaInfo::regionId},
    {"isMultiAZ", &AmazonSnapTransMetaInfo::isMultiAZ},
    {"instanceType", &AmazonSnapTransMetaInfo::instanceType},
    {"autoMinorVersionUpgrade", &AmazonSnapTransMetaInfo::autoMinorVersionUpgrade},
    {"copyTagsToSnapshot", &AmazonSnapTransMetaInfo::copyTagsToSnapshot},
    {"deletionProtection", &AmazonSnapTransMetaInfo::deletionProtection},
    {"enableIAMDatabaseAuthentication",
     &AmazonSnapTransMetaInfo::enableIAMDatabaseAuthentication},
    {"targetIops", &AmazonSnapTransMetaInfo::targetIops},
    {"targetPort", &AmazonSnapTransMetaInfo::targetPort},
    {"numberOfNodes", &AmazonSnapTransMetaInfo::numberOfNodes},
};

constexpr const char* kClusterZoneKey = "clusterTargetAvailibilityZone";
// Items of the transient string whose values are secrets.
const char* const kSecretTransientKeys[] = {"targetSecretKey"};

void Replace(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) c = to;
    }
}

bool IsSecretKey(const std::string& key) {
    for (const char* k : kSecretTransientKeys) {
        if (key == k) return true;
    }
    return false;
}

}  // namespace

void FormatSnapMetaData(AmazonSnapMetaInfo& meta, std::string& text) {
    text.clear();
    for (const auto& item : kMetaText) {
        text += item.key;
        text += ':';
        text += meta.*item.field;
        text += ';';
    }
    if (meta.regionId == 0) meta.regionId = GetAmazonRegionId(meta.sourceRegion);
    text += FXString::Format(
        "snapshotSize:%llu;contentId:%d;regionId:%d;isMultiAZ:%d;opType:%d;encrypt:%d;"
        "instanceType:%d;subclientId:%d;volumeIops:%d;",
        static_cast<unsigned long long>(meta.snapshotSize), meta.contentId, meta.regionId,
        meta.isMultiAZ, meta.opType, meta.encrypt, meta.instanceType, meta.subclientId,
        meta.volumeIops);
}

bool ParseSnapMetaData(const std::string& text, AmazonSnapMetaInfo& meta) {
    const char* fn = "AmazonCommonUtils::ParseSnapMetaData";
    bool ok = ForEachItem(text, [&](const std::string& key, const std::string& value) {
        for (const auto& item : kMetaText) {
            if (key == item.key) {
                meta.*item.field = value;
                return true;
            }
        }
        for (const auto& item : kMetaInt) {
            if (key == item.key) {
                meta.*item.field = ToInt(value);
                return true;
            }
        }
        if (key == "snapshotSize") {
            if (ToUInt64(value, meta.snapshotSize)) return true;
            EvDebug::DebugLvl(fn, -1, "Snap Meta value not valid [%s] [%s]", key.c_str(),
                              value.c_str());
            return false;
        }
        EvDebug::DebugLvl(fn, -1, "Snap Meta key not valid [%s] [%s]", key.c_str(),
                          value.c_str());
        return false;
    });
    if (!ok) return false;
    if (meta.sourceRegion.empty() || meta.targetRegion.empty() || meta.snapUUID.empty()) {
        EvDebug::DebugLvl(fn, -1, "Error. Incomplete Metadata");
        return false;
    }
    return true;
}

bool ParseTransientSnapMetaData(const std::string& text, AmazonSnapTransMetaInfo& meta) {
    const char* fn = "AmazonCommonUtils::ParseTransientSnapMetaData";
    meta.doAttachVol = 0;
    size_t zoneIndex = 0;
    bool ok = ForEachItem(text, [&](const std::string& key, const std::string& value) {
        for (const auto& item : kTransText) {
            if (key == item.key) {
                meta.*item.field = value;
                return true;
            }
        }
        for (const auto& item : kTransInt) {
            if (key == item.key) {
                meta.*item.field = ToInt(value);
                return true;
            }
        }
        if (key == "snapshotSize") {
            if (ToUInt64(value, meta.snapshotSize)) return true;
        } else if (key == kClusterZoneKey + std::to_string(zoneIndex)) {
            if (meta.clusterTargetAvailibilityZone.size() <= zoneIndex) {
                meta.clusterTargetAvailibilityZone.resize(zoneIndex + 1);
            }
            meta.clusterTargetAvailibilityZone[zoneIndex++] = value;
            return true;
        }
        EvDebug::DebugLvl(fn, -1, "Transient Meta key not valid [%s] [%s]", key.c_str(),
                          IsSecretKey(key) ? "****" : value.c_str());
        return false;
    });
    if (!ok) return false;
    if (meta.targetAccessKey.find("arn:") != std::string::npos) {
        meta.targetRoleARN = meta.targetAccessKey;
        meta.targetAccessKey.clear();
        meta.targetSecretKey.clear();
    }
    return true;
}

void PlaceSnapshot(const ObjectRequestInfo& r, AmazonSnapMetaInfo& meta) {
    meta.sourceRegion = r.sourceRegion;
    meta.snapUUID = r.snapshotId;
    meta.targetRegion = r.targetRegion;
    meta.targetAvailibilityZone = r.availabilityZone;
    meta.regionId = GetAmazonRegionId(r.targetRegion);
    meta.description = r.transMeta.description;
    meta.reservedStr1 = r.transMeta.nameTag;
}

AmazonSnapMetaInfo SnapMetaOfRequest(const ObjectRequestInfo& r) {
    AmazonSnapMetaInfo meta;
    PlaceSnapshot(r, meta);
    meta.sourceInstance = r.sourceId;
    meta.sourceSDDevice = r.attachDevice;
    meta.sourceEC2Instance = r.sourceInstanceId;
    meta.isMultiAZ = r.transMeta.isMultiAZ;
    meta.contentId = r.transMeta.contentId;
    meta.encrypt = r.transMeta.encrypt;
    meta.encryptKey = r.transMeta.encryptKey;
    meta.dbClusterName = r.transMeta.dbClusterName;
    meta.dbInstanceClass = r.transMeta.dbInstanceClass;
    meta.opType = r.transMeta.opType;
    meta.instanceType = r.transMeta.instanceType;
    meta.subclientId = r.transMeta.subclientId;
    return meta;
}

void GetSnapshotMetaDataString(const ObjectRequestInfo& r, std::string& text) {
    AmazonSnapMetaInfo meta = SnapMetaOfRequest(r);
    meta.snapshotSize = r.transMeta.snapshotSize;
    meta.tags = r.snapMeta.tags;
    meta.securityGroup = r.snapMeta.securityGroup;
    FormatSnapMetaData(meta, text);
}

CNuError GetAmazonSnapInfo(ZRSO::SnapInfo* device, AmazonSnapMetaInfo& meta,
                           const std::string& tag) {
    std::string text;
    if (!device || !device->GetValueString(ZRSO::GET_VALUE_SNAP_METADATA, text) || text.empty()) {
        const char* msg = "Failed to retrieve Amazon Snap Metadata";
        SetError(device, ZRSO::SNAP_ERR_MAP, tag.c_str(), msg);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", msg);
    }
    device->Log(1, tag.c_str(), "SnapMetadata : [%s]", text.c_str());
    if (!ParseSnapMetaData(text, meta)) {
        std::string msg = FXString::Format("Failed to parse Snap Metadata [%s]", text.c_str());
        SetError(device, ZRSO::SNAP_ERR_MAP, tag.c_str(), msg.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", msg.c_str());
    }
    return CNuError();
}

CNuError GetAmazonSnapTransMetadataOptions(ZRSO::SnapInfo* device, AmazonSnapTransMetaInfo& meta,
                                           const std::string& tag) {
    std::string text;
    std::string msg;
    if (!device || !device->GetValueString(ZRSO::GET_VALUE_TRANSIENT_METADATA, text)) {
        msg = FXString::Format("Failed to get Amazon Transient Metadata : Error [%s]",
                               RedactTransientSecrets(text).c_str());
    } else if (text.empty()) {
        msg = "Amazon Transient Metadata is empty";
    } else if (!ParseTransientSnapMetaData(text, meta)) {
        msg = FXString::Format("Failed to parse Transient Metadata [%s]",
                               RedactTransientSecrets(text).c_str());
    } else {
        return CNuError();
    }
    SetError(device, ZRSO::SNAP_ERR_SNAP, tag.c_str(), msg.c_str());
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", msg.c_str());
}

CNuError GetSnapUUIDFromDevice(ZRSO::SnapInfo* device, std::string& uuid, const std::string& tag) {
    if (!device || !device->GetSnapUUIDString(uuid)) {
        const char* msg = "Unable to get default snapshot UUID.";
        SetError(device, ZRSO::SNAP_ERR_SNAP, tag.c_str(), msg);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", msg);
    }
    return CNuError();
}

CNuError SetSnapUUIDToDevice(ZRSO::SnapInfo* device, const std::string& uuid,
                             const std::string& tag) {
    char buffer[ZRSO::UUID_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    // Cut on a character boundary: half a character would make the host's record invalid text.
    const std::string kept = Utf8Text::Prefix(uuid, sizeof buffer - 1);
    std::memcpy(buffer, kept.data(), kept.size());
    if (!device || device->SetSnapUUID(buffer) != 0) {
        const char* msg = "Unable to set snapshot UUID.";
        SetError(device, ZRSO::SNAP_ERR_SNAP, tag.c_str(), msg);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", msg);
    }
    return CNuError();
}

std::string TagsToString(const std::map<std::string, std::string>& tags) {
    std::string text;
    for (const auto& [key, value] : tags) {
        if (!text.empty()) text += "<,>";
        std::string k = key, v = value;
        Replace(k, ':', '$');
        Replace(v, ':', '$');
        text += k;
        text += "<$>";
        text += v;
    }
    return text;
}

std::map<std::string, std::string> StringToTags(const std::string& text) {
    std::map<std::string, std::string> tags;
    if (text.empty()) return tags;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find("<,>", pos);
        std::string pair = text.substr(pos, end == std::string::npos ? end : end - pos);
        size_t sep = pair.find("<$>");
        std::string key = pair.substr(0, sep);
        std::string value = sep == std::string::npos ? std::string() : pair.substr(sep + 3);
        // A further "<$>" in the pair ends the value: only the second piece is kept.
        size_t more = value.find("<$>");
        if (more != std::string::npos) value.resize(more);
        Replace(key, '$', ':');
        Replace(value, '$', ':');
        tags.emplace(key, value);  // for a repeated key the first pair stays
        if (end == std::string::npos) break;
        pos = end + 3;
    }
    return tags;
}

std::string deformatString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) break;  // a trailing backslash is dropped
        switch (text[i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += text[i]; break;
        }
    }
    return out;
}

CNuError FindFirstValueFromXML(const std::string& xml, const std::string& xpath,
                               std::string& value) {
    CNuXDocumentPtr doc(new (std::nothrow) CNuXDocument());
    if (!doc) return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
    if (!xml.empty()) {
        CNuError err = doc->LoadFromString(xml);
        if (err.IsError()) {
            return err.Push(FXLOC, "LoadFromString failed, Metadata=[%s]", xml.c_str());
        }
    }
    CNuXNodePtr node;
    CNuError err = doc->Query(node, xpath);
    if (err.IsError()) return err;
    if (!node) return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
    if (node->Exists()) node->GetText(value);
    return CNuError();
}

std::string RedactTransientSecrets(const std::string& text) {
    std::string out = text;
    for (const char* key : kSecretTransientKeys) {
        std::string item = std::string(key) + ":";
        size_t pos = 0;
        while ((pos = out.find(item, pos)) != std::string::npos) {
            size_t begin = pos + item.size();
            size_t end = out.find(';', begin);
            if (end == std::string::npos) end = out.size();
            out.replace(begin, end - begin, "****");
            pos = begin + 4;
        }
    }
    return out;
}

}  // namespace AmazonCommonUtils
