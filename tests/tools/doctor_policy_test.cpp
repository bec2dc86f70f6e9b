// The doctor against the policy in force: destroying calls simulated on a resource with and
// without the marker tag, and the copy key found on any page of the target's aliases.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/scripted_transport.h"
#include "tools/doctor/doctor_context.h"
#include "tools/doctor/doctor_permissions.h"

using namespace zrsohost;

namespace {

// Tests the doctor's policy checks against a scripted transport that answers IAM simulation and
// KMS alias requests. CheckOwnedCalls must pass only when destroying calls are denied on resources
// without the marker tag, and must warn when they are allowed or cannot be simulated. CheckCopies
// must follow ListAliases paging to find the copy key. The fixture gives each test a DoctorContext
// with a fixed identity and log, and Decisions echoes every action asked in a simulation request
// with a single decision.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DoctorPolicy : public ::testing::Test {
  protected:
    // Clears the endpoint override variables so the environment cannot change the URLs these tests
    // match against.
    void SetUp() override {
        for (const char* v : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_IAM", "AWS_ENDPOINT_URL_KMS"}) {
            unsetenv(v);
        }
        std::string error;
        log_ = LogWriter::Open(::testing::TempDir() + "/doctor_policy_test.log", error);
        ASSERT_TRUE(log_) << error;
        // The context takes the log by reference, so it is built only after the open succeeded;
        // the ASSERT returns from SetUp before a null log could be dereferenced.
        context_ = std::make_unique<DoctorContext>(job_, *log_);
        // The expected ARNs in the tests below embed this account number.
        context_->identity.ok = true;
        context_->identity.arn = "arn:aws:iam::111122223333:user/backup";
        context_->identity.principalArn = context_->identity.arn;
        context_->identity.account = "111122223333";
        context_->identity.credentials.accessKey = "AKIDDOCTORTEST000001";
        context_->identity.credentials.secretKey = "doctorTestSecret";
    }

    // A simulation answer: every asked action with `decision`.
    static HttpResult Decisions(const HttpRequest& r, const std::string& decision) {
        std::string members;
        // Reads ActionNames.member.1, .2 and so on until a number is absent, so the answer holds
        // one member per asked action, in the asked order.
        for (int i = 1;; ++i) {
            const std::string key = "ActionNames.member." + std::to_string(i) + "=";
            const size_t at = r.url.find(key);
            if (at == std::string::npos) break;
            std::string action = r.url.substr(at + key.size());
            action = action.substr(0, action.find('&'));
            const size_t colon = action.find("%3A");
            // The action arrives URL-encoded, so ec2%3ADeleteVolume becomes ec2:DeleteVolume
            // before it is echoed back.
            action = action.substr(0, colon) + ":" + action.substr(colon + 3);
            members += "<member><EvalActionName>" + action + "</EvalActionName><EvalDecision>" +
                       decision + "</EvalDecision></member>";
        }
        return ScriptedTransport::Body(
            "<SimulatePrincipalPolicyResponse><SimulatePrincipalPolicyResult><EvaluationResults>" +
            members +
            "</EvaluationResults></SimulatePrincipalPolicyResult>"
            "</SimulatePrincipalPolicyResponse>");
    }

    Job job_;
    std::unique_ptr<LogWriter> log_;
    std::unique_ptr<DoctorContext> context_;
};

