/*
 * Runs the restore-test subcommand: it parses the options, reads the state file, picks the
 * devices, opens the plug-in session and hands off to RestoreTestRun. A run plans each device,
 * connects to AWS for the checks, then restores one family after another through the plug-in's
 * zrso_mapSnaps. Each device the mount reports is inspected on a thread of its own while the
 * others are still restoring. Only after every family is restored does cleanup begin: it removes
 * them through zrso_unmapSnaps, or deletes Redshift and DocumentDB clusters directly, and waits
 * until they are gone. Report then prints the results and returns the exit status. A stop flag set
 * from the signal thread is read by the records, the restore loop, the inspections and the keep
 * decision.
 */
#include "tools/restore_test/restore_test_command.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "api/imds_client.h"
#include "common/array_settings.h"
#include "common/records.h"
#include "host/ev_debug.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tools/doctor/doctor_context.h"
#include "tools/host_device_record.h"
#include "tools/host_session.h"
#include "tools/host_setup.h"
#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/plugin_library.h"
#include "tools/restore_test/cluster_removal.h"
#include "tools/restore_test/restore_checks.h"
#include "tools/restore_test/restore_hook.h"
#include "tools/restore_test/restore_plan.h"
#include "tools/restore_test/restore_report.h"
#include "tools/restore_test/restore_test_options.h"

namespace zrsohost {

const char kRestoreTestHelp[] =
    R"(usage: zrso-host restore-test STATE [--plugin LIB] [--devices LIST] [--sample N]
         [--rto SECONDS] [--keep-failed] [--device-dir DIR] [--hook CMD] [--log FILE] [--json]

Proves that the snapshots of STATE (the state file a snap or postsnap left) can be restored,
and how long that takes. Each snapshot is restored the way the mount (zrso_mapSnaps) does it,
with the device's restore options (zone, instance class, subnet group, KMS key), into a
scratch resource named restore-test-RUN-... and tagged _RQ_BACKUP_ and _RQ_RESTORE_TEST_=RUN;
then checked, then removed through the unmount (zrso_unmapSnaps) and waited for until gone,
also when a check fails or the run is interrupted (SIGINT, SIGTERM). Redshift and DocumentDB
clusters, which their unmount keeps, are deleted by the test itself without a final snapshot
(DocumentDB: the instances first), and only when they carry this run's restore-test tag. The
snapshots are only read, never changed.

Checks:
  EBS          volume available, attached to this machine, the block device present in
               --device-dir under the name the mount reports with the volume's size, its
               first MiB read for a partition table or filesystem signature (a readable disk
               without one passes with a note)
  RDS, Aurora, available, engine of the snapshot, the instance class (Redshift: node type)
  Redshift,    asked for, else the snapshot's, an endpoint, a TCP connection to it (WARN
  DocumentDB   when it is not reachable from here)
  hook         --hook CMD runs with ZRSO_RESTORE_ID, ZRSO_RESTORE_TYPE, ZRSO_RESTORE_DEVICE
               (EBS) or ZRSO_RESTORE_ENDPOINT (host:port), ZRSO_RESTORE_REGION,
               ZRSO_RESTORE_SOURCE and ZRSO_RESTORE_SNAPSHOT; exit status 0 passes
  rto          with --rto SECONDS, a restore slower than that fails
  removed      the restored resource is gone afterwards

Options:
  --devices LIST   only these source devices (comma-separated, as the state names them)
  --sample N       N devices chosen at random
  --keep-failed    leave failed restores in place for inspection (named in the report)
  --device-dir DIR where restored disks appear (default /dev)
  --plugin, --log, --json as for the other operations

Output: per device the snapshot, the restored resource, PASS or FAIL, restore seconds (from
the restore request to a usable resource) and every check; a summary with the counts and the
p50/p95 of the restore seconds. --json: {"results": [{"device", "snapshot", "resource",
"result", "restore_seconds", "checks": [{"check", "result", "detail"}], "detail"}],
"summary": {"passed", "failed", "p50_seconds", "p95_seconds"}}.
Exit status: 0 every device passed, 1 one failed, 64 usage, 69 the plug-in or AWS cannot be
reached.
)";

