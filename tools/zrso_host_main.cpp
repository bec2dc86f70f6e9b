// zrso-host: loads the plug-in the way the backup framework does, builds one device record
// per device of a JSON job file, calls one export, reports, and saves the records for the
// next operation.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/ev_debug.h"
#include "host/snap_info.h"
#include "tools/doctor/doctor_command.h"
#include "tools/host_device_record.h"
#include "tools/host_session.h"
#include "tools/host_setup.h"
#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/operations.h"
#include "tools/option_reader.h"
#include "tools/orphans/orphans_command.h"
#include "tools/plugin_library.h"
#include "tools/policy/policy_document.h"
#include "tools/report.h"
#include "tools/restore_test/restore_test_command.h"
#include "tools/state_file.h"

using namespace zrsohost;

namespace {

// Printed unchanged to standard output for --help, with exit status 0. The exit statuses it lists
// are the ones main and the Run functions below return.
const char kHelp[] =
    R"(usage: zrso-host OPERATION [JOB.json] [--plugin PATH] [--state OUT.json] [--log FILE] [--json]
       zrso-host doctor JOB.json [--plugin PATH] [--log FILE] [--json]
       zrso-host orphans JOB|STATE... [--all] [--older-than DURATION] [--delete] [--json]
       zrso-host policy JOB.json [--operations LIST] [--json]
       zrso-host restore-test STATE [options]   (zrso-host restore-test --help)

Loads the plug-in, builds one host device record per device of JOB.json, calls one export,
prints one row per device and the result, and exits with the export's result code.

OPERATION (export called):
  version          zrso_version             prints the plug-in version; no job needed
  is-supported     zrso_isSupported         prints whether the plug-in is supported; no job needed
  prepare          zrso_prepareDevices      unprepare       zrso_unprepareDevices
  snap             zrso_snapDevices         postsnap        zrso_postSnapDevices
  is-mapped        zrso_isMapped            map             zrso_mapSnaps
  unmap            zrso_unmapSnaps          delete          zrso_deleteSnaps
  revert           zrso_revertSnaps         reconcile       zrso_reconcileSnaps
  remote-prepare   zrso_prepareRemoteSnaps  remote-create   zrso_createRemoteSnaps
  remote-delete    zrso_deleteRemoteSnaps
  doctor           (none)                   read-only preflight of the job: what will fail,
                                            and how to fix it (see below)
  orphans          (none)                   what killed jobs left in AWS, and --delete to
                                            sweep it (zrso-host orphans --help)

Options:
  --plugin PATH    the plug-in to load (default: libZRSOSnapAmazon.so beside zrso-host)
  --state OUT.json write the job back, every device as the plug-in left it; the file is
                   written atomically (temporary file and rename, mode 0600) and is a job
                   for the next operation: zrso-host map OUT.json continues after snap
  --log FILE       append log lines to FILE instead of standard error
  --json           print the report as one JSON document instead of a table
  --help           this text

Job file (JSON; every part optional unless said otherwise):
  {
    "settings": {                         settings store, set before the call
      "MediaAgent":    { "sAmazonArray": "acct", "iSNAPCREATELIMITMAX": "10" },
      "~MediaAgent":   { "sAmazonRequestPollTimeInSec": 5, "nAmazonParallelVolMap": 4 },
      "VirtualServer": { "bInduceFailureForInstances": ["describe:i-0abc"] }
    },                                    values: text or whole numbers; lists (joined
                                          with ";") in "VirtualServer"; a key the
                                          plug-in does not read there is warned about
    "arrays": {                           the host's arrays (account records), by name
      "acct": { "id": 7, "properties": "{...,arrayId:acct,hostUserName:AKIA...,hostPassword:...}" }
    },                                    "id" (> 0, unique) and "properties" required;
                                          answered by GetArrayProperties (the device's
                                          array), GetArrayPropertiesById, ...ByName, with
                                          the "buffer too small" protocol
    "host": {
      "globalParams":  { "SENDLOGS_USE_HTTP_PROXY": 0 },      the framework's global parameters
      "httpProxy": {                                          HTTP proxy settings service:
        "clientId": 3,                                        this machine's client id (no id:
        "host": "proxy.example", "port": 3128,                the lookup fails, no proxy);
        "enabled": true, "useAuthentication": true,           "password" in its stored form;
        "user": "u", "password": "zr1:...",                   "error": the service fails with
        "exclusionList": "169.254.169.254", "error": "..."    this text
      },
      "copyRegionMap": [ { "copyId": 2, "subclientId": 11,   region map of storage copies;
                           "sourceRegion": "us-east-1",       "subclientId", "sourceRegionId"
                           "targetRegion": "us-west-2" } ],   and "targetRegionId" optional
      "crossAccount": {                                       cross-account entities
        "subclients": [ { "id": 11, "enableCrossAccount": true, "fullCopy": false,
                          "destClientId": 5 } ],
        "clients": [ { "id": 5, "vsaSnapControlHostId": 9,
                       "instances": [ { "id": 1, "appType": 134, "name": "RDS",
                                        "accessKey": "...", "secretKey": "...",
                                        "arrayId": 7 } ] } ]
      }
    },
    "devices": [                          in order; at most 32767
      {
        "sourceDevice": "/us-east-1/xvdf",   required by every operation that reads it
                                             (all but version, is-supported, unprepare,
                                             is-mapped)
        "snapFlags": "0x100000000",          a number or "0x..." text
        "appType": 33,                       integer values: "appType", "subclientId",
        "subclientId": 11,                   "snapJobId", "mountJobId", "copyId"
        "array": "acct",                     name of an entry of "arrays"
        "snapUUID": "snap-0123",             text values: "snapUUID", "snapDevice",
        "snapDevice": "/dev/xvdg",           "mountHost", "snapMetadata",
        "snapMetadata": "snapUUID:...;",     "transientMetadata", "sourceSnapMetadata",
        "transientMetadata": "",             "cleanupMetadata", "volMountPath"
        "status": 1,                         as left by an earlier operation (state files):
        "error": { "code": 0, "message": "" },   "status", "error", "snapSize",
        "snapSize": 0,                       "targetArrayName", "failureKind"
        "targetArrayName": "", "failureKind": 0
      }
    ]
  }
  A value a device does not have behaves as the host would: its read fails or gives nothing.
  Unknown fields are errors, so a misspelt name is not silently ignored.

