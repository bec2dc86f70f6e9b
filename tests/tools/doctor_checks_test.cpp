// The doctor's decisions over the scripted transport: what a request looks like, how an
// answer becomes a verdict, and the rows the checks give for what AWS and the metadata
// service answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/scripted_transport.h"
#include "tools/doctor/doctor_context.h"
#include "tools/doctor/doctor_metadata.h"
#include "tools/doctor/doctor_permissions.h"

using namespace zrsohost;

namespace {

const char* const kEndpointVariables[] = {"AWS_ENDPOINT_URL",
                                          "AWS_ENDPOINT_URL_EC2",
                                          "AWS_ENDPOINT_URL_IAM",
                                          "AWS_ENDPOINT_URL_STS",
                                          "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                          "AWS_METADATA_SERVICE_TIMEOUT"};

class DoctorChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kEndpointVariables) unsetenv(v);
        std::string error;
        log_ = LogWriter::Open(::testing::TempDir() + "/doctor_checks_test.log", error);
        ASSERT_TRUE(log_) << error;
        context_ = std::make_unique<DoctorContext>(job_, *log_);
        identity_.ok = true;
        identity_.arn = "arn:aws:iam::111122223333:user/backup";
        identity_.principalArn = identity_.arn;
        identity_.credentials.accessKey = "AKIDDOCTORTEST000001";
        identity_.credentials.secretKey = "doctorTestSecret";
    }

    static HttpResult Answer(long status, const std::string& body) {
        return ScriptedTransport::Body(body, status);
    }
    static HttpResult Ec2Error(long status, const std::string& code) {
        return Answer(status, "<Response><Errors><Error><Code>" + code +
                                  "</Code><Message>m</Message></Error></Errors></Response>");
    }

    Job job_;
    std::unique_ptr<LogWriter> log_;
    std::unique_ptr<DoctorContext> context_;
    Identity identity_;
};

TEST_F(DoctorChecks, AMutatingCallWithoutDryRunIsNeverSent) {
    ScriptedTransport http;
    AwsAnswer refused =
        context_->aws.Call("ec2", "us-east-1", {{"Action", "DeleteVolume"}, {"VolumeId", "vol-1"}},
                           identity_.credentials);
    EXPECT_FALSE(refused.delivered);
    EXPECT_NE(refused.transportError.find("refused"), std::string::npos);
    EXPECT_TRUE(http.Requests().empty());

    http.Queue(Ec2Error(412, "DryRunOperation"));
    CallVerdict v =
        DryRun(*context_, "us-east-1", {{"Action", "DeleteVolume"}, {"VolumeId", "vol-1"}},
               identity_.credentials);
    EXPECT_EQ(v.verdict, Verdict::Allowed);
    EXPECT_EQ(v.action, "ec2:DeleteVolume");
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(http.Requests()[0].url,
              "https://ec2.us-east-1.amazonaws.com/"
              "?Action=DeleteVolume&DryRun=true&Version=2016-11-15&VolumeId=vol-1");
}