namespace {

// The longest wait for a removed resource to be gone when the settings give no bound.
constexpr int kDefaultGoneWaitSeconds = 1800;
// Returned from GetValueBuffer in place of the base class's result, so after an interrupt the
// mount gets a failed read of the snapshot metadata.
constexpr int kSnapDeviceBufferFailed = 1;
// Families from here on are Redshift and DocumentDB clusters (see Family).
constexpr int kFirstClusterFamily = 2;

using Clock = std::chrono::steady_clock;

// The device record handed to the mount: tells the run when the mount has made the device
// usable, and, once the run is interrupted, refuses the snapshot metadata to devices the
// mount has not started, so no further restore begins.
class RestoreRecord : public HostDeviceRecord {
  public:
    using Mapped = std::function<void(int, const std::string&)>;
    // `index` is the record's position in this mount call, not its state-file index; mapped_ gets
    // it back so the callback can find the DeviceRun in the call's own list.
    RestoreRecord(int index, JobDevice values, const std::map<std::string, JobArray>& arrays,
                  RecordLogSink sink, const std::atomic<bool>& stop, Mapped mapped)
        : HostDeviceRecord(index, std::move(values), arrays, std::move(sink)),
          index_(index),
          stop_(stop),
          mapped_(std::move(mapped)) {}

    void SetSnapDevice(const char* device) override {
        // The base class stores the device first, so Values() already carries it. Only a non-empty
        // name, the sign of a usable device, triggers the callback.
        HostDeviceRecord::SetSnapDevice(device);
        if (mapped_ && device && *device) mapped_(index_, device);
    }
    int GetValueBuffer(int valueId, char* buffer, uint32_t* length) override {
        // stop_ is tested on every metadata read, so a device the mount reaches after an interrupt
        // is refused, while one already past this read carries on.
        if (stop_ && valueId == ZRSO::GET_VALUE_SNAP_METADATA) return kSnapDeviceBufferFailed;
        return HostDeviceRecord::GetValueBuffer(valueId, buffer, length);
    }

  private:
    int index_;
    // Refers to the run's stop flag; the records live only inside one RestoreFamily pass, so the
    // run outlives them.
    const std::atomic<bool>& stop_;
    Mapped mapped_;
};

// An empty subclass, so that an instance of the plug-in's utility type can be handed to each
// export call.
class HostUtil : public ZRSO::ZROSUtil {};

// SIGINT and SIGTERM, taken by one thread of their own: the run then stops starting
// restores, ends the hooks and cleans up before it exits.
class StopSignals {
  public:
    explicit StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
        // Blocks the signals before the waiter starts, so the waiter and every thread created
        // later inherit the mask, and SIGINT and SIGTERM arrive only through sigwait.
        sigset_t set = Set();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        thread_ = std::thread([this] {
            sigset_t wait = Set();
            sigaddset(&wait, SIGUSR1);
            for (;;) {
                int sig = 0;
                if (sigwait(&wait, &sig) != 0) continue;
                // SIGUSR1 is in the wait set only as a wake-up; it ends the loop only after the
                // destructor has set done_, so an earlier SIGUSR1 is ignored.
                if (sig == SIGUSR1 && done_) return;
                // onStop_ runs on this thread once per signal, so a repeated Ctrl-C calls it
                // again.
                if (sig == SIGINT || sig == SIGTERM) onStop_();
            }
        });
    }
    ~StopSignals() {
        // done_ is set before the wake-up, so the waiter returns on this SIGUSR1. The previous
        // mask is restored only after join, once nothing waits any more.
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

  private:
    static sigset_t Set() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        return set;
    }

    std::function<void()> onStop_;
    std::atomic<bool> done_{false};
    sigset_t previous_;
    std::thread thread_;
};

