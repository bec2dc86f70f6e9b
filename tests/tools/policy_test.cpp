// The action table against the services' own models, and the IAM documents `zrso-host policy`
// writes from it: what each kind of job gets, and the rules every document keeps (no wildcard
// actions, destroying calls only on marked resources, tags only inside creates).

#include <gtest/gtest.h>

#include <set>

#include "tests/support/botocore_reference.h"
#include "tools/policy/action_table.h"
#include "tools/policy/policy_document.h"

using namespace zrsohost;

namespace {

// The operations of botocore's models, by service; fails the test when they cannot be had.
Json BotocoreOperations() {
    return botocore_ref::Run("../tools/botocore_operations.py");
}

TEST(ActionTable, EveryActionIsAnOperationOfItsService) {
    // models maps each botocore model name to its list of operation names, and the loops below
    // compare those names against the action names.
    const Json models = BotocoreOperations();
    ASSERT_TRUE(models.is_object()) << "botocore's service models could not be read (python3 "
                                       "with botocore is needed)";
    // IAM splits one API call into two permissions here.
    const std::map<std::string, std::string> iamOnly = {{"kms:ReEncryptFrom", "ReEncrypt"},
                                                        {"kms:ReEncryptTo", "ReEncrypt"}};
    // The models that answer for an action prefix: DocumentDB speaks through rds: actions.
    const std::map<std::string, std::vector<std::string>> models_of = {
        {"ec2", {"ec2"}}, {"rds", {"rds", "docdb"}}, {"redshift", {"redshift"}},
        {"kms", {"kms"}}, {"sts", {"sts"}},          {"iam", {"iam"}}};
    // Each action is checked against the models listed for its prefix. An unknown prefix ends the
    // test, because no model could answer for it.
    for (const ActionUse& u : ActionTable()) {
        const std::string action = u.action;
        const std::string service = ServiceOfAction(action);
        ASSERT_TRUE(models_of.count(service)) << action << ": not a service the plug-in calls";
        std::string name = NameOfAction(action);
        // The kms ReEncrypt permissions are each compared against the single ReEncrypt operation
        // instead of their own names.
        if (iamOnly.count(action)) name = iamOnly.at(action);
        bool found = false;
        for (const auto& model : models_of.at(service)) {
            // found latches once any model has the name, so an rds: action passes if either the
            // rds or the docdb model lists it.
            for (const auto& op : models[model]) found = found || op.get<std::string>() == name;
        }
        EXPECT_TRUE(found) << action << " (operation " << u.operation << ") is in no model of "
                           << service;
    }
}

TEST(ActionTable, DocumentDbActionsAreOperationsOfTheDocumentDbModel) {
    const Json models = BotocoreOperations();
    ASSERT_TRUE(models.is_object());
    for (const ActionUse& u : ActionTable()) {
        // Only DocumentDB entries are checked here, and only against the docdb model. The rds
        // model alone may not cover them.
        if (u.kind != ResourceKind::DocumentDb) continue;
        bool found = false;
        for (const auto& op : models["docdb"]) found = found || op == NameOfAction(u.action);
        EXPECT_TRUE(found) << u.action << " is not a DocumentDB call";
    }
}

// ---------------------------------------------------------------------------------------

const char* const kAccount = "111122223333";
const char* const kTargetAccount = "444455556666";

// The array properties string uses the unquoted key:value form the tool reads. user becomes
// hostUserName, which here is either an access key id or a role ARN.
std::string Array(const std::string& user) {
    return "{hostid:3,arrayId:7,hostUserName:" + user + ",hostPassword:secret,engineName:Amazon}";
}

// Every device belongs to the array "acct". appType defaults to 33, and a few cases pass another
// value.
Json Device(const std::string& source, const std::string& flags, int appType = 33) {
    return Json{
        {"sourceDevice", source}, {"snapFlags", flags}, {"array", "acct"}, {"appType", appType}};
}

// A non-null host adds the host section and a second array "target" with id 8. Its user is the
// copy role in kTargetAccount, so the host's cross-account settings can point at it through
// arrayId 8.
Job MakeJob(const Json& devices, const std::string& user = "AKIAEXAMPLE00000001",
            const Json& host = Json()) {
    Json doc{{"arrays", Json{{"acct", Json{{"id", 7}, {"properties", Array(user)}}}}},
             {"devices", devices}};
    if (!host.is_null()) {
        doc["host"] = host;
        doc["arrays"]["target"] = Json{{"id", 8},
                                       {"properties", Array(std::string("arn:aws:iam::") +
                                                            kTargetAccount + ":role/zrso-copy")}};
    }
    // The job goes through ParseJob as dumped text, the same way a job file's contents would.
    return ParseJob(doc.dump(), "job.json", true);
}

// IAM accepts Action and Resource either as one string or as a list. This turns both forms into a
// list.
std::vector<std::string> Strings(const Json& value) {
    if (value.is_string()) return {value.get<std::string>()};
    std::vector<std::string> out;
    for (const auto& v : value) out.push_back(v.get<std::string>());
    return out;
}

// Every statement of `policy` that allows `action` on a resource matching `resourcePart`.
std::vector<Json> Allowing(const Json& policy, const std::string& action,
                           const std::string& resourcePart = "") {
    std::vector<Json> out;
    for (const auto& st : policy["Statement"]) {
        const auto actions = Strings(st["Action"]);
        // The action must appear exactly as listed. With the default empty resourcePart, every
        // resource matches.
        if (std::find(actions.begin(), actions.end(), action) == actions.end()) continue;
        for (const auto& r : Strings(st["Resource"])) {
            // break stops a statement from being added twice when several of its resources match.
            if (r.find(resourcePart) != std::string::npos) {
                out.push_back(st);
                break;
            }
        }
    }
    return out;
}

Json StatementNamed(const Json& policy, const std::string& sid) {
    for (const auto& st : policy["Statement"]) {
        if (st["Sid"] == sid) return st;
    }
    // A null Json means no statement has that Sid. Callers test for it with is_null.
    return Json();
}

// The rules every document keeps, whatever the job.
void ExpectRulesKept(const Json& policy, const std::set<std::string>& regions) {
    ASSERT_EQ(policy["Version"], "2012-10-17");
    std::set<std::string> sids;
    for (const auto& st : policy["Statement"]) {
        const std::string sid = st["Sid"];
        // insert fails on a Sid already seen, so every Sid in a document must be unique.
        EXPECT_TRUE(sids.insert(sid).second) << "two statements named " << sid;
        EXPECT_EQ(st["Effect"], "Allow");
        for (const auto& action : Strings(st["Action"])) {
            EXPECT_EQ(action.find('*'), std::string::npos) << sid << " allows " << action;
            EXPECT_NE(action.find(':'), std::string::npos) << sid << " allows " << action;
        }
        for (const auto& r : Strings(st["Resource"])) {
            // A "*" resource is accepted only when every action of the statement reads: Describe,
            // List or Get names, or SimulatePrincipalPolicy.
            if (r == "*") {
                // Only reads go without a resource.
                for (const auto& action : Strings(st["Action"])) {
                    const std::string name = NameOfAction(action);
                    EXPECT_TRUE(name.rfind("Describe", 0) == 0 || name.rfind("List", 0) == 0 ||
                                name.rfind("Get", 0) == 0 || name == "SimulatePrincipalPolicy")
                        << action << " on every resource";
                }
                continue;
            }
            // IAM ARNs carry no region, so only the other ARNs are checked against the job's
            // regions.
            if (r.find(":iam::") != std::string::npos) continue;
            const std::string region = r.substr(r.find(':', r.find(':', 4) + 1) + 1);
            EXPECT_TRUE(regions.count(region.substr(0, region.find(':'))))
                << sid << ": " << r << " is outside the job's regions";
        }
        const std::string text = st.dump();
        for (const auto& action : Strings(st["Action"])) {
            const std::string name = NameOfAction(action);
            // Destroying means Delete*, DeregisterImage, or a Modify* call on a SnapshotAttribute.
            const bool destroys = name.rfind("Delete", 0) == 0 || name == "DeregisterImage" ||
                                  (name.rfind("Modify", 0) == 0 &&
                                   name.find("SnapshotAttribute") != std::string::npos);
            // Only the revert statement is exempt. Any other destroying statement must name a tag
            // key ending in "ag/" plus the marker, and must use a Null operator. The check is on
            // the dumped text, so it accepts every per-type key such as ResourceTag/ or db-tag/.
            if (destroys && sid != "RevertReplacesSourceVolume") {
                EXPECT_NE(text.find(std::string("ag/") + OwnershipTags::MARKER), std::string::npos)
                    << sid << " allows " << action << " without the marker tag: " << text;
                EXPECT_NE(text.find("\"Null\""), std::string::npos) << text;
            }
            // Creates other than tagging and grants must demand the marker in the request's tags.
            // Statements whose Sid starts with UseSources, and UseRdsGroupsInRestores, are exempt.
            if (name.rfind("Create", 0) == 0 && name != "CreateTags" && name != "CreateGrant" &&
                sid.rfind("UseSources", 0) != 0 && sid != "UseRdsGroupsInRestores") {
                EXPECT_NE(text.find(std::string("aws:RequestTag/") + OwnershipTags::MARKER),
                          std::string::npos)
                    << sid << " allows " << action << " without the tag in the request";
            }
            // ec2:CreateTags may appear only inside a create, found through ec2:CreateAction, or
            // under exactly the one condition that the resource already has the marker tag.
            if (action == "ec2:CreateTags") {
                // Inside a create, or on what carries the marker already: never puts it on
                // anything else.
                EXPECT_TRUE(text.find("ec2:CreateAction") != std::string::npos ||
                            st["Condition"] ==
                                Json({{"Null", {{"ec2:ResourceTag/_RQ_BACKUP_", "false"}}}}))
                    << text;
            }
            // Grants must be held either to AWS resources or to named grantee principals.
            if (action == "kms:CreateGrant") {
                EXPECT_TRUE(text.find("kms:GrantIsForAWSResource") != std::string::npos ||
                            text.find("kms:GranteePrincipal") != std::string::npos)
                    << text;
            }
        }
    }
}

// One kind of job and what its single document must hold. Each allowed entry splits at its first
// space into an action and a resource part. Absent actions are checked against any resource.
struct JobCase {
    const char* name;
    Json devices;
    std::vector<std::string> operations;
    std::set<std::string> regions;
    std::vector<std::string> allowed;  // "action resource-part" allowed
    std::vector<std::string> absent;   // actions no statement allows
};

// Every case asks for one document and checks it against the shared rules, its allowed and absent
// lists, and the lack of a revert statement, since the defaults leave revert out.
TEST(PolicyDocument, JobsGetTheirCallsAndNoOthers) {
    const std::vector<std::string> defaults = DefaultPolicyOperations();
    const std::vector<JobCase> cases = {
        {"ebs volumes",
         Json::array(
             {Device("/us-east-1/xvdf", "0x100000000"), Device("/us-east-1/xvdg", "0x100000000")}),
         defaults,
         {"us-east-1"},
         {"ec2:CreateSnapshots arn:aws:ec2:us-east-1::snapshot/*",
          "ec2:CreateSnapshots arn:aws:ec2:us-east-1:*:instance/*",
          "ec2:DeleteSnapshot arn:aws:ec2:us-east-1::snapshot/*",
          "ec2:DeleteVolume arn:aws:ec2:us-east-1:*:volume/*",
          "ec2:DetachVolume arn:aws:ec2:us-east-1:*:instance/*", "ec2:DescribeSnapshots *",
          "sts:GetCallerIdentity *"},
         {"rds:DeleteDBSnapshot", "redshift:DeleteCluster", "ec2:DeregisterImage",
          "kms:CreateGrant"}},
        // The proxy's region is known only on the instance.
        {"ebs by local path",
         Json::array({Device("/dev/xvdf", "0x100000000")}),
         defaults,
         {"*"},
         {"ec2:CreateSnapshots arn:aws:ec2:*::snapshot/*",
          "ec2:DeleteVolume arn:aws:ec2:*:*:volume/*"},
         {"rds:DescribeDBInstances"}},
        {"ebs snap only",
         Json::array({Device("/eu-west-1/xvdf", "0x100000000")}),
         {"snap"},
         {"eu-west-1"},
         {"ec2:CreateSnapshots arn:aws:ec2:eu-west-1::snapshot/*"},
         {"ec2:DeleteVolume", "ec2:CreateVolume", "ec2:AttachVolume"}},
        {"whole instance",
         Json::array({Device("/us-west-2/i-0abc", "0x100000000", 106)}),
         defaults,
         {"us-west-2"},
         {"ec2:CreateImage arn:aws:ec2:us-west-2::image/*",
          "ec2:DeregisterImage arn:aws:ec2:us-west-2::image/*"},
         {"ec2:CreateVolume", "ec2:DeleteVolume"}},
        {"rds and ebs",
         Json::array({Device("/us-east-1/xvdf", "0x100000000"),
                      Device("/us-west-2/orders-db", "0x80000000")}),
         defaults,
         {"us-east-1", "us-west-2"},
         {"rds:CreateDBSnapshot arn:aws:rds:us-west-2:*:snapshot:*",
          "rds:CreateDBSnapshot arn:aws:rds:us-west-2:*:db:*",
          "rds:DeleteDBSnapshot arn:aws:rds:us-west-2:*:snapshot:*",
          "rds:DeleteDBInstance arn:aws:rds:us-west-2:*:db:*",
          "rds:DeleteDBCluster arn:aws:rds:us-west-2:*:cluster:*",
          "rds:AddTagsToResource arn:aws:rds:us-west-2:*:snapshot:*"},
         {"redshift:DeleteCluster"}},
        {"redshift",
         Json::array({Device("/us-east-1/warehouse", "0x20000000000")}),
         defaults,
         {"us-east-1"},
         {"redshift:DeleteClusterSnapshot arn:aws:redshift:us-east-1:*:snapshot:*/*",
          "redshift:RestoreFromClusterSnapshot arn:aws:redshift:us-east-1:*:cluster:*"},
         {"ec2:CreateSnapshots", "rds:DeleteDBCluster"}},
        {"documentdb",
         Json::array({Device("/us-east-1/docs", "0x40000000000")}),
         defaults,
         {"us-east-1"},
         {"rds:DeleteDBClusterSnapshot arn:aws:rds:us-east-1:*:cluster-snapshot:*",
          "rds:CreateDBInstance arn:aws:rds:us-east-1:*:db:*"},
         {"rds:DeleteDBSnapshot", "ec2:DescribeVolumes"}},
    };
    // In the "ebs by local path" case, the device names no region, so the expected ARNs use "*" as
    // their region. The region check then needs "*" in the region set.
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Jobs with one array and no host yield a single document. The assertion fails for any
        // case that splits.
        const auto docs = JobPolicies(MakeJob(c.devices), c.operations);
        ASSERT_EQ(docs.size(), 1u);
        const Json& p = docs[0].document;
        ExpectRulesKept(p, c.regions);
        for (const auto& entry : c.allowed) {
            const std::string action = entry.substr(0, entry.find(' '));
            const std::string resource = entry.substr(entry.find(' ') + 1);
            EXPECT_FALSE(Allowing(p, action, resource).empty())
                << action << " on " << resource << " is not allowed: " << p.dump(1);
        }
        for (const auto& action : c.absent) {
            EXPECT_TRUE(Allowing(p, action).empty()) << action << " is allowed";
        }
        EXPECT_TRUE(StatementNamed(p, "RevertReplacesSourceVolume").is_null());
    }
}

