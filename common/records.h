#pragma once
// Plain value records passed between the exports, the common utilities and the service
// clients. All are member-wise copyable; none owns anything outside itself (the device
// pointer of ObjectRequestInfo is borrowed from the host). Records that carry secrets wipe
// them when destroyed (records.cpp).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ZRSO {
class SnapInfo;
}

// Connection settings of one array (the host's account record). The secret key and session
// token are wiped when a record is destroyed; copies and moves stay member-wise.
struct AmazonArrayInfo {
    AmazonArrayInfo() = default;
    AmazonArrayInfo(const AmazonArrayInfo&) = default;
    AmazonArrayInfo(AmazonArrayInfo&&) = default;
    AmazonArrayInfo& operator=(const AmazonArrayInfo&) = default;
    AmazonArrayInfo& operator=(AmazonArrayInfo&&) = default;
    ~AmazonArrayInfo();

    std::string hostOption;
    std::string hostUserName;  // access key id, or a role ARN
    std::string hostPassword;  // secret key
    std::string sessionToken;  // of temporary credentials
    std::string arrayIdText;   // value after ",arrayId:"
    std::string accessKey;     // key in effect; empty when hostUserName names a role
    std::string secretKey;
    std::string roleARN;
    std::string arrayId;  // value after "arrayId:"
    int hostId = 0;
    bool useIAMRole = false;
};

// Metadata of one snapshot, persisted by the host as the snapshot metadata string.
struct AmazonSnapMetaInfo {
    std::string sourceRegion;
    std::string sourceInstance;
    std::string targetRegion;
    std::string targetAvailibilityZone;
    std::string snapUUID;
    std::string sourceEC2Instance;
    std::string sourceSDDevice;
    std::string description;
    std::string dbClusterName;
    std::string dbInstanceClass;
    std::string reservedStr1;
    std::string reservedStr2;
    std::string encryptKey;
    std::string volumeType;
    std::string adminArrayName;
    std::string sourceArrayName;
    std::string securityGroup;
    std::string tags;
    int contentId = 0;
    int regionId = 0;
    int isMultiAZ = 0;
    int opType = 0;
    int encrypt = 0;
    int instanceType = 0;  // 1 DB cluster, otherwise DB instance
    int volumeIops = 0;
    int subclientId = 0;
    uint64_t snapshotSize = 0;
};

// Per-device options of the running job, handed in as the transient metadata string. A target
// account's secret key is wiped when a record is destroyed; copies and moves stay member-wise.
struct AmazonSnapTransMetaInfo {
    AmazonSnapTransMetaInfo() = default;
    AmazonSnapTransMetaInfo(const AmazonSnapTransMetaInfo&) = default;
    AmazonSnapTransMetaInfo(AmazonSnapTransMetaInfo&&) = default;
    AmazonSnapTransMetaInfo& operator=(const AmazonSnapTransMetaInfo&) = default;
    AmazonSnapTransMetaInfo& operator=(AmazonSnapTransMetaInfo&&) = default;
    ~AmazonSnapTransMetaInfo();

    std::string targetRegion;
    std::string targetInstance;
    std::string targetAvailibilityZone;
    std::string tagInfo;
    std::string snapUUID;
    std::string securityGroup;
    std::string arrayName;
    std::string ec2Instance;
    std::string nameTag;
    std::string description;
    std::string volumeType;
    std::vector<std::string> clusterTargetAvailibilityZone;
    std::string encryptKey;
    std::string dbClusterName;
    std::string dbInstanceClass;
    std::string targetAccessKey;
    std::string targetSecretKey;
    std::string targetParameterGroupName;
    std::string targetSubnetGroupName;
    std::string targetDBInstanceClass;
    std::string targetDatabaseName;
    std::string targetDomain;
    std::string targetDomainIAMRoleName;
    std::string targetEngine;
    std::string targetStorageType;
    std::string targetOptionGroupName;
    std::string targetLicenseModel;
    std::string targetRoleARN;
    std::string adminArrayName;
    std::string targetEncryptionKey;
    std::string reservedStr1;
    std::string reservedStr2;
    std::string engineVersion;  // set by the service clients; no key of its own
    std::string outpostsARN;
    int appType = 0;
    int contentId = 0;
    int regionId = 0;
    int isMultiAZ = 0;
    int doAttachVol = 0;
    int opType = 0;
    int encrypt = 0;
    int iops = 0;
    int publicAccess = 0;
    int instanceType = 0;
    int subclientId = 0;
    int crossAccountOp = 0;
    int autoMinorVersionUpgrade = 0;
    int copyTagsToSnapshot = 0;
    int deletionProtection = 0;
    int enableIAMDatabaseAuthentication = 0;
    int targetIops = 0;
    int targetPort = 0;
    int numberOfNodes = 1;
    uint64_t snapshotSize = 0;
    bool useTargetEncryptionKey = false;
};

