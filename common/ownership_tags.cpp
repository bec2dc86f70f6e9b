#include "common/ownership_tags.h"

#include <cstring>

#include "host/snap_constants.h"
#include "host/snap_info.h"

namespace OwnershipTags {

namespace {

bool MadeByMount(const char* operation) {
    return std::strcmp(operation, Operation::MOUNT) == 0 ||
           std::strcmp(operation, Operation::REVERT) == 0 ||
           std::strcmp(operation, Operation::RESTORE_TEST) == 0;
}

int JobOf(ZRSO::SnapInfo* device, int valueId) {
    int job = 0;
    if (device->GetValueInt(valueId, &job) != 0) return 0;
    return job;
}

}  // namespace

std::map<std::string, std::string> For(ZRSO::SnapInfo* device, const char* operation) {
    std::map<std::string, std::string> tags;
    if (device == nullptr) return tags;
    int job = MadeByMount(operation) ? JobOf(device, ZRSO::GET_VALUE_MOUNT_JOB_ID) : 0;
    if (job <= 0) job = JobOf(device, ZRSO::GET_VALUE_SNAP_JOB_ID);
    if (job <= 0) return tags;
    tags[JOB] = std::to_string(job);
    tags[OPERATION] = operation;
    std::string source;
    if (device->GetSourceDeviceString(source) && !source.empty()) tags[SOURCE] = source;
    return tags;
}

}  // namespace OwnershipTags
