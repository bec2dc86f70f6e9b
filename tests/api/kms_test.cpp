// KMS key choice, default-key check and grants on canned answers.

#include <gtest/gtest.h>

#include "host/nu_sleep.h"
#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

struct Alias {
    std::string name, keyId;
};

std::string AliasList(const std::vector<Alias>& aliases) {
    std::string xml =
        "<ListAliasesResponse xmlns=\"https://kms.amazonaws.com/doc/\"><ListAliasesResult>"
        "<AliasCount>" +
        std::to_string(aliases.size()) + "</AliasCount><Aliases>";
    for (const Alias& a : aliases) {
        xml += "<member><AliasArn>arn:aws:kms:us-east-1:111122223333:" + a.name +
               "</AliasArn><AliasName>" + a.name + "</AliasName>";
        if (!a.keyId.empty()) xml += "<TargetKeyId>" + a.keyId + "</TargetKeyId>";
        xml += "</member>";
    }
    return xml + "</Aliases></ListAliasesResult></ListAliasesResponse>";
}

std::string TagList(const std::vector<std::string>& keys) {
    std::string xml = "<ListResourceTagsResponse><ListResourceTagsResult><Tags>";
    for (const std::string& k : keys)
        xml += "<member><TagKey>" + k + "</TagKey><TagValue>v</TagValue></member>";
    return xml + "</Tags></ListResourceTagsResult></ListResourceTagsResponse>";
}

std::string Error(const std::string& code) {
    return "<ErrorResponse><Error><Code>" + code +
           "</Code><Message>m</Message></Error></ErrorResponse>";
}

std::string QueryValue(const std::string& url, const std::string& name) {
    size_t at = url.find(name + "=");
    if (at == std::string::npos) return "";
    size_t begin = at + name.size() + 1;
    return url.substr(begin, url.find('&', begin) - begin);
}

}  // namespace

TEST(KmsKeyChoice, Table) {
    struct Case {
        const char* name;
        int serviceType;
        std::vector<Alias> aliases;
        std::map<std::string, std::string> tagAnswers;  // key id -> answer
        const char* expectedArn;                        // "" leaves the key unchanged
        bool fails;
    } cases[] = {
        {"service alias wins over master",
         AMAZON_SERVICE_EBS,
         {{"alias/QRVT-MASTER", "m1"}, {"alias/QRVT-EC2", "e1"}},
         {},
         "arn:aws:kms:us-east-1:111122223333:key/e1",
         false},
        {"master alias alone",
         AMAZON_SERVICE_RDS,
         {{"alias/other", "o1"}, {"alias/qrvt-master", "m1"}},
         {},
         "arn:aws:kms:us-east-1:111122223333:key/m1",
         false},
        {"documentdb looks for the rds key",
         AMAZON_SERVICE_DOCUMENTDB,
         {{"alias/QRVT-ec2", "e1"}, {"alias/QRVT-rds", "r1"}},
         {},
         "arn:aws:kms:us-east-1:111122223333:key/r1",
         false},
        {"later tag service key beats earlier master tag",
         AMAZON_SERVICE_EBS,
         {{"alias/a", "k1"}, {"alias/b", "k2"}},
         {{"k1", TagList({"QRVT-MASTER"})}, {"k2", TagList({"owner", "QRVT-ec2"})}},
         "arn:aws:kms:us-east-1:111122223333:key/k2",
         false},
        {"access denied on one key is skipped",
         AMAZON_SERVICE_REDSHIFT,
         {{"alias/a", "k1"}, {"alias/b", "k2"}},
         {{"k1", Error("AccessDenied")}, {"k2", TagList({"qrvt-redshift"})}},
         "arn:aws:kms:us-east-1:111122223333:key/k2",
         false},
        {"another error stops the search",
         AMAZON_SERVICE_EBS,
         {{"alias/a", "k1"}, {"alias/b", "k2"}},
         {{"k1", Error("KMSInternalException")}, {"k2", TagList({"QRVT-ec2"})}},
         "",
         true},
        {"nothing found leaves the key",
         AMAZON_SERVICE_EBS,
         {{"alias/a", "k1"}, {"alias/aws/ebs", ""}},
         {{"k1", TagList({})}},
         "",
         false},
        {"empty alias list", AMAZON_SERVICE_EBS, {}, {}, "", true},
    };
    Sleeper previous = SetSleeper([](unsigned) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest& r) {
            if (r.url.find("Action=ListAliases") != std::string::npos) {
                return ScriptedTransport::Body(AliasList(c.aliases));
            }
            auto it = c.tagAnswers.find(QueryValue(r.url, "KeyId"));
            return ScriptedTransport::Body(it == c.tagAnswers.end() ? TagList({}) : it->second);
        });
        TestClient client(c.serviceType);
        client.SetAccessKey("AKIDKMS0000000000001");
        client.SetSecretAccessKey("kmsSecret");
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        key.aliasArn = "unchanged";
        CNuError err = client.GetTargetEncryptionKey(r, key);
        EXPECT_EQ(err.IsError(), c.fails) << err.AsString();
        if (c.fails) {
            EXPECT_NE(err.AsString().find("Did not find target KMS key for replication."),
                      std::string::npos);
        }
        EXPECT_EQ(key.aliasArn, *c.expectedArn ? c.expectedArn : "unchanged");
        ASSERT_FALSE(http.Requests().empty());
        EXPECT_EQ(http.Requests()[0].url,
                  "https://kms.us-east-1.amazonaws.com/?Action=ListAliases");
        EXPECT_NE(http.Requests()[0].Header("Authorization").find("/us-east-1/kms/aws4_request"),
                  std::string::npos);
    }
    SetSleeper(previous);
}

