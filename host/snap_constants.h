#pragma once
// Value ids, device statuses, error codes, snapshot flag bits and application types the
// host and the plug-in agree on. These numbers are the host's; never renumber them.

#include <cstdint>

namespace ZRSO {

// Value ids of the SnapInfo value operations.
enum ValueId : int {
    GET_VALUE_SUBCLIENT_ID = 1,
    GET_VALUE_SNAP_METADATA = 6,
    GET_VALUE_VOL_MOUNT_PATH = 9,
    GET_VALUE_SNAP_JOB_ID = 13,
    GET_VALUE_APP_TYPE = 15,
    GET_VALUE_COPY_ID = 16,
    GET_VALUE_MOUNT_JOB_ID = 23,
    GET_VALUE_SOURCE_SNAP_METADATA = 82,
    GET_VALUE_TRANSIENT_METADATA = 93,
    GET_VALUE_CLEANUP_METADATA = 102,
};

// Device statuses written with SetStatus.
enum SnapStatus : int {
    SNAP_STATUS_PREPARED = 1,
    SNAP_STATUS_PREPARE_FAILED = 2,
    SNAP_STATUS_SNAPPED = 5,
    SNAP_STATUS_SNAP_FAILED = 6,
    SNAP_STATUS_MAPPED = 9,
    SNAP_STATUS_MAP_FAILED = 11,
    SNAP_STATUS_MAP_COMPLETE = 12,
    SNAP_STATUS_UNMAPPED = 14,
    SNAP_STATUS_UNMAP_FAILED = 15,
    SNAP_STATUS_DELETED = 20,
    SNAP_STATUS_DELETE_FAILED = 21,
    SNAP_STATUS_REVERTED = 22,
    SNAP_STATUS_REVERT_FAILED = 23,
    SNAP_STATUS_EXTERNALLY_DELETED = 24,
};

// Device error codes passed to SetDeviceError.
enum SnapError : int {
    SNAP_ERR_SNAP = 60001,
    SNAP_ERR_DELETE = 60004,
    SNAP_ERR_REVERT = 60005,
    SNAP_ERR_RECONCILE = 60039,
    SNAP_ERR_SOURCE_DEVICE = 62001,
    SNAP_ERR_ARRAY_INFO = 62005,
    SNAP_ERR_PREPARE = 62008,
    SNAP_ERR_MAP = 62009,
    SNAP_ERR_UNMAP = 62010,
};

// Snapshot flag bits (GetSnapFlagsEx / SetSnapFlagsEx).
constexpr int64_t SNAP_FLAG_VIRTUAL_SERVER_PREPARED = 0x80;
constexpr int64_t SNAP_FLAG_UUID_SET = 0x8000000;
constexpr int64_t SNAP_FLAG_RDS = 0x80000000;
constexpr int64_t SNAP_FLAG_EBS = 0x100000000;
constexpr int64_t SNAP_FLAG_REDSHIFT = 0x20000000000;
constexpr int64_t SNAP_FLAG_DOCUMENTDB = 0x40000000000;

// Application type of devices that belong to whole EC2 instances protected as virtual machines.
constexpr int APP_TYPE_VIRTUAL_SERVER = 106;

// Failure kind set on every failed device of the remote-copy operations.
constexpr int FAILURE_KIND_REMOTE_COPY = 4;

// Fixed sizes of the text buffers exchanged with the host.
constexpr uint16_t DEVICE_NAME_BUFFER_SIZE = 1024;
constexpr uint16_t UUID_BUFFER_SIZE = 1024;
constexpr uint32_t METADATA_BUFFER_SIZE = 4096;
constexpr uint32_t ARRAY_PROPERTIES_BUFFER_SIZE = 4096;
constexpr uint16_t MOUNT_HOST_BUFFER_SIZE = 256;

// Host result of the array-properties calls when the buffer is too small.
constexpr int HOST_BUFFER_TOO_SMALL = 2;

}  // namespace ZRSO
