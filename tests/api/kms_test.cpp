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

namespace {

const char* const kGrantee = "arn:aws:iam::444455556666:role/Copy";
const char* const kGrantName = "zrso-copy-job7-snap-1";
const char* const kKeyArn = "arn:aws:kms:us-east-1:111122223333:key/k1";
const char* const kKeyArnSent = "arn%3Aaws%3Akms%3Aus-east-1%3A111122223333%3Akey%2Fk1";
// What the receiving account of a copy may do with the key, as the EBS guide lists it.
const std::vector<const char*> kNeeded = {"CreateGrant",     "Decrypt",
                                          "DescribeKey",     "GenerateDataKey",
                                          "GenerateDataKeyWithoutPlaintext", "ReEncryptFrom",
                                          "ReEncryptTo"};

struct Grant {
    std::string id, name, grantee;
    std::vector<const char*> ops;
};

std::string GrantList(const std::vector<Grant>& grants, const std::string& next = "") {
    std::string xml = "<ListGrantsResponse><ListGrantsResult><Grants>";
    for (const Grant& g : grants) {
        xml += "<member><KeyId>" + std::string(kKeyArn) + "</KeyId><GrantId>" + g.id +
               "</GrantId>";
        if (!g.name.empty()) xml += "<Name>" + g.name + "</Name>";
        xml += "<GranteePrincipal>" + g.grantee + "</GranteePrincipal><Operations>";
        for (const char* op : g.ops) xml += std::string("<member>") + op + "</member>";
        xml += "</Operations></member>";
    }
    xml += "</Grants>";
    if (!next.empty()) xml += "<Truncated>true</Truncated><NextMarker>" + next + "</NextMarker>";
    return xml + "</ListGrantsResult></ListGrantsResponse>";
}

const char* const kCreated =
    "<CreateGrantResponse><CreateGrantResult><GrantId>g-new</GrantId><GrantToken>tok"
    "</GrantToken></CreateGrantResult></CreateGrantResponse>";

std::vector<const char*> Without(const char* op) {
    std::vector<const char*> ops;
    for (const char* o : kNeeded) {
        if (std::string(o) != op) ops.push_back(o);
    }
    return ops;
}

void UseKmsKeys(TestClient& client) {
    client.SetAccessKey("AKIDKMS0000000000001");
    client.SetSecretAccessKey("kmsSecret");
    client.SetServiceRegion("us-east-1");
}

}  // namespace

// The grant a copy asks for: only the operations the copy needs, under the job's name; this
// job's own grant is taken again (no second grant per run); a failed listing or a refused
// create is an error naming the key and what AWS answered.
TEST(KmsGrants, OneNamedNarrowGrantPerJobAndFailuresAreErrors) {
    std::vector<const char*> broad = kNeeded;
    broad.insert(broad.end(), {"Encrypt", "GenerateDataKeyPair"});
    struct Case {
        const char* name;
        std::string listAnswer;
        std::string createAnswer;
        const char* grantId;  // the grant that serves the job; "" when it fails
        bool creates;
        const char* error;  // in the error text; "" for success
    } cases[] = {
        {"no grants: one is made", GrantList({}), kCreated, "g-new", true, ""},
        {"this job's grant is taken again", GrantList({{"g-1", kGrantName, kGrantee, kNeeded}}),
         kCreated, "g-1", false, ""},
        {"this job's grant on a later page of many",
         GrantList({{"g-0", "other", kGrantee, kNeeded}, {"g-1", kGrantName, kGrantee, kNeeded}}),
         kCreated, "g-1", false, ""},
        {"someone else's grant of the same operations is not ours to retire",
         GrantList({{"g-2", "", kGrantee, kNeeded}}), kCreated, "g-new", true, ""},
        {"the job's name for another principal",
         GrantList({{"g-3", kGrantName, "arn:aws:iam::1:role/Other", kNeeded}}), kCreated,
         "g-new", true, ""},
        {"the job's name with an operation short",
         GrantList({{"g-4", kGrantName, kGrantee, Without("ReEncryptFrom")}}), kCreated, "g-new",
         true, ""},
        {"the job's name with more than the copy needs",
         GrantList({{"g-5", kGrantName, kGrantee, broad}}), kCreated, "g-new", true, ""},
        {"ListGrants refused", Error("AccessDeniedException"), kCreated, "", false,
         "ListGrants on key [arn:aws:kms:us-east-1:111122223333:key/k1] failed - "
         "Err[AccessDeniedException: m]"},
        {"ListGrants answered with no list", "<html><body>busy</body></html>", kCreated, "",
         false, "ListGrants on key [arn:aws:kms:us-east-1:111122223333:key/k1] failed"},
        {"CreateGrant refused", GrantList({}), Error("LimitExceededException"), "", true,
         "CreateGrant on key [arn:aws:kms:us-east-1:111122223333:key/k1] for "
         "[arn:aws:iam::444455556666:role/Copy] failed - Err[LimitExceededException: m]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest& q) {
            return ScriptedTransport::Body(q.url.find("Action=ListGrants") != std::string::npos
                                               ? c.listAnswer
                                               : c.createAnswer);
        });
        TestClient client;
        UseKmsKeys(client);
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        key.aliasArn = kKeyArn;
        key.grantName = kGrantName;
        AmazonArrayInfo array;
        array.roleARN = kGrantee;
        CNuError err = client.ShareEncryptionKey(r, key, array);
        if (*c.error) {
            ASSERT_TRUE(err.IsError());
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
        } else {
            EXPECT_TRUE(err.Success()) << err.AsString();
        }
        EXPECT_EQ(key.grantId, c.grantId);
        const auto lists = http.RequestsTo("Action=ListGrants");
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(lists[0].url,
                  "https://kms.us-east-1.amazonaws.com/?Action=ListGrants&GranteePrincipal="
                  "arn%3Aaws%3Aiam%3A%3A444455556666%3Arole%2FCopy&KeyId=" +
                      std::string(kKeyArnSent));
        const auto creates = http.RequestsTo("Action=CreateGrant");
        EXPECT_EQ(creates.empty(), !c.creates);
        for (const HttpRequest& create : creates) {
            EXPECT_EQ(create.url,
                      "https://kms.us-east-1.amazonaws.com/?Action=CreateGrant&GranteePrincipal="
                      "arn%3Aaws%3Aiam%3A%3A444455556666%3Arole%2FCopy&KeyId=" +
                          std::string(kKeyArnSent) +
                          "&Name=zrso-copy-job7-snap-1"
                          "&Operations.Operation.1=CreateGrant&Operations.Operation.2=Decrypt"
                          "&Operations.Operation.3=DescribeKey"
                          "&Operations.Operation.4=GenerateDataKey"
                          "&Operations.Operation.5=GenerateDataKeyWithoutPlaintext"
                          "&Operations.Operation.6=ReEncryptFrom"
                          "&Operations.Operation.7=ReEncryptTo");
        }
    }
}