// One KMS key alias as listed by the KMS service.
struct EncryptionKeyInfo {
    std::string keyRegion;
    std::string aliasArn;
    std::string aliasName;
    std::string targetKeyId;
    int grantExists = 0;
    bool awsManaged = false;  // alias under "aws/": cannot be shared
    // The grant a copy or restore needs on this key: the name that ties it to its job (set
    // before the grant is asked for) and the id of the grant that serves it (set by the grant;
    // retired once the copy or restore is over).
    std::string grantName;
    std::string grantId;
};

// Cross-account copy options of a request.
struct SnapshotCopyOptions {
    bool copyRequired = false;
    bool fullCopy = false;
    bool shareEnabled = false;
    int copyState = 0;  // 0 none, 1 done, 2 in progress, 5 failed
    std::string targetAccountId;
    // The copy this call made itself (never one it found) and the account it lives in: the
    // only snapshot a cleanup of intermediate copies may delete.
    std::string madeCopyId;
    std::string madeCopyAccountId;
    // The copy's share of the snapshot with targetAccountId was added by this run (not found):
    // the only share the copy takes back.
    bool shareAdded = false;
    // The owner's key as granted to the receiving account for this copy (grantId set while
    // the grant lives): retired when the copy is done or has failed.
    EncryptionKeyInfo grantedKey;
};

// Result states of a service call (ObjectRequestInfo::resultState).
enum AmazonResultState : int {
    RESULT_STATE_NONE = 0,  // not found, not ready or failed
    RESULT_STATE_READY = 1,
    RESULT_STATE_IN_PROGRESS = 2,
    RESULT_STATE_ATTACHING = 3,  // EBS volumes only
    RESULT_STATE_DETACHING = 4,  // EBS volumes only
};

// One request to a service and what came back.
struct ObjectRequestInfo {
    std::string sourceId;
    std::string targetId;
    std::string targetRegion;
    std::string availabilityZone;
    std::string sourceRegion;
    std::string endpointURL;
    std::string queryString;
    std::string canonicalRequest;
    std::string signature;
    std::string dateStamp;
    std::string amzDate;
    std::string response;
    std::string sourceSnapshotId;
    std::string snapshotId;
    std::string tagString;
    std::string securityGroups;
    std::string sourceInstanceId;
    std::string instanceId;
    std::string attachDevice;
    std::string preSignedUrl;
    std::string imageId;
    AmazonSnapTransMetaInfo transMeta;
    std::string accountId;
    int resultState = 0;
    int responseOK = 0;
    AmazonArrayInfo arrayInfo;
    ZRSO::SnapInfo* device = nullptr;  // borrowed
    std::map<std::string, std::string> tags;
    EncryptionKeyInfo sourceKey;
    EncryptionKeyInfo targetKey;
    AmazonArrayInfo homeArrayInfo;
    AmazonArrayInfo targetArrayInfo;
    AmazonSnapMetaInfo snapMeta;
    SnapshotCopyOptions copyOptions;
    // Set by a mount that the host runs as a restore test: what it restores is tagged
    // RESTORE_TEST_TAG with this id (and named for it) beside the marker tag.
    std::string restoreTestId;
};

// Tag key of the resources a restore test makes; its value is the test run's id.
constexpr const char* RESTORE_TEST_TAG = "_RQ_RESTORE_TEST_";
// Start of the names of what a restore test makes, so an operator sees what they are.
constexpr const char* RESTORE_TEST_NAME_PREFIX = "restore-test-";

// Multimap from snapshot flags to requests: the request table of batched operations.
using ObjectRequestFlagMap = std::multimap<int64_t, ObjectRequestInfo>;
// Device name -> volume id of the volumes attached to an instance.
using DeviceVolumeId = std::map<std::string, std::string>;
// Instance id -> device names of the volumes to include in an AMI.
using EC2InstanceEBSVolumeMap = std::multimap<std::string, std::string>;