// Three device kinds in one region, so a single document holds EC2, RDS and Redshift statements
// together.
TEST(PolicyDocument, DestroyingCallsNeedTheMarkerTagOfTheirResourceType) {
    const auto docs =
        JobPolicies(MakeJob(Json::array({Device("/us-east-1/xvdf", "0x100000000"),
                                         Device("/us-east-1/orders", "0x80000000"),
                                         Device("/us-east-1/warehouse", "0x20000000000")})),
                    DefaultPolicyOperations());
    const Json& p = docs[0].document;
    struct Want {
        const char* action;
        const char* resource;
        const char* key;
    };
    // Each destroying call, paired with a resource part that picks out its statement, and the tag
    // key its condition must test. RDS keys name the resource type, while Redshift uses
    // aws:ResourceTag.
    const Want wants[] = {
        {"ec2:DeleteSnapshot", "::snapshot/*", "ec2:ResourceTag/_RQ_BACKUP_"},
        {"ec2:DeleteVolume", ":volume/*", "ec2:ResourceTag/_RQ_BACKUP_"},
        {"ec2:DetachVolume", ":volume/*", "ec2:ResourceTag/_RQ_BACKUP_"},
        {"rds:DeleteDBSnapshot", ":snapshot:*", "rds:snapshot-tag/_RQ_BACKUP_"},
        {"rds:DeleteDBClusterSnapshot", ":cluster-snapshot:*",
         "rds:cluster-snapshot-tag/_RQ_BACKUP_"},
        {"rds:DeleteDBInstance", ":db:*", "rds:db-tag/_RQ_BACKUP_"},
        {"rds:DeleteDBCluster", ":cluster:*", "rds:cluster-tag/_RQ_BACKUP_"},
        {"redshift:DeleteCluster", ":cluster:*", "aws:ResourceTag/_RQ_BACKUP_"},
        {"redshift:DeleteClusterSnapshot", ":snapshot:*/*", "aws:ResourceTag/_RQ_BACKUP_"},
    };
    for (const Want& w : wants) {
        const auto found = Allowing(p, w.action, w.resource);
        // Exactly one statement may allow each pair. A second one would be a second way past the
        // condition.
        ASSERT_EQ(found.size(), 1u) << w.action << " " << w.resource;
        // The condition must be only the Null test with "false", which means the resource must
        // already carry the marker tag. Any extra or looser test fails the equality.
        EXPECT_EQ(found[0]["Condition"], Json({{"Null", {{w.key, "false"}}}})) << w.action;
        // RDS names its tag key per type: the statement covers nothing but that type.
        for (const auto& r : Strings(found[0]["Resource"])) {
            if (r.find(":rds:") != std::string::npos) {
                EXPECT_NE(r.find(w.resource), std::string::npos) << r;
            }
        }
    }
    // Tagging: EC2 only inside the job's own creates, or again on what carries the marker.
    const auto tagging = Allowing(p, "ec2:CreateTags");
    // Two CreateTags statements, in this order: the one bound to creates, then the one for
    // resources already marked.
    ASSERT_EQ(tagging.size(), 2u);
    EXPECT_EQ(tagging[1]["Sid"], "RetagOnlyMarkedResources");
    // The create-bound statement lists exactly four EC2 create calls, compared as a set so their
    // order does not matter.
    const auto creates = Strings(tagging[0]["Condition"]["StringEquals"]["ec2:CreateAction"]);
    EXPECT_EQ(std::set<std::string>(creates.begin(), creates.end()),
              (std::set<std::string>{"CreateSnapshots", "CreateSnapshot", "CreateVolume",
                                     "CopySnapshot"}));
}

