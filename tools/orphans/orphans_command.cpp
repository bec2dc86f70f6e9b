/*
 * Runs the orphans command: parses the command line, reads every job or state file, then sweeps
 * each one to gather what its device records hold and which service, region and account places its
 * devices and copy targets reach. Each place is listed once through ListMarked into one Sweep,
 * resources are deduplicated across places and files, and Classify keeps the orphans. With
 * --delete, PlanDeletion orders the steps and RunDeleteStep carries them out with a read-write
 * caller, one outcome per finding. The report is then printed as a table or as JSON, and its exit
 * status returned.
 */
#include "tools/orphans/orphans_command.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "host/ev_debug.h"
#include "host/snap_constants.h"
#include "tools/doctor/doctor_context.h"
#include "tools/host_setup.h"
#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/orphans/orphans_aws.h"
#include "tools/orphans/orphans_report.h"

namespace zrsohost {
namespace {

constexpr int kExitUsage = 64;
// Returned when the log file named by --log cannot be opened.
constexpr int kExitCantCreate = 73;
// Keys whose values in snap metadata name further regions to scan.
constexpr const char* kRegionKeys[] = {"sourceRegion", "targetRegion"};

const char kUsage[] =
    R"(usage: zrso-host orphans JOB|STATE... [--all] [--older-than DURATION] [--delete] [--json]
                        [--log FILE]

Finds what killed jobs left in AWS: resources that carry the marker tag _RQ_BACKUP_, belong
to one of the jobs of the given job or state files (by their _RQ_JOB_ tag, or for older
resources by the job id in their description or name), and are held by no device record of
those files (snapshot UUID, snap device, snapshot, transient, copy and cleanup metadata). It
looks in every account and region the jobs reach: their devices' regions, copy targets and
cross-account targets. One row per orphan: TYPE, ID, ACCOUNT, REGION, CREATED, JOB, WHY.

  --all                 any job: every marker-tagged resource no record of the files holds
                        (for a host that gives its whole catalogue)
  --older-than DURATION only resources at least this old: 0, 45m, 2h, 1d (default 1h), so
                        resources of jobs still running are left alone
  --delete              delete what is listed, in a safe order (instances before their
                        cluster, volumes detached before deletion, images deregistered before
                        snapshots); only resources with the marker tag; each outcome is
                        reported and one failure does not stop the rest. Without it, nothing
                        is changed: every AWS call is a read.
  --json                {"orphans": [{"type", "id", "account", "region", "created", "job",
                        "why"[, "outcome", "error"]}], "problems": [...]}
  --log FILE            append log lines to FILE instead of standard error

Exit status: 0 nothing found, or everything listed was deleted; 1 orphans remain; 64 usage
error or a file that cannot be used; 69 AWS could not be asked somewhere (the rows show
what was found elsewhere).
)";

// Prints the message with a pointer to --help on standard error and gives the usage exit status.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "zrso-host orphans: %s\n(zrso-host orphans --help shows the usage)\n",
                 message.c_str());
    return kExitUsage;
}

// Empty when the device record has no text for `valueId`, so absent metadata reads as an empty
// string.
std::string Value(const JobDevice& d, int valueId) {
    auto it = d.texts.find(valueId);
    return it == d.texts.end() ? std::string() : it->second;
}

// Region values of a metadata string ("sourceRegion:us-east-1;targetRegion:us-west-2;").
std::vector<std::string> MetadataRegions(const std::string& text) {
    std::vector<std::string> regions;
    for (const char* key : kRegionKeys) {
        const std::string k = std::string(key) + ":";
        for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
            // A key counts only at the start of the text, after ';' or after '>' as a joined
            // cleanup list leaves it, so a key that is merely the tail of a longer key is skipped.
            if (at > 0 && text[at - 1] != ';' && text[at - 1] != '>') continue;
            const size_t start = at + k.size();
            // Without a closing ';' the value runs to the end of the text, and an empty value is
            // dropped. For the example above the result is us-east-1 then us-west-2: all
            // sourceRegion values come before all targetRegion values, and duplicates are kept for
            // the caller to merge.
            const size_t end = text.find(';', start);
            std::string region =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!region.empty()) regions.push_back(region);
        }
    }
    return regions;
}

