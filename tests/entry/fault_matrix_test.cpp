// Every export that talks to AWS, for EBS and RDS devices and for each Redshift and
// DocumentDB flow, against every transport fault: AWS throttles every attempt, answers with
// an empty body, a truncated XML body or an HTML error page, refuses the connection, or never
// answers. Each cell runs the real export over two device records and checks the result code
// and what each device was told (status, error code, message). Instance metadata is answered
// normally so that the fault hits the AWS calls themselves. Sleeps and requests are counted,
// and a cell that keeps sleeping or sending is stopped and reported as a runaway wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/retry_backoff.h"
#include "common/snap_metadata.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/entry/snapshot_job_test_support.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace ZRSO;

namespace {

// ------------------------------------------------------------------ faults

enum class Fault { Throttle, EmptyBody, TruncatedXml, Html500, Refused, TimedOut };

// Each matrix test iterates over this array, so a new Fault enumerator must be added here, and
// handled in NameOf, FaultReply and, where it applies, NoAnswer and Said, before any cell
// exercises it.
const Fault kFaults[] = {Fault::Throttle, Fault::EmptyBody, Fault::TruncatedXml,
                         Fault::Html500,  Fault::Refused,   Fault::TimedOut};

// Gives the label that SCOPED_TRACE prints next to the row name, so a failed assertion names its
// cell. The trailing "?" is reached only for a value outside the enum.
const char* NameOf(Fault f) {
    switch (f) {
        case Fault::Throttle:
            return "throttled on every attempt";
        case Fault::EmptyBody:
            return "empty body";
        case Fault::TruncatedXml:
            return "truncated XML";
        case Fault::Html500:
            return "HTML page with status 500";
        case Fault::Refused:
            return "connection refused";
        case Fault::TimedOut:
            return "time-out";
    }
    return "?";
}

// Expected text when a verifier gets nothing usable back. Verifier puts it in place of the
// per-call text for every fault that NoAnswer accepts.
constexpr const char* kEmptyAnswer =
    "Empty Response from AWS. Check request Limit or connectivity with AWS.";
// Written into both throttle bodies and returned by Said for the throttle fault, so the replies
// and the expected messages cannot drift apart.
constexpr const char* kThrottleMessage = "Rate exceeded";
// Body of the Html500 fault. Said returns it whole, so the expectations quote the entire page, not
// a status line.
constexpr const char* kHtmlPage =
    "<html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server "
    "Error</h1><p>The server encountered an internal error.</p></body></html>";

// Takes the Query API action from a URL: the text after "Action=" up to the next '&', or to the
// end when no '&' follows, because find then returns npos and substr takes the rest. For example
// "...?Action=DescribeSnapshots&Version=x" gives "DescribeSnapshots". A URL without an Action
// parameter gives an empty string.
std::string ActionOf(const std::string& url) {
    size_t at = url.find("Action=");
    if (at == std::string::npos) return {};
    // Skips the seven characters of "Action=" so the substring starts at the value.
    at += 7;
    return url.substr(at, url.find('&', at) - at);
}

// Picks the API family by host substring only. RDS, Redshift, IAM and the other services all count
// as non-EC2.
bool IsEc2(const std::string& url) {
    return url.find("ec2.") != std::string::npos;
}

// A throttling answer as each API family writes it; the code is one the transport repeats.
std::string ThrottleBody(const std::string& url) {
    // EC2 writes its errors as Response/Errors/Error, and its throttling code is
    // RequestLimitExceeded.
    if (IsEc2(url)) {
        return std::string("<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>") +
               kThrottleMessage +
               "</Message></Error></Errors><RequestID>t-1</RequestID></Response>";
    }
    // Every other family gets the ErrorResponse form with a Sender type and the code Throttling.
    // WholeBody passes an empty URL to get exactly this form.
    return std::string(
               "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>") +
           kThrottleMessage + "</Message></Error><RequestId>t-1</RequestId></ErrorResponse>";
}

constexpr const char* kEc2Ns = " xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"";
constexpr const char* kRdsNs = " xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"";
constexpr const char* kRedshiftNs = " xmlns=\"http://redshift.amazonaws.com/doc/2012-12-01/\"";
constexpr const char* kIamNs = " xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"";

// A success answer of `action` as AWS writes it, cut off where a lost connection would cut
// it: after the words a careless reader would take for the answer (a status, a device and
// the start of its volume id, the start of an account id).
std::string TruncatedBody(const std::string& action) {
    // One action's cut-off success answer: the namespace attribute for the root start tag, and the
    // text that arrives after that tag.
    struct Cut {
        const char* action;
        const char* ns;
        const char* head;  // what arrives of the answer after the root element's start tag
    };
    // Every head stops inside a tag or value and no closing tags follow, so a reader that needs
    // whole elements fails. A reader that scans for the first matching substring would find a
    // plausible status or id.
    static const Cut kCuts[] = {
        {"DescribeInstances", kEc2Ns,
         "<requestId>r-1</requestId><reservationSet><item><instancesSet><item><instanceId>i-proxy"
         "</instanceId><instanceState><name>running</name></instanceState><rootDeviceName>"
         "/dev/sda1</rootDeviceName><blockDeviceMapping><item><deviceName>/dev/sdf</deviceName>"
         "<ebs><volumeId>vol-0f"},
        {"DescribeSnapshots", kEc2Ns,
         "<requestId>r-1</requestId><snapshotSet><item><snapshotId>snap-0</snapshotId><status>"
         "completed</status><enc"},
        {"DeleteSnapshot", kEc2Ns, "<requestId>r-1</requestId><return>true</return><x"},
        {"GetAccountAuthorizationDetails", kIamNs,
         "<GetAccountAuthorizationDetailsResult><UserDetailList><member><Arn>arn:aws:iam::1111"},
        {"DescribeDBInstances", kRdsNs,
         "<DescribeDBInstancesResult><DBInstances><DBInstance><DBInstanceStatus>available"
         "</DBInstanceStatus><DBInstanceCl"},
        {"CreateDBSnapshot", kRdsNs,
         "<CreateDBSnapshotResult><DBSnapshot><Status>creating</Status><AvailabilityZone>"
         "us-east-1a</AvailabilityZone><Kms"},
        {"DescribeDBSnapshots", kRdsNs,
         "<DescribeDBSnapshotsResult><DBSnapshots><DBSnapshot><Status>available</Status><Kms"},
        {"DeleteDBSnapshot", kRdsNs,
         "<DeleteDBSnapshotResult><DBSnapshot><Status>deleted</Status><Kms"},
        {"DescribeClusters", kRedshiftNs,
         "<DescribeClustersResult><Clusters><Cluster><ClusterStatus>available</ClusterStatus><No"},
        {"CreateClusterSnapshot", kRedshiftNs,
         "<CreateClusterSnapshotResult><Snapshot><Status>creating</Status><AvailabilityZone>"
         "us-east-1a</AvailabilityZone><To"},
        {"DescribeClusterSnapshots", kRedshiftNs,
         "<DescribeClusterSnapshotsResult><Snapshots><Snapshot><Status>available</Status><To"},
        {"DeleteClusterSnapshot", kRedshiftNs,
         "<DeleteClusterSnapshotResult><Snapshot><Status>deleted</Status><To"},
        {"DescribeDBClusters", kRdsNs,
         "<DescribeDBClustersResult><DBClusters><DBCluster><Status>available</Status><En"},
        {"CreateDBClusterSnapshot", kRdsNs,
         "<CreateDBClusterSnapshotResult><DBClusterSnapshot><Status>creating</Status><En"},
        {"DescribeDBClusterSnapshots", kRdsNs,
         "<DescribeDBClusterSnapshotsResult><DBClusterSnapshots><DBClusterSnapshot><Status>"
         "available</Status><AllocatedStorage>1</AllocatedStorage><En"},
        {"DeleteDBClusterSnapshot", kRdsNs,
         "<DeleteDBClusterSnapshotResult><DBClusterSnapshot><Status>available</Status><En"},
    };
    // Builds the root as the action plus "Response", with the namespace, and appends the head
    // unclosed. For example "DeleteSnapshot" gives a DeleteSnapshotResponse start tag followed by
    // requestId, return true and a dangling "<x".
    for (const Cut& cut : kCuts) {
        if (action == cut.action) return "<" + action + "Response" + cut.ns + ">" + cut.head;
    }
    // Actions missing from the table get a generic Result wrapper without a namespace, cut right
    // after a "<". An empty action gives "<Response><Result>...".
    return "<" + action + "Response><" + action + "Result><Status>available</Status><";
}

// Turns each fault into the transport's reply to an AWS request. Throttle arrives as a 400 with a
// service-shaped body. EmptyBody and TruncatedXml arrive with status 200, and Html500 arrives with
// 500. Refused and TimedOut deliver nothing.
HttpResult FaultReply(Fault f, const HttpRequest& q) {
    switch (f) {
        case Fault::Throttle:
            return ScriptedTransport::Body(ThrottleBody(q.url), 400);
        case Fault::EmptyBody:
            return ScriptedTransport::Body("", 200);
        case Fault::TruncatedXml:
            return ScriptedTransport::Body(TruncatedBody(ActionOf(q.url)), 200);
        case Fault::Html500:
            return ScriptedTransport::Body(kHtmlPage, 500);
        case Fault::Refused:
            return ScriptedTransport::NoAnswer();
        // Built by hand as an undelivered result carrying a time-out error text. It differs from
        // Refused only in that text.
        case Fault::TimedOut: {
            HttpResult r;
            r.delivered = false;
            r.error = "Timeout was reached";
            return r;
        }
    }
    // Reached only for a value outside the enum; it falls back to the transport's no-answer
    // result.
    return ScriptedTransport::NoAnswer();
}

// Instance metadata of the proxy, answered normally in every cell.
std::optional<HttpResult> MetadataReply(const HttpRequest& q) {
    // Any URL containing "/latest/" counts as instance metadata. For every other URL, nullopt
    // sends the caller on to the fault.
    if (q.url.find("/latest/") == std::string::npos) return std::nullopt;
    // A PUT is the token request and gets a token body. The GET checks below are tried in order,
    // and the first substring that matches wins.
    if (q.method == "PUT") return ScriptedTransport::Body("imds-token");
    if (q.url.find("instance-id") != std::string::npos) return ScriptedTransport::Body("i-proxy");
    if (q.url.find("availability-zone") != std::string::npos) {
        return ScriptedTransport::Body("us-east-1a");
    }
    if (q.url.find("region") != std::string::npos) return ScriptedTransport::Body("us-east-1");
    // Any other metadata path gets an empty body with the helper's default status.
    return ScriptedTransport::Body("");
}

// Thrown by the guards when a cell keeps waiting or sending; ends the export at once.
struct RunawayWait {};
// The guards throw RunawayWait on the 5001st sleep or the 5001st request. RunCell also rechecks
// the counts in case the throw was swallowed.
constexpr size_t kMaxSleeps = 5000;
constexpr size_t kMaxRequests = 5000;
// Attempts per request, and a retry delay unlike any poll interval so its pauses stand out.
constexpr int kAttempts = 3;
// A pause counts as a retry pause only when it is exactly 7000 or 14000 ms. A delay unlike any
// poll interval keeps poll sleeps out of that count.
constexpr unsigned int kRetryDelaySec = 7;

// ------------------------------------------------------------------ devices

constexpr int kAppFileSystem = 33;
// Stored in every device under the subclient and copy id keys.
constexpr int kEntity = 11;
constexpr int kCopy = 2;

// Owns the device records and keeps a parallel vector of base pointers in the same order, because
// the exports take a SnapInfo* array. The records live behind unique_ptr, so their addresses, and
// therefore ptrs, stay valid as the vectors grow.
struct Devices {
    // Creates a record with the row's flags and source, an empty snap device, the app type,
    // subclient and copy int values, and credential text from ArrayPropertiesText. It returns the
    // record so a Setup can finish it.
    RecordingSnapInfo& Add(int64_t flags, const std::string& source) {
        auto d = std::make_unique<RecordingSnapInfo>();
        d->flags = flags;
        d->sourceDevice = source;
        d->snapDevice = "";
        d->intValues[GET_VALUE_APP_TYPE] = kAppFileSystem;
        d->intValues[GET_VALUE_SUBCLIENT_ID] = kEntity;
        d->intValues[GET_VALUE_COPY_ID] = kCopy;
        d->arrayProperties = ArrayPropertiesText("AKIDFAULTMATRIX", "faultMatrixSecret");
        // The raw pointer is taken while d still owns the record; the move below leaves d empty.
        ptrs.push_back(d.get());
        owned.push_back(std::move(d));
        return *owned.back();
    }
    // Indexes in Add order without a bounds check. Index i matches devices.ptrs[i] and the
    // expected outcome devices[i].
    RecordingSnapInfo& operator[](size_t i) { return *owned[i]; }
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<SnapInfo*> ptrs;
};

// Fills an AmazonSnapMetaInfo with fixed region, zone, device, EC2 instance, description and
// reserved string, sets the snapshot and source ids, applies the caller's edit, and serializes it
// with FormatSnapMetaData. The text is stored under the device's metadata keys.
std::string Metadata(const std::string& snap, const std::string& source,
                     const std::function<void(AmazonSnapMetaInfo&)>& edit = nullptr) {
    AmazonSnapMetaInfo m;
    m.sourceRegion = m.targetRegion = "us-east-1";
    m.sourceInstance = source;
    m.snapUUID = snap;
    m.targetAvailibilityZone = "us-east-1a";
    m.sourceSDDevice = "/dev/sdf";
    m.sourceEC2Instance = "i-source";
    m.description = "Snapshot_created_by_Quorvanta_for_job_7_" + source;
    m.reservedStr1 = "SP_7_1";
    // The edit runs after the defaults, so it can override any of them; RDS uses it to add an
    // instance class.
    if (edit) edit(m);
    std::string text;
    AmazonCommonUtils::FormatSnapMetaData(m, text);
    return text;
}

using Setup = std::function<void(RecordingSnapInfo&, int index)>;

// EBS devices: the proxy's /dev/xvdf and /dev/xvdg, snapshots snap-0 and snap-1.
void Ebs(RecordingSnapInfo& d, int i) {
    // The device's snapshot UUID is a job-style name here, and EbsSnapped replaces it with the AWS
    // id. Both metadata slots record snap-i on vol-i.
    const std::string snap = "snap-" + std::to_string(i);
    d.snapUUID = "SP_7_1234_55_1700000000";
    d.textValues[GET_VALUE_SNAP_METADATA] = Metadata(snap, "vol-" + std::to_string(i));
    d.textValues[GET_VALUE_SOURCE_SNAP_METADATA] = Metadata(snap, "vol-" + std::to_string(i));
}
// Same as Ebs, but the device's snapshot UUID is the AWS snapshot id snap-i.
void EbsSnapped(RecordingSnapInfo& d, int i) {
    Ebs(d, i);
    d.snapUUID = "snap-" + std::to_string(i);
}
// A remote copy of snap-i: its source is another snapshot (a copy that named its own source
// would not be deleted).
void EbsCopied(RecordingSnapInfo& d, int i) {
    // The source metadata names snap-srci, so the copy snap-i has a source that differs from
    // itself.
    EbsSnapped(d, i);
    d.textValues[GET_VALUE_SOURCE_SNAP_METADATA] =
        Metadata("snap-src" + std::to_string(i), "vol-" + std::to_string(i));
}
// Device 0 is mounted at /dev/xvdg and device 1 at /dev/xvdh.
void EbsMounted(RecordingSnapInfo& d, int i) {
    EbsSnapped(d, i);
    d.snapDevice = i == 0 ? "/dev/xvdg" : "/dev/xvdh";
}

// RDS devices: DB instances db-0 and db-1, snapshots dbsnap-0 and dbsnap-1.
void Rds(RecordingSnapInfo& d, int i) {
    // The transient options name dbsnap-i, a restore target restored-db-i and the region. The
    // metadata records dbsnap-i on db-i with an instance class.
    const std::string snap = "dbsnap-" + std::to_string(i);
    const std::string db = "db-" + std::to_string(i);
    d.snapUUID = "SP_7_1234_55_1700000000";
    d.textValues[GET_VALUE_TRANSIENT_METADATA] =
        "snapUUID:" + snap + ";opType:2;targetInstance:restored-" + db + ";targetRegion:us-east-1;";
    d.textValues[GET_VALUE_SNAP_METADATA] =
        Metadata(snap, db, [](AmazonSnapMetaInfo& m) { m.dbInstanceClass = "db.t3.micro"; });
    // The source metadata is a copy of the snapshot metadata, so the device does not describe a
    // remote copy; RdsCopied changes that.
    d.textValues[GET_VALUE_SOURCE_SNAP_METADATA] = d.textValues[GET_VALUE_SNAP_METADATA];
}
void RdsSnapped(RecordingSnapInfo& d, int i) {
    Rds(d, i);
    d.snapUUID = "dbsnap-" + std::to_string(i);
}
// Same as RdsSnapped, but the source metadata names dbsnap-srci, marking dbsnap-i as a copy of
// another snapshot.
void RdsCopied(RecordingSnapInfo& d, int i) {
    RdsSnapped(d, i);
    d.textValues[GET_VALUE_SOURCE_SNAP_METADATA] =
        Metadata("dbsnap-src" + std::to_string(i), "db-" + std::to_string(i));
}
// The snap device is the restored instance's path, for example "/us-east-1/restored-db-0", and the
// transient options are then erased.
void RdsMounted(RecordingSnapInfo& d, int i) {
    RdsSnapped(d, i);
    d.snapDevice = "/us-east-1/restored-db-" + std::to_string(i);
    // A restore the user keeps carries transient options; this one is to be removed.
    d.textValues.erase(GET_VALUE_TRANSIENT_METADATA);
}

// Redshift and DocumentDB clusters: cl-0 and cl-1, snapshots clsnap-0 and clsnap-1.
void Cluster(RecordingSnapInfo& d, int i) {
    // Shared by the Redshift and DocumentDB rows; the row's flag chooses the flow. The transient
    // options also name a target engine and an instance class, and the restore target is
    // restored-cl-i.
    const std::string snap = "clsnap-" + std::to_string(i);
    d.snapUUID = "SP_5_42_100_1";
    d.textValues[GET_VALUE_TRANSIENT_METADATA] =
        "snapUUID:" + snap + ";opType:2;targetInstance:restored-cl-" + std::to_string(i) +
        ";targetRegion:us-east-1;targetEngine:docdb;targetDBInstanceClass:db.r5.large;";
    d.textValues[GET_VALUE_SNAP_METADATA] = Metadata(snap, "cl-" + std::to_string(i));
}
// Same as Cluster, but the device's snapshot UUID is the cluster snapshot id clsnap-i.
void ClusterSnapped(RecordingSnapInfo& d, int i) {
    Cluster(d, i);
    d.snapUUID = "clsnap-" + std::to_string(i);
}

// ------------------------------------------------------------------ expectations

// What a device is left with: no status call at all (nullopt), or its last status, and every
// error reported into it, in order.
struct DeviceOutcome {
    // nullopt makes the test require that the device received no status call at all. A value is
    // compared with the last status set.
    std::optional<int> status;
    // Pairs of code and message, compared by count first and then by index.
    std::vector<std::pair<int, std::string>> errors;
    bool remoteCopyFailure = false;  // SetFailureKind(4) expected
};

// The export's expected result code and what devices 0 and 1 should hold, in the order they were
// added.
struct Outcome {
    ResultCode result;
    DeviceOutcome devices[2];
};

using Expectation = std::function<Outcome(Fault)>;

// The faults where no usable body arrives. They pick the empty-answer verifier text and the
// lost-create messages, and they exclude guarded creates from the retry count.
bool NoAnswer(Fault f) {
    return f == Fault::EmptyBody || f == Fault::Refused || f == Fault::TimedOut;
}

// What a verifier quotes of a failed answer to `action`: the error message, else the body.
std::string Said(Fault f, const std::string& action) {
    switch (f) {
        case Fault::Throttle:
            return kThrottleMessage;
        case Fault::TruncatedXml:
            return TruncatedBody(action);
        case Fault::Html500:
            return kHtmlPage;
        default:
            return "";
    }
}
// The whole failed answer to `action` of a service other than EC2.
std::string WholeBody(Fault f, const std::string& action) {
    // The empty URL is not EC2, so a throttled non-EC2 answer is quoted as the full ErrorResponse
    // XML. Every other fault gives the same result as Said.
    return f == Fault::Throttle ? ThrottleBody("") : Said(f, action);
}
// A verifier's error: its own text, or the empty-answer text when nothing usable came back.
std::string Verifier(Fault f, const std::string& text) {
    // When no usable answer came, the whole per-call text becomes kEmptyAnswer. Otherwise the
    // caller's text is kept as built.
    return NoAnswer(f) ? kEmptyAnswer : text;
}

// No status call and no errors.
DeviceOutcome Untouched() {
    return {};
}
// A last status and no errors.
DeviceOutcome Status(int status) {
    return {status, {}};
}
// A last status and exactly one error with the given code and message.
DeviceOutcome Failed(int status, int code, const std::string& message) {
    return {status, {{code, message}}};
}
// Same as Failed, and the device must also have been given the remote-copy failure kind.
DeviceOutcome RemoteFailed(int status, int code, const std::string& message) {
    DeviceOutcome d = Failed(status, code, message);
    d.remoteCopyFailure = true;
    return d;
}

// The first device fails and ends the run; the second is never reached.
Expectation FirstEnds(std::function<DeviceOutcome(Fault)> first) {
    // The export returns failure; device 0 gets whatever first(f) says and device 1 must get no
    // status call.
    return [first](Fault f) { return Outcome{RESULT_FAILURE, {first(f), Untouched()}}; };
}
// The first device fails and ends the run; the second fails as not attempted, naming why:
// no device is left without a result.
Expectation FirstEndsRestNotAttempted(std::function<DeviceOutcome(Fault)> first) {
    // The second device's message embeds the first device's first error. first(f) must therefore
    // yield at least one error, or at(0) throws.
    return [first](Fault f) {
        DeviceOutcome d = first(f);
        return Outcome{RESULT_FAILURE,
                       {d, Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                                  "Not attempted: an earlier device failed - Err[" +
                                      d.errors.at(0).second + "]")}};
    };
}
// Every device is handled on its own.
Expectation Each(ResultCode result, std::function<DeviceOutcome(Fault, int)> device) {
    // Calls the same builder with index 0 and 1, so each message can name that device's own
    // snapshot, volume or cluster.
    return [result, device](Fault f) { return Outcome{result, {device(f, 0), device(f, 1)}}; };
}

