// RDS creates, restores and copies whose answer is lost after RDS carried them out, or
// whose identifier is taken: what exists afterwards, and what the create's caller is handed.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/idempotent_create.h"
#include "api/resume_leftovers.h"
#include "host/nu_sleep.h"
#include "rds/amazon_api_rds.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

std::string Param(const std::string& url, const std::string& name) {
    return IdempotentCreate::QueryValue(url.substr(url.find('?') + 1), name);
}

// One kind of resource of a small RDS.
struct Kind {
    const char* create;    // its create, restore or copy
    const char* idParam;   // the identifier the create names
    const char* srcParam;  // the create's source parameter
    const char* element;
    const char* srcChild;  // where the resource names its source ("" : the marker tag)
    const char* describe;
    const char* describeParam;
    const char* exists;
    const char* notFound;
    AmazonOp op;  // the operation whose verifier judges the create's answer
    int instanceType;
};

const Kind kKinds[] = {
    {"CreateDBSnapshot", "DBSnapshotIdentifier", "DBInstanceIdentifier", "DBSnapshot",
     "DBInstanceIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshotAlreadyExists", "DBSnapshotNotFound", AMAZON_OP_SNAP, 0},
    {"CreateDBClusterSnapshot", "DBClusterSnapshotIdentifier", "DBClusterIdentifier",
     "DBClusterSnapshot", "DBClusterIdentifier", "DescribeDBClusterSnapshots",
     "DBClusterSnapshotIdentifier", "DBClusterSnapshotAlreadyExistsFault",
     "DBClusterSnapshotNotFoundFault", AMAZON_OP_SNAP, RDS_INSTANCE_TYPE_CLUSTER},
    {"CopyDBSnapshot", "TargetDBSnapshotIdentifier", "SourceDBSnapshotIdentifier", "DBSnapshot",
     "SourceDBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshotAlreadyExists", "DBSnapshotNotFound", AMAZON_OP_REMOTE_COPY, 0},
    {"CopyDBClusterSnapshot", "TargetDBClusterSnapshotIdentifier",
     "SourceDBClusterSnapshotIdentifier", "DBClusterSnapshot", "SourceDBClusterSnapshotArn",
     "DescribeDBClusterSnapshots", "DBClusterSnapshotIdentifier",
     "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault", AMAZON_OP_REMOTE_COPY,
     RDS_INSTANCE_TYPE_CLUSTER},
    {"CreateDBInstance", "DBInstanceIdentifier", "DBClusterIdentifier", "DBInstance",
     "DBClusterIdentifier", "DescribeDBInstances", "DBInstanceIdentifier",
     "DBInstanceAlreadyExists", "DBInstanceNotFound", AMAZON_OP_MAP, RDS_INSTANCE_TYPE_CLUSTER},
    {"RestoreDBInstanceFromDBSnapshot", "DBInstanceIdentifier", "DBSnapshotIdentifier",
     "DBInstance", "", "DescribeDBInstances", "DBInstanceIdentifier", "DBInstanceAlreadyExists",
     "DBInstanceNotFound", AMAZON_OP_RESTORE, 0},
    {"RestoreDBClusterFromSnapshot", "DBClusterIdentifier", "SnapshotIdentifier", "DBCluster", "",
     "DescribeDBClusters", "DBClusterIdentifier", "DBClusterAlreadyExistsFault",
     "DBClusterNotFoundFault", AMAZON_OP_CREATE_DB_CLUSTER, RDS_INSTANCE_TYPE_CLUSTER},
};

// The resources of one kind: identifier -> its element.
struct FakeRds {
    const Kind& kind;
    std::map<std::string, std::string> made;
    // Describes that answer NotFound for a resource just made (AWS shows it late).
    int lateReads = 0;
    std::map<std::string, int> hidden{};
    // The state a resource is described in: what it has reached when it is looked for.
    std::string status = "creating";