Output: one row per device (index, source device, status number and name, error code and
message, snapshot UUID, snap device), then the result code's name. Log lines (level, source,
tag, text) go to standard error or --log; known secrets of the job are masked in them.

doctor JOB.json [--json]: reads the job as the operations do and checks, changing nothing
in AWS (mutating EC2 calls carry DryRun=true; RDS, Redshift and KMS permissions are asked of
IAM SimulatePrincipalPolicy): credentials (source and STS identity of each array), instance
metadata (IMDSv2 token, hop limit), clock (against the Date of an AWS answer), reach of every
endpoint the job needs (through the HTTP proxy and CA bundle), permissions per service and
region, devices (each resolves, in a state a snapshot can start from; encrypted sources' keys)
and copies (each copy target's credentials, permissions and key). One row per finding:
CHECK, TARGET, RESULT (PASS, WARN or FAIL), DETAIL, FIX; with --json
{"checks": [{"check", "target", "result": "pass"|"warn"|"fail", "detail", "fix"}, ...]}.
Exit status 0 when no check failed, 1 when one did. AWS_METADATA_SERVICE_TIMEOUT (seconds,
default 1) bounds each instance metadata request.

policy JOB.json [--operations LIST] [--json]: prints the IAM policy documents (one per
principal: the job's credentials, each cross-account copy target, and the proxy instance's
role when roles are assumed) that allow exactly the calls of the job's devices for LIST, a
comma-separated list of prepare, snap, postsnap, map, unmap, delete, revert, reconcile,
remote-prepare, remote-create, remote-delete, doctor (default: all but revert). Deleting,
detaching and sharing are allowed only on resources tagged _RQ_BACKUP_ by the plug-in's own
creates; revert adds the statement "RevertReplacesSourceVolume". Nothing is loaded or called.
Exit status 0, or 64 for a usage error or a job file that cannot be used.

Exit status: the export's result code (0 all devices, 1 none, 2 some); for version 0, for
is-supported 0 when supported; 64 for a usage error or a job file that cannot be used (one
message names the file, the field and what was expected; nothing is called or written);
69 when the plug-in cannot be loaded; 73 when the log file cannot be opened; 74 when the
state file cannot be written (the call has run).
)";

// Passed to the plug-in's exports as their utility object. It adds nothing to the base class.
class HostUtil : public ZRSO::ZROSUtil {};

// Filled by ParseArgs, where an empty string means the option was not given. An empty pluginPath
// falls back to DefaultPluginPath, and an empty statePath means no state file is written.
struct Options {
    std::string operation;
    std::string jobPath;
    std::string pluginPath;
    std::string statePath;
    std::string logPath;
    bool json = false;
    bool help = false;
};

// Prints the message and a pointer to --help on standard error, then returns EXIT_USAGE for main
// to pass on as the exit status.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "zrso-host: %s\n(zrso-host --help documents the usage and the job file)\n",
                 message.c_str());
    return EXIT_USAGE;
}