// Discovery error expected for every fault in the EBS prepare, snap and unmap rows; their messages
// do not depend on the fault.
const std::string kNoVolumes = "Empty device-VolumeId list";
// A create whose answer never came, and whose look-up got no answer either.
std::string LostCreateText(const std::string& action) {
    // Expected for the Redshift and DocumentDB snapshot rows when the create gets no usable
    // answer. Such a create is sent once, which the row's guardedCreates count covers.
    return "The answer to " + action +
           " was lost and what it made could not be found; it is not sent again.";
}

// No-answer faults give "Empty REST response." and a truncated answer gives "Empty awsAccountId".
// Throttle and the HTML page give "Failed to get aws AccountId".
std::string Account(Fault f) {
    if (NoAnswer(f)) return "Empty REST response.";
    // A cut-off identity answer names no whole account.
    return f == Fault::TruncatedXml ? "Empty awsAccountId" : "Failed to get aws AccountId";
}

// ------------------------------------------------------------------ rows

struct Row {
    // Label printed in the cell's trace.
    const char* name;
    // The export under test; it is called with the device pointer array, the count and the
    // fixture's util_.
    zrso_operation_fn run;
    // The device-kind flag stored in each of the row's devices.
    int64_t flags;
    const char* sourcePrefix;  // device i's source device is this followed by i's name
    // Completes each device after Add; it gets the device's index, 0 or 1.
    Setup setup;
    // Maps a fault to the expected result and per-device outcomes.
    Expectation expect;
    // Creates that are looked up, not re-sent, when their answer is lost: each is sent once,
    // then its look-up takes the attempts.
    size_t guardedCreates = 0;
};