// What the command gathers over all files.
struct Sweep {
    Holdings holdings;
    std::vector<Place> places;
    // Keys of places already tried, including ones rejected for an unknown region, so each is
    // tried and reported once.
    std::set<std::tuple<std::string, std::string, std::string>> placeKeys;
    // Resources found, in scan order; placeOf[i] is the index in places of the place resources[i]
    // came from, so a deletion can reach it there.
    std::vector<Resource> resources;
    std::vector<size_t> placeOf;  // per resource
    // (account, region, kind, id) of every resource kept, so one found through two places or two
    // files is listed once.
    std::set<std::tuple<std::string, std::string, int, std::string>> seen;
    std::vector<std::string> problems;
};

// Keeps the first copy of each message, so a failing place or identity met by several files is
// reported once.
void AddProblem(Sweep& s, const std::string& problem) {
    for (const std::string& p : s.problems) {
        if (p == problem) return;
    }
    s.problems.push_back(problem);
}

// Lists a place once (by service, region and account).
void Scan(Sweep& s, AwsCaller& aws, Place place) {
    // The key is recorded before the endpoint check, so an unknown region is reported only once.
    if (!s.placeKeys.insert({place.service, place.region, place.account}).second) return;
    if (aws.Endpoint(place.service, place.region).empty()) {
        AddProblem(s, place.Label() + ": unknown region \"" + place.region + "\"");
        return;
    }
    s.places.push_back(std::move(place));
    // The place is stored before listing so its index can be given to every resource it yields.
    const size_t index = s.places.size() - 1;
    std::vector<Resource> found;
    std::string problem;
    // A failed listing still keeps whatever was read before it failed.
    if (!ListMarked(aws, s.places[index], found, problem)) AddProblem(s, problem);
    for (Resource& r : found) {
        if (!s.seen.insert({r.account, r.region, static_cast<int>(r.kind), r.id}).second) continue;
        s.resources.push_back(std::move(r));
        s.placeOf.push_back(index);
    }
}

