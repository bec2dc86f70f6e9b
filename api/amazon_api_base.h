#pragma once
// Abstract base of the four service clients: the connection state every service shares
// (credentials, region, proxy, session token, retryable error codes) and the virtual
// operations through which the exports drive any service.
//
// It composes the request layer's components, none of which knows it: the transport
// (aws_transport.h), the signer (sigv4.h), the credentials providers and their process-wide
// cache (credentials_provider*.h, credentials_cache.h) over the instance metadata client
// (imds_client.h). They get from it a log (request_log.h), the time, the credentials and the
// region, as values or small interfaces.
//
// Thread-safety: a client carries per-request state and serves one caller at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/amazon_ops.h"
#include "api/aws_credentials.h"
#include "api/clock.h"
#include "api/create_lookup.h"
#include "api/idempotent_create.h"
#include "api/proxy_config.h"
#include "api/request_log.h"
#include "api/retry_backoff.h"
#include "api/shared_describes.h"
#include "api/sigv4.h"
#include "common/records.h"
#include "host/nu_error.h"

namespace ZRSO {
class SnapInfo;
}
class AwsTransport;

using AmazonSnapMetaMap = std::map<std::string, AmazonSnapMetaInfo>;

// serviceType values, set by each subclass's initialiser.
enum AmazonServiceType : int {
    AMAZON_SERVICE_NONE = 0,
    AMAZON_SERVICE_RDS = 1,
    AMAZON_SERVICE_EBS = 2,
    AMAZON_SERVICE_REDSHIFT = 3,
    AMAZON_SERVICE_DOCUMENTDB = 4,
};

constexpr size_t AMAZON_KEY_BUFFER_SIZE = 1024;

class AmazonAPIBase {
  public:
    using AmazonOp = AmazonEngineDefines::AmazonOp;

    AmazonAPIBase();
    explicit AmazonAPIBase(ZRSO::SnapInfo* logger);
    virtual ~AmazonAPIBase();
    AmazonAPIBase(const AmazonAPIBase&) = delete;
    AmazonAPIBase& operator=(const AmazonAPIBase&) = delete;