TEST_F(DoctorChecks, RequestsAreSignedForTheirServiceAndItsRegion) {
    struct Case {
        const char* service;
        const char* region;
        const char* url;    // up to the query
        const char* scope;  // region/service of the credential scope
    } cases[] = {
        {"ec2", "eu-west-1", "https://ec2.eu-west-1.amazonaws.com/?", "/eu-west-1/ec2/"},
        {"docdb", "us-west-2", "https://rds.us-west-2.amazonaws.com/?", "/us-west-2/rds/"},
        {"sts", "ap-south-1", "https://sts.ap-south-1.amazonaws.com/?", "/ap-south-1/sts/"},
        // IAM is global: signed for its partition's region whatever the job's region.
        {"iam", "eu-west-1", "https://iam.amazonaws.com/?", "/us-east-1/iam/"},
        {"iam", "cn-north-1", "https://iam.cn-north-1.amazonaws.com.cn/?", "/cn-north-1/iam/"},
    };
    for (const Case& c : cases) {
        ScriptedTransport http;
        context_->aws.Call(c.service, c.region, {{"Action", "DescribeThings"}},
                           identity_.credentials);
        ASSERT_EQ(http.Requests().size(), 1u) << c.service;
        const HttpRequest& r = http.Requests()[0];
        EXPECT_EQ(r.url.rfind(c.url, 0), 0u) << r.url;
        EXPECT_NE(r.Header("Authorization").find(c.scope), std::string::npos)
            << c.service << " " << r.Header("Authorization");
    }
    // A region the service's table does not know is not asked at all.
    ScriptedTransport http;
    AwsAnswer a = context_->aws.Call("rds", "xx-nowhere-1", {{"Action", "DescribeDBInstances"}},
                                     identity_.credentials);
    EXPECT_NE(a.transportError.find("unknown region \"xx-nowhere-1\""), std::string::npos);
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(DoctorChecks, AnswersBecomeVerdicts) {
    HttpResult noAnswer = ScriptedTransport::NoAnswer();
    struct Case {
        const char* name;
        HttpResult reply;
        Verdict dryRun;
        Verdict read;
    } cases[] = {
        {"dry run allowed", Ec2Error(412, "DryRunOperation"), Verdict::Allowed,
         Verdict::Unverified},
        {"EC2 denial", Ec2Error(403, "UnauthorizedOperation"), Verdict::Denied, Verdict::Denied},
        {"query denial",
         Answer(403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"),
         Verdict::Denied, Verdict::Denied},
        {"KMS JSON denial", Answer(400, R"({"__type":"AccessDeniedException","message":"no"})"),
         Verdict::Denied, Verdict::Denied},
        // Says nothing about the permission: not verified, never allowed.
        {"missing resource", Ec2Error(400, "InvalidSnapshot.NotFound"), Verdict::Unverified,
         Verdict::Unverified},
        {"no answer", noAnswer, Verdict::Unverified, Verdict::Unverified},
        {"success", Answer(200, "<DescribeVolumesResponse/>"), Verdict::Unverified,
         Verdict::Allowed},
    };
    for (const Case& c : cases) {
        ScriptedTransport http;
        http.Queue(c.reply);
        http.Queue(c.reply);
        AwsAnswer a = context_->aws.Call("ec2", "us-east-1",
                                         {{"Action", "CreateSnapshots"}, {"DryRun", "true"}},
                                         identity_.credentials);
        EXPECT_EQ(DryRunVerdict("ec2:CreateSnapshots", a).verdict, c.dryRun) << c.name;
        a = context_->aws.Call("ec2", "us-east-1", {{"Action", "DescribeVolumes"}},
                               identity_.credentials);
        EXPECT_EQ(ReadVerdict("ec2:DescribeVolumes", a).verdict, c.read) << c.name;
    }
}

TEST_F(DoctorChecks, SimulatedDenialsFailTheRowAndNameTheActionsToAllow) {
    ScriptedTransport http;
    http.QueueBody(
        "<SimulatePrincipalPolicyResponse><SimulatePrincipalPolicyResult><EvaluationResults>"
        "<member><EvalActionName>rds:CreateDBSnapshot</EvalActionName>"
        "<EvalDecision>allowed</EvalDecision></member>"
        "<member><EvalActionName>rds:DeleteDBSnapshot</EvalActionName>"
        "<EvalDecision>explicitDeny</EvalDecision></member>"
        "</EvaluationResults></SimulatePrincipalPolicyResult></SimulatePrincipalPolicyResponse>");
    auto verdicts =
        Simulate(*context_, identity_,
                 {"rds:CreateDBSnapshot", "rds:DeleteDBSnapshot", "rds:AddTagsToResource"});
    ASSERT_EQ(http.Requests().size(), 1u);
    const std::string& url = http.Requests()[0].url;
    EXPECT_NE(url.find("Action=SimulatePrincipalPolicy&ActionNames.member.1=rds%3ACreateDBSnapshot"
                       "&ActionNames.member.2=rds%3ADeleteDBSnapshot"
                       "&ActionNames.member.3=rds%3AAddTagsToResource"
                       "&PolicySourceArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Auser%2Fbackup"),
              std::string::npos)
        << url;
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0].verdict, Verdict::Allowed);
    EXPECT_EQ(verdicts[1].verdict, Verdict::Denied);
    EXPECT_EQ(verdicts[2].verdict, Verdict::Unverified);  // not in the answer

    AddPermissionRow(*context_, "rds us-east-1", identity_, verdicts);
    std::vector<DoctorCheck> rows = context_->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, CheckResult::Fail);
    EXPECT_NE(rows[0].detail.find("rds:DeleteDBSnapshot (simulated: explicitDeny)"),
              std::string::npos)
        << rows[0].detail;
    EXPECT_NE(rows[0].detail.find("not verified: rds:AddTagsToResource"), std::string::npos);
    EXPECT_EQ(rows[0].fix,
              "allow rds:DeleteDBSnapshot for arn:aws:iam::111122223333:user/backup in its IAM "
              "policies");
}