TEST(PolicyDocument, RevertGetsItsOwnStatementOnlyWhenAskedFor) {
    const Json devices = Json::array({Device("/us-east-1/xvdf", "0x100000000")});
    auto ops = DefaultPolicyOperations();
    // revert must be missing from the defaults. Appending it is what adds the extra statement.
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "revert"), ops.end());
    ops.push_back("revert");
    const Json p = JobPolicies(MakeJob(devices), ops)[0].document;
    ExpectRulesKept(p, {"us-east-1"});
    const Json revert = StatementNamed(p, "RevertReplacesSourceVolume");
    ASSERT_FALSE(revert.is_null()) << p.dump(1);
    // The revert statement allows detach and delete, in that order, on any volume in the job's
    // region.
    EXPECT_EQ(Strings(revert["Action"]),
              (std::vector<std::string>{"ec2:DetachVolume", "ec2:DeleteVolume"}));
    EXPECT_EQ(Strings(revert["Resource"]),
              std::vector<std::string>{"arn:aws:ec2:us-east-1:*:volume/*"});
    // It has no Condition at all. ExpectRulesKept lets it pass by its Sid.
    EXPECT_FALSE(revert.contains("Condition"));
}

// The device's subclientId 11 and copyId 2 tie it to the copy from us-east-1 to us-west-2.
// Subclient 11 has cross-account enabled, and its destination client 5 has an instance on arrayId
// 8, which is the "target" array whose user is the copy role.
TEST(PolicyDocument, CrossAccountCopiesGetADocumentPerPrincipal) {
    Json device = Device("/us-east-1/xvdf", "0x100000000");
    device["subclientId"] = 11;
    device["copyId"] = 2;
    const Json host{
        {"copyRegionMap", Json::array({{{"copyId", 2},
                                        {"subclientId", 11},
                                        {"sourceRegion", "us-east-1"},
                                        {"targetRegion", "us-west-2"}}})},
        {"crossAccount",
         {{"subclients", Json::array({{{"id", 11},
                                       {"enableCrossAccount", true},
                                       {"fullCopy", true},
                                       {"destClientId", 5}}})},
          {"clients",
           Json::array(
               {{{"id", 5},
                 {"instances",
                  Json::array(
                      {{{"id", 1}, {"appType", 134}, {"name", "EBS"}, {"arrayId", 8}}})}}})}}}};
    const std::string ownRole = std::string("arn:aws:iam::") + kAccount + ":role/zrso-job";
    // The own array's user is a role ARN here. The test expects its account number to show up in
    // the own document.
    const auto docs =
        JobPolicies(MakeJob(Json::array({device}), ownRole, host), DefaultPolicyOperations());
    // Three documents come back, in this order: the job's own account, the target account, and the
    // principal that assumes both roles.
    ASSERT_EQ(docs.size(), 3u);
    const std::string targetRole =
        std::string("arn:aws:iam::") + kTargetAccount + ":role/zrso-copy";

    const Json& own = docs[0].document;
    EXPECT_EQ(docs[0].account, kAccount);
    ExpectRulesKept(own, {"us-east-1", "us-west-2"});
    EXPECT_FALSE(Allowing(own, "ec2:CopySnapshot", "us-west-2::snapshot/*").empty());
    EXPECT_FALSE(Allowing(own, "ec2:ModifySnapshotAttribute", "::snapshot/*").empty());
    const Json grant = StatementNamed(own, "GrantKeysOnlyToCopyTargetRoles");
    // Key grants may name only the target account's copy role as grantee.
    EXPECT_EQ(grant["Condition"]["StringEquals"]["kms:GranteePrincipal"],
              Json::array({targetRole}));
    // The grant is retired by the account that made it once the copy is over.
    EXPECT_FALSE(Allowing(own, "kms:RetireGrant").empty());
    EXPECT_EQ(StatementNamed(own, "GrantKeysOnlyToAwsServices")["Condition"],
              Json({{"Bool", {{"kms:GrantIsForAWSResource", "true"}}}}));
    // Own volume ARNs carry the account number taken from the role ARN, not a "*".
    EXPECT_NE(own.dump().find(std::string(":") + kAccount + ":volume/*"), std::string::npos);

    const Json& target = docs[1].document;
    EXPECT_EQ(docs[1].account, kTargetAccount);
    ExpectRulesKept(target, {"us-east-1", "us-west-2"});
    EXPECT_FALSE(Allowing(target, "ec2:CopySnapshot", "us-west-2::snapshot/*").empty());
    // The target also needs CopySnapshot in the source region, where the shared snapshot lives,
    // and not only in the destination region.
    EXPECT_FALSE(Allowing(target, "ec2:CopySnapshot", "us-east-1::snapshot/*").empty())
        << "the shared source snapshot";
    EXPECT_TRUE(Allowing(target, "ec2:CreateSnapshots").empty());
    EXPECT_TRUE(Allowing(target, "rds:CopyDBSnapshot").empty());
    // An EBS job shares no DB snapshots.
    EXPECT_TRUE(Allowing(own, "rds:ModifyDBSnapshotAttribute").empty());

    const Json& proxy = docs[2].document;
    const auto assume = Allowing(proxy, "sts:AssumeRole");
    ASSERT_EQ(assume.size(), 1u);
    // The proxy's single AssumeRole statement lists the own role first, then the target role, and
    // nothing else.
    EXPECT_EQ(Strings(assume[0]["Resource"]), (std::vector<std::string>{ownRole, targetRole}));
}