// Which devices of the state are tested.
bool SelectDevices(const Job& job, const RestoreTestOptions& o, std::vector<int>& chosen,
                   std::string& error) {
    // Without --devices every device is chosen in state order; with it, the named ones are taken
    // in the order given, and a name given twice is chosen once.
    if (o.devices.empty()) {
        for (size_t i = 0; i < job.devices.size(); ++i) chosen.push_back(static_cast<int>(i));
    } else {
        for (const auto& name : o.devices) {
            int found = -1;
            for (size_t i = 0; i < job.devices.size(); ++i) {
                // There is no break, so when two devices share a source name the last one wins.
                if (job.devices[i].sourceDevice.value_or("") == name) found = static_cast<int>(i);
            }
            if (found < 0) {
                error = "--devices: the state file has no device \"" + name + "\"";
                return false;
            }
            if (std::find(chosen.begin(), chosen.end(), found) == chosen.end()) {
                chosen.push_back(found);
            }
        }
    }
    // --sample only narrows a larger choice. For example, 10 chosen with --sample 3 are shuffled,
    // cut to 3 and sorted back into state order. A sample of 0 empties the choice and ends in the
    // error below.
    if (o.sample && static_cast<size_t>(*o.sample) < chosen.size()) {
        std::mt19937 gen(std::random_device{}());
        std::shuffle(chosen.begin(), chosen.end(), gen);
        chosen.resize(static_cast<size_t>(*o.sample));
        std::sort(chosen.begin(), chosen.end());
    }
    if (chosen.empty()) {
        error = "the state file has no devices";
        return false;
    }
    return true;
}

// The exports are called once per kind of resource: the mount and unmount take the kind of
// the whole call from its devices.
int Family(RestoreKind kind) {
    // The family number is also the order of restore and cleanup: EBS, then RDS instances and
    // Aurora clusters together in one call, then Redshift, then DocumentDB.
    switch (kind) {
        case RestoreKind::Ebs:
            return 0;
        case RestoreKind::DbInstance:
        case RestoreKind::DbCluster:
            return 1;
        case RestoreKind::Redshift:
            return 2;
        case RestoreKind::DocumentDb:
            return 3;
    }
    return 0;
}

// Per-device state shared by the restore loop, its check thread, cleanup and Report. devices_
// holds these by unique_ptr, so the raw pointers handed to threads stay valid.
struct DeviceRun {
    RestorePlan plan;
    RestoreResult result;
    Inspection inspection;
    std::string snapDevice;  // as the mount reported it
    std::string mapError;
    std::vector<std::string> made;  // what was restored for it (ids), to remove
    bool checked = false;
    bool kept = false;          // left for inspection (--keep-failed)
    bool unmounted = false;     // the unmount took it on and reported it removed
    bool absentBefore = false;  // clusters: no cluster of its name before the restore
};

class RestoreTestRun {
  public:
    RestoreTestRun(const RestoreTestOptions& o, const Job& job, const PluginLibrary& plugin,
                   LogWriter& log)
        : o_(o), job_(job), plugin_(plugin), log_(log), hooks_(o.hook) {}

    // The signal handler is installed first, so an interrupt at any later step is caught. The run
    // id is stored in the platform settings under KEY_RESTORE_TEST_ID before the mount is called.
    int Run(const std::vector<int>& chosen) {
        StopSignals signals([this] {
            // exchange() makes the log line appear only on the first signal; the hooks are stopped
            // on every one.
            if (!stop_.exchange(true)) {
                log_.Write("restore-test", 2, "interrupt",
                           "interrupted: no new restore starts; removing what was restored");
            }
            hooks_.StopAll();
        });

        runId_ = RestoreRunId(job_, chosen);
        ConfigureHost(job_);
        ZRPlatformInfo::Instance().Set(AmazonCommonUtils::SETTINGS_SECTION_TEXT,
                                       AmazonCommonUtils::KEY_RESTORE_TEST_ID, runId_);
        pollSeconds_ = AmazonCommonUtils::GetPollTimeInSec();
        const int maxWait = AmazonCommonUtils::GetMaxWaitInSec();
        // A non-positive maximum wait in the settings means no bound, so 1800 seconds is used for
        // the gone-waits.
        goneWaitSeconds_ = maxWait > 0 ? maxWait : kDefaultGoneWaitSeconds;
        log_.Write("restore-test", 1, "run", "restore test run " + runId_);

        for (int index : chosen) {
            auto d = std::make_unique<DeviceRun>();
            d->plan = PlanRestore(index, job_.devices[index], runId_);
            d->result.device = d->plan.device;
            d->result.snapshot = d->plan.snapshot;
            // A device with a plan problem stays in devices_ and is reported, but every restore
            // and cleanup loop skips it.
            if (!d->plan.problem.empty()) d->result.detail = d->plan.problem;
            devices_.push_back(std::move(d));
        }

        // Connect runs before any restore, so its failure returns with nothing to clean up.
        int status = Connect();
        if (status != 0) return status;

        // While the exports run, the plug-in's debug text goes into the log; the sink is cleared
        // before Report prints.
        EvDebug::SetSink([this](const char* function, int level, const std::string& text) {
            log_.Write("debug", level, function ? function : "", text);
        });
        // All families are restored before any cleanup, so resources restored early stay in place
        // while later families restore. Because RestoreFamily returns when stop_ is set, cleanup
        // still runs after an interrupt.
        for (int family = 0; family < 4; ++family) RestoreFamily(family);
        for (int family = 0; family < 4; ++family) CleanUp(family);
        EvDebug::SetSink({});
        return Report();
    }