// Sources for rows whose prefix is empty; the EBS revert expectations quote them.
const char* kEbsSources[] = {"/dev/xvdf", "/dev/xvdg"};

// Builds one row per export and device kind. Braced initializers fill Row fields in order, and a
// trailing number sets guardedCreates; rows without one keep 0.
std::vector<Row> Rows() {
    const int64_t ebs = SNAP_FLAG_EBS, rds = SNAP_FLAG_RDS, rs = SNAP_FLAG_REDSHIFT,
                  docdb = SNAP_FLAG_DOCUMENTDB;
    // Device suffixes; snapOf and the other id lambdas, and the expectation lambdas, copy this
    // array.
    const std::string n[] = {"0", "1"};
    // Each id lambda captures n by value, so the [=] expectations that copy them keep working
    // after Rows returns.
    auto snapOf = [n](int i) { return "snap-" + n[i]; };
    auto dbOf = [n](int i) { return "db-" + n[i]; };
    auto dbsnapOf = [n](int i) { return "dbsnap-" + n[i]; };
    auto clsnapOf = [n](int i) { return "clsnap-" + n[i]; };
    return {
        {"EBS prepare", zrso_prepareDevices, ebs, "", Ebs, FirstEnds([](Fault) {
             // EBS prepare: the same discovery message for every fault, and the first device's
             // failure ends the run.
             return Failed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                           "Pre Snapshot discover failed - Err[" + kNoVolumes + "]");
         })},
        {"EBS snap", zrso_snapDevices, ebs, "", Ebs, FirstEndsRestNotAttempted([](Fault) {
             // EBS snap: discovery fails on device 0 and device 1 is marked not attempted with
             // that message embedded.
             return Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                           "Discover volumes for snapshot failed - Err[" + kNoVolumes + "]");
         })},
        {"EBS post-snap", zrso_postSnapDevices, ebs, "", EbsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // EBS post-snap: each device fails verification and names its own snap-i and
                  // vol-i.
                  return Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                                "Error in Verifying Amazon SnapShot Snap[" + snapOf(i) +
                                    "], vol[vol-" + n[i] + "]");
              })},
        {"EBS map", zrso_mapSnaps, ebs, "/us-east-1/", EbsSnapped, FirstEnds([](Fault) {
             // EBS map: only device 0 is named, because its failure ends the run.
             return Failed(SNAP_STATUS_MAP_FAILED, SNAP_ERR_MAP,
                           "Error while describing snapshot. Snap[snap-0], vol[vol-0]");
         })},
        {"EBS unmap", zrso_unmapSnaps, ebs, "/us-east-1/", EbsMounted,
         Each(RESULT_FAILURE,
              [](Fault, int) {
                  // EBS unmap: each device fails on volume discovery with the same message.
                  return Failed(SNAP_STATUS_UNMAP_FAILED, SNAP_ERR_UNMAP,
                                "DiscoverVolumes failed - Err[" + kNoVolumes + "]");
              })},
        {"EBS delete", zrso_deleteSnaps, ebs, "/us-east-1/", EbsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // EBS delete: for the throttle fault Said quotes only the message, while the RDS
                  // and cluster deletes quote the whole body through WholeBody. No-answer faults
                  // turn the inner text into kEmptyAnswer.
                  return Failed(
                      SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                      "Delete Amazon Snapshot failed - Err[" +
                          Verifier(f, "Could not delete Amazon EBS snapshot [" + snapOf(i) + "][" +
                                          Said(f, "DeleteSnapshot") + "]") +
                          "]");
              })},
        {"EBS revert", zrso_revertSnaps, ebs, "", EbsSnapped,
         Each(RESULT_FAILURE,
              [](Fault, int i) {
                  // EBS revert: the message names the device's source from kEbsSources.
                  return Failed(
                      SNAP_STATUS_REVERT_FAILED, SNAP_ERR_REVERT,
                      std::string("Failed to get device info for [") + kEbsSources[i] + "]");
              })},
        // A snapshot that cannot be checked is not reported as deleted outside the system,
        // and a run that could check none is not reported as a success either.
        {"EBS reconcile", zrso_reconcileSnaps, ebs, "/us-east-1/", EbsSnapped,
         Each(RESULT_FAILURE, [](Fault, int) { return Untouched(); })},
        {"EBS remote prepare", zrso_prepareRemoteSnaps, ebs, "/us-east-1/", EbsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // Remote prepare: each device fails its snapshot check in us-east-1 and is
                  // marked as a remote-copy failure.
                  return RemoteFailed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                                      "Error while checking snapshot with inputs Snap[" +
                                          snapOf(i) + "], region[us-east-1]");
              })},
        {"EBS remote create", zrso_createRemoteSnaps, ebs, "/us-east-1/", EbsSnapped,
         // Each device fails on its own lookup; one failure does not end the batch.
         Each(RESULT_FAILURE,
              [](Fault f, int) {
                  // Remote create: every device fails the account look-up with Account(f). The
                  // second bracket pair is expected empty.
                  return RemoteFailed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                                      "GetAmazonAccount failed - Err[" + Account(f) + "][]");
              })},
        {"EBS remote delete", zrso_deleteRemoteSnaps, ebs, "/us-east-1/", EbsCopied,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // EBS remote delete: uses EbsCopied devices, and each fails verifying snap-i on
                  // vol-i.
                  return Failed(SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                                "Error in calling VerifyAmazonSnapShot with inputs Snap[" +
                                    snapOf(i) + "], vol[vol-" + n[i] + "]");
              })},
        {"RDS prepare", zrso_prepareDevices, rds, "/us-east-1/db-", Rds, FirstEnds([](Fault f) {
             // RDS prepare: device 0's describe failure ends the run. No-answer faults give the
             // empty-answer text.
             return Failed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                           "Pre Snapshot dicover failed - Err[" +
                               Verifier(f, "Amazon RDS instance[db-0] Error [" +
                                               Said(f, "DescribeDBInstances") + "]") +
                               "]");
         })},
        // The instance's details (its security groups) are read first: without them the
        // snapshot would restore into the wrong network, so it is not taken.
        {"RDS snap", zrso_snapDevices, rds, "/us-east-1/db-", Rds,
         FirstEndsRestNotAttempted([](Fault f) {
             // A truncated answer fails parsing and quotes the whole cut body. Other faults quote
             // Said without Verifier, so no-answer faults expect "Error []" here rather than
             // kEmptyAnswer.
             const std::string why = f == Fault::TruncatedXml
                                         ? "LoadFromString failed, key List=[" +
                                               TruncatedBody("DescribeDBInstances") + "]"
                                         : "Could not fetch details of [db-0] Error [" +
                                               Said(f, "DescribeDBInstances") + "]";
             return Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                           "Failed to fetch instance details - Err[" + why + "]");
         })},
        // RDS snapshots are awaited by the snapshot step: nothing to do, nothing sent.
        {"RDS post-snap", zrso_postSnapDevices, rds, "/us-east-1/db-", RdsSnapped,
         Each(RESULT_SUCCESS, [](Fault, int) { return Untouched(); })},
        {"RDS map", zrso_mapSnaps, rds, "/us-east-1/db-", RdsSnapped, FirstEnds([](Fault) {
             // RDS map: device 0's listing failure ends the run.
             return Failed(SNAP_STATUS_MAP_FAILED, SNAP_ERR_MAP,
                           "Error while listing instance Snap[dbsnap-0], vol[db-0]");
         })},
        {"RDS unmap", zrso_unmapSnaps, rds, "/us-east-1/db-", RdsMounted,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // RDS unmap: uses RdsMounted devices, and each fails its instance check.
                  return Failed(SNAP_STATUS_UNMAP_FAILED, SNAP_ERR_UNMAP,
                                "Error in checking instance with inputs Snap[" + dbsnapOf(i) +
                                    "], vol[" + dbOf(i) + "]");
              })},
        {"RDS delete", zrso_deleteSnaps, rds, "/us-east-1/db-", RdsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // RDS delete quotes WholeBody, so a throttled answer appears as the full
                  // ErrorResponse XML.
                  return Failed(
                      SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                      "Delete Amazon Snapshot failed - Err[" +
                          Verifier(f, "Could not delete amazon RDS snapshot [" + dbsnapOf(i) +
                                          "] [" + WholeBody(f, "DeleteDBSnapshot") + "]") +
                          "]");
              })},
        {"RDS revert", zrso_revertSnaps, rds, "/us-east-1/db-", RdsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // RDS revert: each device fails listing and verifying its dbsnap-i and db-i.
                  return Failed(SNAP_STATUS_REVERT_FAILED, SNAP_ERR_REVERT,
                                "Error in calling ListAndVerifyAmazonDevices with inputs Snap[" +
                                    dbsnapOf(i) + "], vol[" + dbOf(i) + "]");
              })},
        {"RDS reconcile", zrso_reconcileSnaps, rds, "/us-east-1/db-", RdsSnapped,
         Each(RESULT_FAILURE, [](Fault, int) { return Untouched(); })},
        {"RDS remote prepare", zrso_prepareRemoteSnaps, rds, "/us-east-1/db-", RdsSnapped,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // RDS remote prepare, with the same per-device message shape as EBS.
                  return RemoteFailed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                                      "Error while checking snapshot with inputs Snap[" +
                                          dbsnapOf(i) + "], region[us-east-1]");
              })},
        {"RDS remote create", zrso_createRemoteSnaps, rds, "/us-east-1/db-", RdsSnapped,
         // Each device fails on its own lookup; one failure does not end the batch.
         Each(RESULT_FAILURE,
              [](Fault f, int) {
                  // RDS remote create: each device fails the account look-up on its own.
                  return RemoteFailed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                                      "GetAmazonAccount failed - Err[" + Account(f) + "][]");
              })},
        {"RDS remote delete", zrso_deleteRemoteSnaps, rds, "/us-east-1/db-", RdsCopied,
         Each(RESULT_FAILURE,
              [=](Fault, int i) {
                  // RDS remote delete: uses RdsCopied devices, and each fails verifying its
                  // snapshot.
                  return Failed(SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                                "Error in calling VerifyAmazonSnapShot with inputs Snap[" +
                                    dbsnapOf(i) + "], vol[" + dbOf(i) + "]");
              })},
        {"Redshift prepare", zrso_prepareDevices, rs, "/us-east-1/cl-", Cluster,
         FirstEnds([](Fault f) {
             // Redshift prepare: device 0's cluster check fails and ends the run.
             return Failed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                           "Pre-snapshot dicover redshift instance failed - Error : [" +
                               Verifier(f,
                                        "Could not determine if Amazon Redshift cluster [cl-0] "
                                        "is present. Error [" +
                                            Said(f, "DescribeClusters") + "]") +
                               "]");
         })},
        {"Redshift snap", zrso_snapDevices, rs, "/us-east-1/cl-", Cluster,
         FirstEndsRestNotAttempted([](Fault f) {
             // No-answer faults expect the lost-create text. The create is sent once and then
             // looked up, which is why this row's trailing 1 removes one request from the retry
             // count. Other faults quote the create's error.
             return Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                           "Failed to take snapshot : Error [" +
                               (NoAnswer(f) ? LostCreateText("CreateClusterSnapshot")
                                            : "Could not create snapshot for Amazon Redshift "
                                              "instance [cl-0] Error [" +
                                                  Said(f, "CreateClusterSnapshot") + "]") +
                               "]");
         }),
         1},
        {"Redshift map", zrso_mapSnaps, rs, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // The restore target named in the transient options that Cluster wrote.
                  const std::string target = "restored-cl-" + n[i];
                  // Redshift map: each device fails to list its restore target; the inner text
                  // goes through Verifier.
                  return Failed(SNAP_STATUS_MAP_FAILED, SNAP_ERR_MAP,
                                "Error while listing redshift cluster [" + target +
                                    "]. snapshot : [" + clsnapOf(i) + "]. Error [" +
                                    Verifier(f, "Could not determine if Amazon Redshift cluster [" +
                                                    target + "] is present. Error [" +
                                                    Said(f, "DescribeClusters") + "]") +
                                    "]");
              })},
        // Unmount leaves the restored cluster in place and sends nothing.
        {"Redshift unmap", zrso_unmapSnaps, rs, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_SUCCESS, [](Fault, int) { return Status(SNAP_STATUS_UNMAPPED); })},
        // A snapshot that cannot be checked is still deleted; both failures are reported.
        {"Redshift delete", zrso_deleteSnaps, rs, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // Redshift delete: two errors are expected, in this order. The existence check
                  // fails first and the delete is still attempted and fails too.
                  DeviceOutcome d =
                      Failed(SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                             "Could not verify Amazon Snapshot exists - Error [" +
                                 Verifier(f, "Could not find Amazon Redshift cluster snapshot [" +
                                                 clsnapOf(i) + "]. Error [" +
                                                 Said(f, "DescribeClusterSnapshots") + "]") +
                                 "]");
                  // Appended after the verify error, because errors are compared by index.
                  d.errors.push_back(
                      {SNAP_ERR_DELETE,
                       "Delete Amazon Snapshot failed - Err[" +
                           Verifier(f, "Could not delete Amazon Redshift cluster snapshot [" +
                                           clsnapOf(i) + "]. Response : [" +
                                           WholeBody(f, "DeleteClusterSnapshot") + "]") +
                           "]"});
                  return d;
              })},
        // A run that could check no snapshot is no success either.
        {"Redshift reconcile", zrso_reconcileSnaps, rs, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE, [](Fault, int) { return Untouched(); })},
        {"DocumentDB prepare", zrso_prepareDevices, docdb, "/us-east-1/cl-", Cluster,
         FirstEnds([](Fault f) {
             // DocumentDB prepare: device 0's cluster look-up fails and ends the run.
             return Failed(SNAP_STATUS_PREPARE_FAILED, SNAP_ERR_PREPARE,
                           "Pre-snapshot discover documentdb cluster failed. Error : [" +
                               Verifier(f, "Amazon DocumentDB cluster [cl-0] not found. Error [" +
                                               Said(f, "DescribeDBClusters") + "]") +
                               "]");
         })},
        // One device's refused snapshot does not end the flow for the others.
        {"DocumentDB snap", zrso_snapDevices, docdb, "/us-east-1/cl-", Cluster,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // DocumentDB snap: each device sends its own create once, so guardedCreates is
                  // 2. No-answer faults expect the lost-create text for each device.
                  return Failed(SNAP_STATUS_SNAP_FAILED, SNAP_ERR_SNAP,
                                "Failed to take snapshot : Error [" +
                                    (NoAnswer(f) ? LostCreateText("CreateDBClusterSnapshot")
                                                 : "Could not create snap for Amazon DocumentDB "
                                                   "cluster [cl-" +
                                                       n[i] + "] Error [" +
                                                       Said(f, "CreateDBClusterSnapshot") + "]") +
                                    "]");
              }),
         2},
        {"DocumentDB map", zrso_mapSnaps, docdb, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  const std::string target = "restored-cl-" + n[i];
                  // DocumentDB map: unlike Redshift, the Verifier text follows "Error " without
                  // surrounding brackets.
                  return Failed(SNAP_STATUS_MAP_FAILED, SNAP_ERR_MAP,
                                "Error while listing documentdb cluster [" + target +
                                    "]. snapshot : [" + clsnapOf(i) + "]. Error " +
                                    Verifier(f, "Amazon DocumentDB cluster [" + target +
                                                    "] not found. Error [" +
                                                    Said(f, "DescribeDBClusters") + "]"));
              })},
        {"DocumentDB unmap", zrso_unmapSnaps, docdb, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_SUCCESS, [](Fault, int) { return Status(SNAP_STATUS_UNMAPPED); })},
        {"DocumentDB delete", zrso_deleteSnaps, docdb, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE,
              [=](Fault f, int i) {
                  // DocumentDB delete: the verify error, then the delete error, both with the
                  // delete code.
                  DeviceOutcome d = Failed(
                      SNAP_STATUS_DELETE_FAILED, SNAP_ERR_DELETE,
                      "Could not verify Amazon Snapshot exists - Error [" +
                          Verifier(f, "Could not find Amazon Document DB cluster snapshot [" +
                                          clsnapOf(i) + "]. Error [" +
                                          Said(f, "DescribeDBClusterSnapshots") + "]") +
                          "]");
                  // Appended second so it is compared with the device's second recorded error.
                  d.errors.push_back(
                      {SNAP_ERR_DELETE,
                       "Delete Amazon Snapshot failed - Err[" +
                           Verifier(f, "Could not delete Amazon DocumentDB cluster snapshot [" +
                                           clsnapOf(i) + "]. Response : [" +
                                           WholeBody(f, "DeleteDBClusterSnapshot") + "]") +
                           "]"});
                  return d;
              })},
        {"DocumentDB reconcile", zrso_reconcileSnaps, docdb, "/us-east-1/cl-", ClusterSnapped,
         Each(RESULT_FAILURE, [](Fault, int) { return Untouched(); })},
    };
}