TEST_F(DoctorChecks, ASimulationThatIsRefusedLeavesTheActionsUnverified) {
    ScriptedTransport http;
    http.QueueBody("<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", 403);
    auto verdicts = Simulate(*context_, identity_, {"redshift:CreateClusterSnapshot"});
    AddPermissionRow(*context_, "redshift us-east-1", identity_, verdicts);
    const DoctorCheck row = context_->Rows().at(0);
    EXPECT_EQ(row.result, CheckResult::Warn);
    EXPECT_NE(row.fix.find("allow iam:SimulatePrincipalPolicy on "
                           "arn:aws:iam::111122223333:user/backup"),
              std::string::npos)
        << row.fix;
    EXPECT_NE(row.fix.find("redshift:CreateClusterSnapshot"), std::string::npos);

    // The account's root user may do everything: nothing to simulate, nothing asked.
    http.Clear();
    Identity root = identity_;
    root.arn = "arn:aws:iam::111122223333:root";
    root.principalArn.clear();
    EXPECT_EQ(Simulate(*context_, root, {"rds:CreateDBSnapshot"})[0].verdict, Verdict::Allowed);
    EXPECT_TRUE(http.Requests().empty());
}

struct MetadataCase {
    const char* name;
    bool tokenAnswered;  // else the PUT gets no answer at all
    long tokenStatus;
    bool getsAnswered;
    CheckResult result;
    const char* detail;
    const char* fix;  // part of the fix; empty: none
};

TEST_F(DoctorChecks, MetadataRowsFollowHowTheServiceAnswers) {
    const MetadataCase cases[] = {
        {"IMDSv2", true, 200, true, CheckResult::Pass,
         "IMDSv2: instance i-0abc, zone eu-west-1b (region eu-west-1)", ""},
        {"hop limit 1", false, 0, true, CheckResult::Warn,
         "the IMDSv2 token PUT got no answer within 1 s (hop limit 1?); IMDSv1 answered: "
         "instance i-0abc, zone eu-west-1b (region eu-west-1)",
         "HttpPutResponseHopLimit to 2 so containers get IMDSv2 tokens: aws ec2 "
         "modify-instance-metadata-options --instance-id i-0abc --http-put-response-hop-limit 2"},
        {"IMDSv1 only", true, 405, true, CheckResult::Pass,
         "IMDSv1 (the token PUT was refused with HTTP 405): instance i-0abc", ""},
        {"no service", false, 0, false, CheckResult::Fail,
         "the token PUT got no answer within 1 s and IMDSv1 did not answer either", "HttpEndpoint"},
    };
    for (const MetadataCase& c : cases) {
        SCOPED_TRACE(c.name);
        DoctorContext context(job_, *log_);
        context.metadataNeeded = true;
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest& r) {
            if (r.method == "PUT") {
                return c.tokenAnswered ? ScriptedTransport::Body("token-1", c.tokenStatus)
                                       : ScriptedTransport::NoAnswer();
            }
            if (!c.getsAnswered) return ScriptedTransport::NoAnswer();
            const bool zone = r.url.find("availability-zone") != std::string::npos;
            return ScriptedTransport::Body(zone ? "eu-west-1b" : "i-0abc");
        });
        CheckMetadata(context);
        const DoctorCheck row = context.Rows().at(0);
        EXPECT_EQ(row.result, c.result) << row.detail;
        EXPECT_NE(row.detail.find(c.detail), std::string::npos) << row.detail;
        EXPECT_NE(row.fix.find(c.fix), std::string::npos) << row.fix;
        EXPECT_EQ(row.fix.empty(), std::string(c.fix).empty()) << row.fix;

        // One token PUT, with the short metadata time-out and never through a proxy; the
        // GETs carry the token only when one came back.
        ASSERT_FALSE(http.Requests().empty());
        EXPECT_EQ(http.RequestsTo("/latest/api/token").size(), 1u);
        for (const HttpRequest& r : http.Requests()) {
            EXPECT_EQ(r.intOptions.at(CURLOPT_TIMEOUT_MS), 1000);
            EXPECT_EQ(r.stringOptions.at(CURLOPT_NOPROXY), "*");
            if (r.method == "GET") {
                EXPECT_EQ(r.HasHeader("X-aws-ec2-metadata-token"),
                          c.tokenAnswered && c.tokenStatus == 200)
                    << r.url;
            }
        }
        if (c.result != CheckResult::Fail) {
            EXPECT_EQ(context.instanceId, "i-0abc");
            EXPECT_EQ(context.instanceRegion, "eu-west-1");
        }
    }
}