  private:
    // The credentials and the proxy the checks read AWS with; 69 when AWS gives no answer.
    int Connect() {
        context_ = std::make_unique<DoctorContext>(job_, log_);
        if (!context_->arrayRead) {
            std::fprintf(stderr, "zrso-host: the array of the state file cannot be read: %s\n",
                         context_->arrayError.c_str());
            return EXIT_USAGE;
        }
        std::string region;
        bool ebs = false;
        for (const auto& d : devices_) {
            // The identity is resolved in the first region found among the devices, or in
            // us-east-1 when none names one.
            if (region.empty()) region = d->plan.region;
            // The machine's instance id is read only when at least one testable device is EBS, and
            // is then passed to InspectVolume.
            ebs = ebs || (d->plan.problem.empty() && d->plan.kind == RestoreKind::Ebs);
        }
        std::string fix;
        Identity id =
            ResolveIdentity(*context_, context_->array, region.empty() ? "us-east-1" : region, fix);
        if (!id.ok) {
            std::fprintf(stderr, "zrso-host: restore-test: %s\n%s%s", id.problem.c_str(),
                         fix.c_str(), fix.empty() ? "" : "\n");
            // The problem text decides the status: one containing "no answer" gives
            // EXIT_UNAVAILABLE, any other gives 1.
            return id.problem.find("no answer") != std::string::npos ? EXIT_UNAVAILABLE : 1;
        }
        aws_ = std::make_unique<AwsReads>(context_->aws, id.credentials);
        if (ebs) {
            MetadataGet instance = context_->metadata.Get(METADATA_PATH_INSTANCE_ID);
            if (instance.ok) proxyInstance_ = instance.value;
        }
        return 0;
    }

    RecordLogSink Sink() {
        return [this](int device, int level, const std::string& tag, const std::string& text) {
            log_.Write("device " + std::to_string(device), level, tag, text);
        };
    }