// ------------------------------------------------------------------ one cell

struct Cell {
    // Stays RESULT_FAILURE when the export throws before returning.
    ResultCode result = RESULT_FAILURE;
    // Set by a caught RunawayWait, or by counts over either limit.
    bool runaway = false;
    // Any other exception escaped the export.
    bool threw = false;
    // Every request, instance metadata included.
    size_t requests = 0;
    size_t awsRequests = 0;  // the faulted ones: all but instance metadata
    // Every call to the test sleeper in the cell.
    size_t sleeps = 0;
    // Only pauses of exactly the retry delay or twice it.
    size_t retrySleeps = 0;
};

// Sets the retry count and delay through platform info, pins jitter and replaces the sleeper for
// each test. TearDown puts them back. The sleeper captures this and writes counters that RunCell
// resets per cell.
class FaultMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts from empty settings so values from another test do not change the retry
        // behaviour.
        ZRPlatformInfo::Instance().Reset();
        // Three attempts per request keep the throttled cells short; the delay is counted.
        ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRetryRequestCount",
                                       std::to_string(kAttempts));
        // With jitter pinned to 1.0, the pauses of one request are 7000 ms and then 14000 ms, so
        // three attempts mean two counted pauses.
        ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRetryRequestDelaySec",
                                       std::to_string(kRetryDelaySec));
        // The retry pauses at the top of their jitter: the delay, then twice the delay.
        previousJitter_ = SetJitterForTesting([] { return 1.0; });
        // No real time passes. Every call is counted, the count past kMaxSleeps throws RunawayWait
        // out of the export, and a retry-sized pause adds 1 through the bool-to-integer
        // conversion.
        previousSleeper_ = SetSleeper([this](unsigned int ms) {
            if (++sleeps_ > kMaxSleeps) throw RunawayWait{};
            retrySleeps_ += ms == kRetryDelaySec * 1000u || ms == 2 * kRetryDelaySec * 1000u;
        });
    }
    // Restores the sleeper and jitter saved in SetUp, then clears the platform settings.
    void TearDown() override {
        SetSleeper(previousSleeper_);
        SetJitterForTesting(previousJitter_);
        ZRPlatformInfo::Instance().Reset();
    }

    // Adds two devices to the caller's Devices, which outlives the call so the test can inspect
    // them. It then installs the responder, runs the export and collects the counts.
    Cell RunCell(const Row& row, Fault fault, Devices& devices) {
        for (int i = 0; i < 2; ++i) {
            // A non-empty prefix gets the index appended: "/us-east-1/db-" gives
            // "/us-east-1/db-0", and the EBS rows' "/us-east-1/" gives "/us-east-1/0". An empty
            // prefix takes kEbsSources[i].
            const std::string source =
                *row.sourcePrefix ? row.sourcePrefix + std::to_string(i) : kEbsSources[i];
            RecordingSnapInfo& d = devices.Add(row.flags, source);
            row.setup(d, i);
        }
        ScriptedTransport http;
        size_t sent = 0, faulted = 0;
        // Counts each request and throws past kMaxRequests. Metadata is answered normally and not
        // counted as faulted; every other request meets this cell's fault.
        http.SetResponder([&](const HttpRequest& q) {
            if (++sent > kMaxRequests) throw RunawayWait{};
            if (auto metadata = MetadataReply(q)) return *metadata;
            ++faulted;
            return FaultReply(fault, q);
        });
        // The fixture lives for the whole test, so the sleep counters are cleared for each cell.
        sleeps_ = 0;
        retrySleeps_ = 0;
        Cell cell;
        try {
            // The count is passed as int16_t, in the array order of devices.ptrs.
            cell.result =
                row.run(devices.ptrs.data(), static_cast<int16_t>(devices.ptrs.size()), &util_);
        } catch (const RunawayWait&) {
            // Kept apart from other exceptions so the assertion can tell a runaway from a crash.
            cell.runaway = true;
        } catch (...) {
            cell.threw = true;
        }
        // Also flags a runaway whose throw was caught inside the export and never reached this try
        // block.
        cell.runaway = cell.runaway || sleeps_ > kMaxSleeps || sent > kMaxRequests;
        cell.requests = sent;
        cell.awsRequests = faulted;
        cell.sleeps = sleeps_;
        cell.retrySleeps = retrySleeps_;
        return cell;
    }

    // Passed to every export call.
    ZROSUtil util_;

  private:
    size_t sleeps_ = 0;
    size_t retrySleeps_ = 0;
    Sleeper previousSleeper_;
    JitterSource previousJitter_;
};

