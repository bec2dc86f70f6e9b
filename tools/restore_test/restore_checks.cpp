/*
 * Reads AWS and this machine to judge one restored resource and to wait for its removal. Every AWS
 * read goes through AwsReads, which holds a lock around each call on the shared caller and makes
 * up to three attempts when an answer is lost, throttled or failed by the server. InspectVolume
 * finds the run's tagged volume, checks its state and attachment, and then hands the local disk to
 * CheckLocalDisk. InspectDatabase describes the DB through a per-kind DbDescribeForm, compares
 * engine and class with the snapshot's, and then tries a TCP connection. Each inspection stops at
 * the first failure that makes later checks meaningless, so its check list may be short.
 * RunVolumes and AwaitGone serve the clean-up.
 */
#include "tools/restore_test/restore_checks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "api/api_versions.h"
#include "common/records.h"
#include "tools/restore_test/block_signature.h"

namespace zrsohost {
namespace {

// One GiB in bytes. EBS reports sizes in whole GiB, so a volume of size 8 is expected to hold 8 ×
// 2^30 = 8589934592 bytes locally.
constexpr unsigned long long kGiB = 1ULL << 30;
// The timeout applies to each address TcpConnect tries, so a host that resolves to two addresses
// may take up to twice this.
constexpr int kConnectTimeoutMs = 3000;
// The total number of calls AwsReads::Call makes for one read, with waits of 1 s and then 2 s
// between them.
constexpr int kReadAttempts = 3;
// How long a new attachment may take to show as a local disk.
constexpr int kDiskAppearSeconds = 30;

using Clock = std::chrono::steady_clock;

// The AWS service name used for the query. Both RDS kinds fall to the default, so Aurora clusters
// are read through RDS as well.
std::string ServiceOf(RestoreKind kind) {
    switch (kind) {
        case RestoreKind::Ebs:
            return "ec2";
        case RestoreKind::Redshift:
            return "redshift";
        case RestoreKind::DocumentDb:
            return "docdb";
        default:
            return "rds";
    }
}

RestoreCheck Check(std::string name, Outcome outcome, std::string detail) {
    return RestoreCheck{std::move(name), outcome, std::move(detail)};
}

// The size of a block device, or of the file that stands in for one.
bool SizeOf(int fd, const struct stat& st, unsigned long long& bytes) {
    // For a block device st_size does not give its capacity, so the kernel is asked with
    // BLKGETSIZE64.
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) return false;
        bytes = size;
        return true;
    }
    // Anything other than a block device or a regular file, such as a directory or a character
    // device, fails, though bytes is still set.
    bytes = static_cast<unsigned long long>(st.st_size);
    return S_ISREG(st.st_mode);
}

// Whole GiB reads better in messages. 8589934592 gives "8 GiB", while 8589934593 stays "8589934593
// bytes", so a one-byte mismatch is not hidden.
std::string GiBText(unsigned long long bytes) {
    if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    return std::to_string(bytes) + " bytes";
}

// What a describe of one DB-like resource says, by kind.
struct DbState {
    // Set only when the describe succeeded and named a status.
    bool found = false;
    bool gone = false;  // AWS answered that there is no such resource
    // problem is filled only when found is false. dbClass may stay empty when the instance lookup
    // fails.
    std::string status, engine, dbClass, address, problem;
    // Parsed with atoi, so a missing or non-numeric port is 0, and InspectDatabase then reports no
    // endpoint.
    int port = 0;
};

// How a kind of DB-like resource is described: the request, and where its answer holds each
// fact. A form with no engine path names its engine; one with no class path takes the class
// of the resource's instance.
struct DbDescribeForm {
    // The query Action, and the parameter that carries the resource identifier.
    const char* action;
    const char* idParam;
    const char* version;
    const char* status;
    // engine and dbClass may be null; engineName is used only when engine is null.
    const char* engine;
    const char* engineName;
    const char* dbClass;
    const char* address;
    const char* port;
};