    // Restores every testable device of one family through the mount; each device is checked
    // as soon as the mount reports it, while the others are still being restored. A failure
    // stops the mount from starting further devices: those it never started go to a new call,
    // so one device's failure (a snapshot deleted outside) does not end the others' tests.
    void RestoreFamily(int family) {
        std::vector<DeviceRun*> waiting;
        for (auto& d : devices_) {
            if (d->plan.problem.empty() && Family(d->plan.kind) == family) {
                waiting.push_back(d.get());
            }
        }
        // A cluster whose name is taken, or cannot be looked up, leaves the list here with a
        // mapError and is never restored.
        if (family >= kFirstClusterFamily) waiting = ClustersToRestore(waiting);
        std::vector<std::thread> checks;
        std::mutex checksLock;
        // Each pass calls the mount again with the devices the previous pass never started. For
        // example, with 3 devices the mount reports the first, fails on the second and stops; the
        // third, with status 0 and no message, goes into the next pass alone.
        while (!waiting.empty() && !stop_) {
            std::vector<DeviceRun*> runs = waiting;
            waiting.clear();
            std::vector<std::unique_ptr<RestoreRecord>> records;
            std::vector<ZRSO::SnapInfo*> pointers;
            // The start is taken before the mount call and shared by all devices of the pass, so a
            // device's restore seconds run from the request.
            const auto start = Clock::now();
            for (size_t i = 0; i < runs.size(); ++i) {
                records.push_back(std::make_unique<RestoreRecord>(
                    static_cast<int>(i), runs[i]->plan.record, job_.arrays, Sink(), stop_,
                    [&, start](int index, const std::string& snapDevice) {
                        DeviceRun* d = runs[static_cast<size_t>(index)];
                        d->snapDevice = snapDevice;
                        // The lock keeps concurrent callbacks from corrupting the checks vector.
                        std::lock_guard<std::mutex> hold(checksLock);
                        checks.emplace_back([this, d, start] { Inspect(*d, start); });
                    }));
                pointers.push_back(records.back().get());
            }
            HostUtil util;
            plugin_.Operation("zrso_mapSnaps")(pointers.data(),
                                               static_cast<int16_t>(pointers.size()), &util);
            for (size_t i = 0; i < runs.size(); ++i) {
                const JobDevice& after = records[i]->Values();
                // A reported device has been handed to its check thread; only unreported ones are
                // sorted here.
                if (!runs[i]->snapDevice.empty()) continue;
                if (after.status == 0 && after.errorMessage.empty()) {
                    waiting.push_back(runs[i]);  // never started
                } else {
                    runs[i]->mapError = after.errorMessage.empty() ? "the mount did not restore it"
                                                                   : after.errorMessage;
                }
            }
            // A call that started none of them will not start them the next time either.
            if (waiting.size() == runs.size()) {
                // Without this, the loop would call the mount again forever with the same devices.
                for (DeviceRun* d : waiting) d->mapError = "the mount did not start its restore";
                waiting.clear();
            }
        }
        // Only an interrupt leaves devices waiting here.
        for (DeviceRun* d : waiting) d->mapError = "interrupted before its restore began";
        std::lock_guard<std::mutex> hold(checksLock);
        // Every check thread ends before the family returns, so cleanup and Report see finished
        // inspections.
        for (auto& t : checks) t.join();
    }

    // The clusters whose name is free: a cluster already there under the test's name was not
    // made by this run, so it is neither restored over nor removed.
    std::vector<DeviceRun*> ClustersToRestore(const std::vector<DeviceRun*>& runs) {
        std::vector<DeviceRun*> free;
        for (DeviceRun* d : runs) {
            // Looked up before any restore. An unknown answer or an existing cluster both keep the
            // device out, so nothing made by others is restored over or later deleted.
            const ClusterFound found = FindCluster(*aws_, d->plan);
            if (!found.known) {
                d->mapError = "cannot tell whether " + d->plan.name +
                              " exists already, so it is not restored: " + found.problem;
            } else if (found.exists) {
                d->mapError = d->plan.name + " exists already (" + found.status +
                              "): not made by this run, left untouched";
            } else {
                // CleanUpClusters deletes only clusters marked absentBefore.
                d->absentBefore = true;
                free.push_back(d);
            }
        }
        return free;
    }

    void Inspect(DeviceRun& d, Clock::time_point start) {
        if (d.plan.kind == RestoreKind::Ebs) {
            // stop_ is passed so the volume inspection can notice an interrupt.
            d.inspection = InspectVolume(*aws_, d.plan, runId_, d.snapDevice, o_.deviceDir,
                                         proxyInstance_, stop_);
        } else {
            d.inspection = InspectDatabase(*aws_, d.plan);
        }
        // Counted from the mount call to the end of the inspection, and recorded only for a usable
        // resource.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (d.inspection.usable) d.result.restoreSeconds = seconds;
        if (d.inspection.usable && o_.rtoSeconds) {
            // Equal passes: a restore of 120.0 s against --rto 120 passes.
            const bool fast = seconds <= *o_.rtoSeconds;
            char text[96];
            std::snprintf(text, sizeof text, "restored in %.1f s, target %.1f s", seconds,
                          *o_.rtoSeconds);
            d.inspection.checks.push_back(
                RestoreCheck{"rto", fast ? Outcome::Pass : Outcome::Fail, text});
        }
        if (d.inspection.usable && !o_.hook.empty()) {
            // The hook runs only on a usable resource; HookRunner::StopAll from the signal handler
            // can end it.
            d.inspection.checks.push_back(hooks_.Run(HookEnvironmentOf(d)));
        }
        d.checked = true;
    }