TEST(KmsGrants, AFailedSecondListStillEndsInAnErrorAndASecondSuccessGoesOn) {
    Sleeper previous = SetSleeper([](unsigned) {});
    ScriptedTransport http;
    // First ListGrants: nothing at all (every attempt empty); second: no grants; then create.
    for (int i = 0; i < 15; ++i) http.QueueBody("");
    http.QueueBody(GrantList({}));
    http.QueueBody(kCreated);
    TestClient client;
    UseKmsKeys(client);
    ObjectRequestInfo r;
    EncryptionKeyInfo key;
    key.aliasArn = kKeyArn;
    key.grantName = kGrantName;
    AmazonArrayInfo array;
    array.roleARN = kGrantee;
    EXPECT_TRUE(client.ShareEncryptionKey(r, key, array).Success());
    EXPECT_EQ(http.RequestsTo("Action=CreateGrant").size(), 1u);
    EXPECT_EQ(key.grantId, "g-new");
    SetSleeper(previous);
}

// Retiring the job's grant: by its id and the key, as the account that made it. A grant
// already gone is retired; a refusal is an error naming the grant and the key.
TEST(KmsGrants, RetiresTheGrantByIdAndKey) {
    Sleeper previous = SetSleeper([](unsigned) {});
    struct Case {
        const char* name;
        std::string grantId;
        std::string answer;
        size_t sends;
        const char* error;
    } cases[] = {
        {"retired", "g-1", "<RetireGrantResponse/>", 1, ""},
        {"already gone", "g-1", Error("NotFoundException"), 1, ""},
        {"refused, asked twice", "g-1", Error("AccessDeniedException"), 2,
         "RetireGrant of grant [g-1] on key [arn:aws:kms:us-east-1:111122223333:key/k1] failed"},
        {"no grant: nothing to retire", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest&) { return ScriptedTransport::Body(c.answer); });
        TestClient client;
        UseKmsKeys(client);
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        key.aliasArn = kKeyArn;
        key.grantId = c.grantId;
        CNuError err = client.RetireEncryptionKeyGrant(r, key);
        ASSERT_EQ(http.Requests().size(), c.sends);
        if (c.sends) {
            EXPECT_EQ(http.Requests()[0].url,
                      "https://kms.us-east-1.amazonaws.com/?Action=RetireGrant&GrantId=g-1&KeyId=" +
                          std::string(kKeyArnSent));
        }
        if (*c.error) {
            ASSERT_TRUE(err.IsError());
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
            EXPECT_NE(err.AsString().find("AccessDeniedException"), std::string::npos);
            EXPECT_EQ(key.grantId, c.grantId);  // kept: the grant is still there
        } else {
            EXPECT_TRUE(err.Success()) << err.AsString();
            EXPECT_TRUE(key.grantId.empty());
        }
    }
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
        SCOPED_TRACE("grants over two pages: the job's grant is on the second");
        ScriptedTransport http;
        const std::string first = GrantList({{"g-0", "other", kGrantee, kNeeded}}, marker1);
        const std::string second = GrantList({{"g-1", kGrantName, kGrantee, kNeeded}});
        http.SetResponder([&](const HttpRequest& r) {
            return ScriptedTransport::Body(page(r) == 0 ? first : second);
        });
        TestClient client;
        UseKmsKeys(client);
        ObjectRequestInfo r;
        EncryptionKeyInfo key;
        key.aliasArn = kKeyArn;
        key.grantName = kGrantName;
        AmazonArrayInfo array;
        array.roleARN = kGrantee;
        ASSERT_TRUE(client.ShareEncryptionKey(r, key, array).Success());
        EXPECT_EQ(key.grantExists, 1);
        EXPECT_EQ(key.grantId, "g-1");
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