// False with `error` set on a bad command line.
bool ParseArgs(int argc, char** argv, Options& o, std::string& error) {
    // argv[0] is dropped, so the operation word is the first positional word.
    const std::vector<std::string> args(argv + 1, argv + argc);
    CommandLineForm form;
    form.flags = {{"--help", &o.help}, {"-h", &o.help}, {"--json", &o.json}};
    form.valued = {"--plugin", "--state", "--log"};
    // This callback never fails: each of the three valued options is stored as given.
    form.take = [&o](const std::string& name, const std::string& value, std::string&) {
        if (name == "--plugin") o.pluginPath = value;
        if (name == "--state") o.statePath = value;
        if (name == "--log") o.logPath = value;
        return true;
    };
    std::vector<std::string> positional;
    if (!ReadCommandLine(args, form, positional, error)) return false;
    // --help wins over every positional check, so "zrso-host --help" needs no OPERATION.
    if (o.help) return true;
    if (positional.empty()) {
        error = "missing OPERATION";
        return false;
    }
    // At most OPERATION and JOB are accepted. For example, "snap job.json extra" is rejected with
    // a message naming "extra".
    if (positional.size() > 2) {
        error = "unexpected argument " + positional[2];
        return false;
    }
    o.operation = positional[0];
    if (positional.size() == 2) o.jobPath = positional[1];
    return true;
}

// Joins the operation names with ", " in the order Operations() yields them, for example "version,
// is-supported, prepare". The result is used in the unknown-operation message.
std::string OperationList() {
    std::string list;
    for (const auto& op : Operations()) list += (list.empty() ? "" : ", ") + std::string(op.name);
    return list;
}

// Calls the version export with three out-parameters and prints them joined by dots: 1, 4 and 0
// give "1.4.0", or {"version": "1.4.0"} with --json. The exit status is always 0.
int RunVersion(const PluginLibrary& plugin, bool json) {
    uint16_t major = 0, minor = 0, patch = 0;
    plugin.Version()(&major, &minor, &patch);
    std::string version =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (json) {
        std::printf("%s\n", Json{{"version", version}}.dump(2).c_str());
    } else {
        std::printf("%s\n", version.c_str());
    }
    return 0;
}

int RunIsSupported(const PluginLibrary& plugin, bool json) {
    HostUtil util;
    // The export is called with null pointers and zero counts; only the utility object is real. An
    // answer of 1 means supported. Any other answer prints "not supported" and exits with 1, and
    // the raw answer is shown either way.
    int answer = plugin.IsSupported()(nullptr, 0, nullptr, &util, 0);
    if (json) {
        std::printf("%s\n", Json{{"supported", answer == 1}, {"answer", answer}}.dump(2).c_str());
    } else {
        std::printf("%s (%d)\n", answer == 1 ? "supported" : "not supported", answer);
    }
    return answer == 1 ? 0 : 1;
}

// Configures the host from the job and builds one HostDeviceRecord per job device, each with its
// index and a log callback that tags its lines "device N". It then calls the operation's export on
// the records as an array of SnapInfo pointers. Finally it reads every record back to write the
// state file and print the report.
int RunDevices(const Operation& op, const PluginLibrary& plugin, const Job& job, const Options& o,
               LogWriter& log) {
    // The host is configured before the records are built and the export is called, so the
    // settings the plug-in reads during the call are already in place.
    ConfigureHost(job);

    // `records` owns the device records and `pointers` is the array the export receives. Because
    // the records live in unique_ptrs, each one keeps its address while the vector grows, so every
    // pointer stays valid through the call.
    std::vector<std::unique_ptr<HostDeviceRecord>> records;
    std::vector<ZRSO::SnapInfo*> pointers;
    for (size_t i = 0; i < job.devices.size(); ++i) {
        records.push_back(std::make_unique<HostDeviceRecord>(
            static_cast<int>(i), job.devices[i], job.arrays,
            [&log](int device, int level, const std::string& tag, const std::string& text) {
                log.Write("device " + std::to_string(device), level, tag, text);
            }));
        pointers.push_back(records.back().get());
    }

    HostUtil util;
    // While the export runs, the plug-in's debug lines go to the log under the source "debug",
    // with a null function name becoming an empty tag. The sink is cleared right after the call,
    // so debug output outside it no longer reaches this log.
    EvDebug::SetSink([&log](const char* function, int level, const std::string& text) {
        log.Write("debug", level, function ? function : "", text);
    });
    // An empty job passes a null array with a count of 0. The count is narrowed to int16_t, whose
    // range ends at 32767.
    int result = plugin.Operation(op.exportName)(pointers.empty() ? nullptr : pointers.data(),
                                                 static_cast<int16_t>(pointers.size()), &util);
    EvDebug::SetSink({});

    std::vector<JobDevice> after;
    // The values are read only after the call, so they show what the plug-in left in each record.
    for (const auto& r : records) after.push_back(r->Values());

    // The state file first: it is the only record of what the call made, and nothing that
    // comes after (the report) may cost it.
    int exitCode = result;
    // The exit status starts as the export's result. A failed state write replaces it with
    // EXIT_IO_ERROR, but the report below is still printed.
    if (!o.statePath.empty()) {
        std::string error;
        const std::string state =
            StateDocument(job, after).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        if (!WriteFileAtomically(o.statePath, state, error)) {
            std::fprintf(stderr, "zrso-host: state not saved: %s\n", error.c_str());
            exitCode = EXIT_IO_ERROR;
        }
    }

    // The report is given the export's own `result`, not `exitCode`, so it shows what the call
    // returned even when the state file could not be saved.
    if (o.json) {
        std::printf("%s\n", ReportJson(op.name, after, result, log)
                                .dump(2, ' ', false, Json::error_handler_t::replace)
                                .c_str());
    } else {
        std::printf("%s", ReportTable(after, result, log).c_str());
    }
    // Standard output is flushed before returning, so the report is out before the process exits.
    std::fflush(stdout);
    return exitCode;
}

}  // namespace

