// What `zrso-host orphans` decides without AWS: whose a resource is, whether it is an orphan,
// the order of a deletion, the texts it reads, its exit status and its command line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/ownership_tags.h"
#include "tools/orphans/orphans_command.h"
#include "tools/orphans/orphans_model.h"
#include "tools/orphans/orphans_report.h"

namespace zrsohost {
namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kHour = 3600;
const std::string kMarker = OwnershipTags::MARKER;

Resource Make(ResourceKind kind, const std::string& id, std::map<std::string, std::string> tags,
              int64_t age = 2 * kHour) {
    Resource r;
    r.kind = kind;
    r.id = id;
    r.tags = std::move(tags);
    r.created = kNow - age;
    r.account = "123456789012";
    r.region = "us-east-1";
    return r;
}

TEST(OrphansOwner, TheOwnershipTagFirstThenTheTextsThePlugInWrites) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> tags;
        std::string description, imageName;
        std::string job, how;
    };
    const std::vector<Case> cases = {
        {"ownership tag wins over a description",
         {{OwnershipTags::JOB, "77"},
          {"Description", "Snapshot_created_by_Quorvanta_for_job_9._Source_RDSInstance_db"}},
         "",
         "",
         "77",
         "ownership tag"},
        {"EBS snapshot of CreateSnapshots: only the description field, the default UUID inside",
         {{kMarker, ""}},
         "Snapshot_created_by_Quorvanta_for._Source_volume_vol-0abc_SP_7_4242_1_1700000000",
         "",
         "4242",
         "description"},
        {"EBS snapshot of a volume a revert made: the volume's Description tag came along",
         {{kMarker, ""}, {"Description", "Volume_created_by_Quorvanta_for_job_91"}},
         "Snapshot_created_by_Quorvanta_for._Source_volume_vol-0abc_SP_7_4242_1_1700000000",
         "",
         "4242",
         "description"},
        {"EBS snapshot tagged after the snap: its Name tag is the default UUID",
         {{"Name", "SP_7_4243_1_1700000000"}},
         "",
         "",
         "4243",
         "Name tag"},
        {"copy of an EBS snapshot",
         {{"Description",
           "CopyOf_Snapshot_created_by_Quorvanta_for._Source_volume_vol-1_SP_7_55_1_1700000000"}},
         "",
         "",
         "55",
         "description"},
        {"mount volume",
         {{"Description", "Volume_created_by_Quorvanta_for_job_91_at_1700000000"}},
         "",
         "",
         "91",
         "description"},
        {"RDS snapshot",
         {{"Description", "Snapshot_created_by_Quorvanta_for_job_12._Source_RDSInstance_db1"}},
         "",
         "",
         "12",
         "description"},
        {"mount volume named before its description was read",
         {{"Name", "_RQ_BACKUP_4242_snap-0abc"}},
         "",
         "",
         "4242",
         "Name tag"},
        {"image name", {}, "", "AMI_FOR_SP_7_31_1_1700000000", "31", "name"},
        {"a user's name with underscores is no job in a description",
         {{"Description", "backup_of_db_2024_01"}},
         "",
         "",
         "",
         ""},
        {"nothing to go by", {{kMarker, ""}}, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = Make(ResourceKind::EbsSnapshot, "snap-1", c.tags);
        r.description = c.description;
        r.name = c.imageName;
        Owner o = OwnerOf(r);
        EXPECT_EQ(o.job, c.job);
        EXPECT_EQ(o.how, c.how);
    }
}