// Redshift names no engine in its answer, so engineName supplies it. Its class is the cluster's
// NodeType.
constexpr DbDescribeForm kRedshiftDescribe{"DescribeClusters",
                                           "ClusterIdentifier",
                                           REDSHIFT_API_VERSION,
                                           "//Clusters/Cluster/ClusterStatus",
                                           nullptr,
                                           "redshift",
                                           "//Clusters/Cluster/NodeType",
                                           "//Clusters/Cluster/Endpoint/Address",
                                           "//Clusters/Cluster/Endpoint/Port"};
constexpr DbDescribeForm kDbInstanceDescribe{"DescribeDBInstances",
                                             "DBInstanceIdentifier",
                                             RDS_API_VERSION,
                                             "//DBInstances/DBInstance/DBInstanceStatus",
                                             "//DBInstances/DBInstance/Engine",
                                             nullptr,
                                             "//DBInstances/DBInstance/DBInstanceClass",
                                             "//DBInstances/DBInstance/Endpoint/Address",
                                             "//DBInstances/DBInstance/Endpoint/Port"};
// Used for Aurora and DocumentDB clusters alike. The cluster endpoint and port sit directly under
// DBCluster rather than in an Endpoint element.
constexpr DbDescribeForm kDbClusterDescribe{"DescribeDBClusters",
                                            "DBClusterIdentifier",
                                            RDS_API_VERSION,
                                            "//DBClusters/DBCluster/Status",
                                            "//DBClusters/DBCluster/Engine",
                                            nullptr,
                                            nullptr,
                                            "//DBClusters/DBCluster/Endpoint",
                                            "//DBClusters/DBCluster/Port"};

// Only Redshift and DbInstance have forms of their own; every other kind gets the cluster form.
const DbDescribeForm& DescribeFormOf(RestoreKind kind) {
    if (kind == RestoreKind::Redshift) return kRedshiftDescribe;
    if (kind == RestoreKind::DbInstance) return kDbInstanceDescribe;
    return kDbClusterDescribe;
}

DbState DescribeDb(AwsReads& aws, const RestorePlan& plan) {
    DbState s;
    const std::string service = ServiceOf(plan.kind);
    const DbDescribeForm& form = DescribeFormOf(plan.kind);
    // The identifier goes in the form's idParam, e.g. DBClusterIdentifier set to plan.name for a
    // cluster. Fields are read before a.Ok() is checked; found below decides whether they count.
    const AwsAnswer a =
        aws.Call(service, plan.region,
                 {{"Action", form.action}, {form.idParam, plan.name}, {"Version", form.version}});
    s.status = XmlValue(a.body, form.status);
    s.engine = form.engine ? XmlValue(a.body, form.engine) : form.engineName;
    s.address = XmlValue(a.body, form.address);
    s.port = std::atoi(XmlValue(a.body, form.port).c_str());
    if (form.dbClass) {
        s.dbClass = XmlValue(a.body, form.dbClass);
    } else {
        // A cluster's class is that of its instances; the mount names an Aurora cluster's
        // one instance as the cluster, a DocumentDB cluster's as the cluster with "-1", "-2"...
        const std::string instance =
            plan.kind == RestoreKind::DocumentDb ? plan.name + "-1" : plan.name;
        AwsAnswer i = aws.Call(service, plan.region,
                               {{"Action", "DescribeDBInstances"},
                                {"DBInstanceIdentifier", instance},
                                {"Version", RDS_API_VERSION}});
        // If this second call fails, the class stays empty. InspectDatabase then reports a class
        // mismatch whenever a class is expected.
        if (i.Ok()) s.dbClass = XmlValue(i.body, kDbInstanceDescribe.dbClass);
    }
    // A success with no status means the identifier matched nothing, and an error code containing
    // NotFound means the same, so gone is true in both cases. Any other error, such as a throttled
    // or denied read, leaves both found and gone false.
    s.found = a.Ok() && !s.status.empty();
    s.gone = a.Ok() ? s.status.empty() : a.code.find("NotFound") != std::string::npos;
    if (!s.found) s.problem = a.Ok() ? "the answer names no such resource" : a.Problem();
    return s;
}