// One indented line per error, code then message, appended to assertion output.
std::string Errors(const RecordingSnapInfo& d) {
    std::string out;
    for (const auto& e : d.errors) out += "\n  " + std::to_string(e.code) + " " + e.message;
    return out;
}

// Rows: every export (and flow) that talks to AWS, per device kind. Columns: every fault.
TEST_F(FaultMatrix, EveryExportReportsEveryTransportFaultIntoItsDevices) {
    // Every row meets every fault. Each cell gets fresh Devices, and the fixture's counters are
    // reset in RunCell.
    for (const Row& row : Rows()) {
        for (Fault fault : kFaults) {
            SCOPED_TRACE(std::string(row.name) + " / " + NameOf(fault));
            Devices devices;
            const Cell cell = RunCell(row, fault, devices);
            // ASSERT returns from the whole test, so the first runaway or throwing cell stops all
            // later cells.
            ASSERT_FALSE(cell.runaway)
                << cell.requests << " requests, " << cell.sleeps << " sleeps";
            ASSERT_FALSE(cell.threw);
            const Outcome want = row.expect(fault);
            EXPECT_EQ(cell.result, want.result);
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE("device " + std::to_string(i));
                RecordingSnapInfo& d = devices[i];
                const DeviceOutcome& w = want.devices[i];
                // When a status is expected, at least one status call must have happened and the
                // last one is compared.
                if (w.status) {
                    ASSERT_FALSE(d.statuses.empty());
                    EXPECT_EQ(d.status, *w.status);
                } else {
                    EXPECT_TRUE(d.statuses.empty()) << d.status;
                }
                // The counts must match before the messages are compared pairwise; on a mismatch
                // the device's errors are printed.
                ASSERT_EQ(d.errors.size(), w.errors.size()) << Errors(d);
                for (size_t e = 0; e < w.errors.size(); ++e) {
                    EXPECT_EQ(d.errors[e].code, w.errors[e].first);
                    EXPECT_EQ(d.errors[e].message, w.errors[e].second);
                }
                if (w.remoteCopyFailure) {
                    EXPECT_EQ(d.failureKind, std::optional<int>(FAILURE_KIND_REMOTE_COPY));
                }
            }
            // Throttled and unanswered requests are repeated, with a pause between attempts;
            // answers that arrived, however broken, are not.
            if (fault == Fault::TruncatedXml || fault == Fault::Html500) {
                // Answers that arrived, even broken ones, must cause no retry-sized pause.
                EXPECT_EQ(cell.retrySleeps, 0u);
            } else {
                // Under no-answer faults each guarded create is sent once and not repeated, so it
                // is left out. Under throttling it is repeated like any other request.
                const size_t unrepeated = NoAnswer(fault) ? row.guardedCreates : 0;
                const size_t repeated = cell.awsRequests - unrepeated;
                EXPECT_EQ(repeated % kAttempts, 0u);
                // Each repeated request takes kAttempts sends and kAttempts-1 pauses. For example,
                // Redshift snap refused with 4 AWS requests: 4-1 = 3 repeated, 3 % 3 = 0, and 3/3
                // × 2 = 2 pauses expected.
                EXPECT_EQ(cell.retrySleeps, repeated / kAttempts * (kAttempts - 1));
            }
        }
    }
}

