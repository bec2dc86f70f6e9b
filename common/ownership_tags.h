#pragma once
// The tags that say a resource was made by the plug-in and by which job. Every create call
// carries them (TagSpecifications / Tags), so whatever a killed job leaves can be found again
// (`zrso-host orphans`) and deletes can be limited to resources that carry the marker.
//
// The keys share the marker's "_RQ_" style; values are plain text (the job id in decimal,
// the source device as the host names it, one of the operation names below).
#include <map>
#include <string>

namespace ZRSO {
class SnapInfo;
}

namespace OwnershipTags {

// On every resource the plug-in makes; its value is empty.
constexpr const char* MARKER = "_RQ_BACKUP_";
// The id of the job (snap job or mount job) whose run made the resource.
constexpr const char* JOB = "_RQ_JOB_";
// The source device of the record the resource was made for ("/us-east-1/xvdf", "/dev/xvdf").
constexpr const char* SOURCE = "_RQ_SOURCE_";
// What the run was doing when it made the resource.
constexpr const char* OPERATION = "_RQ_OPERATION_";

// Values of OPERATION.
namespace Operation {
constexpr const char* SNAP = "snap";
constexpr const char* MOUNT = "mount";    // volumes and restored DBs/clusters of a mount
constexpr const char* REVERT = "revert";  // the volume put in place of a source
constexpr const char* COPY = "copy";      // remote copies, copies into other accounts
constexpr const char* RESTORE_TEST = "restore-test";
}  // namespace Operation

// JOB, SOURCE and OPERATION for what `device`'s run makes by `operation`. The job is the
// mount job for what a mount, revert or restore test makes (the snap job when the host gives
// no mount job), else the snap job. Nothing when the host gives no job: a resource made
// outside a job belongs to none, and a tag naming job 0 would tie it to every such call.
// A source device the host does not give is left out.
std::map<std::string, std::string> For(ZRSO::SnapInfo* device, const char* operation);

}  // namespace OwnershipTags
