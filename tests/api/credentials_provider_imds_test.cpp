// The instance role's credentials from the metadata service: the first role of the list, its
// credentials document with the expiry, and every way the service can fail.

#include "api/credentials_provider_imds.h"

#include <gtest/gtest.h>

#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kRoleJson =
    R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAROLEKEY000000001",)"
    R"("SecretAccessKey":"roleSecret/00000000000000000000000000000","Token":"roleToken+abc==",)"
    R"("Expiration":"2026-12-05T15:00:00Z"})";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

ImdsSettings Settings() {
    ImdsSettings s;
    s.endpoint = "http://imds.test";
    return s;
}

// IMDSv1 (the token call refused): role list and credentials answered as given.
ScriptedTransport::Responder Service(std::string roles, long roleStatus, std::string document) {
    return [=](const HttpRequest& r) {
        if (r.method == "PUT") return ScriptedTransport::Body("", 404);
        if (Contains(r.url, "security-credentials/role-a")) {
            return ScriptedTransport::Body(document);
        }
        return ScriptedTransport::Body(roles, roleStatus);
    };
}

}  // namespace

TEST(InstanceRoleCredentials, TheFirstRoleOfTheListWithItsExpiry) {
    ScriptedTransport http;
    http.SetResponder(Service("role-a\r\nrole-b\n", 200, kRoleJson));
    ImdsClient imds(Settings());
    DebugOnlyRequestLog log;
    InstanceRoleCredentialsProvider provider(imds, log);
    AwsCredentials credentials;
    ASSERT_TRUE(provider.GetCredentials(0, credentials).Success());
    EXPECT_EQ(credentials.accessKeyId, "ASIAROLEKEY000000001");
    EXPECT_EQ(credentials.secretAccessKey, "roleSecret/00000000000000000000000000000");
    EXPECT_EQ(credentials.sessionToken, "roleToken+abc==");
    EXPECT_EQ(credentials.expiration, UtcSeconds(2026, 12, 5, 15, 0, 0));
    EXPECT_EQ(http.Requests().back().url,
              "http://imds.test/latest/meta-data/iam/security-credentials/role-a");
}

TEST(InstanceRoleCredentials, FailuresAreErrorsNotValues) {
    struct Case {
        const char* name;
        std::string roles;
        long roleStatus;
        std::string document;
        const char* message;
    } cases[] = {
        {"empty role list", "", 200, kRoleJson, "Empty IAM role name."},
        {"role list 404", "<html>404</html>", 404, kRoleJson, "Instance metadata request failed"},
        {"empty credentials", "role-a", 200, "", "Empty IAM role info. "},
        {"no token in credentials", "role-a", 200, R"({"AccessKeyId":"A","SecretAccessKey":"S"})",
         "Empty secretkey or accesskey!!!"},
        {"not JSON", "role-a", 200, "AccessKeyId", "Empty secretkey or accesskey!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder(Service(c.roles, c.roleStatus, c.document));
        ImdsClient imds(Settings());
        DebugOnlyRequestLog log;
        InstanceRoleCredentialsProvider provider(imds, log);
        AwsCredentials credentials("stale", "stale");
        CNuError err = provider.GetCredentials(0, credentials);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
        EXPECT_FALSE(credentials.Usable());
    }
}

// Without a readable expiry the credentials still serve this request, but carry none, so
// nothing keeps them.
TEST(InstanceRoleCredentials, AnUnreadableExpiryGivesNone) {
    for (const char* expiry : {"", "tomorrow", "2026-12-05 15:00:00"}) {
        SCOPED_TRACE(expiry);
        ScriptedTransport http;
        http.SetResponder(Service("role-a", 200,
                                  std::string(R"({"AccessKeyId":"A","SecretAccessKey":"S",)") +
                                      R"("Token":"T","Expiration":")" + expiry + "\"}"));
        ImdsClient imds(Settings());
        DebugOnlyRequestLog log;
        InstanceRoleCredentialsProvider provider(imds, log);
        AwsCredentials credentials;
        ASSERT_TRUE(provider.GetCredentials(0, credentials).Success());
        EXPECT_EQ(credentials.expiration, 0);
    }
}