TEST_F(DoctorPolicy, DeletesOfUnmarkedResourcesMustBeDenied) {
    const std::vector<std::pair<std::string, std::string>> owned = {
        {"ec2:DeleteSnapshot", "snapshot"},
        {"ec2:DeleteVolume", "volume"},
        {"ec2:DetachVolume", "volume"}};
    // Each case sets the simulated decisions with and without the tag and gives the result, a
    // detail substring and the per-call verdict expected on tagged resources.
    struct Case {
        const char* name;
        const char* withTag;     // decision on a resource with the marker tag
        const char* withoutTag;  // ... without; empty: the simulation is refused
        CheckResult result;
        const char* detail;
        Verdict tagged;
    } cases[] = {
        {"policy with the tag condition", "allowed", "implicitDeny", CheckResult::Pass,
         "3 destroying or sharing calls denied on resources without the marker tag _RQ_BACKUP_",
         Verdict::Allowed},
        {"policy without the tag condition", "allowed", "allowed", CheckResult::Warn,
         "deletes are not limited to the plug-in's resources: ec2:DeleteSnapshot (snapshot), "
         "ec2:DeleteVolume (volume), ec2:DetachVolume (volume) allowed on a resource without "
         "the marker tag _RQ_BACKUP_",
         Verdict::Allowed},
        {"policy that denies the plug-in's own deletes", "implicitDeny", "implicitDeny",
         CheckResult::Pass, "3 destroying", Verdict::Denied},
        {"simulation refused", "", "", CheckResult::Warn,
         "not verified whether deletes are limited", Verdict::Unverified},
    };
    // A fresh transport per case keeps RequestsTo counting only that case's requests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            // A case with an empty withTag refuses every request with AccessDenied and status 403,
            // which stands for a principal not allowed to simulate.
            if (!*c.withTag) {
                return ScriptedTransport::Body(
                    "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", 403);
            }
            // Requests carrying ContextEntries are the simulations on a tagged resource and get
            // withTag; the rest get withoutTag.
            return Decisions(r, Has(r.url, "ContextEntries") ? c.withTag : c.withoutTag);
        });
        OwnedCallsCheck check = CheckOwnedCalls(*context_, "us-east-1", owned);
        EXPECT_EQ(check.result, c.result);
        EXPECT_TRUE(Has(check.detail, c.detail)) << check.detail;
        // Only warnings are expected to point the user to the policy command in the fix text.
        if (c.result == CheckResult::Warn) {
            EXPECT_TRUE(Has(check.fix, "zrso-host policy")) << check.fix;
        }
        ASSERT_EQ(check.tagged.size(), owned.size());
        for (const CallVerdict& v : check.tagged) EXPECT_EQ(v.verdict, c.tagged) << v.action;

        // One simulation per resource type with the tag and one without, each on a resource
        // of that type in the job's region; the tag is named by the keys the policies read.
        const auto asked = http.RequestsTo("Action=SimulatePrincipalPolicy");
        // Two resource types, snapshot and volume, each asked once tagged and once untagged, give
        // 4; both volume actions share one pair, so asked[2] is the tagged volume and asked[3] the
        // untagged one.
        ASSERT_EQ(asked.size(), 4u);
        const std::string& volumeTagged = asked[2].url;
        EXPECT_TRUE(Has(volumeTagged,
                        "ResourceArns.member.1=arn%3Aaws%3Aec2%3Aus-east-1%3A"
                        "111122223333%3Avolume%2Fvol-00000000000000000"))
            << volumeTagged;
        // The tag is offered under both the ec2 and the aws ResourceTag keys, since a policy may
        // read either.
        EXPECT_TRUE(Has(volumeTagged, "ContextKeyName=ec2%3AResourceTag%2F_RQ_BACKUP_"));
        EXPECT_TRUE(Has(volumeTagged, "ContextKeyName=aws%3AResourceTag%2F_RQ_BACKUP_"));
        EXPECT_FALSE(Has(asked[3].url, "ContextEntries"));
        // The snapshot ARN has an empty account field (the two encoded colons after the region),
        // unlike the volume ARN above.
        EXPECT_TRUE(Has(asked[0].url, "arn%3Aaws%3Aec2%3Aus-east-1%3A%3Asnapshot%2Fsnap-"));
    }
}