// ------------------------------------------------------------------ failure in mid-batch

// A normal answer to the request, for the devices the fault does not hit.
HttpResult NormalReply(const HttpRequest& q) {
    // Answers a few RDS and EC2 actions with minimal success bodies, for the devices the fault
    // does not hit.
    const std::string action = ActionOf(q.url);
    // Wraps a result fragment in the action's Response and Result elements with the RDS namespace.
    auto rds = [&](const std::string& result) {
        return ScriptedTransport::Body("<" + action + "Response" + kRdsNs + "><" + action +
                                       "Result>" + result + "</" + action + "Result></" + action +
                                       "Response>");
    };
    if (action == "DescribeDBInstances") {
        return rds(
            "<DBInstances><DBInstance><DBInstanceStatus>available</DBInstanceStatus>"
            "<DBInstanceClass>db.t3.micro</DBInstanceClass></DBInstance></DBInstances>");
    }
    if (action == "CreateDBSnapshot") {
        return rds(
            "<DBSnapshot><Status>creating</Status><AvailabilityZone>us-east-1a"
            "</AvailabilityZone></DBSnapshot>");
    }
    if (action == "DescribeDBSnapshots") {
        return rds(
            "<DBSnapshots><DBSnapshot><Status>available</Status></DBSnapshot></DBSnapshots>");
    }
    if (action == "DeleteDBSnapshot")
        return rds("<DBSnapshot><Status>deleted</Status></DBSnapshot>");
    if (action == "DescribeSnapshots") {
        // Reports snapshot "x" as completed whatever id was asked about.
        return ScriptedTransport::Body(std::string("<DescribeSnapshotsResponse") + kEc2Ns +
                                       "><snapshotSet><item><snapshotId>x</snapshotId><status>"
                                       "completed</status></item></snapshotSet>"
                                       "</DescribeSnapshotsResponse>");
    }
    if (action == "DeleteSnapshot") {
        return ScriptedTransport::Body(std::string("<DeleteSnapshotResponse") + kEc2Ns +
                                       "><return>true</return></DeleteSnapshotResponse>");
    }
    // Any other action gets an empty body with status 500.
    return ScriptedTransport::Body("", 500);
}