    static std::string Error(const char* code) {
        return "<ErrorResponse><Error><Code>" + std::string(code) +
               "</Code></Error></ErrorResponse>";
    }
    // A resource as RDS describes it: its identifier, its source (an ARN for a copy), and
    // the plug-in's marker tag when `marked`, and the other tags given.
    std::string Element(const std::string& id, const std::string& source, bool marked,
                        const std::map<std::string, std::string>& tags = {}) const {
        std::string e = std::string("<") + kind.element + "><" + kind.idParam + ">" + id + "</" +
                        kind.idParam + ">";
        if (*kind.srcChild) {
            e += std::string("<") + kind.srcChild + ">arn:aws:rds:us-east-1:1:x:" + source + "</" +
                 kind.srcChild + ">";
        }
        const std::string state =
            kind.element == std::string("DBInstance") ? "DBInstanceStatus" : "Status";
        e += "<" + state + ">" + status + "</" + state + "><TagList><Tag><Key>" +
             std::string(marked ? "_RQ_BACKUP_" : "Name") + "</Key><Value/></Tag>";
        for (const auto& [key, value] : tags) {
            if (key == "_RQ_BACKUP_") continue;
            e += "<Tag><Key>" + key + "</Key><Value>" + value + "</Value></Tag>";
        }
        e += "</TagList>";
        return e + "</" + kind.element + ">";
    }
    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& q) {
            const std::string action = Param(q.url, "Action");
            if (action == kind.create) {
                const std::string id = Param(q.url, kind.idParam);
                if (made.count(id)) return ScriptedTransport::Body(Error(kind.exists), 400);
                const bool marked = q.url.find("_RQ_BACKUP_") != std::string::npos;
                made[id] = Element(id, Param(q.url, kind.srcParam), marked,
                                   ResumeLeftovers::TagsOfQuery(q.url.substr(q.url.find('?') + 1)));
                hidden[id] = lateReads;
                return ScriptedTransport::Body(
                    IdempotentCreate::CreateAnswer(action, made[id], true));
            }
            if (action == kind.describe) {
                const std::string id = Param(q.url, kind.describeParam);
                auto found = made.find(id);
                if (found == made.end() || hidden[id]-- > 0) {
                    return ScriptedTransport::Body(Error(kind.notFound), 404);
                }
                return ScriptedTransport::Body(
                    IdempotentCreate::CreateAnswer(action,
                                                   std::string("<") + kind.element + "s>" +
                                                       found->second + "</" + kind.element + "s>",
                                                   true));
            }
            return ScriptedTransport::Body(Error("InvalidAction"), 400);
        };
    }
};

class RdsCreateGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previousSleeper = SetSleeper([](unsigned) {});
        rds.SetServiceRegion("us-east-1");
        rds.SetAccessKey("AKIDEXAMPLE");
        rds.SetSecretAccessKey("secret");
    }
    void TearDown() override { SetSleeper(previousSleeper); }

    // Sends `kind`'s create of "mine-1" from "src-1", marked (and, with `job`, carrying the
    // ownership tags of that job); its answer.
    std::string Create(const Kind& kind, CNuError& err, const std::string& job = "") {
        ObjectRequestInfo r;
        r.endpointURL = "https://rds.us-east-1.amazonaws.com";
        r.queryString = std::string("Action=") + kind.create + "&" + kind.idParam + "=mine-1&" +
                        kind.srcParam + "=src-1&Tags.member.1.Key=_RQ_BACKUP_";
        if (!job.empty()) {
            r.queryString += "&Tags.member.2.Key=_RQ_JOB_&Tags.member.2.Value=" + job +
                             "&Tags.member.3.Key=_RQ_OPERATION_&Tags.member.3.Value=snap";
        }
        r.queryString += std::string("&Version=") + RDS_API_VERSION;
        rds.FillCurrentServiceTime(r);
        rds.FormCanonicalRequest(r, true);
        rds.GenerateAmazonV4Signature(r, "");
        std::string response;
        err = rds.SendGetRequestRetry(r.endpointURL + "/?" + r.queryString, response, &r);
        return response;
    }
    // The identifier the answer hands the create's caller, read where its verifier reads it.
    static std::string Recorded(const Kind& kind, const std::string& answer) {
        return IdempotentCreate::TextAt(answer, std::string("/") + kind.create + "Response/" +
                                                    kind.create + "Result/" + kind.element + "/" +
                                                    kind.idParam);
    }
    // The create's verifier on `answer`, as the operation that sent the create runs it.
    CNuError Judged(const Kind& kind, const std::string& answer) {
        ObjectRequestInfo r;
        r.targetId = "mine-1";
        r.transMeta.instanceType = kind.instanceType;
        r.response = answer;
        return rds.VerifyRESTResponse(r, kind.op);
    }
    size_t Creates(const Kind& kind) const {
        return http.RequestsTo(std::string("Action=") + kind.create + "&").size();
    }

    Sleeper previousSleeper;
    ScriptedTransport http;
    AmazonAPIRDS rds;
};

}  // namespace

