#pragma once
// The service request a request is built for. Values are fixed: 0 is unused, none above 30.

namespace AmazonEngineDefines {

enum AmazonOp : int {
    AMAZON_OP_NONE = 0,
    AMAZON_OP_DESCRIBE_DEVICE = 1,
    AMAZON_OP_SNAP = 2,
    AMAZON_OP_MAP = 3,
    AMAZON_OP_UNMAP = 4,
    AMAZON_OP_RESTORE = 5,
    AMAZON_OP_REVERT = 6,
    AMAZON_OP_DELETE_SNAP = 7,
    // Who a snapshot is shared with (its createVolumePermission / restore attribute).
    AMAZON_OP_DESCRIBE_SHARES = 8,
    AMAZON_OP_DESCRIBE_SNAP = 9,
    AMAZON_OP_LIST_DEVICES = 10,
    AMAZON_OP_VERIFY_SNAP = 11,
    AMAZON_OP_ATTACH_VOLUME = 12,
    AMAZON_OP_DETACH_VOLUME = 13,
    AMAZON_OP_DISCOVER_VOLUMES = 14,
    AMAZON_OP_CREATE_TAG = 15,
    AMAZON_OP_REMOTE_COPY = 16,
    AMAZON_OP_REMOTE_COPY_PRESIGN = 17,
    AMAZON_OP_FIND_DB_CLUSTER = 18,
    AMAZON_OP_CREATE_DB_CLUSTER = 19,
    AMAZON_OP_DELETE_DB_CLUSTER = 20,
    AMAZON_OP_CREATE_IMAGE = 21,
    AMAZON_OP_DEREGISTER_IMAGE = 22,
    AMAZON_OP_DESCRIBE_IMAGE = 23,
    AMAZON_OP_GET_TAGS = 24,
    AMAZON_OP_APPLY_TAGS = 25,
    AMAZON_OP_SHARE_SNAP = 26,
    AMAZON_OP_LIST_SNAP_BY_NAME_TAG = 27,
    AMAZON_OP_DESCRIBE_IMAGE_BY_NAME = 28,
    AMAZON_OP_CREATE_SNAPSHOTS = 29,
    AMAZON_OP_UNSHARE_SNAP = 30,
};

// The request each of a client's one-request operations sends; AMAZON_OP_NONE: nothing is
// sent, success. (A mapping restores; preparation and the device checks list and verify;
// reconciliation verifies the snapshot.)
struct ClientOperations {
    AmazonOp snap = AMAZON_OP_NONE;
    AmazonOp restore = AMAZON_OP_NONE;
    AmazonOp revert = AMAZON_OP_NONE;
    AmazonOp listDevices = AMAZON_OP_NONE;
    AmazonOp verifySnapshot = AMAZON_OP_NONE;
    AmazonOp deleteSnapshot = AMAZON_OP_NONE;
    AmazonOp unmap = AMAZON_OP_NONE;
    AmazonOp findCluster = AMAZON_OP_NONE;
    AmazonOp createCluster = AMAZON_OP_NONE;
    AmazonOp deleteCluster = AMAZON_OP_NONE;
    AmazonOp listSnapshotsByName = AMAZON_OP_NONE;
    AmazonOp attachVolume = AMAZON_OP_NONE;
    AmazonOp detachVolume = AMAZON_OP_NONE;
    AmazonOp deregisterImage = AMAZON_OP_NONE;
    AmazonOp describeImage = AMAZON_OP_NONE;
    AmazonOp describeImageByName = AMAZON_OP_NONE;
    AmazonOp share = AMAZON_OP_NONE;
    AmazonOp unshare = AMAZON_OP_NONE;
};

}  // namespace AmazonEngineDefines
