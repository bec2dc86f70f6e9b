/*
 * Runs every doctor check over one job and reports the findings. It configures the host from the
 * job and routes EvDebug output into the job log. It then builds a DoctorContext and runs the
 * check families in the order their dependencies need, each check reading what earlier ones stored
 * in the context. The collected rows come back sorted by family. RunDoctorCommand prints those
 * rows as a table or as JSON and turns them into the exit status.
 */
#include "tools/doctor/doctor_command.h"

#include <cstdio>

#include "host/ev_debug.h"
#include "host/snap_constants.h"
#include "tools/doctor/doctor_context.h"
#include "tools/host_setup.h"

namespace zrsohost {
namespace {

// The plug-in the operations would load: it loaded, and it answers its version.
void CheckPlugin(DoctorContext& c, const PluginLibrary& plugin, const std::string& path) {
    // The parts start at zero so the row shows 0.0.0 if the export leaves any part unset.
    uint16_t major = 0, minor = 0, patch = 0;
    plugin.Version()(&major, &minor, &patch);
    c.Add(Family::PLUGIN, path, CheckResult::Pass,
          "loaded, version " + std::to_string(major) + "." + std::to_string(minor) + "." +
              std::to_string(patch) + ", every export present");
}

// Instance-role credentials are needed when the array names a role to assume, asks for the IAM
// role, or has no hostUserName.
bool UsesInstanceRole(const AmazonArrayInfo& a) {
    return !a.roleARN.empty() || a.useIAMRole || a.hostUserName.empty();
}

}  // namespace

std::vector<DoctorCheck> RunDoctor(const Job& job, const PluginLibrary& plugin,
                                   const std::string& pluginPath, LogWriter& log) {
    ConfigureHost(job);
    // The sink captures log by reference, which is why it is cleared before RunDoctor returns. A
    // null function name is logged as an empty string.
    EvDebug::SetSink([&log](const char* function, int level, const std::string& text) {
        log.Write("debug", level, function ? function : "", text);
    });
    std::vector<DoctorCheck> rows;
    {
        DoctorContext c(job, log);
        CheckPlugin(c, plugin, pluginPath);
        // With no devices, every later check is skipped because they read devices.front(). Only
        // the plug-in row and this failure are reported.
        if (c.devices.empty()) {
            c.Add(Family::DEVICE, "job", CheckResult::Fail,
                  "the job has no devices: every operation refuses it",
                  "list the devices to protect under \"devices\"");
            rows = c.Rows();
        } else {
            bool ebs = false;
            for (const DoctorDevice& d : c.devices) ebs = ebs || d.kind == DeviceKind::Ebs;
            // This must be set before CheckMetadata runs, which uses it.
            c.metadataNeeded = ebs || (c.arrayRead && UsesInstanceRole(c.array));
            CheckMetadata(c);
            // An EBS device lives in the region of the instance it is attached to.
            for (DoctorDevice& d : c.devices) {
                // Virtual-server devices keep the region parsed from their source name.
                if (d.kind == DeviceKind::Ebs && d.appType != ZRSO::APP_TYPE_VIRTUAL_SERVER) {
                    d.region = c.instanceRegion;
                }
            }
            // The home region changes only when the first device's region is known and has an
            // endpoint for its service; otherwise it stays at us-east-1.
            const DoctorDevice& first = c.devices.front();
            if (!first.region.empty() &&
                !c.aws.Endpoint(ServiceOf(first.kind), first.region).empty()) {
                c.homeRegion = first.region;
            }
            // Order matters. The credentials check stores the Date the clock check reads. Copy
            // targets are found before reach and copies use them. The device checks record the
            // reads that the permissions check counts.
            CheckCredentials(c);
            CheckClock(c);
            FindCopyTargets(c);
            CheckReach(c);
            CheckDevices(c);
            CheckPermissions(c);
            CheckCopies(c);
            rows = c.Rows();
        }
    }
    EvDebug::SetSink({});
    return rows;
}

int RunDoctorCommand(const Job& job, const PluginLibrary& plugin, const std::string& pluginPath,
                     bool json, LogWriter& log) {
    std::vector<DoctorCheck> rows = RunDoctor(job, plugin, pluginPath, log);
    if (json) {
        std::printf("%s\n", DoctorJson(rows, log).dump(2).c_str());
    } else {
        std::printf("%s", DoctorTable(rows, log).c_str());
    }
    // Output is flushed before the exit status is handed back to the caller.
    std::fflush(stdout);
    return DoctorExitStatus(rows);
}

}  // namespace zrsohost