// The snapshot under test, as far as a restore of it must match it: its engine, and for
// Redshift the node type a restore takes when the job asks for none.
struct SnapshotFacts {
    std::string engine;
    std::string nodeType;
};

// Only Redshift yields a nodeType; for the other kinds it stays empty. A failed read leaves the
// engine empty, except Redshift's, which is fixed, and InspectDatabase turns an empty engine into
// a warning.
SnapshotFacts ReadSnapshot(AwsReads& aws, const RestorePlan& plan) {
    SnapshotFacts f;
    if (plan.kind == RestoreKind::Redshift) {
        f.engine = "redshift";
        AwsAnswer a = aws.Call("redshift", plan.region,
                               {{"Action", "DescribeClusterSnapshots"},
                                {"SnapshotIdentifier", plan.snapshot},
                                {"Version", REDSHIFT_API_VERSION}});
        if (a.Ok()) f.nodeType = XmlValue(a.body, "//Snapshots/Snapshot/NodeType");
        return f;
    }
    // DocumentDB and Aurora are both read as cluster snapshots, each from its own service with the
    // RDS API version.
    const bool cluster = plan.kind != RestoreKind::DbInstance;
    AwsAnswer a =
        aws.Call(ServiceOf(plan.kind), plan.region,
                 {{"Action", cluster ? "DescribeDBClusterSnapshots" : "DescribeDBSnapshots"},
                  {cluster ? "DBClusterSnapshotIdentifier" : "DBSnapshotIdentifier", plan.snapshot},
                  {"Version", RDS_API_VERSION}});
    // Takes the first Engine element anywhere in the answer.
    if (a.Ok()) f.engine = XmlValue(a.body, "//Engine");
    return f;
}

}  // namespace

// The lock covers only the call itself, so other threads can read during the waits between
// attempts.
AwsAnswer AwsReads::Call(const std::string& service, const std::string& region,
                         const QueryParams& params) {
    AwsAnswer a;
    for (int attempt = 1;; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            a = aws_.Call(service, region, params, credentials_);
        }
        // Reads are safe to repeat: a lost answer, a throttled or failed server answer is
        // asked again rather than judged as what the check found.
        const bool again = !a.delivered || a.status >= 500 ||
                           a.code.find("Throttl") != std::string::npos ||
                           a.code == "RequestLimitExceeded";
        // With kReadAttempts at 3, a throttled read is tried at once, again after 1 s and again
        // after 2 s more. The third answer is returned as it is, whether or not it would be
        // retried.
        if (!again || attempt == kReadAttempts) return a;
        std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
}