TEST(DoctorMetadataTimeout, ComesFromTheSdkSettingInSeconds) {
    const struct {
        const char* setting;
        long ms;
    } cases[] = {
        {nullptr, 1000}, {"", 1000},   {"2", 2000},   {"0.5", 500},    {"0", 1000},
        {"-1", 1000},    {"1s", 1000}, {"abc", 1000}, {"3600", 60000},
        // Beyond what the plug-in takes (an hour): the plug-in waits its default, so the check too.
        {"5000", 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MetadataTimeoutMs(c.setting), c.ms) << (c.setting ? c.setting : "unset");
    }
}

TEST(DoctorClock, SkewIsAWarningAboveOneMinuteAndAFailureAboveFive) {
    const struct {
        int64_t skew;
        CheckResult result;
        const char* detail;
    } cases[] = {
        {0, CheckResult::Pass, "local clock the same as AWS's"},
        {60, CheckResult::Pass, "local clock 1 min ahead of AWS"},
        {-61, CheckResult::Warn, "local clock 1 min 1 s behind AWS: more than 1 minute"},
        {300, CheckResult::Warn, "local clock 5 min ahead of AWS: more than 1 minute"},
        {301, CheckResult::Fail, "local clock 5 min 1 s ahead of AWS: more than 5 minutes"},
        {-900, CheckResult::Fail, "local clock 15 min behind AWS: more than 5 minutes"},
    };
    for (const auto& c : cases) {
        DoctorCheck row = ClockCheck(c.skew, "sts us-east-1");
        EXPECT_EQ(row.result, c.result) << c.skew;
        EXPECT_EQ(row.detail, c.detail) << c.skew;
        EXPECT_EQ(row.fix.empty(), c.result == CheckResult::Pass) << c.skew;
    }
}

TEST(DoctorClock, ReadsHttpDatesOnly) {
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(ParseHttpDate("Sun, 13 Dec 2026 05:07:54 GMT"), 1797138474);
    EXPECT_FALSE(ParseHttpDate(""));
    EXPECT_FALSE(ParseHttpDate("1994-11-06T08:49:37Z"));
    EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST_F(DoctorChecks, TheDateOfAnAnswerIsKept) {
    ScriptedTransport http;
    HttpResult reply = Answer(200, "<GetCallerIdentityResponse/>");
    reply.headers = {"Content-Type: text/xml", "date: Sun, 06 Nov 1994 08:49:37 GMT"};
    http.Queue(reply);
    AwsAnswer a = context_->aws.Call("sts", "us-east-1", {{"Action", "GetCallerIdentity"}},
                                     identity_.credentials);
    EXPECT_EQ(a.date, "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace

namespace {

// A job of one device, read as the operations read it.
Job OneDeviceJob(const std::string& source, const std::string& flags,
                 const std::string& properties) {
    return ParseJob(R"({"arrays": {"acct": {"id": 7, "properties": ")" + properties +
                        R"("}}, "devices": [{"sourceDevice": ")" + source + R"(", "snapFlags": ")" +
                        flags + R"(", "array": "acct", "appType": 33}]})",
                    "job.json", true);
}