TEST(OrphansClassify, OnlyMarkedOldEnoughResourcesOfTheJobsThatNoRecordHolds) {
    Holdings h;
    h.jobs = {"4242"};
    AddHeldValues(h, "/dev/xvdf", "snap-held", "/dev/xvdg",
                  {"snapUUID:snap-meta;sourceRegion:us-east-1;sourceSDDevice:/dev/sdk;",
                   "snapUUID:snap-clean1;targetRegion:us-east-1;<<>>snapUUID:snap-clean2;"});
    AddHeldValues(h, "/us-east-1/db", "db-snap-1", "/us-east-1/restored-db", {});
    AddHeldValues(h, "", "CopyOf-db-snap-1", "", {});
    h.localInstance = "i-proxy";
    const std::map<std::string, std::string> ours = {{kMarker, ""}, {OwnershipTags::JOB, "4242"}};
    auto attached = [&](std::map<std::string, std::string> tags, const std::string& instance,
                        const std::string& device) {
        Resource r = Make(ResourceKind::EbsVolume, "vol-a", std::move(tags));
        r.attachments.push_back({instance, device});
        r.state = "in-use";
        return r;
    };
    struct Case {
        const char* name;
        Resource resource;
        bool all;
        int64_t olderThan;
        bool orphan;
    };
    std::map<std::string, std::string> mountTags = ours;
    mountTags[OwnershipTags::OPERATION] = OwnershipTags::Operation::MOUNT;
    std::map<std::string, std::string> restoreTestTags = ours;
    restoreTestTags[OwnershipTags::OPERATION] = OwnershipTags::Operation::RESTORE_TEST;
    std::map<std::string, std::string> revertTags = ours;
    revertTags[OwnershipTags::OPERATION] = OwnershipTags::Operation::REVERT;
    Resource automated = Make(ResourceKind::DbSnapshot, "rds:db-2026", ours);
    automated.snapshotType = "automated";
    Resource unknownAge = Make(ResourceKind::EbsSnapshot, "snap-t", ours);
    unknownAge.created = -1;
    const std::vector<Case> cases = {
        {"a snapshot of the job nobody holds", Make(ResourceKind::EbsSnapshot, "snap-x", ours),
         false, kHour, true},
        {"no marker tag, whatever its job",
         Make(ResourceKind::EbsSnapshot, "snap-x", {{OwnershipTags::JOB, "4242"}}), true, 0, false},
        {"too young", Make(ResourceKind::EbsSnapshot, "snap-x", ours, 59 * 60), false, kHour,
         false},
        {"young but --older-than 0", Make(ResourceKind::EbsSnapshot, "snap-x", ours, 10), false, 0,
         true},
        {"no creation time: judged only with --older-than 0", unknownAge, false, kHour, false},
        {"another job",
         Make(ResourceKind::EbsSnapshot, "snap-x", {{kMarker, ""}, {OwnershipTags::JOB, "1"}}),
         false, kHour, false},
        {"another job with --all",
         Make(ResourceKind::EbsSnapshot, "snap-x", {{kMarker, ""}, {OwnershipTags::JOB, "1"}}),
         true, kHour, true},
        {"no job known: only with --all",
         Make(ResourceKind::EbsSnapshot, "snap-x", {{kMarker, ""}}), false, kHour, false},
        {"held as the snapshot UUID", Make(ResourceKind::EbsSnapshot, "snap-held", ours), true,
         kHour, false},
        {"held by the snapshot metadata", Make(ResourceKind::EbsSnapshot, "snap-meta", ours), true,
         kHour, false},
        {"held by the second piece of the cleanup list",
         Make(ResourceKind::EbsSnapshot, "snap-clean2", ours), true, kHour, false},
        {"restored DB held as the snap device of its mount",
         Make(ResourceKind::DbInstance, "restored-db", ours), true, kHour, false},
        {"an RDS copy held under the case the record gives (RDS keeps lower case)",
         Make(ResourceKind::DbSnapshot, "copyof-db-snap-1", ours), true, kHour, false},
        {"another restored DB", Make(ResourceKind::DbInstance, "restored-db2", ours), true, kHour,
         true},
        {"automated snapshot", automated, true, 0, false},
        {"mount volume attached to the proxy under the record's snap device",
         attached(mountTags, "i-proxy", "/dev/sdg"), true, kHour, false},
        {"mount volume attached elsewhere", attached(mountTags, "i-proxy", "/dev/sdh"), false,
         kHour, true},
        {"a restore test's scratch volume attached, at the source's device or not",
         attached(restoreTestTags, "i-other", "/dev/sdf"), false, kHour, true},
        {"a revert's volume attached is the source's disk",
         attached(revertTags, "i-other", "/dev/sdf"), true, kHour, false},
        {"an attached volume of old tags only when its description is a mount's",
         attached({{kMarker, ""}, {"Description", "Volume_created_by_Quorvanta_for_job_4242_at_1"}},
                  "i-other", "/dev/sdf"),
         false, kHour, true},
        {"an attached volume of old tags at a record's source device (a revert's)",
         attached({{kMarker, ""}, {"Description", "Volume_created_by_Quorvanta_for_job_4242"}},
                  "i-other", "/dev/sdf"),
         true, kHour, false},
        {"an attached volume of old tags at a metadata's source device (a revert's)",
         attached({{kMarker, ""}, {"Description", "Volume_created_by_Quorvanta_for_job_4242"}},
                  "i-other", "/dev/xvdk"),
         true, kHour, false},
        {"an attached volume of old tags at a free device (a mount's)",
         attached({{kMarker, ""}, {"Description", "Volume_created_by_Quorvanta_for_job_4242"}},
                  "i-other", "/dev/sdi"),
         false, kHour, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrphanFilter f;
        f.all = c.all;
        f.olderThan = c.olderThan;
        f.now = kNow;
        EXPECT_EQ(Classify(c.resource, h, f).has_value(), c.orphan);
    }
    // The row says why, and whose.
    OrphanFilter f;
    f.now = kNow;
    Resource available = Make(ResourceKind::EbsVolume, "vol-b", ours);
    available.state = "available";
    auto found = Classify(available, h, f);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job, "4242");
    EXPECT_EQ(found->why, "available; held by no record; job 4242 by ownership tag");
}

