// KMS key choice, default-key check and grants on canned answers.

#include <gtest/gtest.h>

#include "host/nu_sleep.h"
#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

struct Alias {
    std::string name, keyId;
};

// A page of aliases as KMS answers it: no AliasCount; `next` marks a page with more after it.
std::string AliasList(const std::vector<Alias>& aliases, const std::string& next = "") {
    std::string xml =
        "<ListAliasesResponse xmlns=\"https://kms.amazonaws.com/doc/\"><ListAliasesResult>"
        "<Aliases>";
    for (const Alias& a : aliases) {
        xml += "<member><AliasArn>arn:aws:kms:us-east-1:111122223333:" + a.name +
               "</AliasArn><AliasName>" + a.name + "</AliasName>";
        if (!a.keyId.empty()) xml += "<TargetKeyId>" + a.keyId + "</TargetKeyId>";
        xml += "</member>";
    }
    xml += "</Aliases>";
    if (!next.empty()) xml += "<Truncated>true</Truncated><NextMarker>" + next + "</NextMarker>";
    return xml + "</ListAliasesResult></ListAliasesResponse>";
}

std::string TagList(const std::vector<std::string>& keys, const std::string& next = "") {
    std::string xml = "<ListResourceTagsResponse><ListResourceTagsResult><Tags>";
    for (const std::string& k : keys)
        xml += "<member><TagKey>" + k + "</TagKey><TagValue>v</TagValue></member>";
    xml += "</Tags>";
    if (!next.empty()) xml += "<Truncated>true</Truncated><NextMarker>" + next + "</NextMarker>";
    return xml + "</ListResourceTagsResult></ListResourceTagsResponse>";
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
        {"KMS's own access-denied code is skipped too",
         AMAZON_SERVICE_EBS,
         {{"alias/a", "k1"}, {"alias/b", "k2"}},
         {{"k1", Error("AccessDeniedException")}, {"k2", TagList({"QRVT-MASTER"})}},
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

// The alias list with and without the AliasCount KMS leaves out, and answers that are no list.
TEST(KmsAliasList, ReadsListsWithOrWithoutACountAndRefusesOthers) {
    const std::string member =
        "<member><AliasArn>arn:aws:kms:us-east-1:1:alias/a</AliasArn><AliasName>alias/a"
        "</AliasName><TargetKeyId>k1</TargetKeyId></member>";
    struct Case {
        const char* name;
        std::string xml;
        size_t keys;
        const char* error;  // "" for success
    } cases[] = {
        {"without a count",
         "<ListAliasesResponse><ListAliasesResult><Aliases>" + member +
             "</Aliases></ListAliasesResult></ListAliasesResponse>",
         1, ""},
        {"with a count",
         "<ListAliasesResponse><ListAliasesResult><AliasCount>1</AliasCount><Aliases>" + member +
             "</Aliases></ListAliasesResult></ListAliasesResponse>",
         1, ""},
        {"empty list", "<ListAliasesResponse><ListAliasesResult/></ListAliasesResponse>", 0, ""},
        {"error answer", Error("AccessDeniedException"), 0, "Failed to list Encryption alias."},
        {"not XML", "<html>", 0, "LoadFromString failed, key List=[<html>]"},
        {"empty", "", 0, "Empty xml response string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        std::vector<EncryptionKeyInfo> keys;
        CNuError err = client.ParseEncryptionAliasList(c.xml, keys);
        EXPECT_EQ(keys.size(), c.keys);
        if (*c.error) {
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
        } else {
            EXPECT_TRUE(err.Success()) << err.AsString();
        }
    }
}

// Each listing is read to its last page, the marker of the page before sent back encoded (KMS
// markers are base64, with "+", "/" and "="); what decides the outcome is on the last page.
TEST(KmsPaging, EveryListingIsReadToItsLastPage) {
    const std::string marker1 = "eyJrIjoxfQ+/a==";
    const std::string marker2 = "eyJrIjoyfQ+/b==";
    const std::string sent1 = "eyJrIjoxfQ%2B%2Fa%3D%3D";
    const std::string sent2 = "eyJrIjoyfQ%2B%2Fb%3D%3D";
    // The page asked for: 0 without a marker, else the number the marker stands for.
    auto page = [&](const HttpRequest& r) {
        if (r.url.find("&Marker=" + sent2) != std::string::npos) return 2;
        if (r.url.find("&Marker=" + sent1) != std::string::npos) return 1;
        EXPECT_EQ(r.url.find("Marker="), std::string::npos) << r.url;
        return 0;
    };
    Sleeper previous = SetSleeper([](unsigned) {});

    {
        SCOPED_TRACE("aliases over three pages, the service key on the last");
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            const std::vector<std::string> pages = {
                AliasList({{"alias/a", "k1"}}, marker1),
                AliasList({{"alias/QRVT-MASTER", "m1"}}, marker2),
                AliasList({{"alias/QRVT-ec2", "e1"}})};
            return ScriptedTransport::Body(pages[page(r)]);
        });
        TestClient client;
        client.SetAccessKey("AKIDKMS0000000000001");
        client.SetSecretAccessKey("kmsSecret");
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        ASSERT_TRUE(client.GetTargetEncryptionKey(r, key).Success());
        EXPECT_EQ(key.aliasArn, "arn:aws:kms:us-east-1:111122223333:key/e1");
        ASSERT_EQ(http.Requests().size(), 3u);
        EXPECT_EQ(http.Requests()[1].url,
                  "https://kms.us-east-1.amazonaws.com/?Action=ListAliases&Marker=" + sent1);
    }
    {
        SCOPED_TRACE("tags over two pages, the service key's tag on the second");
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            if (r.url.find("Action=ListAliases") != std::string::npos) {
                return ScriptedTransport::Body(AliasList({{"alias/x", "k1"}}));
            }
            return ScriptedTransport::Body(page(r) == 0 ? TagList({"owner"}, marker1)
                                                        : TagList({"QRVT-ec2"}));
        });
        TestClient client;
        client.SetAccessKey("AKIDKMS0000000000001");
        client.SetSecretAccessKey("kmsSecret");
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        ASSERT_TRUE(client.GetTargetEncryptionKey(r, key).Success());
        EXPECT_EQ(key.aliasArn, "arn:aws:kms:us-east-1:111122223333:key/k1");
        auto tags = http.RequestsTo("Action=ListResourceTags");
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_EQ(tags[1].url,
                  "https://kms.us-east-1.amazonaws.com/?Action=ListResourceTags&KeyId=k1&Marker=" +
                      sent1);
    }
    {
        SCOPED_TRACE("grants over two pages: the operations of both pages add up to all nine");
        const std::string grantee = "arn:aws:iam::444455556666:role/Copy";
        auto grants = [&](const std::string& principal, std::vector<const char*> ops,
                          const std::string& next) {
            std::string xml =
                "<ListGrantsResponse><ListGrantsResult><Grants><member><GranteePrincipal>" +
                principal + "</GranteePrincipal><Operations>";
            for (const char* op : ops) xml += std::string("<member>") + op + "</member>";
            xml += "</Operations></member></Grants>";
            if (!next.empty()) {
                xml += "<Truncated>true</Truncated><NextMarker>" + next + "</NextMarker>";
            }
            return xml + "</ListGrantsResult></ListGrantsResponse>";
        };
        ScriptedTransport http;
        http.SetResponder([&](const HttpRequest& r) {
            if (page(r) == 0) {
                return ScriptedTransport::Body(
                    grants(grantee, {"CreateGrant", "Decrypt", "DescribeKey", "Encrypt"}, marker1));
            }
            return ScriptedTransport::Body(
                grants(grantee,
                       {"ReEncryptFrom", "GenerateDataKey", "ReEncryptTo", "GenerateDataKeyPair",
                        "GenerateDataKeyPairWithoutPlaintext"},
                       ""));
        });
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
        EXPECT_EQ(key.grantExists, 1);
        EXPECT_EQ(http.RequestsTo("Action=ListGrants").size(), 2u);
        EXPECT_TRUE(http.RequestsTo("Action=CreateGrant").empty());
    }
    SetSleeper(previous);
}

// An answer that keeps handing back the same marker would never end: the listing fails.
TEST(KmsPaging, AMarkerThatComesBackEndsTheListingAsAFailure) {
    ScriptedTransport http;
    http.SetResponder([](const HttpRequest&) {
        return ScriptedTransport::Body(AliasList({{"alias/QRVT-ec2", "e1"}}, "same"));
    });
    TestClient client;
    client.SetAccessKey("AKIDKMS0000000000001");
    client.SetSecretAccessKey("kmsSecret");
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    std::vector<EncryptionKeyInfo> keys;
    CNuError err = client.ListEncryptionKeyAlias(r, keys);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("ListAliases: the listing does not end"), std::string::npos)
        << err.AsString();
    EXPECT_EQ(http.Requests().size(), 2u);
}