// The request is the call `action` (not a simulation that names it).
bool Asks(const HttpRequest& r, const std::string& action) {
    const std::string text = "?Action=" + action;
    const size_t at = r.url.find(text);
    return at != std::string::npos &&
           (at + text.size() == r.url.size() || r.url[at + text.size()] == '&');
}

}  // namespace

TEST_F(DoctorChecks, RefusedCredentialsFailWithWhatToCorrect) {
    const struct {
        const char* code;
        const char* message;
        const char* fix;
    } cases[] = {
        {"InvalidClientTokenId", "The security token included in the request is invalid.",
         "put an active access key id into the array's hostUserName"},
        {"SignatureDoesNotMatch", "The request signature we calculated does not match",
         "correct the array's hostPassword"},
        {"SignatureDoesNotMatch", "Signature expired: 20261213T050000Z is now earlier than",
         "synchronise this machine's clock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Job job = OneDeviceJob("/us-east-1/db1", "0x80000000",
                               "{hostid:3,arrayId:7,hostUserName:AKIDREFUSED0000000001,"
                               "hostPassword:refusedSecret,engineName:Amazon}");
        DoctorContext context(job, *log_);
        ScriptedTransport http;
        http.QueueBody(std::string("<ErrorResponse><Error><Code>") + c.code + "</Code><Message>" +
                           c.message + "</Message></Error></ErrorResponse>",
                       403);
        CheckCredentials(context);
        const DoctorCheck row = context.Rows().at(0);
        EXPECT_EQ(row.target, "array acct");
        EXPECT_EQ(row.result, CheckResult::Fail);
        EXPECT_NE(row.detail.find(std::string("keys (access key …0001) refused by STS: HTTP 403 ") +
                                  c.code),
                  std::string::npos)
            << row.detail;
        EXPECT_NE(row.fix.find(c.fix), std::string::npos) << row.fix;
        EXPECT_EQ(row.detail.find("refusedSecret"), std::string::npos);
        EXPECT_FALSE(context.identity.ok);
    }
}