// One file: what its records hold, which jobs they name, and every place they reach.
void SweepFile(Sweep& s, const Job& job, LogWriter& log) {
    ConfigureHost(job);
    DoctorContext c(job, log);
    // Holdings come from the raw device records before any AWS work and before the early returns
    // below, so a file whose places cannot be reached still protects what its records hold.
    for (const JobDevice& d : job.devices) {
        for (int id : {ZRSO::GET_VALUE_SNAP_JOB_ID, ZRSO::GET_VALUE_MOUNT_JOB_ID}) {
            auto it = d.ints.find(id);
            // Zero or negative job ids are ignored.
            if (it != d.ints.end() && it->second > 0) {
                s.holdings.jobs.insert(std::to_string(it->second));
            }
        }
        const std::string uuid = d.snapUUID.value_or("");
        // A snapshot UUID in the default form also names its job.
        const std::string job = JobOfDefaultUUID(uuid);
        if (!job.empty()) s.holdings.jobs.insert(job);
        AddHeldValues(s.holdings, d.sourceDevice.value_or(""), uuid, d.snapDevice.value_or(""),
                      {Value(d, ZRSO::GET_VALUE_SNAP_METADATA),
                       Value(d, ZRSO::GET_VALUE_SOURCE_SNAP_METADATA),
                       Value(d, ZRSO::GET_VALUE_CLEANUP_METADATA)});
    }
    // Nothing to scan when the context found no devices.
    if (c.devices.empty()) return;

    // EBS devices named locally live in the region of this machine's instance.
    bool local = false;
    for (const DoctorDevice& d : c.devices) {
        local = local || (d.kind == DeviceKind::Ebs && d.appType != ZRSO::APP_TYPE_VIRTUAL_SERVER);
    }
    if (local) {
        // The instance metadata is read only when such a device exists; when no region comes back,
        // the metadata rows are reported and those devices get an empty region, which the region
        // loop below skips.
        c.metadataNeeded = true;
        CheckMetadata(c);
        if (c.instanceRegion.empty()) {
            for (const DoctorCheck& row : c.Rows()) {
                if (row.check == Family::METADATA) {
                    AddProblem(s, "the region of the EBS devices: " + row.detail);
                }
            }
        }
        // The instance id lets Classify spare volumes attached to this machine at a device its
        // records name.
        if (!c.instanceId.empty()) s.holdings.localInstance = c.instanceId;
        for (DoctorDevice& d : c.devices) {
            if (d.kind == DeviceKind::Ebs && d.appType != ZRSO::APP_TYPE_VIRTUAL_SERVER) {
                d.region = c.instanceRegion;
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> regions;  // (service, region)
    for (const DoctorDevice& d : c.devices) {
        // `d.index` points back to the job record the device came from, whose metadata may name
        // more regions.
        const JobDevice& values = job.devices[d.index];
        std::vector<std::string> found = {d.region};
        for (const std::string& text : {Value(values, ZRSO::GET_VALUE_SNAP_METADATA),
                                        Value(values, ZRSO::GET_VALUE_SOURCE_SNAP_METADATA)}) {
            for (const std::string& r : MetadataRegions(text)) found.push_back(r);
        }
        for (const std::string& r : found) {
            if (r.empty()) continue;
            std::pair<std::string, std::string> key(ServiceOf(d.kind), r);
            bool known = false;
            // Kept unique and in first-seen order: a device in us-east-1 whose metadata names
            // us-east-1 and us-west-2 yields (service, us-east-1) then (service, us-west-2).
            for (const auto& k : regions) known = known || k == key;
            if (!known) regions.push_back(key);
        }
    }
    // No region at all means no place to scan, so the array's identity is not resolved.
    if (regions.empty()) return;

    if (!c.arrayRead) {
        AddProblem(s, c.arrayLabel + ": " + c.arrayError);
        return;
    }
    // The first region found is the one the array's identity is resolved in, and that one account
    // is then used for every region of the list.
    c.homeRegion = regions.front().second;
    std::string fix;
    Identity home = ResolveIdentity(c, c.array, c.homeRegion, fix);
    if (!home.ok) {
        AddProblem(s, c.arrayLabel + " (" + home.source + "): " + home.problem);
        return;
    }
    for (const auto& [service, region] : regions) {
        Scan(s, c.aws, Place{service, region, home.account, home.credentials});
    }

    // Copy targets are looked up after the home places are scanned; failed COPY rows become
    // problems, but the targets that were found are still scanned.
    FindCopyTargets(c);
    for (const DoctorCheck& row : c.Rows()) {
        if (row.check == Family::COPY && row.result == CheckResult::Fail) {
            AddProblem(s, "copy target of " + row.target + ": " + row.detail);
        }
    }
    std::map<std::string, Identity> accounts;  // by target label
    for (const CopyTarget& t : c.copies) {
        const std::string service = ServiceOf(c.devices[t.device].kind);
        // A target in the same account reuses the home identity.
        if (!t.otherAccount) {
            Scan(s, c.aws, Place{service, t.region, home.account, home.credentials});
            continue;
        }
        // Each cross-account label is resolved once; a failure is remembered and reported for each
        // of its copies, where AddProblem drops the repeats.
        auto it = accounts.find(t.label);
        if (it == accounts.end()) {
            it = accounts.emplace(t.label, ResolveIdentity(c, t.account, t.region, fix)).first;
        }
        if (!it->second.ok) {
            AddProblem(s,
                       "copy " + t.label + " (" + it->second.source + "): " + it->second.problem);
            continue;
        }
        Scan(s, c.aws, Place{service, t.region, it->second.account, it->second.credentials});
    }
}

}  // namespace

bool ParseOrphansArgs(const std::vector<std::string>& args, OrphansOptions& o, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i], value;
        const size_t eq = a.find('=');
        bool inlineValue = false;
        // Only an argument starting with "--" is split at '=', so "--log=x" gives option "--log"
        // with value "x", while a file name containing '=' stays whole.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        // Uses the inline value when there is one, otherwise consumes the next argument whatever
        // it looks like; a missing one is an error naming the option.
        auto takeValue = [&]() {
            if (inlineValue) return true;
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--all" || a == "--delete" || a == "--json") {
            // The three switches refuse a "--all=x" form.
            if (inlineValue) {
                error = a + " takes no value";
                return false;
            }
            (a == "--all" ? o.all : a == "--delete" ? o.remove : o.json) = true;
        } else if (a == "--older-than") {
            if (!takeValue()) return false;
            // ParseDuration yields seconds, e.g. "45m" gives 2700.
            std::optional<int64_t> seconds = ParseDuration(value);
            if (!seconds) {
                error = "--older-than takes 0 or a number with s, m, h or d (45m, 2h, 1d), not \"" +
                        value + "\"";
                return false;
            }
            o.olderThan = *seconds;
        } else if (a == "--log") {
            if (!takeValue()) return false;
            if (value.empty()) {
                error = "--log needs a non-empty value";
                return false;
            }
            o.logPath = value;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            o.files.push_back(a);
        }
    }
    // --help alone needs no file.
    if (!o.help && o.files.empty()) {
        error = "orphans needs at least one JOB or STATE file";
        return false;
    }
    return true;
}