    HookEnvironment HookEnvironmentOf(const DeviceRun& d) const {
        // ZRSO_RESTORE_RUN is set too. The device and endpoint variables are added only when the
        // inspection found them.
        HookEnvironment env = {{"ZRSO_RESTORE_ID", d.inspection.resource},
                               {"ZRSO_RESTORE_TYPE", RestoreKindName(d.plan.kind)},
                               {"ZRSO_RESTORE_REGION", d.plan.region},
                               {"ZRSO_RESTORE_SOURCE", d.plan.device},
                               {"ZRSO_RESTORE_SNAPSHOT", d.plan.snapshot},
                               {"ZRSO_RESTORE_RUN", runId_}};
        if (!d.inspection.localDevice.empty()) {
            env.emplace_back("ZRSO_RESTORE_DEVICE", d.inspection.localDevice);
        }
        if (!d.inspection.endpoint.empty()) {
            env.emplace_back("ZRSO_RESTORE_ENDPOINT", d.inspection.endpoint);
        }
        return env;
    }

    // A restore that failed its test, kept with --keep-failed. An interrupted run removes
    // everything: the operator asked it to stop, not to leave things for inspection.
    bool Kept(const DeviceRun& d) const {
        // An interrupt overrides --keep-failed, and a restore that failed counts as a failure to
        // keep.
        if (!o_.keepFailed || stop_) return false;
        if (!d.mapError.empty()) return true;
        for (const auto& c : d.inspection.checks) {
            if (c.outcome == Outcome::Fail) return true;
        }
        return false;
    }

    // Removes what the family's restores made, through the unmount, and waits until it is
    // gone. A DB is removed by the name the test gave it, whether or not the mount reported
    // it (a restore that ended in a failure state is left by the mount); a volume by the
    // disk name the mount reported, and any other volume of the run is looked for by its tag.
    void CleanUp(int family) {
        std::vector<DeviceRun*> runs;
        for (auto& d : devices_) {
            if (d->plan.problem.empty() && Family(d->plan.kind) == family) runs.push_back(d.get());
        }
        if (runs.empty()) return;
        if (family >= kFirstClusterFamily) return CleanUpClusters(runs);
        std::vector<std::unique_ptr<HostDeviceRecord>> records;
        std::vector<DeviceRun*> owners;
        for (DeviceRun* d : runs) {
            if (d->plan.kind == RestoreKind::Ebs) {
                // Every volume carrying the run id and restored from this snapshot is collected,
                // including one the mount restored but never reported, or one left by an earlier
                // killed run with the same id.
                for (const auto& id : RunVolumes(*aws_, d->plan.region, runId_, d->plan.snapshot)) {
                    d->made.push_back(id);
                }
            } else if (!d->snapDevice.empty() || MadeDb(*d)) {
                d->made.push_back(d->plan.name);
            }
            d->kept = Kept(*d);
            if (d->kept) continue;
            JobDevice values = d->plan.record;
            if (d->plan.kind == RestoreKind::Ebs) {
                // A volume without a reported disk name cannot be given to the unmount; it stays
                // in made and AwaitRemoved looks at it once.
                if (d->snapDevice.empty()) continue;
                values.snapDevice = d->snapDevice;
            } else {
                // The snap device is rebuilt from region and name; region us-east-1 and name N
                // give "/us-east-1/N".
                values.snapDevice = "/" + d->plan.region + "/" + d->plan.name;
                // No transient options: the unmount removes what the mount restored.
                values.texts[ZRSO::GET_VALUE_TRANSIENT_METADATA] = "";
            }
            // The record index is its position in this unmount call, matching owners[i].
            records.push_back(std::make_unique<HostDeviceRecord>(static_cast<int>(records.size()),
                                                                 values, job_.arrays, Sink()));
            owners.push_back(d);
        }
        if (!records.empty()) {
            std::vector<ZRSO::SnapInfo*> pointers;
            for (auto& r : records) pointers.push_back(r.get());
            HostUtil util;
            plugin_.Operation("zrso_unmapSnaps")(pointers.data(),
                                                 static_cast<int16_t>(pointers.size()), &util);
            for (size_t i = 0; i < records.size(); ++i) {
                const JobDevice& after = records[i]->Values();
                // Only SNAP_STATUS_UNMAPPED counts as removed; otherwise the unmount's message is
                // appended to the device's detail.
                owners[i]->unmounted = after.status == ZRSO::SNAP_STATUS_UNMAPPED;
                if (!owners[i]->unmounted) {
                    owners[i]->result.detail += (owners[i]->result.detail.empty() ? "" : "; ") +
                                                std::string("unmount: ") + after.errorMessage;
                }
            }
        }
        // One wait thread per device, kept devices included; each of those only adds its warning.
        std::vector<std::thread> waits;
        for (DeviceRun* d : runs) {
            waits.emplace_back([this, d] { AwaitRemoved(*d); });
        }
        for (auto& t : waits) t.join();
    }