// Carried out, answer lost (none, or a server error): one resource, handed to the caller,
// the create not sent again. Never carried out: sent again, one resource. Carried out but
// shown late: the lookup's NotFound sends it again, and the "already exists" that answers is
// looked up until the first try's resource shows; one that never shows is an error that says
// the outcome is unknown (the caller removes what may be there).
TEST_F(RdsCreateGuardTest, ALostAnswerLeavesOneResourceAndHandsItOver) {
    const ScriptedTransport::Reply serverError = ScriptedTransport::Body(
        "<ErrorResponse><Error><Code>InternalFailure</Code></Error></ErrorResponse>", 500);
    struct Loss {
        const char* name;
        bool tookEffect;
        ScriptedTransport::Reply reply;
        size_t creates;
        int lateReads = 0;
        bool handedOver = true;
    } losses[] = {
        {"no answer", true, ScriptedTransport::NoAnswer(), 1},
        {"server error", true, serverError, 1},
        {"never arrived", false, ScriptedTransport::NoAnswer(), 2},
        {"no answer, shown late", true, ScriptedTransport::NoAnswer(), 2, 3},
        {"no answer, never shown", true, ScriptedTransport::NoAnswer(), 2, 1000, false},
    };
    for (const Kind& kind : kKinds) {
        for (const Loss& loss : losses) {
            SCOPED_TRACE(std::string(kind.create) + " / " + loss.name);
            http.Clear();
            FakeRds fake{kind, {}};
            fake.lateReads = loss.lateReads;
            http.SetResponder(fake.Responder());
            if (loss.tookEffect) {
                http.LoseAnswerOnce(std::string("Action=") + kind.create + "&", loss.reply);
            } else {
                http.Queue(loss.reply);
            }
            CNuError err;
            const std::string answer = Create(kind, err);
            EXPECT_EQ(fake.made.size(), 1u);
            EXPECT_EQ(Creates(kind), loss.creates);
            if (loss.handedOver) {
                EXPECT_TRUE(err.Success()) << err.AsString();
                EXPECT_EQ(Recorded(kind, answer), "mine-1") << answer;
            } else {
                EXPECT_TRUE(IsCreateOutcomeUnknown(err)) << err.AsString();
            }
        }
    }
}