int RunOrphansMain(int argc, char** argv) {
    OrphansOptions o;
    std::string error;
    // argv[0] is the program and argv[1] "orphans", so parsing starts at argv + 2.
    if (!ParseOrphansArgs(std::vector<std::string>(argv + 2, argv + argc), o, error)) {
        return UsageError(error);
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<Job> jobs;
    // Every file is read before the log is opened or AWS is asked; the first unreadable one ends
    // the command with the usage status.
    for (const std::string& path : o.files) {
        try {
            jobs.push_back(ReadJobFile(path, false));
        } catch (const JobError& e) {
            std::fprintf(stderr, "zrso-host: %s\n", e.what());
            return kExitUsage;
        }
    }
    std::unique_ptr<LogWriter> log = LogWriter::Open(o.logPath, error);
    if (!log) {
        std::fprintf(stderr, "zrso-host: %s\n", error.c_str());
        return kExitCantCreate;
    }
    for (const Job& job : jobs) {
        // The jobs' secrets are given to the log before any debug output is routed into it.
        for (const auto& secret : JobSecrets(job)) log->AddSecret(secret);
    }
    // Debug output of the shared host code goes to the same log while AWS is asked; the sink is
    // cleared once that work is done.
    EvDebug::SetSink([&log](const char* function, int level, const std::string& text) {
        log->Write("debug", level, function ? function : "", text);
    });

    Sweep s;
    for (const Job& job : jobs) SweepFile(s, job, *log);

    OrphanFilter filter;
    filter.all = o.all;
    filter.olderThan = o.olderThan;
    // Classify compares creation times with this one clock reading, taken after the sweep.
    filter.now = static_cast<int64_t>(std::time(nullptr));
    OrphansReport report;
    report.deleteAsked = o.remove;
    report.problems = s.problems;
    // Rebuilt alongside findings so placeOf[k] is the place of findings[k].
    std::vector<size_t> placeOf;
    std::vector<Finding> findings;
    for (size_t i = 0; i < s.resources.size(); ++i) {
        std::optional<Finding> f = Classify(s.resources[i], s.holdings, filter);
        if (!f) continue;
        log->Write("orphans", 1, "found",
                   TypeName(f->resource) + " " + f->resource.id + ": " + f->why);
        findings.push_back(*f);
        placeOf.push_back(s.placeOf[i]);
    }

    // Stays all nullopt without --delete; with it, each entry ends empty (deleted) or holding a
    // refusal or AWS's answer.
    std::vector<std::optional<std::string>> outcome(findings.size());
    if (o.remove && !findings.empty()) {
        AwsCaller writer(*log, AwsAccess::ReadWrite);
        // A finding no step is planned for (it lacks the marker tag) is not deleted.
        for (std::optional<std::string>& out : outcome) out = "refused: no marker tag";
        const std::vector<DeleteStep> plan = PlanDeletion(findings);
        // Findings with at least one planned step start empty; those without keep the refusal.
        for (const DeleteStep& step : plan) outcome[step.finding] = std::string();
        // Steps run in plan order: an attached volume's DetachVolume runs first, and if it fails
        // its outcome holds the answer, so its DeleteVolume is skipped.
        for (const DeleteStep& step : plan) {
            if (!outcome[step.finding]->empty()) continue;  // an earlier step of it failed
            const Resource& r = findings[step.finding].resource;
            bool waitGone = false;
            // An instance is waited for until gone only when its own cluster (same id, account and
            // region) is also a finding, since that cluster's deletion follows.
            if (step.action == DeleteAction::DeleteDbInstance && !r.cluster.empty()) {
                for (const Finding& f : findings) {
                    waitGone =
                        waitGone ||
                        (f.resource.kind == ResourceKind::DbCluster && f.resource.id == r.cluster &&
                         f.resource.account == r.account && f.resource.region == r.region);
                }
            }
            std::string failure =
                RunDeleteStep(writer, s.places[placeOf[step.finding]], step.action, r, waitGone);
            log->Write("orphans", failure.empty() ? 1 : 2, ActionName(step.action),
                       r.id + (failure.empty() ? ": done" : ": " + failure));
            outcome[step.finding] = failure;
        }
    }
    for (size_t i = 0; i < findings.size(); ++i) {
        // Rows carry an outcome only when deletion was asked.
        report.rows.push_back(OrphanRow{findings[i], o.remove ? outcome[i] : std::nullopt});
    }
    EvDebug::SetSink({});

    if (o.json) {
        std::printf("%s\n", OrphansJson(report, *log).dump(2).c_str());
    } else {
        std::printf("%s", OrphansTable(report, *log).c_str());
    }
    std::fflush(stdout);
    return OrphansExitStatus(report);
}

}  // namespace zrsohost