    // Redshift and DocumentDB: their unmount keeps a restored cluster, so what this run
    // restored is deleted here, through the plug-in's cluster client, and waited for.
    void CleanUpClusters(const std::vector<DeviceRun*>& runs) {
        std::vector<std::thread> removals;
        for (DeviceRun* d : runs) {
            // Only clusters this run found absent before its own restore are candidates for
            // deletion.
            if (!d->absentBefore) continue;
            const ClusterFound found = FindCluster(*aws_, d->plan);
            // A cluster that cannot be read is listed as made and fails its removal, but nothing
            // is deleted.
            if (!found.known) {
                d->made.push_back(d->plan.name);
                d->inspection.checks.push_back(RestoreCheck{"removed", Outcome::Fail,
                                                            "cannot read " + d->plan.name + ": " +
                                                                found.problem +
                                                                "; zrso-host orphans lists it"});
                continue;
            }
            if (!found.exists) continue;
            d->made.push_back(d->plan.name);
            std::string why;
            // A cluster that OwnedByRun does not accept fails "removed" and is left in place.
            if (!OwnedByRun(found, d->plan, runId_, d->absentBefore, why)) {
                d->inspection.checks.push_back(RestoreCheck{"removed", Outcome::Fail, why});
                continue;
            }
            d->kept = Kept(*d);
            // The found record is copied into the thread, and each thread appends only to its own
            // device's checks.
            removals.emplace_back([this, d, found] {
                if (d->kept) return AwaitRemoved(*d);
                // A record with the device's state-file index, passed to RemoveRestoredCluster as
                // its logger.
                HostDeviceRecord logger(d->plan.index, d->plan.record, job_.arrays, Sink());
                d->inspection.checks.push_back(
                    RemoveRestoredCluster(*aws_, context_->array, &logger, d->plan, found,
                                          goneWaitSeconds_, pollSeconds_));
            });
        }
        for (auto& t : removals) t.join();
    }

    void AwaitRemoved(DeviceRun& d) {
        // A kept device gets one warning listing its ids, or no removal check at all when nothing
        // was made.
        if (d.kept) {
            if (!d.made.empty()) {
                std::string ids;
                for (const auto& id : d.made) ids += (ids.empty() ? "" : ", ") + id;
                d.inspection.checks.push_back(RestoreCheck{
                    "removed", Outcome::Warn, "kept for inspection (--keep-failed): " + ids});
            }
            return;
        }
        for (const auto& id : d.made) {
            // Only what the unmount removed is waited for; anything else is looked at once.
            const bool removing =
                d.unmounted && (d.plan.kind != RestoreKind::Ebs || d.inspection.resource.empty() ||
                                d.inspection.resource == id);
            std::string state;
            const bool gone = AwaitGone(*aws_, d.plan.kind, d.plan.region, id,
                                        removing ? goneWaitSeconds_ : 0, pollSeconds_, state);
            d.inspection.checks.push_back(
                gone ? RestoreCheck{"removed", Outcome::Pass, id + " is gone"}
                     : RestoreCheck{
                           "removed", Outcome::Fail,
                           id + " is still there (" + state + "); zrso-host orphans lists it"});
        }
    }

