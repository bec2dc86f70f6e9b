// The credentials check: where each array's credentials come from (keys, the instance role,
// an assumed role) and who they are (STS GetCallerIdentity).

#include <openssl/crypto.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "api/api_versions.h"
#include "api/imds_client.h"
#include "common/array_settings.h"
#include "tools/doctor/doctor_context.h"

namespace zrsohost {
namespace {

// The session name the plug-in's own AssumeRole calls carry.
constexpr const char* kRoleSessionName = "qrvt";
// Prefixes of the STS answer fields that XmlValue reads. Each call appends the field name, so
// kCallerIdentityPath + "Arn" selects the Arn of a GetCallerIdentity answer.
constexpr const char* kCallerIdentityPath = "//GetCallerIdentityResult/";
constexpr const char* kAssumedCredentialsPath = "//AssumeRoleResult/Credentials/";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "…0001": enough of an access key id to tell keys apart, never the whole id.
std::string KeyHint(const std::string& accessKey) {
    // An id of four characters or fewer gives only "…", so a short value is never shown whole. A
    // 20-character id ending in WXYZ gives "…WXYZ".
    return accessKey.size() <= 4 ? std::string("…") : "…" + accessKey.substr(accessKey.size() - 4);
}

// The fix for a refusal of credentials by STS.
std::string CredentialFix(const AwsAnswer& a, const std::string& source) {
    // The checks run in order and the first match wins. An undelivered request is a reach problem,
    // so no error code is read. An expired request points to the clock. Only after that are the
    // STS error codes mapped to the array property to correct.
    if (!a.delivered) return "make STS reachable (see the reach rows) and run the doctor again";
    if (Contains(a.message, "expired") || a.code == "RequestExpired") {
        return "synchronise this machine's clock (see the clock row) or renew the credentials";
    }
    if (a.code == "InvalidClientTokenId" || a.code == "UnrecognizedClientException") {
        return "the access key is unknown or deactivated: put an active access key id into the "
               "array's hostUserName";
    }
    if (a.code == "SignatureDoesNotMatch") {
        return "the secret key does not belong to the access key: correct the array's "
               "hostPassword";
    }
    if (a.code == "AccessDenied") {
        // The source argument names the principal in the advice text. ResolveIdentity passes "the
        // principal that assumes it".
        return "allow sts:AssumeRole on the role for " + source +
               ", and trust that principal in the role's trust policy";
    }
    return "check the array's credentials";
}

// "arn:aws:sts::1:assumed-role/R/s" -> "arn:aws:iam::1:role/R"; users stay users; empty for
// the account's root and for what IAM policies cannot be attached to.
std::string PrincipalOf(const std::string& arn) {
    // arn:PARTITION:SERVICE::ACCOUNT:RESOURCE
    size_t p1 = arn.find(':'), p2 = p1 == std::string::npos ? p1 : arn.find(':', p1 + 1);
    size_t p3 = p2 == std::string::npos ? p2 : arn.find(':', p2 + 1);
    size_t p4 = p3 == std::string::npos ? p3 : arn.find(':', p3 + 1);
    size_t p5 = p4 == std::string::npos ? p4 : arn.find(':', p4 + 1);
    // Each colon is searched for only after the previous one was found, so an ARN with fewer than
    // five colons yields empty. Tracing "arn:aws:sts::1:assumed-role/R/s": the colons sit at 3, 7,
    // 11, 12 and 14, which gives partition aws, account 1 and resource assumed-role/R/s.
    if (p5 == std::string::npos) return std::string();
    const std::string partition = arn.substr(p1 + 1, p2 - p1 - 1);
    const std::string account = arn.substr(p4 + 1, p5 - p4 - 1);
    const std::string resource = arn.substr(p5 + 1);
    const std::string iam = "arn:" + partition + ":iam::" + account + ":";
    if (resource.rfind("user/", 0) == 0 || resource.rfind("role/", 0) == 0) return iam + resource;
    if (resource.rfind("assumed-role/", 0) == 0) {
        // 13 is the length of "assumed-role/". The role name runs to the next slash, which drops
        // the session name, so R/s gives role/R. Any other resource, such as root, falls through
        // to empty.
        std::string role = resource.substr(13);
        return iam + "role/" + role.substr(0, role.find('/'));
    }
    return std::string();
}

// Role credentials of this instance, as the metadata service serves them.
bool InstanceRoleCredentials(MetadataProbe& m, AwsCredentials& out, std::string& role,
                             std::string& problem) {
    // The role-credentials path lists the instance's role names one per line. Only the first line
    // is used, and a trailing CR is trimmed from it.
    MetadataGet list = m.Get(METADATA_PATH_ROLE_CREDENTIALS);
    if (!list.ok || list.value.empty()) {
        problem = list.ok ? "the instance has no IAM role (empty role list)"
                          : "no IAM role from the instance metadata: " + list.error;
        return false;
    }
    role = list.value.substr(0, list.value.find('\n'));
    if (!role.empty() && role.back() == '\r') role.pop_back();
    MetadataGet info = m.Get(std::string(METADATA_PATH_ROLE_CREDENTIALS) + role);
    // Parsing with exceptions off turns unreadable JSON into a discarded value that is not an
    // object. text() then returns empty for every key, and the check below reports the missing
    // fields instead of throwing.
    nlohmann::json doc =
        info.ok ? nlohmann::json::parse(info.value, nullptr, false) : nlohmann::json();
    auto text = [&doc](const char* key) {
        return doc.is_object() && doc.contains(key) && doc[key].is_string()
                   ? doc[key].get<std::string>()
                   : std::string();
    };
    out.accessKey = text("AccessKeyId");
    out.secretKey = text("SecretAccessKey");
    out.sessionToken = text("Token");
    // A missing Token fails just like missing keys: instance-role credentials are accepted here
    // only with a session token.
    if (!info.ok || out.Empty() || out.sessionToken.empty()) {
        problem = "no credentials for the instance role " + role + ": " +
                  (info.ok ? "the answer lacks AccessKeyId, SecretAccessKey or Token" : info.error);
        return false;
    }
    return true;
}

bool AssumeRole(DoctorContext& c, const std::string& roleArn, const AwsCredentials& source,
                const std::string& region, AwsCredentials& out, AwsAnswer& answer) {
    // The AssumeRole request is signed with source, which in ResolveIdentity is the instance
    // role's credentials. answer reaches the caller even on failure, so the caller can note the
    // date and build its advice text.
    answer = c.aws.Call("sts", region,
                        {{"Action", "AssumeRole"},
                         {"RoleArn", roleArn},
                         {"RoleSessionName", kRoleSessionName},
                         {"Version", STS_API_VERSION}},
                        source);
    if (!answer.Ok()) return false;
    out.accessKey = XmlValue(answer.body, std::string(kAssumedCredentialsPath) + "AccessKeyId");
    out.secretKey = XmlValue(answer.body, std::string(kAssumedCredentialsPath) + "SecretAccessKey");
    out.sessionToken = XmlValue(answer.body, std::string(kAssumedCredentialsPath) + "SessionToken");
    // The body holds the new secret key and session token. Once they are copied out,
    // OPENSSL_cleanse wipes it in a way the compiler cannot optimise away, and clear() empties it,
    // so no later use of answer can print them.
    if (!answer.body.empty()) {
        OPENSSL_cleanse(answer.body.data(), answer.body.size());
        answer.body.clear();
    }
    // A successful call whose body lacks the fields still fails here. ResolveIdentity reports that
    // case as an answer without credentials.
    return !out.Empty();
}

// Only the first dated AWS answer is kept, together with the local time it was noted. Later
// answers never replace this clock reference, and undated answers are skipped.
void NoteDate(DoctorContext& c, const AwsAnswer& a, const std::string& source) {
    if (!c.awsDate.empty() || a.date.empty()) return;
    c.awsDate = a.date;
    c.awsDateLocal = static_cast<int64_t>(std::time(nullptr));
    c.awsDateSource = source;
}

}  // namespace

// Three steps: pick the credential source, turn it into base credentials (swapped for the assumed
// role's when a role ARN is set), then ask STS GetCallerIdentity who base is. Any failing step
// returns early with id.ok false, id.problem set and fix filled for the caller's row.
Identity ResolveIdentity(DoctorContext& c, const AmazonArrayInfo& a, const std::string& region,
                         std::string& fix) {
    Identity id;
    AwsCredentials base;
    // The plug-in's choice: a role to assume (with the instance role's credentials); else the
    // keys when an access key is given; else the instance role.
    const bool assume = !a.roleARN.empty();
    // Keys are used only with no roleARN, useIAMRole off and a non-empty hostUserName. An empty
    // access key falls back to the instance role even when a secret is set.
    const bool keys = !assume && !a.useIAMRole && !a.hostUserName.empty();
    id.source = assume ? "assumed role" : keys ? "keys" : "instance role";
    if (keys) {
        base.accessKey = a.hostUserName;
        base.secretKey = a.hostPassword;
        id.origin = "keys (access key " + KeyHint(a.hostUserName) + ")";
    } else {
        std::string role, problem;
        if (!InstanceRoleCredentials(c.metadata, base, role, problem)) {
            id.problem = problem;
            fix =
                "attach an instance profile with an IAM role to this instance, or put an "
                "access key and secret key into the array's properties";
            return id;
        }
        c.log.AddSecret(base.secretKey);
        c.log.AddSecret(base.sessionToken);
        id.origin = assume ? "role " + a.roleARN + " assumed with the instance role " + role
                           : "instance role " + role;
    }
    if (assume) {
        AwsAnswer answer;
        AwsCredentials assumed;
        const bool ok = AssumeRole(c, a.roleARN, base, region, assumed, answer);
        // The date is noted before ok is checked, so even a refused AssumeRole answer can serve
        // the clock reference.
        NoteDate(c, answer, "sts " + region);
        if (!ok) {
            id.problem = "AssumeRole of " + a.roleARN + " failed: " +
                         (answer.Ok() ? "the answer carries no credentials" : answer.Problem());
            fix = CredentialFix(answer, "the principal that assumes it");
            return id;
        }
        c.log.AddSecret(assumed.secretKey);
        c.log.AddSecret(assumed.sessionToken);
        // From here base holds the assumed role's credentials, so GetCallerIdentity and the
        // credentials later stored in id both belong to that role.
        base = assumed;
    }

    AwsAnswer who = c.aws.Call(
        "sts", region, {{"Action", "GetCallerIdentity"}, {"Version", STS_API_VERSION}}, base);
    NoteDate(c, who, "sts " + region);
    if (!who.Ok()) {
        id.problem = id.origin + " refused by STS: " + who.Problem();
        fix = CredentialFix(who, "the principal that assumes it");
        return id;
    }
    id.arn = XmlValue(who.body, std::string(kCallerIdentityPath) + "Arn");
    id.account = XmlValue(who.body, std::string(kCallerIdentityPath) + "Account");
    // For an assumed role, the configured role ARN is used as the principal directly. Otherwise
    // PrincipalOf maps the caller ARN, and leaves the principal empty for the account root.
    id.principalArn = assume ? a.roleARN : PrincipalOf(id.arn);
    id.credentials = base;
    id.ok = true;
    return id;
}

void CheckCredentials(DoctorContext& c) {
    if (!c.arrayRead) {
        c.Add(Family::CREDENTIALS, c.arrayLabel, CheckResult::Fail,
              "the array cannot be read: " + c.arrayError,
              "give the first device an \"array\" that the job's \"arrays\" hold (or set "
              "sAmazonArray to one)");
        return;
    }
    // Every array the job's devices name; the first is the one every operation uses.
    std::vector<std::string> seen;
    // Each record is a device. Device 0 reuses the array already read into c.array, and the others
    // are read here. A name already seen is skipped before its read result is looked at, so each
    // array name gets exactly one row.
    for (size_t i = 0; i < c.records.size(); ++i) {
        AmazonArrayInfo info;
        std::string error;
        const bool read = i == 0 ? true
                                 : AmazonCommonUtils::GetAmazonArrayInfo(
                                       c.records[i].get(), nullptr, info, error, 0, "");
        if (i == 0) info = c.array;
        const std::string name = c.records[i]->Values().array.value_or("");
        bool known = false;
        for (const auto& s : seen) known = known || s == name;
        if (known) continue;
        seen.push_back(name);
        const std::string label = "array " + name;
        if (!read) {
            c.Add(Family::CREDENTIALS, label, CheckResult::Warn,
                  "device " + std::to_string(i) + " names this array but it cannot be read: " +
                      error + " (the operations use the first device's array)",
                  "name an array the job's \"arrays\" hold");
            continue;
        }
        std::string fix;
        Identity id = ResolveIdentity(c, info, c.homeRegion, fix);
        if (!id.ok) {
            c.Add(Family::CREDENTIALS, label, CheckResult::Fail, id.source + ": " + id.problem,
                  fix);
        } else {
            c.Add(Family::CREDENTIALS, label, CheckResult::Pass,
                  id.origin + ": " + id.arn + " in account " + id.account);
        }
        // seen starts empty, so device 0 is never skipped. c.identity is therefore set from the
        // first device whenever there is at least one record, and the device checks sign their
        // reads with it.
        if (i == 0) c.identity = std::move(id);
    }
}

}  // namespace zrsohost