TEST_F(DoctorChecks, AnEncryptedSourcesKeyMustBeEnabledAndAllowGrants) {
    const struct {
        const char* name;
        const char* keyState;
        const char* grantDecision;
        CheckResult result;
        const char* fix;
    } cases[] = {
        {"usable", "Enabled", "allowed", CheckResult::Pass, ""},
        {"disabled", "Disabled", "allowed", CheckResult::Fail, "enable the key"},
        {"no grants", "Enabled", "implicitDeny", CheckResult::Fail,
         "allow kms:CreateGrant on the key for arn:aws:iam::111122223333:user/backup"},
    };
    const std::string key = "arn:aws:kms:us-east-1:111122223333:key/k-1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = OneDeviceJob("/us-east-1/db1", "0x80000000", "{arrayId:7}");
        DoctorContext context(job, *log_);
        context.identity = identity_;
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            if (Asks(r, "DescribeDBInstances")) {
                return ScriptedTransport::Body(
                    "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
                    "<DBInstance><DBInstanceStatus>available</DBInstanceStatus>"
                    "<StorageEncrypted>true</StorageEncrypted><KmsKeyId>" +
                    key +
                    "</KmsKeyId></DBInstance></DBInstances></DescribeDBInstancesResult>"
                    "</DescribeDBInstancesResponse>");
            }
            if (Asks(r, "DescribeKey")) {
                return ScriptedTransport::Body(
                    std::string("<DescribeKeyResponse><DescribeKeyResult><KeyMetadata><KeyState>") +
                    c.keyState +
                    "</KeyState><KeyManager>CUSTOMER</KeyManager></KeyMetadata>"
                    "</DescribeKeyResult></DescribeKeyResponse>");
            }
            if (Asks(r, "SimulatePrincipalPolicy")) {
                return ScriptedTransport::Body(
                    std::string("<SimulatePrincipalPolicyResponse><SimulatePrincipalPolicyResult>"
                                "<EvaluationResults><member><EvalActionName>kms:CreateGrant"
                                "</EvalActionName><EvalDecision>") +
                    c.grantDecision +
                    "</EvalDecision></member></EvaluationResults></SimulatePrincipalPolicyResult>"
                    "</SimulatePrincipalPolicyResponse>");
            }
            return ScriptedTransport::Body("<Unexpected/>", 400);
        });
        CheckDevices(context);
        std::vector<DoctorCheck> rows = context.Rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].check, "device");
        EXPECT_EQ(rows[0].result, CheckResult::Pass);
        EXPECT_NE(rows[0].detail.find("encrypted with " + key), std::string::npos);
        EXPECT_EQ(rows[1].check, "kms key");
        EXPECT_EQ(rows[1].target, key);
        EXPECT_EQ(rows[1].result, c.result) << rows[1].detail;
        EXPECT_NE(rows[1].fix.find(c.fix), std::string::npos) << rows[1].fix;
        // The grant is simulated on the key itself, not on every resource.
        ASSERT_EQ(http.RequestsTo("Action=SimulatePrincipalPolicy").size(), 1u);
        EXPECT_NE(
            http.RequestsTo("Action=SimulatePrincipalPolicy")[0].url.find(
                "ResourceArns.member.1=arn%3Aaws%3Akms%3Aus-east-1%3A111122223333%3Akey%2Fk-1"),
            std::string::npos);
        // ... as EC2 and RDS make it: a grant for an AWS resource.
        EXPECT_NE(http.RequestsTo("Action=SimulatePrincipalPolicy")[0].url.find(
                      "ContextKeyName=kms%3AGrantIsForAWSResource&ContextEntries.member.1."
                      "ContextKeyType=boolean&ContextEntries.member.1.ContextKeyValues.member.1="
                      "true"),
                  std::string::npos);
    }
}