// Whether id is a whole parameter value in the URL: "=id" followed by '&', or "=id" at the very
// end. For id "db-1", "...Identifier=db-1&..." matches but "=db-10&" does not.
bool Names(const std::string& url, const std::string& id) {
    const std::string value = "=" + id;
    const size_t at = url.find(value + "&");
    return at != std::string::npos ||
           (url.size() >= value.size() &&
            url.compare(url.size() - value.size(), value.size(), value) == 0);
}

// Rows for a failure in the middle of a batch: the first device is fine, every request about
// the second meets the fault, the third comes after it. Snapshot creation ends at the second
// device: the first keeps its snapshot (snapped), the third fails as not attempted. Deletion
// goes on: the first and third are deleted.
TEST_F(FaultMatrix, FailureInTheMiddleOfABatch) {
    // A batch row: the second field names the second device, and snap chooses creation rules over
    // deletion rules.
    struct MidRow {
        const char* name;
        zrso_operation_fn run;
        int64_t flags;
        const char* sourcePrefix;
        ::Setup setup;
        const char* second;  // the id that names the second device in its requests
        bool snap;
    };
    // Deletion is checked for RDS and EBS; creation only for RDS.
    const MidRow rows[] = {
        {"RDS snap", zrso_snapDevices, SNAP_FLAG_RDS, "/us-east-1/db-", Rds, "db-1", true},
        {"RDS delete", zrso_deleteSnaps, SNAP_FLAG_RDS, "/us-east-1/db-", RdsSnapped, "dbsnap-1",
         false},
        {"EBS delete", zrso_deleteSnaps, SNAP_FLAG_EBS, "/us-east-1/", EbsSnapped, "snap-1", false},
    };
    for (const MidRow& row : rows) {
        for (Fault fault : kFaults) {
            SCOPED_TRACE(std::string(row.name) + " / " + NameOf(fault));
            Devices devices;
            // Three devices, each with the prefix plus its index as source.
            for (int i = 0; i < 3; ++i) {
                row.setup(devices.Add(row.flags, row.sourcePrefix + std::to_string(i)), i);
            }
            ScriptedTransport http;
            size_t sent = 0;
            // Requests naming the second device get the fault; every other request gets
            // NormalReply.
            http.SetResponder([&](const HttpRequest& q) {
                if (++sent > kMaxRequests) throw RunawayWait{};
                if (auto metadata = MetadataReply(q)) return *metadata;
                return Names(q.url, row.second) ? FaultReply(fault, q) : NormalReply(q);
            });
            ResultCode result = RESULT_SUCCESS;
            ASSERT_NO_THROW(result = row.run(devices.ptrs.data(), 3, &util_));
            // One device fails and at least one succeeds, so the run is partial.
            EXPECT_EQ(result, RESULT_PARTIAL);
            const int done = row.snap ? SNAP_STATUS_SNAPPED : SNAP_STATUS_DELETED;
            const int failed = row.snap ? SNAP_STATUS_SNAP_FAILED : SNAP_STATUS_DELETE_FAILED;
            const int code = row.snap ? SNAP_ERR_SNAP : SNAP_ERR_DELETE;
            EXPECT_EQ(devices[0].status, done);
            EXPECT_TRUE(devices[0].errors.empty()) << Errors(devices[0]);
            EXPECT_EQ(devices[1].status, failed);
            ASSERT_FALSE(devices[1].errors.empty());
            EXPECT_EQ(devices[1].errors.back().code, code);
            // Kept because device 2's not-attempted message must embed exactly this text.
            const std::string why = devices[1].errors.back().message;
            // rfind with position 0 tests whether the message starts with the prefix.
            EXPECT_EQ(why.rfind(row.snap ? "Failed to fetch instance details - Err["
                                         : "Delete Amazon Snapshot failed - Err[",
                                0),
                      0u)
                << why;
            // Creation stops at device 1, so device 2 gets one error embedding device 1's last
            // message.
            if (row.snap) {
                EXPECT_EQ(devices[2].status, failed);
                ASSERT_EQ(devices[2].errors.size(), 1u);
                EXPECT_EQ(devices[2].errors[0].message,
                          "Not attempted: an earlier device failed - Err[" + why + "]");
            } else {
                // Deletion carries on past device 1, so device 2 is deleted with no errors.
                EXPECT_EQ(devices[2].status, done);
                EXPECT_TRUE(devices[2].errors.empty()) << Errors(devices[2]);
            }
        }
    }
}