// Returns one check when the disk is missing or has the wrong kind or size, and two checks ("block
// device" then "data") otherwise. InspectVolume relies on the first being the device check.
std::vector<RestoreCheck> CheckLocalDisk(const std::string& path, unsigned long long expectedBytes,
                                         int waitSeconds, const std::atomic<bool>& stop) {
    std::vector<RestoreCheck> checks;
    // Only a missing path (ENOENT) is waited for, polled every 500 ms until the deadline passes or
    // stop is set. Any other open error, such as EACCES, ends the wait at once.
    const auto until = Clock::now() + std::chrono::seconds(waitSeconds);
    int fd = -1;
    int lastErrno = 0;
    for (;;) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        lastErrno = errno;
        if (lastErrno != ENOENT || Clock::now() >= until || stop) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // lastErrno holds the last open error. The note on the wait time is added only for ENOENT.
    if (fd < 0) {
        checks.push_back(Check(
            "block device", Outcome::Fail,
            path + ": " + std::strerror(lastErrno) +
                (lastErrno == ENOENT ? " (not there after " + std::to_string(waitSeconds) + " s)"
                                     : std::string())));
        return checks;
    }
    struct stat st {};
    unsigned long long bytes = 0;
    if (fstat(fd, &st) != 0 || !SizeOf(fd, st, bytes)) {
        checks.push_back(Check("block device", Outcome::Fail,
                               path + " is neither a block device nor a file of one"));
        close(fd);
        return checks;
    }
    // An exact byte match is required. A disk that appeared under the expected name with another
    // size is judged a different disk, not the restored volume.
    if (bytes != expectedBytes) {
        checks.push_back(Check("block device", Outcome::Fail,
                               path + " holds " + GiBText(bytes) + ", the volume " +
                                   GiBText(expectedBytes) + ": another disk"));
        close(fd);
        return checks;
    }
    checks.push_back(Check("block device", Outcome::Pass, path + ", " + GiBText(bytes)));

    std::vector<unsigned char> head(kSignatureReadBytes);
    size_t got = 0;
    // pread may return less than asked, so the loop continues from the offset reached. It retries
    // on EINTR and stops at end of data (0) or on a real error.
    while (got < head.size()) {
        ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) lastErrno = errno;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A disk smaller than the signature read cannot fill the buffer, so only its own size is
    // required; e.g. a 4096-byte file needs just 4096 bytes.
    const size_t wanted = std::min<unsigned long long>(head.size(), bytes);
    if (got < wanted) {
        checks.push_back(Check(
            "data", Outcome::Fail,
            "read " + std::to_string(got) + " of the first " + std::to_string(wanted) + " bytes" +
                (lastErrno ? std::string(": ") + std::strerror(lastErrno) : std::string())));
        return checks;
    }
    // Signature detection sees only the bytes actually read.
    const std::string signature = DetectBlockSignature(head.data(), got);
    // A readable disk with no signature still passes, so a blank restore is not counted as a
    // failed one.
    if (signature.empty()) {
        checks.push_back(Check("data", Outcome::Pass,
                               "first MiB readable; no partition table or known filesystem "
                               "signature (a raw or blank disk)"));
    } else {
        checks.push_back(Check("data", Outcome::Pass, signature));
    }
    return checks;
}

// Stops at the first failing step: no describe or not exactly one volume, then a volume that is
// not ready, then one that is not attached. Only after all three pass is the local disk checked.
Inspection InspectVolume(AwsReads& aws, const RestorePlan& plan, const std::string& runId,
                         const std::string& snapDevice, const std::string& deviceDir,
                         const std::string& proxyInstance, const std::atomic<bool>& stop) {
    Inspection out;
    // The run id tag together with the snapshot id picks out this run's volume, so volumes from
    // other runs of the same snapshot are not counted.
    AwsAnswer a = aws.Call("ec2", plan.region,
                           {{"Action", "DescribeVolumes"},
                            {"Filter.1.Name", std::string("tag:") + RESTORE_TEST_TAG},
                            {"Filter.1.Value.1", runId},
                            {"Filter.2.Name", "snapshot-id"},
                            {"Filter.2.Value.1", plan.snapshot},
                            {"Version", EC2_API_VERSION}});
    auto volumes = XmlRecords(a.body, "//volumeSet/item",
                              {"volumeId", "status", "size", "attachmentSet/item/instanceId",
                               "attachmentSet/item/status", "attachmentSet/item/device"});
    if (!a.Ok() || volumes.size() != 1) {
        out.checks.push_back(Check("volume available", Outcome::Fail,
                                   !a.Ok()
                                       ? "cannot describe the restored volume: " + a.Problem()
                                       : std::to_string(volumes.size()) + " volumes of " +
                                             plan.snapshot + " carry this run's tag, expected 1"));
        return out;
    }
    auto& v = volumes.front();
    out.resource = v["volumeId"];
    // An attached volume reports in-use, so that status counts as ready too.
    const bool ready = v["status"] == "available" || v["status"] == "in-use";
    out.checks.push_back(Check("volume available", ready ? Outcome::Pass : Outcome::Fail,
                               out.resource + " " + v["status"] + ", " + v["size"] + " GiB"));
    if (!ready) return out;
    // An empty proxyInstance accepts an attachment to any instance.
    const bool attached =
        v["attachmentSet/item/status"] == "attached" &&
        (proxyInstance.empty() || v["attachmentSet/item/instanceId"] == proxyInstance);
    out.checks.push_back(
        Check("attached", attached ? Outcome::Pass : Outcome::Fail,
              v["attachmentSet/item/status"].empty()
                  ? "not attached"
                  : v["attachmentSet/item/status"] + " to " + v["attachmentSet/item/instanceId"] +
                        " as " + v["attachmentSet/item/device"] +
                        (attached ? std::string() : ", expected attached to " + proxyInstance)));
    if (!attached) return out;
    // The mount names the disk as this machine sees it (an NVMe disk already resolved by its
    // serial); the restore test looks for it under the same name in the device folder.
    const std::string base = snapDevice.substr(snapDevice.rfind('/') + 1);
    // When snapDevice has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept. "/dev/nvme1n1" gives deviceDir + "/nvme1n1".
    out.localDevice = deviceDir + "/" + base;
    // The EBS size is text in whole GiB: "8" becomes 8589934592 bytes, and a non-numeric size
    // becomes 0.
    const unsigned long long bytes = std::strtoull(v["size"].c_str(), nullptr, 10) * kGiB;
    auto disk = CheckLocalDisk(out.localDevice, bytes, kDiskAppearSeconds, stop);
    // usable follows the device check alone. A failed "data" check is still reported but does not
    // clear it.
    out.usable = !disk.empty() && disk.front().outcome == Outcome::Pass;
    out.checks.insert(out.checks.end(), disk.begin(), disk.end());
    return out;
}