    // Every client answers a mapping with its restore, the device checks and the preparation
    // with its list-and-verify and a reconciliation with its snapshot check; these are the
    // defaults.
    virtual CNuError PopulateServiceRegionURLMap() = 0;
    virtual CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op,
                                              AmazonOp subOp) = 0;
    virtual CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) = 0;
    // The one-request operations: each sends the request the client's `operations` table
    // names for it, through SendOperation (client_operations.cpp).
    virtual CNuError SnapAmazonDevice(ObjectRequestInfo& r);
    virtual CNuError MapAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError RestoreAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError RevertAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError ListAndVerifyAmazonDevices(ObjectRequestInfo& r);
    virtual CNuError VerifyAmazonSnapShot(ObjectRequestInfo& r);
    virtual CNuError DeleteAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError UnMapAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError PrepareAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError ReconcileAmazonDeviceSnapshot(ObjectRequestInfo& r);
    virtual CNuError IsAmazonDevice(ObjectRequestInfo& r);
    virtual CNuError IsAmazonDeviceMapped(ObjectRequestInfo& r);
    virtual CNuError AttachVolume(ObjectRequestInfo& r);
    virtual CNuError DetachVolume(ObjectRequestInfo& r);
    // EC2's volume, image and tag operations (DiscoverVolumes, DiscoverEmptyVolume, CreateTag,
    // CreateImage, DescribeAMIAndMapSnapsToVolumes, FilterVolumes, GetTags, ApplyTags,
    // CallAMICreateWithDeleteAndRetry). Base default, for the database services where they
    // have no meaning: send nothing, succeed.
    virtual CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId,
                                     DeviceVolumeId& volumes, std::string& zone,
                                     std::string& rootDevice);
    virtual CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device);
    // DiscoverEmptyVolume that also passes over `reserved` (names, any spelling, handed to
    // attachments still under way). Base: the reservations are not looked at.
    virtual CNuError DiscoverEmptyVolumeExcept(ObjectRequestInfo& r,
                                               const std::set<std::string>& reserved,
                                               std::string& device);
    virtual CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp);
    virtual CNuError CreateRemoteSnap(ObjectRequestInfo& r) = 0;
    virtual CNuError FindDBClusterName(ObjectRequestInfo& r);
    virtual CNuError CreateRDSDBCluster(ObjectRequestInfo& r);
    virtual CNuError DeleteRDSDBCluster(ObjectRequestInfo& r);
    virtual CNuError CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices,
                                 DeviceVolumeId& volumes);
    virtual CNuError DeregisterImage(ObjectRequestInfo& r);
    virtual CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r,
                                                     AmazonSnapMetaMap& snaps);
    virtual CNuError DescribeAMI(ObjectRequestInfo& r);
    virtual CNuError FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes);
    virtual CNuError GetTags(ObjectRequestInfo& r, AmazonOp subOp);
    virtual CNuError ApplyTags(ObjectRequestInfo& r, AmazonOp subOp);
    virtual CNuError ShareSnapshot(ObjectRequestInfo& r);
    virtual CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& nameTag);
    virtual CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                                     EC2InstanceEBSVolumeMap& instanceDevices,
                                                     DeviceVolumeId& volumes);
    virtual CNuError DescribeAMIWithName(ObjectRequestInfo& r);
    // Base default: do nothing, succeed.
    virtual CNuError CreateConcurrentSnapshots(ObjectRequestInfo& r, AmazonSnapMetaMap& snaps);
    virtual CNuError UnShareSnapshot(ObjectRequestInfo& r);
    // Whether r.snapshotId is already shared with account r.copyOptions.targetAccountId
    // (resultState READY when it is, NONE when not). The base: never shared.
    virtual CNuError DescribeSnapshotShares(ObjectRequestInfo& r);
    virtual CNuError FetchInstanceDetails(ObjectRequestInfo& r);

    void Init();
    void SetAccessKey(const std::string& key);
    void SetSecretAccessKey(const std::string& key);
    void SetServiceRegion(const std::string& region);
    void SetLogger(ZRSO::SnapInfo* logger) { this->logger = logger; }
    void SetDebug(bool on) { debug = on; }
    void SetUseIAM(bool on) { useIAM = on; }
    // The client's temporary credentials count as expired: the next request takes them anew
    // (from the process's cache while they are valid there).
    void ResetSession() { sessionExpiryTime = 0; }
    void CleanupBase();

    int GetServiceType() const { return serviceType; }
    bool GetDebug() const { return debug; }
    bool GetUseIAM() const { return useIAM; }
    ZRSO::SnapInfo* GetLogger() const { return logger; }
    int64_t GetSessionExpiryTime() const { return sessionExpiryTime; }
    const std::string& GetNoProxyHosts() const { return noProxyHosts; }
    const char* GetAccessKey() const { return accessKey.get() ? accessKey.get() : ""; }
    const char* GetServiceRegion() const { return serviceRegion.get() ? serviceRegion.get() : ""; }
    const std::map<std::string, std::string>& GetServiceRegionURLMap() const {
        return serviceRegionURLMap;
    }

    // --- Transport (HTTP over libcurl, retries, percent-encoding) ---
    CNuError InitCurlObject();
    // One GET; signs nothing itself: the request's signature fields become headers. A signed
    // request is not sent while the credentials it needs could not be had (the error of that
    // refresh is returned).
    CNuError SendGetRequest(const std::string& url, std::string& response,
                            const ObjectRequestInfo* r);
    // GET repeated while AWS answers with a retryable error code or nothing, with backoff;
    // every repetition of a signed request is signed afresh (time and credentials), and an
    // answer that finds the clock off corrects it from the answer's Date header and is
    // repeated once.
    // A create that GuardOf names is sent through SendCreate: never blindly again after its
    // answer was lost.
    CNuError SendGetRequestRetry(const std::string& url, std::string& response,
                                 const ObjectRequestInfo* r);
    static int URLEncode3986(std::string& text);
    static int URLEncode3986Pure(std::string& text);

    // --- Signature Version 4 ---
    // Time stamps (from the client's clock, corrected for skew) and the credentials of this
    // request: the configured keys, the instance role, or the role to assume (with the keys
    // as its source when they are set, else the instance role).
    CNuError FillCurrentServiceTime(ObjectRequestInfo& r);
    CNuError SortAmazonRESTURLRequest(ObjectRequestInfo& r);
    CNuError FormCanonicalRequest(ObjectRequestInfo& r, bool signDate);
    CNuError GenerateAmazonV4Signature(ObjectRequestInfo& r, std::string service);

    // The one-request wrapper every service operation follows: time stamps and credentials,
    // FormAmazonRESTURLRequest(op, subOp), canonical request, signature, send with retries,
    // VerifyRESTResponse(op). `function` is the caller's signature for its log lines.
    CNuError SendAmazonRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp,
                               const char* function);

    // --- Credentials and identity ---
    // Instance role credentials (kept for the process until shortly before they expire),
    // unless long-term keys are set and the request's array does not use the instance role.
    CNuError GetAWSIAMAuthInfoLocal(ObjectRequestInfo& r);
    // Role credentials from STS AssumeRole (transMeta.targetRoleARN over arrayInfo.roleARN),
    // kept for the process by role and source credentials.
    CNuError GetSTSAssumeRoleCredentials(ObjectRequestInfo& r);
    // Parses an ISO 8601 UTC time ("%Y-%m-%dT%H:%M:%SZ"); 0 when unparsable.
    void SetSessionExpiryTime(const std::string& expiry);
    // True when no usable temporary credentials remain (240 s or less left counts as expired).
    bool HasSessionExpired();
    CNuError GetUser(ObjectRequestInfo& r, std::string& userArn);
    CNuError GetCallerIdentity(ObjectRequestInfo& r, std::string& userArn);
    // Fills r.accountId: from STS GetCallerIdentity, which needs no permission, else from
    // IAM GetAccountAuthorizationDetails.
    CNuError GetAmazonAccount(ObjectRequestInfo& r);

    // --- KMS keys ---
    CNuError ListEncryptionKeyAlias(ObjectRequestInfo& r, std::vector<EncryptionKeyInfo>& keys);
    CNuError ParseEncryptionAliasList(const std::string& xml, std::vector<EncryptionKeyInfo>& keys);
    CNuError DescribeEncryptionKeyAlias(ObjectRequestInfo& r, const EncryptionKeyInfo& key,
                                        std::vector<std::string>& tagKeys);
    CNuError ParseEncryptionAliasTags(const std::string& xml, std::vector<std::string>& tagKeys);
    // The key a copy is encrypted with: service key, else master key, by alias then by tag.
    CNuError GetTargetEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key);
    // Replaces `key` by its alias entry, whose awsManaged tells an AWS default key.
    CNuError IsDefaultEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key);
    // Grants the receiving principal (array.roleARN) the operations a copy needs, under the
    // name key.grantName: an existing grant of that name, grantee and operations is taken,
    // else one is made. key.grantId: the grant, to be retired when the copy is over.
    CNuError ShareEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                const AmazonArrayInfo& array);
    // Retires the grant key.grantId (as the account that made it); a grant already gone
    // counts as retired. Clears key.grantId on success; nothing to do without one.
    CNuError RetireEncryptionKeyGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key);
    CNuError KMSListGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                          const AmazonArrayInfo& array, const std::vector<std::string>& operations);
    CNuError KMSCreateGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                            const AmazonArrayInfo& array,
                            const std::vector<std::string>& operations);

    // --- Describes shared by a polling pass (api/shared_describes.h) ---
    // Asks AWS once (per kind of resource and page) for what the describes `op` of `requests`
    // would each ask for, in the client's region and with its keys, and keeps each request's
    // part for its own describe, which then takes it (once) instead of sending. A resource
    // the shared answer lacks, or a shared describe that fails, is left to ask for itself;
    // the judgement is always the one of the request's own describe. Operations and services
    // without a shared form keep one describe per request.
    void PrefetchDescribes(AmazonOp op, const std::vector<ObjectRequestInfo*>& requests);
    // Drops the parts nobody took (the end of a pass).
    void DropPrefetched() { sharedDescribes.Clear(); }

    // Seconds since the epoch (UTC) used for time stamps and expiry; tests set their own.
    using Clock = AmazonClock;
    void SetClock(Clock clock);
    // Seconds added to the clock after an answer found it off.
    int64_t GetClockOffset() const { return clockOffset; }
    // The random share of each retry pause (tests give a fixed one).
    void SetRetryJitter(JitterSource jitter);
    const std::string& GetSigningService() const { return signingService; }
    const std::string& GetSessionToken() const { return sessionToken; }

  protected:
    // Sends the one-request operation `op` (never AMAZON_OP_NONE) the client's way;
    // `function` names the operation in its log lines. The base's: SendAmazonRequest.
    virtual CNuError SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function);
    // SendOperation, or nothing sent and success for AMAZON_OP_NONE.
    CNuError RunOperation(ObjectRequestInfo& r, AmazonOp op, const char* function);

    // How the create built into `r` (its query names the action) is recognised once its
    // answer is lost (api/idempotent_create.h); an inactive guard for every other request
    // (the base's). Every signed send with repetition consults it, whatever routine sends.
    virtual CreateGuard GuardOf(const ObjectRequestInfo& r);
    // The guard of a create found again by the identifier it chose (api/create_lookup.h), for
    // `r` built as `action` of the API version `apiVersion`; inactive when `r` names no
    // identifier. `c` outlives the guard.
    CreateGuard GuardByIdentifier(const ObjectRequestInfo& r, const CreateLookup& c,
                                  const std::string& action, const char* apiVersion);
    // Sends the create signed in `r` as `url`: a lost answer is not sent blindly again; what
    // the first try made is looked for first, and an "already exists" answer is looked up
    // as well (ours: the create's answer). The answer in `response`; an error when the
    // answer was lost and the lookup could not tell.
    CNuError SendCreate(const std::string& url, const ObjectRequestInfo& r,
                        const CreateGuard& guard, std::string& response);
    // The items of the job-wide look that belong to `look`'s source (MADE / NOT_MADE), or
    // UNKNOWN when the look has no job-wide form, the source had its part, or it failed.
    LostCreate JobLookFor(const ObjectRequestInfo& r, const ResumeLook& look,
                          std::vector<std::string>& items);
    // What a dead earlier run of the job left for the create in `r` (api/resume_leftovers.h):
    // found by `look`, the unusable removed (counted in `removed`), the adopted made into the
    // create's `answer` (MADE). NOT_MADE: nothing to adopt; SOMEONE_ELSES: only resources
    // that are not the job's were found; UNKNOWN: the look failed.
    LostCreate ResumeLeftoversOf(const ObjectRequestInfo& r, const ResumeLook& look,
                                 std::string& answer, int& removed);
    // One describe of a lookup: `query` sent to `r`'s endpoint with a copy of `r`, signed
    // afresh; the answer in `response` (empty when none came).
    CNuError SendLookup(const ObjectRequestInfo& r, const std::string& query,
                        std::string& response);
    // The signed (or, without a signature, plain) GET with repetition, no guard.
    CNuError SendSigned(const std::string& url, std::string& response, const ObjectRequestInfo* r,
                        bool resendLostAnswers);

    // The service's shared form of the describe `op` of `r`, and the resource `r` asks for;
    // false when there is none (the base has none).
    virtual bool SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                              std::string& id) const;
    // For a request just built (endpoint and query in `r`): the part a shared describe kept
    // for it, taken into `answer`; false when there is none.
    bool TakePrefetched(const ObjectRequestInfo& r, std::string& answer);

    class ClientLog;

    // True when a log line should be written through the logger.
    bool Logging() const { return debug && logger != nullptr; }
    // Fills the proxy fields from the host's settings; always true.
    bool GetHTTPProxySettings();
    // One line through the logger (when logging is on), with every secret the client holds
    // and every signature or token pattern masked.
    void LogLine(const char* function, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The same for the host's debug log, written whatever the logger.
    void DebugLine(const char* function, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // `text` with the client's own secrets and secret-bearing patterns masked.
    std::string Redact(const std::string& text) const;
    int64_t Now() const;
    // The configured keys are used for `r` (set, and neither the client nor the request's
    // array uses the instance role).
    bool UsesConfiguredKeys(const ObjectRequestInfo& r) const;
    // Makes `credentials` the ones in effect (what the next signature uses).
    void UseCredentials(const AwsCredentials& credentials);
    void ClearCredentials();
    // The instance role's credentials through the process's cache.
    CNuError InstanceRoleCredentials(AwsCredentials& out);
    SigV4::SignedHeaders HeadersOf(const ObjectRequestInfo& r, const std::string& service) const;
    // The AWS domain of a region's partition: ".amazonaws.com.cn" when it contains "cn-".
    static std::string AwsDomainFor(const std::string& region);
    // The IAM endpoint for a source region (global, China or GovCloud).
    static std::string IamEndpointFor(const std::string& sourceRegion);
    // The account id from STS GetCallerIdentity; false when that call gave none.
    bool AccountFromCallerIdentity(ObjectRequestInfo& r, std::string& accountId);
    // One signed GET of a base-layer call (identity, keys): sign for `service`, send with
    // repetition; a send error or an empty answer is an error.
    // Signs the request built in `r` (endpoint and query) with the client's own service and
    // sends it with repetition: `url` is what was asked, the answer is left in r.response.
    CNuError SignAndSend(ObjectRequestInfo& r, std::string& url);
    CNuError SendSignedQuery(ObjectRequestInfo& r, const std::string& service,
                             std::string& response, const char* function);
    // One KMS query in the client's region: time stamped, signed for "kms", sent; the answer
    // is also left in r.response.
    CNuError SendKmsQuery(ObjectRequestInfo& r, const std::string& query, std::string& response,
                          const char* function);

    // The credentials in effect (the configured keys or temporary ones).
    std::unique_ptr<char[]> accessKey;
    std::unique_ptr<char[]> secretAccessKey;
    std::unique_ptr<char[]> serviceRegion;
    int serviceType = AMAZON_SERVICE_NONE;
    bool debug = true;
    ZRSO::SnapInfo* logger = nullptr;
    std::map<std::string, std::string> serviceRegionURLMap;
    // The request each one-request operation sends (set by each client's initialiser).
    AmazonEngineDefines::ClientOperations operations;
    std::string proxyHost;
    std::string proxyPort;
    std::string proxyUser;
    std::string proxyPasswordStored;
    std::string proxyPassword;
    std::string noProxyHosts;
    int useProxy = -1;
    int useProxyAuth = -1;
    bool useIAM = false;
    std::unordered_set<std::string> retryableErrorCodes;
    int64_t sessionExpiryTime = 0;
    EC2InstanceEBSVolumeMap instanceDeviceMap;
    DeviceVolumeId deviceVolumeMap;
    std::string rootDeviceName;
    std::string sessionToken;
    std::string signingService;
    Clock clock;
    SharedDescribes sharedDescribes;
    // Job-wide resume looks (ResumeLook::jobDescribe) by endpoint, query and key: the answer,
    // and the sources that have had their part (a later look of theirs asks afresh).
    struct JobLook {
        std::string answer;
        std::set<std::string> served;
    };
    std::map<std::string, JobLook> jobLooks;
    int64_t clockOffset = 0;
    // The keys set by SetAccessKey / SetSecretAccessKey, kept apart from the credentials in
    // effect so that a role or the instance role used for one request never replaces them.
    AwsCredentials configuredKeys;
    // Why the credentials of the last FillCurrentServiceTime could not be had; a signed
    // request is not sent while it is set.
    CNuError credentialsError;
    std::unique_ptr<RequestLog> clientLog;  // a ClientLog
    std::unique_ptr<AwsTransport> transport;
    SigV4Signer signer;
};