// RDS resources are asked with rds:<type>-tag keys instead of ResourceTag keys, and their ARNs use
// a colon rather than a slash after the type.
TEST_F(DoctorPolicy, RdsDeletesAreAskedWithTheTagKeyOfTheirResourceType) {
    ScriptedTransport http;
    http.SetResponder([&](const HttpRequest& r) {
        return Decisions(r, Has(r.url, "ContextEntries") ? "allowed" : "implicitDeny");
    });
    CheckOwnedCalls(*context_, "eu-west-1",
                    {{"rds:DeleteDBSnapshot", "snapshot"}, {"rds:DeleteDBInstance", "db"}});
    const auto asked = http.RequestsTo("Action=SimulatePrincipalPolicy");
    // Two RDS types, each simulated with and without the tag, give 4 requests; asked[0] is the
    // tagged snapshot and asked[2] the tagged db.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_TRUE(Has(asked[0].url, "ContextKeyName=rds%3Asnapshot-tag%2F_RQ_BACKUP_"));
    EXPECT_TRUE(Has(asked[0].url, "arn%3Aaws%3Ards%3Aeu-west-1%3A111122223333%3Asnapshot%3A"));
    EXPECT_TRUE(Has(asked[2].url, "ContextKeyName=rds%3Adb-tag%2F_RQ_BACKUP_"));
    EXPECT_TRUE(Has(asked[2].url, "arn%3Aaws%3Ards%3Aeu-west-1%3A111122223333%3Adb%3A"));
}

TEST_F(DoctorPolicy, TheCopyKeyIsFoundOnALaterPageOfAliases) {
    // One resolved, encrypted EBS device with a snapshot, plus a copy target in us-west-2, gives
    // CheckCopies a key to look for in that region.
    DoctorDevice d;
    d.source = "/us-east-1/xvdf";
    d.region = "us-east-1";
    d.kind = DeviceKind::Ebs;
    d.resolved = true;
    d.resourceId = "vol-1";
    d.encrypted = true;
    d.snapshotId = "snap-1";
    context_->devices.push_back(d);
    context_->copies.push_back(
        CopyTarget{0, "us-west-2", false, "", AmazonArrayInfo(), "us-west-2"});
    ScriptedTransport http;
    http.SetResponder([&](const HttpRequest& r) {
        // The first page holds only alias/other and a NextMarker of page-2; the page asked with
        // Marker=page-2 holds alias/QRVT-ec2 for key k-2 and ends the listing.
        if (Has(r.url, "Action=ListAliases")) {
            const bool second = Has(r.url, "Marker=page-2");
            return ScriptedTransport::Body(
                std::string("<ListAliasesResponse><ListAliasesResult><Aliases><member>") +
                (second ? "<AliasName>alias/QRVT-ec2</AliasName><TargetKeyId>k-2</TargetKeyId>"
                        : "<AliasName>alias/other</AliasName><TargetKeyId>k-1</TargetKeyId>") +
                "</member></Aliases>" +
                (second ? "<Truncated>false</Truncated>"
                        : "<Truncated>true</Truncated><NextMarker>page-2</NextMarker>") +
                "</ListAliasesResult></ListAliasesResponse>");
        }
        // Every request other than ListAliases gets a DryRunOperation error with status 412.
        return ScriptedTransport::Body(
            "<Response><Errors><Error><Code>DryRunOperation</Code></Error></Errors></Response>",
            412);
    });
    CheckCopies(*context_);
    bool found = false;
    for (const DoctorCheck& row : context_->Rows()) {
        // Only the KMS key row is checked; found proves that CheckCopies added it.
        if (row.check != std::string(Family::KMS_KEY)) continue;
        found = true;
        EXPECT_EQ(row.result, CheckResult::Pass) << row.detail;
        EXPECT_TRUE(Has(row.detail, "alias/QRVT-ec2 (key k-2)")) << row.detail;
    }
    EXPECT_TRUE(found);
    // Exactly two listings show that the marker was followed once and that paging stopped at
    // Truncated false.
    EXPECT_EQ(http.RequestsTo("Action=ListAliases").size(), 2u);
}

}  // namespace