TEST(OrphansPlan, DeletionRunsInASafeOrderAndNeverTouchesAnUnmarkedResource) {
    const std::map<std::string, std::string> marked = {{kMarker, ""}};
    std::vector<Finding> findings;
    auto add = [&](Resource r) { findings.push_back(Finding{std::move(r), "", ""}); };
    add(Make(ResourceKind::EbsSnapshot, "snap-1", marked));   // 0
    add(Make(ResourceKind::DbCluster, "cluster-1", marked));  // 1
    Resource attached = Make(ResourceKind::EbsVolume, "vol-1", marked);
    attached.attachments.push_back({"i-1", "/dev/sdf"});
    add(attached);                                                                        // 2
    add(Make(ResourceKind::Image, "ami-1", marked));                                      // 3
    add(Make(ResourceKind::DbInstance, "db-1", marked));                                  // 4
    add(Make(ResourceKind::EbsVolume, "vol-2", marked));                                  // 5
    add(Make(ResourceKind::EbsSnapshot, "snap-unmarked", {{"Name", "_RQ_BACKUP_1_x"}}));  // 6
    add(Make(ResourceKind::RedshiftSnapshot, "rs-1", marked));                            // 7
    add(Make(ResourceKind::RedshiftCluster, "rsc-1", marked));                            // 8
    add(Make(ResourceKind::DbClusterSnapshot, "cs-1", marked));                           // 9

    std::vector<std::pair<DeleteAction, size_t>> got;
    for (const DeleteStep& s : PlanDeletion(findings)) got.emplace_back(s.action, s.finding);
    const std::vector<std::pair<DeleteAction, size_t>> want = {
        {DeleteAction::DeleteDbInstance, 4},
        {DeleteAction::DeleteDbCluster, 1},
        {DeleteAction::DeleteRedshiftCluster, 8},
        {DeleteAction::DetachVolume, 2},
        {DeleteAction::DeleteVolume, 2},
        {DeleteAction::DeleteVolume, 5},
        {DeleteAction::DeregisterImage, 3},
        {DeleteAction::DeleteEbsSnapshot, 0},
        {DeleteAction::DeleteDbClusterSnapshot, 9},
        {DeleteAction::DeleteRedshiftSnapshot, 7},
    };
    EXPECT_EQ(got, want);
}