TEST(PolicyDocument, NamedKeysLimitTheKeyStatements) {
    Json device = Device("/us-east-1/xvdf", "0x100000000");
    // An encryptKey entry in transientMetadata names the one key the key statements may use.
    device["transientMetadata"] =
        "encryptKey:arn:aws:kms:us-east-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab;";
    const Json p = JobPolicies(MakeJob(Json::array({device})), {"snap"})[0].document;
    const Json via = StatementNamed(p, "UseKeysOnlyThroughEc2AndRds");
    ASSERT_FALSE(via.is_null()) << p.dump(1);
    // The key statement is narrowed to exactly the named key ARN.
    EXPECT_EQ(Strings(via["Resource"]),
              std::vector<std::string>{
                  "arn:aws:kms:us-east-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab"});
    // Use through the EC2 and RDS endpoints of the key's region, in that order.
    EXPECT_EQ(
        Strings(via["Condition"]["StringEquals"]["kms:ViaService"]),
        (std::vector<std::string>{"ec2.us-east-1.amazonaws.com", "rds.us-east-1.amazonaws.com"}));
}

// The unknown operation "backup" among valid ones makes JobPolicies throw JobError.
TEST(PolicyDocument, UnknownOperationIsAJobError) {
    EXPECT_THROW(JobPolicies(MakeJob(Json::array({Device("/us-east-1/xvdf", "0x100000000")})),
                             {"snap", "backup"}),
                 JobError);
}

}  // namespace
