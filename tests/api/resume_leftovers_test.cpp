// What a new run of a job does with what a dead earlier run of it left: each resource judged on
// its own (a table), then the plan over a whole set, and the tags read from a create's query
// and from a describe's element.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/resume_leftovers.h"
#include "common/ownership_tags.h"

using namespace ResumeLeftovers;

namespace {

const std::map<std::string, std::string> kOurs = {{OwnershipTags::MARKER, ""},
                                                   {OwnershipTags::JOB, "4242"},
                                                   {OwnershipTags::SOURCE, "/dev/xvdf"},
                                                   {OwnershipTags::OPERATION, "snap"}};

std::map<std::string, std::string> With(const char* key, const char* value) {
    std::map<std::string, std::string> tags = kOurs;
    if (value == nullptr) {
        tags.erase(key);
    } else {
        tags[key] = value;
    }
    return tags;
}

Wanted SnapOf(std::set<std::string> sources) {
    return {kOurs, std::move(sources), {"error"}};
}

Leftover Snap(const std::string& id, const std::string& volume, const std::string& state,
              std::map<std::string, std::string> tags = kOurs) {
    return {id, volume, state, std::move(tags), ""};
}

std::vector<std::string> Ids(const std::vector<Leftover>& leftovers) {
    std::vector<std::string> ids;
    for (const auto& l : leftovers) ids.push_back(l.id);
    return ids;
}

}  // namespace

TEST(ResumeLeftovers, JudgesEachResourceByMarkerOwnershipSourceAndState) {
    struct Case {
        const char* what;
        Leftover leftover;
        Verdict verdict;
    };
    const Case cases[] = {
        {"completed, right volume", Snap("a", "vol-1", "completed"), Verdict::ADOPT},
        {"pending, right volume", Snap("a", "vol-1", "pending"), Verdict::ADOPT},
        {"error state", Snap("a", "vol-1", "error"), Verdict::REMOVE},
        {"wrong volume", Snap("a", "vol-9", "completed"), Verdict::REMOVE},
        {"no marker", Snap("a", "vol-1", "completed", With(OwnershipTags::MARKER, nullptr)),
         Verdict::NOT_OURS},
        {"no marker, error state", Snap("a", "vol-1", "error", With(OwnershipTags::MARKER, nullptr)),
         Verdict::NOT_OURS},
        {"another job", Snap("a", "vol-1", "completed", With(OwnershipTags::JOB, "4241")),
         Verdict::NOT_OURS},
        {"another job, error state", Snap("a", "vol-1", "error", With(OwnershipTags::JOB, "4241")),
         Verdict::NOT_OURS},
        {"another device", Snap("a", "vol-1", "completed", With(OwnershipTags::SOURCE, "/dev/xvdg")),
         Verdict::NOT_OURS},
        {"no device tag", Snap("a", "vol-1", "completed", With(OwnershipTags::SOURCE, nullptr)),
         Verdict::NOT_OURS},
        {"another operation", Snap("a", "vol-1", "completed", With(OwnershipTags::OPERATION, "copy")),
         Verdict::NOT_OURS},
        {"made before ownership tags", Snap("a", "vol-1", "completed", {{OwnershipTags::MARKER, ""}}),
         Verdict::NOT_OURS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Judge(c.leftover, SnapOf({"vol-1"})), c.verdict)
            << c.what << ": " << VerdictName(Judge(c.leftover, SnapOf({"vol-1"})));
    }
    // A create outside any job has no earlier run: nothing is anybody's to adopt or remove.
    Wanted noJob = SnapOf({"vol-1"});
    noJob.ownership.erase(OwnershipTags::JOB);
    EXPECT_FALSE(Resumable(noJob));
    EXPECT_EQ(Judge(Snap("a", "vol-1", "completed", With(OwnershipTags::JOB, nullptr)), noJob),
              Verdict::NOT_OURS);
}