// "Already exists" for the identifier this run chose: its own earlier try is taken as the
// answer; a resource of that name from another source (or, for a restore, without the
// plug-in's marker) is not, and the error stands.
TEST_F(RdsCreateGuardTest, AnIdentifierTakenIsOursOnlyWhenItsSourceMatches) {
    for (const Kind& kind : kKinds) {
        for (bool ours : {true, false}) {
            SCOPED_TRACE(std::string(kind.create) + (ours ? " / ours" : " / someone else's"));
            http.Clear();
            FakeRds fake{kind, {}};
            fake.made["mine-1"] = fake.Element("mine-1", ours ? "src-1" : "other", ours);
            http.SetResponder(fake.Responder());
            CNuError err;
            const std::string answer = Create(kind, err);
            EXPECT_EQ(fake.made.size(), 1u);
            if (ours) {
                EXPECT_EQ(Recorded(kind, answer), "mine-1") << answer;
            } else {
                EXPECT_EQ(IdempotentCreate::TextAt(answer, "//Error/Code"), kind.exists);
            }
            EXPECT_EQ(Creates(kind), 1u);
        }
    }
}

// The answer was lost and the lookup for what it made fails: refused, or answered by something
// that is no RDS answer at all (a proxy's page). Nobody can tell whether the create took
// effect, so it is not sent again: the create fails, and the one resource the first try made
// is all there is.
TEST_F(RdsCreateGuardTest, ALostAnswerWhoseLookupFailsIsNotSentAgain) {
    const struct {
        const char* name;
        ScriptedTransport::Reply reply;
    } failures[] = {
        {"refused", ScriptedTransport::Body(FakeRds::Error("AccessDenied"), 403)},
        {"a proxy's page",
         ScriptedTransport::Body("<html><body><h1>502 Bad Gateway</h1></body></html>", 502)},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(kind.create) + " / " + failure.name);
            http.Clear();
            FakeRds fake{kind, {}};
            http.SetResponder(fake.Responder());
            http.LoseAnswerOnce(std::string("Action=") + kind.create + "&");
            http.LoseAnswerOnce(std::string("Action=") + kind.describe + "&", failure.reply);
            CNuError err;
            Create(kind, err);
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(fake.made.size(), 1u);
            EXPECT_EQ(Creates(kind), 1u);
        }
    }
}

// What a lost answer's look or an earlier run's leftover hands over is the resource as it is
// now, not as the create would have answered: one already finished (or on its way past
// "creating") is the create's success; one that failed is the create's failure. A leftover
// whose name AWS says is taken may not show to the first describe yet: it is looked for again.
TEST_F(RdsCreateGuardTest, AFoundResourceIsJudgedByTheStateItHasReached) {
    struct Found {
        const char* path;
        const char* status;
        bool made;
        int lateReads = 0;
    } founds[] = {
        {"answer lost", "available", true},
        {"answer lost", "backing-up", true},
        {"answer lost", "failed", false},
        {"earlier run's leftover", "available", true},
        {"earlier run's leftover", "available", true, 2},
    };
    for (const Kind& kind : kKinds) {
        for (const Found& found : founds) {
            SCOPED_TRACE(std::string(kind.create) + " / " + found.path + " / " + found.status +
                         " / late " + std::to_string(found.lateReads));
            http.Clear();
            FakeRds fake{kind, {}};
            fake.status = found.status;
            const bool lost = found.path == std::string("answer lost");
            if (!lost) {
                fake.made["mine-1"] = fake.Element(
                    "mine-1", "src-1", true, {{"_RQ_JOB_", "77"}, {"_RQ_OPERATION_", "snap"}});
                fake.hidden["mine-1"] = found.lateReads;
            }
            http.SetResponder(fake.Responder());
            if (lost) http.LoseAnswerOnce(std::string("Action=") + kind.create + "&",
                                          ScriptedTransport::NoAnswer());
            CNuError err;
            const std::string answer = Create(kind, err, lost ? "" : "77");
            ASSERT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(Recorded(kind, answer), "mine-1") << answer;
            EXPECT_EQ(fake.made.size(), 1u);
            EXPECT_EQ(Creates(kind), 1u);
            const CNuError judged = Judged(kind, answer);
            EXPECT_EQ(judged.Success(), found.made) << judged.AsString() << "\n" << answer;
        }
    }
}