// ------------------------------------------------------------------ after the creates

// The snapshots a create answer names.
std::vector<std::string> MadeBy(const std::string& body) {
    // Collects every snapshotId value and then every DBSnapshotIdentifier value, in order of
    // appearance. A value with no closing tag runs to the end of the body.
    std::vector<std::string> ids;
    for (const char* tag : {"snapshotId", "DBSnapshotIdentifier"}) {
        const std::string open = std::string("<") + tag + ">",
                          close = std::string("</") + tag + ">";
        for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
            at += open.size();
            ids.push_back(body.substr(at, body.find(close, at) - at));
        }
    }
    return ids;
}

// Whether a device record names `id`: its snapshot UUID, or any value it was given (the
// stored metadata, the list of snapshots handed over for cleanup).
bool Holds(const RecordingSnapInfo& d, const std::string& id) {
    // The snapshot UUID must equal the id. Text and put values match on any substring, so any
    // stored value containing the id counts.
    if (d.snapUUID && *d.snapUUID == id) return true;
    for (const auto& [key, value] : d.textValues) {
        if (value.find(id) != std::string::npos) return true;
    }
    for (const auto& [key, value] : d.putValues) {
        if (value.find(id) != std::string::npos) return true;
    }
    return false;
}

// A snapshot job whose creates have happened meets the fault on a later call (that call and
// every repetition of it; the stand-in answers everything else): every snapshot AWS made is
// held by a device record or deleted, and every device that holds none fails with a reason.
TEST_F(FaultMatrix, FaultAfterTheCreatesLeavesEverySnapshotHeldOrDeleted) {
    // One scenario: which actions create, which action meets the fault, and how the job's devices
    // are built.
    struct AfterRow {
        const char* name;
        std::vector<std::string> creates;  // the actions that make something
        std::string faulted;               // the action that meets the fault; empty: the next call
        std::function<void(snapjob::Job&)> devices;
    };
    // Two RDS devices on db-0 and db-1, whose transient options name dbsnap-i.
    const auto rdsDevices = [](snapjob::Job& job) {
        for (int i = 0; i < 2; ++i) {
            job.Add("/us-east-1/db-" + std::to_string(i), kAppFileSystem, SNAP_FLAG_RDS)
                .textValues[GET_VALUE_TRANSIENT_METADATA] =
                "snapUUID:dbsnap-" + std::to_string(i) + ";opType:2;";
        }
    };
    // The first two rows leave faulted empty, so the responder picks the first non-create,
    // non-imds action that follows a successful create. The third row names DescribeDBSnapshots.
    const AfterRow rows[] = {
        {"EBS snap: the tags after the create",
         {"CreateSnapshots", "CreateSnapshot"},
         "",
         [](snapjob::Job& job) {
             // Two devices added by source path only, with no flag argument.
             job.Add("/dev/xvdf", kAppFileSystem);
             job.Add("/dev/xvdg", kAppFileSystem);
         }},
        {"RDS snap: the second device's details after the first create",
         {"CreateDBSnapshot"},
         "",
         rdsDevices},
        {"RDS snap: the wait after both creates",
         {"CreateDBSnapshot"},
         "DescribeDBSnapshots",
         rdsDevices},
    };
    for (const AfterRow& row : rows) {
        for (Fault fault : kFaults) {
            SCOPED_TRACE(std::string(row.name) + " / " + NameOf(fault));
            // The fake answers every request that does not meet the fault and records which
            // snapshots were deleted.
            snapjob::FakeAws aws;
            snapjob::Job job;
            row.devices(job);
            ScriptedTransport http;
            std::vector<std::string> made;
            // A per-cell copy, so choosing the faulted action never changes the row.
            std::string faulted = row.faulted;  // the action that meets the fault, once chosen
            size_t sent = 0, hits = 0;
            http.SetResponder([&](const HttpRequest& q) {
                if (++sent > kMaxRequests) throw RunawayWait{};
                const std::string action = snapjob::ActionOf(q);
                const bool create =
                    std::find(row.creates.begin(), row.creates.end(), action) != row.creates.end();
                // Chosen once, on the first qualifying request after a create answered 200; from
                // then on faulted is no longer empty.
                if (faulted.empty() && !made.empty() && !create && action != "imds") {
                    faulted = action;
                }
                // Only after something was made: every send of the chosen action, repeats
                // included, meets the fault and is counted in hits.
                if (!made.empty() && action == faulted) {
                    ++hits;
                    return FaultReply(fault, q);
                }
                HttpResult reply = aws.Answer(q);
                // Only creates answered with 200 add to made, with ids taken from their bodies.
                if (create && reply.status == 200) {
                    for (const std::string& id : MadeBy(reply.body)) made.push_back(id);
                }
                return reply;
            });
            ResultCode result = RESULT_SUCCESS;
            bool runaway = false, threw = false;
            try {
                // Every row runs the snapshot export.
                result = zrso_snapDevices(job.data(), job.count(), &util_);
            } catch (const RunawayWait&) {
                runaway = true;
            } catch (...) {
                threw = true;
            }
            ASSERT_FALSE(runaway);
            ASSERT_FALSE(threw);
            // Without a made snapshot and a hit after it, the cell checks nothing, so both are
            // required.
            ASSERT_FALSE(made.empty()) << "no create was answered";
            ASSERT_GT(hits, 0u) << "no call after the creates met the fault";
            SCOPED_TRACE("the fault hit " + faulted);
            // Every snapshot AWS made must still be named by some device record or have been
            // deleted through the fake.
            for (const std::string& id : made) {
                bool held = false;
                for (size_t i = 0; i < job.owned.size(); ++i) held = held || Holds(job[i], id);
                const bool deleted =
                    std::find(aws.deletedSnapshots.begin(), aws.deletedSnapshots.end(), id) !=
                    aws.deletedSnapshots.end();
                EXPECT_TRUE(held || deleted) << id << " is neither held nor deleted";
            }
            bool anyFailed = false;
            // Every device needs a status. A snapped device has no errors and a UUID that was
            // really made; any other device must be snap-failed with a reason.
            for (size_t i = 0; i < job.owned.size(); ++i) {
                SCOPED_TRACE("device " + std::to_string(i));
                RecordingSnapInfo& d = job[i];
                ASSERT_FALSE(d.statuses.empty());
                if (d.statuses.back() == SNAP_STATUS_SNAPPED) {
                    EXPECT_TRUE(d.errors.empty()) << Errors(d);
                    EXPECT_NE(std::find(made.begin(), made.end(), d.snapUUID.value_or("")),
                              made.end())
                        << d.snapUUID.value_or("");
                } else {
                    anyFailed = true;
                    EXPECT_EQ(d.statuses.back(), SNAP_STATUS_SNAP_FAILED);
                    EXPECT_FALSE(d.errors.empty());
                }
            }
            // The run is a success exactly when no device failed.
            EXPECT_EQ(result == RESULT_SUCCESS, !anyFailed) << result;
        }
    }
}
}  // namespace