TEST(KmsDefaultKey, FindsTheAliasOfTheKey) {
    ScriptedTransport http;
    http.QueueBody(AliasList({{"alias/mine", "abc"}, {"alias/aws/ebs", "def0"}}));
    TestClient client;
    client.SetAccessKey("AKIDKMS0000000000001");
    client.SetSecretAccessKey("kmsSecret");
    client.SetServiceRegion("cn-north-1");
    ObjectRequestInfo r;
    EncryptionKeyInfo key;
    key.aliasArn = "arn:aws-cn:kms:cn-north-1:111122223333:key/DEF0";
    ASSERT_TRUE(client.IsDefaultEncryptionKey(r, key).Success());
    EXPECT_TRUE(key.awsManaged);
    EXPECT_EQ(key.targetKeyId, "def0");
    EXPECT_EQ(key.keyRegion, "cn-north-1");
    EXPECT_EQ(http.Requests()[0].url,
              "https://kms.cn-north-1.amazonaws.com.cn/?Action=ListAliases");
}

TEST(KmsGrants, CreatesAGrantUnlessAllNineOperationsAreGranted) {
    const char* all[] = {"CreateGrant",
                         "Decrypt",
                         "DescribeKey",
                         "Encrypt",
                         "ReEncryptFrom",
                         "GenerateDataKey",
                         "ReEncryptTo",
                         "GenerateDataKeyPair",
                         "GenerateDataKeyPairWithoutPlaintext"};
    const std::string grantee = "arn:aws:iam::444455556666:role/Copy";
    auto grants = [&](size_t count, const std::string& principal) {
        std::string xml =
            "<ListGrantsResponse><ListGrantsResult><Grants><member><GranteePrincipal>" + principal +
            "</GranteePrincipal><Operations>";
        for (size_t i = 0; i < count; ++i) xml += std::string("<member>") + all[i] + "</member>";
        return xml + "</Operations></member></Grants></ListGrantsResult></ListGrantsResponse>";
    };
    struct Case {
        const char* name;
        std::string listAnswer;
        bool creates;
    } cases[] = {
        {"all nine", grants(9, grantee), false},
        {"eight of nine", grants(8, grantee), true},
        {"nine for someone else", grants(9, "arn:aws:iam::1:role/Other"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.QueueBody(c.listAnswer);
        http.QueueBody(
            "<CreateGrantResponse><CreateGrantResult><GrantId>g</GrantId><GrantToken>tok"
            "</GrantToken></CreateGrantResult></CreateGrantResponse>");
        TestClient client;
        client.SetAccessKey("AKIDKMS0000000000001");
        client.SetSecretAccessKey("kmsSecret");
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        key.aliasArn = "arn:aws:kms:us-east-1:111122223333:key/k1";
        AmazonArrayInfo array;
        array.roleARN = grantee;
        ASSERT_TRUE(client.ShareEncryptionKey(r, key, array).Success());
        EXPECT_EQ(key.grantExists, c.creates ? 0 : 1);
        ASSERT_EQ(http.Requests().size(), c.creates ? 2u : 1u);
        const std::string keyArn = "arn%3Aaws%3Akms%3Aus-east-1%3A111122223333%3Akey%2Fk1";
        EXPECT_EQ(http.Requests()[0].url,
                  "https://kms.us-east-1.amazonaws.com/?Action=ListGrants&KeyId=" + keyArn);
        if (c.creates) {
            EXPECT_EQ(
                http.Requests()[1].url,
                "https://kms.us-east-1.amazonaws.com/?Action=CreateGrant&GranteePrincipal="
                "arn%3Aaws%3Aiam%3A%3A444455556666%3Arole%2FCopy&KeyId=" +
                    keyArn +
                    "&Operations.Operation.1=CreateGrant&Operations.Operation.2=Decrypt"
                    "&Operations.Operation.3=DescribeKey&Operations.Operation.4=Encrypt"
                    "&Operations.Operation.5=GenerateDataKey"
                    "&Operations.Operation.6=GenerateDataKeyPair"
                    "&Operations.Operation.7=GenerateDataKeyPairWithoutPlaintext"
                    "&Operations.Operation.8=ReEncryptFrom&Operations.Operation.9=ReEncryptTo");
        }
    }
}

TEST(KmsGrants, AFailedSecondListStillEndsInAnErrorAndASecondSuccessGoesOn) {
    Sleeper previous = SetSleeper([](unsigned) {});
    ScriptedTransport http;
    // First ListGrants: nothing at all (every attempt empty); second: no grants; then create.
    for (int i = 0; i < 15; ++i) http.QueueBody("");
    http.QueueBody(
        "<ListGrantsResponse><ListGrantsResult><Grants/></ListGrantsResult></ListGrantsResponse>");
    http.QueueBody(
        "<CreateGrantResponse><CreateGrantResult><GrantToken>tok</GrantToken>"
        "</CreateGrantResult></CreateGrantResponse>");
    TestClient client;
    client.SetAccessKey("AKIDKMS0000000000001");
    client.SetSecretAccessKey("kmsSecret");
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    EncryptionKeyInfo key;
    key.aliasArn = "arn:aws:kms:us-east-1:111122223333:key/k1";
    AmazonArrayInfo array;
    array.roleARN = "arn:aws:iam::444455556666:role/Copy";
    EXPECT_TRUE(client.ShareEncryptionKey(r, key, array).Success());
    EXPECT_EQ(http.RequestsTo("Action=CreateGrant").size(), 1u);
    SetSleeper(previous);
}