TEST(OrphansTexts, DurationsAndAwsTimes) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> durations = {
        {"0", 0},
        {"45m", 2700},
        {"2h", 7200},
        {"1d", 86400},
        {"90s", 90},
        {"", std::nullopt},
        {"h", std::nullopt},
        {"2", std::nullopt},
        {"-1h", std::nullopt},
        {"1.5h", std::nullopt},
        {"1w", std::nullopt},
        {"2H", std::nullopt},
    };
    for (const auto& [text, seconds] : durations) EXPECT_EQ(ParseDuration(text), seconds) << text;

    const std::vector<std::pair<std::string, std::optional<int64_t>>> times = {
        {"2026-12-13T13:44:01.000Z", 1797169441},
        {"2026-12-13T13:44:01Z", 1797169441},
        {"2026-12-13T13:44:01+00:00", 1797169441},
        {"2026-12-13T15:44:01+02:00", 1797169441},
        {"2026-12-13T13:44:01.123456+00:00", 1797169441},
        {"2026-12-13", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-13-13T13:44:01Z", std::nullopt},
    };
    for (const auto& [text, seconds] : times) EXPECT_EQ(ParseAwsTime(text), seconds) << text;
    EXPECT_EQ(TimeText(1797169441), "2026-12-13 13:44Z");
    EXPECT_EQ(JobOfDefaultUUID("SP_7_4242_1_1700000000"), "4242");
    EXPECT_EQ(JobOfDefaultUUID("SP_7_x_1"), "");
    EXPECT_EQ(JobOfDefaultUUID("snap-0123"), "");
}

TEST(OrphansReport, ExitStatusSaysWhatRemains) {
    Finding f{Make(ResourceKind::EbsSnapshot, "snap-1", {{kMarker, ""}}), "1", "why"};
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> outcomes;  // one row each
        std::vector<std::string> problems;
        bool deleteAsked;
        int exit;
    };
    const std::vector<Case> cases = {
        {"nothing found", {}, {}, false, 0},
        {"found, not asked to delete", {std::nullopt}, {}, false, 1},
        {"all deleted", {std::string(), std::string()}, {}, true, 0},
        {"one deletion failed",
         {std::string(), std::string("DeleteSnapshot: HTTP 400")},
         {},
         true,
         1},
        {"a listing failed", {}, {"ec2 us-west-2: no answer"}, false, 69},
        {"a listing failed, the rest deleted", {std::string()}, {"rds: no answer"}, true, 69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrphansReport r;
        r.deleteAsked = c.deleteAsked;
        r.problems = c.problems;
        for (const auto& o : c.outcomes) r.rows.push_back(OrphanRow{f, o});
        EXPECT_EQ(OrphansExitStatus(r), c.exit);
    }
}

TEST(OrphansCommandLine, OptionsAndTheirErrors) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> files;
        bool all, remove, json;
        int64_t olderThan;
        std::string error;  // part of the message
    };
    const std::vector<Case> cases = {
        {{"job.json"}, true, {"job.json"}, false, false, false, 3600, ""},
        {{"a.json", "b.json", "--all", "--delete", "--json", "--older-than", "0"},
         true,
         {"a.json", "b.json"},
         true,
         true,
         true,
         0,
         ""},
        {{"--older-than=2h", "s.json"}, true, {"s.json"}, false, false, false, 7200, ""},
        {{}, false, {}, false, false, false, 0, "at least one JOB or STATE"},
        {{"a.json", "--older-than", "soon"}, false, {}, false, false, false, 0, "--older-than"},
        {{"a.json", "--older-than"}, false, {}, false, false, false, 0, "needs a value"},
        {{"a.json", "--force"}, false, {}, false, false, false, 0, "unknown option --force"},
        {{"a.json", "--delete=yes"}, false, {}, false, false, false, 0, "takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        OrphansOptions o;
        std::string error;
        ASSERT_EQ(ParseOrphansArgs(c.args, o, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(o.files, c.files);
        EXPECT_EQ(o.all, c.all);
        EXPECT_EQ(o.remove, c.remove);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.olderThan, c.olderThan);
    }
}

}  // namespace
}  // namespace zrsohost