TEST(ResumeLeftovers, PlanAdoptsOneFullSetAndRemovesTheRest) {
    struct Case {
        const char* what;
        std::set<std::string> sources;
        std::vector<Leftover> found;
        std::vector<std::string> adopt, remove;
    };
    const Case cases[] = {
        {"nothing left", {"vol-1"}, {}, {}, {}},
        {"a whole set of an instance",
         {"vol-1", "vol-2"},
         {Snap("a", "vol-1", "pending"), Snap("b", "vol-2", "completed")},
         {"a", "b"},
         {}},
        {"a set missing a volume is made afresh",
         {"vol-1", "vol-2"},
         {Snap("a", "vol-1", "pending")},
         {},
         {"a"}},
        {"one of the set failed: all go",
         {"vol-1", "vol-2"},
         {Snap("a", "vol-1", "completed"), Snap("b", "vol-2", "error")},
         {},
         {"b", "a"}},
        {"two runs left one each: the completed one is kept",
         {"vol-1"},
         {Snap("a", "vol-1", "pending"), Snap("b", "vol-1", "completed")},
         {"b"},
         {"a"}},
        {"others' are not touched",
         {"vol-1"},
         {Snap("x", "vol-1", "completed", With(OwnershipTags::JOB, "1")),
          Snap("a", "vol-1", "completed")},
         {"a"},
         {}},
        {"a volume no longer attached goes",
         {"vol-1"},
         {Snap("a", "vol-1", "completed"), Snap("z", "vol-9", "completed")},
         {"a"},
         {"z"}},
    };
    for (const Case& c : cases) {
        const Plan plan = PlanFor(c.found, SnapOf(c.sources));
        EXPECT_EQ(Ids(plan.adopt), c.adopt) << c.what;
        std::vector<std::string> removed = Ids(plan.remove), wanted = c.remove;
        std::sort(removed.begin(), removed.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(removed, wanted) << c.what;
    }
}

TEST(ResumeLeftovers, ReadsTagsOfCreatesAndOfDescribedResources) {
    const std::string ec2 =
        "Action=CreateVolume&SnapshotId=snap-1&TagSpecification.1.ResourceType=volume"
        "&TagSpecification.1.Tag.1.Key=Description&TagSpecification.1.Tag.1.Value=a%20b"
        "&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_&TagSpecification.1.Tag.2.Value="
        "&TagSpecification.1.Tag.3.Key=_RQ_JOB_&TagSpecification.1.Tag.3.Value=5151"
        "&TagSpecification.1.Tag.4.Key=_RQ_SOURCE_&TagSpecification.1.Tag.4.Value=%2Fdev%2Fxvdf";
    EXPECT_EQ(OwnershipOf(TagsOfQuery(ec2)),
              (std::map<std::string, std::string>{{"_RQ_BACKUP_", ""},
                                                  {"_RQ_JOB_", "5151"},
                                                  {"_RQ_SOURCE_", "/dev/xvdf"}}));
    const std::string rds =
        "Action=CreateDBSnapshot&DBInstanceIdentifier=db&Tags.member.1.Key=_RQ_JOB_"
        "&Tags.member.1.Value=6262&Tags.member.2.Key=_RQ_BACKUP_&Tags.member.2.Value=";
    EXPECT_EQ(TagsOfQuery(rds).at("_RQ_JOB_"), "6262");
    EXPECT_EQ(TagsOfQuery(rds).count("_RQ_BACKUP_"), 1u);
    EXPECT_TRUE(TagsOfQuery("Action=CreateSnapshot&VolumeId=vol-1").empty());

    EXPECT_EQ(TagsOfItem("<item><snapshotId>s</snapshotId><tagSet><item><key>_RQ_JOB_</key>"
                         "<value>7</value></item><item><key>_RQ_BACKUP_</key><value/></item>"
                         "</tagSet></item>"),
              (std::map<std::string, std::string>{{"_RQ_BACKUP_", ""}, {"_RQ_JOB_", "7"}}));
    EXPECT_EQ(TagsOfItem("<DBSnapshot><TagList><Tag><Key>_RQ_JOB_</Key><Value>8</Value></Tag>"
                         "</TagList></DBSnapshot>"),
              (std::map<std::string, std::string>{{"_RQ_JOB_", "8"}}));
}
