// The base layer's own requests (KMS listings and grants, STS AssumeRole) with any value in
// their free fields: sent encoded and signed as botocore signs them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/credentials_cache.h"
#include "host/nu_sleep.h"
#include "tests/api/test_client.h"
#include "tests/support/query_property.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kAccess = "AKIDAPIPROPERTY00001";
constexpr const char* kSecret = "apiPropertySecret/+=";
constexpr const char* kRoleAccess = "ASIAROLEPROPERTY0001";
constexpr const char* kRoleSecret = "rolePropertySecret/+=";
constexpr const char* kRegion = "mx-central-1";

std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A page of a KMS listing: `body` inside <Action>Result, a marker when more pages follow.
std::string Page(const std::string& action, const std::string& body, const std::string& next) {
    std::string xml = "<" + action + "Response><" + action + "Result>" + body;
    if (!next.empty()) {
        xml += "<Truncated>true</Truncated><NextMarker>" + XmlText(next) + "</NextMarker>";
    }
    return xml + "</" + action + "Result></" + action + "Response>";
}

// Answers each listing with two pages (the first ends in `marker`), everything else plainly.
ScriptedTransport::Responder Kms(const std::string& marker, const std::string& grantee) {
    return [=](const HttpRequest& q) {
        const bool later = q.url.find("&Marker=") != std::string::npos;
        const std::string next = later ? std::string() : marker;
        if (q.url.find("Action=ListAliases") != std::string::npos) {
            return ScriptedTransport::Body(Page(
                "ListAliases",
                "<Aliases><member><AliasArn>arn:aws:kms:mx-central-1:1:alias/a</AliasArn>"
                "<AliasName>alias/a</AliasName><TargetKeyId>k1</TargetKeyId></member></Aliases>",
                next));
        }
        if (q.url.find("Action=ListResourceTags") != std::string::npos) {
            return ScriptedTransport::Body(
                Page("ListResourceTags", "<Tags><member><TagKey>t</TagKey></member></Tags>", next));
        }
        if (q.url.find("Action=ListGrants") != std::string::npos) {
            return ScriptedTransport::Body(
                Page("ListGrants",
                     "<Grants><member><GranteePrincipal>" + XmlText(grantee) +
                         "</GranteePrincipal><Operations><member>Decrypt</member></Operations>"
                         "</member></Grants>",
                     next));
        }
        if (q.url.find("Action=RetireGrant") != std::string::npos) {
            return ScriptedTransport::Body("<RetireGrantResponse/>");
        }
        return ScriptedTransport::Body(
            "<CreateGrantResponse><CreateGrantResult><GrantToken>g</GrantToken>"
            "<GrantId>id</GrantId></CreateGrantResult></CreateGrantResponse>");
    };
}

}  // namespace

TEST(ApiQueryProperty, KmsAndStsSendAnyValueEncodedAndSignedAsBotocoreSignsIt) {
    const uint32_t seed = query_property::Seed();
    Sleeper previous = SetSleeper([](unsigned) {});
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://imds.test", 1);
    std::vector<query_property::Built> built;
    for (int round = 0; round < query_property::kRounds; ++round) {
        query_property::Values v(seed, round);
        const std::string label = "round " + std::to_string(round);
        {
            const std::string marker = v.Next();
            EncryptionKeyInfo key;
            key.targetKeyId = v.Next();
            key.aliasArn = v.Next();
            key.grantName = v.Next();
            AmazonArrayInfo grantee;
            grantee.roleARN = v.Next();
            ScriptedTransport http;
            http.SetResponder(Kms(marker, grantee.roleARN));
            TestClient client;
            client.SetDebug(false);
            client.SetAccessKey(kAccess);
            client.SetSecretAccessKey(kSecret);
            client.SetServiceRegion(kRegion);
            ObjectRequestInfo r;
            std::vector<EncryptionKeyInfo> aliases;
            std::vector<std::string> tags;
            EXPECT_TRUE(client.ListEncryptionKeyAlias(r, aliases).Success()) << label;
            EXPECT_TRUE(client.DescribeEncryptionKeyAlias(r, key, tags).Success()) << label;
            EXPECT_TRUE(client.ShareEncryptionKey(r, key, grantee).Success()) << label;
            key.grantId = "g" + v.Next();
            EXPECT_TRUE(client.RetireEncryptionKeyGrant(r, key).Success()) << label;
            // Two pages each of the three listings when there is a marker, the grant and its
            // retiring.
            EXPECT_EQ(http.Requests().size(), marker.empty() ? 5u : 8u) << label;
            for (const HttpRequest& q : http.Requests()) {
                built.push_back(query_property::Sent(q, label + " kms", kSecret, kRegion, "kms"));
            }
        }
        {
            ScriptedTransport http;
            http.SetResponder([](const HttpRequest& q) {
                if (q.method == "PUT") return ScriptedTransport::Body("imds-token");
                if (q.url.find("/security-credentials/role-a") != std::string::npos) {
                    return ScriptedTransport::Body(std::string(R"({"AccessKeyId":")") +
                                                   kRoleAccess + R"(","SecretAccessKey":")" +
                                                   kRoleSecret + R"(","Token":"t"})");
                }
                if (q.url.find("/security-credentials/") != std::string::npos) {
                    return ScriptedTransport::Body("role-a");
                }
                return ScriptedTransport::Body(
                    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAX"
                    "</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t"
                    "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
                    "</AssumeRoleResult></AssumeRoleResponse>");
            });
            TestClient client;
            client.SetDebug(false);
            client.SetAccessKey(kAccess);
            client.SetSecretAccessKey(kSecret);
            client.SetServiceRegion(kRegion);
            ObjectRequestInfo r;
            r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/Array";
            r.transMeta.targetRoleARN = v.Next();
            // Assumed credentials are kept per process by role: a value drawn twice (the
            // empty one, say) must still be assumed and checked.
            CredentialsCache::Shared().Clear();
            client.FillCurrentServiceTime(r);
            size_t assumed = 0;
            for (const HttpRequest& q : http.Requests()) {
                if (q.url.find("Action=AssumeRole") == std::string::npos) continue;
                ++assumed;
                // Signed with the instance role's keys or the configured ones.
                const bool role = q.Header("Authorization").find(kRoleAccess) != std::string::npos;
                built.push_back(query_property::Sent(q, label + " sts",
                                                     role ? kRoleSecret : kSecret, kRegion, "sts"));
            }
            EXPECT_EQ(assumed, 1u) << label;
        }
    }
    unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    SetSleeper(previous);
    query_property::ExpectLikeBotocore(built);
}