    // Whether the mount got as far as asking for the DB (its error names it).
    static bool MadeDb(const DeviceRun& d) {
        // A plain substring search for the identifier in the mount's error text.
        return d.mapError.find(d.plan.name) != std::string::npos;
    }

    int Report() {
        std::vector<RestoreResult> results;
        for (auto& d : devices_) {
            RestoreResult r = d->result;
            r.resource = d->inspection.resource;
            // When nothing was inspected, the first id made for the device stands in as its
            // resource.
            if (r.resource.empty() && !d->made.empty()) {
                r.resource = d->made.front();
            }
            // Each device gets exactly one "restore" check first, so Passed() always has a check
            // to judge. The plan problem takes precedence over the mount error, and the mount
            // error over a pass.
            if (!d->plan.problem.empty()) {
                r.checks.push_back(RestoreCheck{"restore", Outcome::Fail, d->plan.problem});
            } else if (!d->mapError.empty()) {
                r.checks.push_back(RestoreCheck{"restore", Outcome::Fail, d->mapError});
            } else {
                r.checks.push_back(
                    RestoreCheck{"restore", Outcome::Pass, "mounted " + d->snapDevice});
            }
            r.checks.insert(r.checks.end(), d->inspection.checks.begin(),
                            d->inspection.checks.end());
            // An interrupted run fails every device, whatever its checks said.
            if (stop_) {
                r.checks.push_back(
                    RestoreCheck{"interrupted", Outcome::Fail, "the run was interrupted"});
            }
            // A detail already set by the plan or by the unmount is kept; otherwise a failing
            // device shows its first failed check.
            if (r.detail.empty()) r.detail = r.Passed() ? "" : FirstFailure(r);
            results.push_back(std::move(r));
        }
        if (o_.json) {
            std::printf("%s\n", RestoreJson(results, log_).dump(2).c_str());
        } else {
            std::printf("restore test run %s\n%s", runId_.c_str(),
                        RestoreTable(results, log_).c_str());
        }
        std::fflush(stdout);
        return RestoreExitStatus(results);
    }

    static std::string FirstFailure(const RestoreResult& r) {
        for (const auto& c : r.checks) {
            if (c.outcome == Outcome::Fail) return c.name + ": " + c.detail;
        }
        return std::string();
    }

    const RestoreTestOptions& o_;
    const Job& job_;
    const PluginLibrary& plugin_;
    LogWriter& log_;
    HookRunner hooks_;
    std::atomic<bool> stop_{false};
    std::string runId_;
    // Replaced in Run by the poll time from the settings.
    int pollSeconds_ = 3;
    int goneWaitSeconds_ = kDefaultGoneWaitSeconds;
    std::vector<std::unique_ptr<DeviceRun>> devices_;
    // Null until Connect succeeds; the inspections and cleanups use them only after that.
    std::unique_ptr<DoctorContext> context_;
    std::unique_ptr<AwsReads> aws_;
    std::string proxyInstance_;
};

int Usage(const std::string& message) {
    std::fprintf(stderr, "zrso-host: %s\n(zrso-host restore-test --help documents the usage)\n",
                 message.c_str());
    return EXIT_USAGE;
}

}  // namespace

// A parse error, an unreadable state file or a bad device selection are usage errors; --help
// prints the text and returns 0 before the state file is read.
int RunRestoreTestCommand(const std::vector<std::string>& args) {
    RestoreTestOptions o;
    std::string error;
    if (!ParseRestoreTestArgs(args, o, error)) return Usage(error);
    if (o.help) {
        std::fputs(kRestoreTestHelp, stdout);
        return 0;
    }
    Job job;
    try {
        job = ReadJobFile(o.statePath, true);
    } catch (const JobError& e) {
        std::fprintf(stderr, "zrso-host: %s\n", e.what());
        return EXIT_USAGE;
    }
    std::vector<int> chosen;
    if (!SelectDevices(job, o, chosen, error)) return Usage(error);

    HostSession session;
    // A non-zero status from opening the session is returned unchanged.
    if (int status = OpenHostSession(o.pluginPath, o.logPath, job, session)) return status;
    // The run's Report result becomes the command's exit status.
    return RestoreTestRun(o, job, *session.plugin, *session.log).Run(chosen);
}

}  // namespace zrsohost
