#pragma once
// The checks of one restored resource: that it is there and usable as the job would use it
// (EBS: the volume, its attachment to this machine and the local disk with its data; DBs and
// clusters: status, engine, class, endpoint and a TCP connection), and that it is gone again
// after the clean-up. AWS is read through the doctor's caller (the plug-in's request layer),
// never changed.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tools/doctor/doctor_aws.h"
#include "tools/restore_test/restore_plan.h"
#include "tools/restore_test/restore_report.h"

namespace zrsohost {

// Signed reads for the checks, one at a time (the caller is not shared between threads); a
// lost, throttled or failed answer is asked again a few times.
class AwsReads {
  public:
    AwsReads(AwsCaller& aws, AwsCredentials credentials)
        : aws_(aws), credentials_(std::move(credentials)) {}
    AwsAnswer Call(const std::string& service, const std::string& region,
                   const QueryParams& params);

  private:
    AwsCaller& aws_;
    AwsCredentials credentials_;
    std::mutex lock_;
};

// What the checks of one restored resource found.
struct Inspection {
    std::vector<RestoreCheck> checks;
    std::string resource;     // the volume id, or the DB or cluster identifier
    std::string localDevice;  // EBS: the disk as this machine sees it
    std::string endpoint;     // DBs: host:port
    bool usable = false;      // every check that makes it usable passed
};

// The local disk of a restored volume: present with `expectedBytes` (waited for up to
// `waitSeconds`, as a new attachment takes a moment to show), then its first MiB read for a
// partition table or filesystem signature. Two checks: "block device", "data".
std::vector<RestoreCheck> CheckLocalDisk(const std::string& path, unsigned long long expectedBytes,
                                         int waitSeconds, const std::atomic<bool>& stop);

// The EBS volume restored from plan.snapshot in this run (found by its restore-test tag),
// attached to `proxyInstance` as `snapDevice`, whose disk is looked for in `deviceDir`.
Inspection InspectVolume(AwsReads& aws, const RestorePlan& plan, const std::string& runId,
                         const std::string& snapDevice, const std::string& deviceDir,
                         const std::string& proxyInstance, const std::atomic<bool>& stop);

// The DB instance or cluster (RDS, Aurora, Redshift, DocumentDB) restored as plan.name.
Inspection InspectDatabase(AwsReads& aws, const RestorePlan& plan);

// Volumes restored from `snapshot` in this run that are still there.
std::vector<std::string> RunVolumes(AwsReads& aws, const std::string& region,
                                    const std::string& runId, const std::string& snapshot);

// Waits until the resource is gone (up to `maxSeconds`, asking every `pollSeconds`). False
// with `state` set to what was last seen when it is still there.
bool AwaitGone(AwsReads& aws, RestoreKind kind, const std::string& region, const std::string& id,
               int maxSeconds, int pollSeconds, std::string& state);

// A TCP connection to host:port within `timeoutMs`; false with `error` set.
bool TcpConnect(const std::string& host, int port, int timeoutMs, std::string& error);

}  // namespace zrsohost