// The orphans, policy and restore-test subcommands are dispatched before ParseArgs and parse their
// own command lines. orphans receives the full argc and argv, policy its words starting with
// "policy", and restore-test only the words after it.
int main(int argc, char** argv) {
    // Many files and options of its own; it loads no plug-in.
    if (argc > 1 && std::strcmp(argv[1], "orphans") == 0) return RunOrphansMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "policy") == 0) {
        return RunPolicyCommand(std::vector<std::string>(argv + 1, argv + argc));
    }
    // The restore test has a command line of its own.
    if (argc > 1 && std::strcmp(argv[1], "restore-test") == 0) {
        return RunRestoreTestCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    Options o;
    std::string error;
    // All other commands share one command line: OPERATION, an optional JOB.json, and the common
    // options.
    if (!ParseArgs(argc, argv, o, error)) return UsageError(error);
    if (o.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // FindOperation returns null for a name it does not know.
    const Operation* op = FindOperation(o.operation);
    if (!op) {
        return UsageError("unknown operation \"" + o.operation +
                          "\"; expected one of: " + OperationList());
    }

    // Only operations on devices and doctor read a job; version and is-supported run without one.
    const bool needsJob = op->kind == OperationKind::Devices || op->kind == OperationKind::Doctor;
    if (needsJob && o.jobPath.empty()) {
        return UsageError(std::string(op->name) + " needs a JOB.json");
    }
    // Only the operations on devices leave records to save; the doctor only reads.
    if (op->kind != OperationKind::Devices && !o.statePath.empty()) {
        return UsageError(std::string("--state needs an operation on devices, not ") + op->name);
    }
    // For operations without a job, `job` stays default-constructed and is still passed to
    // OpenHostSession.
    Job job;
    if (needsJob) {
        try {
            // readsSourceDevice tells the reader whether every device must carry a sourceDevice. A
            // job that cannot be used exits with EXIT_USAGE before the plug-in is loaded.
            job = ReadJobFile(o.jobPath, op->readsSourceDevice);
        } catch (const JobError& e) {
            std::fprintf(stderr, "zrso-host: %s\n", e.what());
            return EXIT_USAGE;
        }
        // Settings the plug-in does not read are reported as warnings on standard error and do not
        // stop the run.
        for (const std::string& warning : UnreadSettings(job)) {
            std::fprintf(stderr, "zrso-host: warning: %s\n", warning.c_str());
        }
    }

    const std::string pluginPath = o.pluginPath.empty() ? DefaultPluginPath() : o.pluginPath;
    HostSession session;
    // A nonzero status from opening the session becomes main's exit status, and no export is
    // called.
    if (int status = OpenHostSession(pluginPath, o.logPath, job, session)) return status;
    PluginLibrary& plugin = *session.plugin;
    LogWriter& log = *session.log;

    switch (op->kind) {
        case OperationKind::Version:
            return RunVersion(plugin, o.json);
        case OperationKind::IsSupported:
            return RunIsSupported(plugin, o.json);
        case OperationKind::Devices:
            return RunDevices(*op, plugin, job, o, log);
        case OperationKind::Doctor:
            return RunDoctorCommand(job, plugin, pluginPath, o.json, log);
    }
    // Reached only if op->kind holds a value none of the cases above match.
    return EXIT_USAGE;
}
