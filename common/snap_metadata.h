#pragma once
// The persisted snapshot metadata string, the transient metadata string, tag lists, the
// un-escaping of array properties, and the device-record readers built on them.
//
// Both metadata strings are "key:value;" items. Values must not contain ";"; only the first
// ":" of an item separates key and value.

#include <map>
#include <string>

#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// Joins the metadata strings of a cleanup list (the snapshots a job made that nobody asked for).
constexpr const char* CLEANUP_SEPARATOR = "<<>>";
// The description of a snapshot a job makes of a DB or cluster starts so, the job id next.
constexpr const char* JOB_SNAPSHOT_DESCRIPTION_PREFIX = "Snapshot_created_by_Quorvanta_for_job_";

// Writes all 27 items in their fixed order; fills regionId from sourceRegion when it is 0.
void FormatSnapMetaData(AmazonSnapMetaInfo& meta, std::string& text);
// False on the first unknown or malformed item, or when sourceRegion, targetRegion or snapUUID
// is missing; fields read before that keep their values.
bool ParseSnapMetaData(const std::string& text, AmazonSnapMetaInfo& meta);
// False on the first unknown or malformed item; an empty text gives the defaults.
bool ParseTransientSnapMetaData(const std::string& text, AmazonSnapTransMetaInfo& meta);
// The metadata a snapshot request's own fields give: source, snapshot, target region and
// zone, the region id, and the job's transient options (encryption, cluster, instance class,
// operation, description, name tag, instance type, subclient, content, multi-AZ).
AmazonSnapMetaInfo SnapMetaOfRequest(const ObjectRequestInfo& request);
// Where the snapshot a request made is and what it is called: its id, source and target
// region, zone, region id, description and name tag (the part of SnapMetaOfRequest a copy
// shares; a copy's other fields are its source's).
void PlaceSnapshot(const ObjectRequestInfo& request, AmazonSnapMetaInfo& meta);
// The metadata string of the snapshot a request made.
void GetSnapshotMetaDataString(const ObjectRequestInfo& request, std::string& text);

// Device-record readers: they report into the device (62009 / 60001) and return an error.
CNuError GetAmazonSnapInfo(ZRSO::SnapInfo* device, AmazonSnapMetaInfo& meta,
                           const std::string& tag);
CNuError GetAmazonSnapTransMetadataOptions(ZRSO::SnapInfo* device, AmazonSnapTransMetaInfo& meta,
                                           const std::string& tag);
CNuError GetSnapUUIDFromDevice(ZRSO::SnapInfo* device, std::string& uuid, const std::string& tag);
CNuError SetSnapUUIDToDevice(ZRSO::SnapInfo* device, const std::string& uuid,
                             const std::string& tag);

// key "<$>" value pairs joined by "<,>", with ":" written as "$" inside keys and values.
std::string TagsToString(const std::map<std::string, std::string>& tags);
std::map<std::string, std::string> StringToTags(const std::string& text);

// Removes backslash escapes (\b \f \n \r \t; any other escaped character stands for itself).
std::string deformatString(const std::string& text);

// Text of the first node `xpath` selects in `xml`; `value` is left alone when none does.
CNuError FindFirstValueFromXML(const std::string& xml, const std::string& xpath,
                               std::string& value);

// The transient text with the value of every secret item replaced, for log lines and messages.
std::string RedactTransientSecrets(const std::string& text);

}  // namespace AmazonCommonUtils