// Checks run in this order: available, engine, class, endpoint, connect. An unavailable DB stops
// the checks there, and a missing endpoint ends them with usable false. Engine and class
// mismatches are reported but do not stop the checks.
Inspection InspectDatabase(AwsReads& aws, const RestorePlan& plan) {
    Inspection out;
    out.resource = plan.name;
    DbState s = DescribeDb(aws, plan);
    if (!s.found) {
        out.checks.push_back(Check("available", Outcome::Fail, plan.name + ": " + s.problem));
        return out;
    }
    const bool available = s.status == "available";
    out.checks.push_back(
        Check("available", available ? Outcome::Pass : Outcome::Fail, plan.name + " " + s.status));
    if (!available) return out;

    const SnapshotFacts snapshot = ReadSnapshot(aws, plan);
    const std::string& engine = snapshot.engine;
    // A snapshot engine that could not be read gives a warning, not a failure.
    if (engine.empty()) {
        out.checks.push_back(
            Check("engine", Outcome::Warn, s.engine + "; the snapshot's engine could not be read"));
    } else {
        out.checks.push_back(Check(
            "engine", s.engine == engine ? Outcome::Pass : Outcome::Fail,
            s.engine + (s.engine == engine ? std::string() : ", the snapshot's is " + engine)));
    }
    // A Redshift restore that names no node type takes the snapshot's.
    const std::string& expectedClass =
        plan.expectedClass.empty() ? snapshot.nodeType : plan.expectedClass;
    // When there is neither a plan class nor a snapshot node type, no class check is added.
    if (!expectedClass.empty()) {
        const bool same = s.dbClass == expectedClass;
        out.checks.push_back(
            Check("class", same ? Outcome::Pass : Outcome::Fail,
                  s.dbClass + (same ? std::string() : ", asked for " + expectedClass)));
    }
    // port is 0 when the answer lacked it or it did not parse.
    if (s.address.empty() || s.port <= 0) {
        out.checks.push_back(Check("endpoint", Outcome::Fail, "no endpoint"));
        return out;
    }
    out.endpoint = s.address + ":" + std::to_string(s.port);
    out.checks.push_back(Check("endpoint", Outcome::Pass, out.endpoint));
    // usable is set before the connect attempt, so an unreachable endpoint still leaves the
    // resource usable.
    out.usable = true;
    std::string error;
    if (TcpConnect(s.address, s.port, kConnectTimeoutMs, error)) {
        out.checks.push_back(Check("connect", Outcome::Pass, "TCP connection to " + out.endpoint));
    } else {
        // From outside its VPC a DB is often not routable: that says nothing of the backup.
        out.checks.push_back(
            Check("connect", Outcome::Warn, "not reachable from this machine: " + error));
    }
    return out;
}