TEST_F(DoctorChecks, AnEncryptedCopyNeedsAKeyAliasInTheTargetRegion) {
    const struct {
        const char* aliases;
        CheckResult result;
        const char* detail;
    } cases[] = {
        {"<member><AliasName>alias/other</AliasName><TargetKeyId>k-0</TargetKeyId></member>"
         "<member><AliasName>alias/qrvt-EC2</AliasName><TargetKeyId>k-2</TargetKeyId></member>",
         CheckResult::Pass, "encrypted copies will use alias/qrvt-EC2 (key k-2)"},
        {"<member><AliasName>alias/QRVT-MASTER</AliasName><TargetKeyId>k-3</TargetKeyId>"
         "</member>",
         CheckResult::Pass, "alias/QRVT-MASTER (key k-3)"},
        {"<member><AliasName>alias/aws/ebs</AliasName><TargetKeyId>k-4</TargetKeyId></member>",
         CheckResult::Warn, "no alias QRVT-ec2 or QRVT-MASTER in us-west-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        DoctorContext context(job_, *log_);
        context.identity = identity_;
        DoctorDevice d;
        d.source = "/dev/xvdf";
        d.region = "us-east-1";
        d.kind = DeviceKind::Ebs;
        d.resolved = true;
        d.resourceId = "vol-1";
        d.encrypted = true;
        d.snapshotId = "snap-1";
        context.devices.push_back(d);
        context.copies.push_back(
            CopyTarget{0, "us-west-2", false, "", AmazonArrayInfo(), "us-west-2"});
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            if (Asks(r, "CopySnapshot")) {
                return ScriptedTransport::Body(
                    "<Response><Errors><Error><Code>DryRunOperation</Code></Error></Errors>"
                    "</Response>",
                    412);
            }
            if (Asks(r, "ListAliases")) {
                return ScriptedTransport::Body(
                    std::string("<ListAliasesResponse><ListAliasesResult><Aliases>") + c.aliases +
                    "</Aliases></ListAliasesResult></ListAliasesResponse>");
            }
            return ScriptedTransport::Body(
                "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", 403);
        });
        CheckCopies(context);
        std::vector<DoctorCheck> rows = context.Rows();
        ASSERT_EQ(rows.size(), 2u);
        // The copy is dry-run in the target region from the source's snapshot; the KMS calls it
        // needs could not be simulated here.
        EXPECT_EQ(rows[0].target, "ec2 us-west-2 (copy into us-west-2)");
        EXPECT_EQ(rows[0].result, CheckResult::Warn) << rows[0].detail;
        const HttpRequest copy = http.RequestsTo("Action=CopySnapshot").at(0);
        EXPECT_EQ(copy.url.rfind("https://ec2.us-west-2.amazonaws.com/", 0), 0u);
        EXPECT_NE(copy.url.find("DryRun=true&SourceRegion=us-east-1&SourceSnapshotId=snap-1"),
                  std::string::npos)
            << copy.url;
        // Tagged as the plug-in's copies: a policy allows copies only with the marker.
        EXPECT_NE(copy.url.find("TagSpecification.1.Tag.1.Key=_RQ_BACKUP_"), std::string::npos);
        EXPECT_EQ(rows[1].check, "kms key");
        EXPECT_EQ(rows[1].target, "copy key in us-west-2");
        EXPECT_EQ(rows[1].result, c.result);
        EXPECT_NE(rows[1].detail.find(c.detail), std::string::npos) << rows[1].detail;
        EXPECT_EQ(http.RequestsTo("Action=ListAliases")
                      .at(0)
                      .url.rfind("https://kms.us-west-2.amazonaws.com/", 0),
                  0u);
    }
}

TEST_F(DoctorChecks, AnEndpointWithoutAnswerFailsWithTheFixItsErrorPointsTo) {
    const struct {
        const char* error;
        const char* fix;
    } cases[] = {
        {"SSL peer certificate or SSH remote key was not OK",
         "when a proxy inspects TLS, point AWS_CA_BUNDLE at its CA file"},
        {"Could not resolve host: rds.us-east-1.amazonaws.com",
         "the host name rds.us-east-1.amazonaws.com does not resolve"},
        {"Received HTTP code 403 from proxy after CONNECT", "check the HTTP proxy"},
        {"Timeout was reached", "allow outbound HTTPS to rds.us-east-1.amazonaws.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Job job = OneDeviceJob("/us-east-1/db1", "0x80000000", "{arrayId:7}");
        DoctorContext context(job, *log_);
        context.identity = identity_;
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest& r) {
            if (r.url.find("https://rds.") != 0) return ScriptedTransport::Body("", 404);
            HttpResult none = ScriptedTransport::NoAnswer();
            none.error = c.error;
            return none;
        });
        CheckReach(context);
        CheckDevices(context);
        std::vector<DoctorCheck> rows = context.Rows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].target, "rds us-east-1");
        EXPECT_EQ(rows[0].result, CheckResult::Fail);
        EXPECT_NE(rows[0].detail.find(std::string("gave no answer, direct: ") + c.error),
                  std::string::npos)
            << rows[0].detail;
        EXPECT_NE(rows[0].fix.find(c.fix), std::string::npos) << rows[0].fix;
        EXPECT_EQ(rows[1].target, "sts us-east-1");
        EXPECT_EQ(rows[1].result, CheckResult::Pass);
        // The device is not asked for where its service cannot be reached.
        EXPECT_EQ(rows[2].check, "device");
        EXPECT_EQ(rows[2].result, CheckResult::Warn);
        EXPECT_EQ(http.RequestsTo("https://rds.").size(), 1u);
    }
}