// Uses the same tag and snapshot filter as InspectVolume. Volumes still listed as deleted are left
// out, since AwaitGone counts them as gone.
std::vector<std::string> RunVolumes(AwsReads& aws, const std::string& region,
                                    const std::string& runId, const std::string& snapshot) {
    AwsAnswer a = aws.Call("ec2", region,
                           {{"Action", "DescribeVolumes"},
                            {"Filter.1.Name", std::string("tag:") + RESTORE_TEST_TAG},
                            {"Filter.1.Value.1", runId},
                            {"Filter.2.Name", "snapshot-id"},
                            {"Filter.2.Value.1", snapshot},
                            {"Version", EC2_API_VERSION}});
    std::vector<std::string> ids;
    for (auto& v : XmlRecords(a.body, "//volumeSet/item", {"volumeId", "status"})) {
        if (v["status"] != "deleted") ids.push_back(v["volumeId"]);
    }
    return ids;
}

// Describes at least once, even when maxSeconds is 0, and returns true as soon as a describe shows
// the resource gone.
bool AwaitGone(AwsReads& aws, RestoreKind kind, const std::string& region, const std::string& id,
               int maxSeconds, int pollSeconds, std::string& state) {
    const auto until = Clock::now() + std::chrono::seconds(maxSeconds);
    for (;;) {
        bool gone = false;
        if (kind == RestoreKind::Ebs) {
            AwsAnswer a = aws.Call(
                "ec2", region,
                {{"Action", "DescribeVolumes"}, {"VolumeId.1", id}, {"Version", EC2_API_VERSION}});
            state = XmlValue(a.body, "//volumeSet/item/status");
            // A deleted volume is listed as "deleted" for a while, then not at all.
            gone = a.Ok() ? state.empty() || state == "deleted"
                          : a.code.find("NotFound") != std::string::npos;
            // Only an error other than NotFound replaces the status with the problem text.
            if (!a.Ok() && !gone) state = a.Problem();
        } else {
            // A plan with only kind, region and name is enough for DescribeDb. For a form with no
            // class path this also runs its instance lookup.
            RestorePlan probe;
            probe.kind = kind;
            probe.region = region;
            probe.name = id;
            DbState s = DescribeDb(aws, probe);
            gone = s.gone;
            state = s.found ? s.status : s.problem;
        }
        if (gone) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::seconds(pollSeconds));
    }
}

// Tries each resolved address in turn with a non-blocking connect bounded by timeoutMs, and stops
// at the first one that connects. The socket is closed at once, since only reachability is tested.
// error holds the last failure, or "no address" when no socket could be made.
bool TcpConnect(const std::string& host, int port, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    error = "no address";
    bool ok = false;
    for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
        int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally returns EINPROGRESS. The socket becoming writable then
        // signals that the attempt is over, and SO_ERROR tells success from refusal.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            r = poll(&p, 1, timeoutMs);
            if (r == 1) {
                int soError = 0;
                socklen_t len = sizeof soError;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                r = soError == 0 ? 0 : -1;
                errno = soError;
            } else {
                // A poll that times out sets ETIMEDOUT, so the error text names a timeout.
                if (r == 0) errno = ETIMEDOUT;
                r = -1;
            }
        }
        if (r == 0) {
            ok = true;
        } else {
            error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        }
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace zrsohost
