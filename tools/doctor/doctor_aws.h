#pragma once
// The doctor's way into AWS: signed Query API GETs and unsigned reach probes, each sent once
// (no repetition: the doctor reports what it saw, in seconds), through the plug-in's own
// request layer: its signer, region tables, endpoint overrides, HTTP proxy settings and CA
// bundle, so a request goes where and how the plug-in's would.
//
// Read-only by construction: a call whose Action is not a read (Describe…, List…, Get…,
// SimulatePrincipalPolicy, AssumeRole) is refused unless it carries DryRun=true. Only a caller
// made with AwsAccess::ReadWrite sends other calls (`zrso-host orphans --delete`).
//
// Thread-safety: one caller at a time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/log_writer.h"

namespace zrsohost {

// Credentials a request is signed with; the secret parts are wiped when destroyed.
struct AwsCredentials {
    AwsCredentials() = default;
    AwsCredentials(const AwsCredentials&) = default;
    AwsCredentials& operator=(const AwsCredentials&) = default;
    ~AwsCredentials();

    std::string accessKey;
    std::string secretKey;
    std::string sessionToken;  // temporary credentials only

    bool Empty() const { return accessKey.empty() || secretKey.empty(); }
};

// What came back for one request.
struct AwsAnswer {
    std::string url;  // the URL requested (overrides applied), signature not included
    bool delivered = false;
    long status = 0;
    std::string body;
    std::string date;            // the answer's Date header
    std::string transportError;  // why nothing came back
    long millis = 0;
    std::string code;  // the AWS error code of the answer, when it is an error
    std::string message;

    // An answer that is not an error.
    bool Ok() const { return delivered && status >= 200 && status < 300 && code.empty(); }
    // "no answer: …", "HTTP 403 UnauthorizedOperation: …"; empty when Ok().
    std::string Problem() const;
};

// Query parameters by name, values unencoded; kept in byte order of the names, the order
// Signature Version 4 needs.
using QueryParams = std::map<std::string, std::string>;

class SigningClient;

enum class AwsAccess { ReadOnly, ReadWrite };

class AwsCaller {
  public:
    // Reads the proxy settings as the plug-in does: configure the host stand-ins first.
    explicit AwsCaller(LogWriter& log, AwsAccess access = AwsAccess::ReadOnly);
    ~AwsCaller();
    AwsCaller(const AwsCaller&) = delete;
    AwsCaller& operator=(const AwsCaller&) = delete;

    // The endpoint of `service` ("ec2", "rds", "redshift", "docdb", "sts", "kms", "iam") in
    // `region`, from the plug-in's region tables for the first four; empty when the table does
    // not know the region.
    std::string Endpoint(const std::string& service, const std::string& region) const;
    // Where a request for `endpoint` really goes (endpoint overrides applied).
    static std::string Destination(const std::string& endpoint);
    // How a request to `url` goes: "through the HTTP proxy HOST:PORT", or "direct" (no proxy,
    // or the host is on the proxy's exclusion list).
    std::string Route(const std::string& url) const;

    // One signed GET. `service` is the signing service ("docdb" signs as "rds"); IAM is
    // signed for its partition's region whatever `region` says.
    AwsAnswer Call(const std::string& service, const std::string& region, const QueryParams& params,
                   const AwsCredentials& credentials);
    // One unsigned GET of the endpoint's root: any HTTP answer shows it can be reached.
    AwsAnswer Probe(const std::string& endpoint);

  private:
    LogWriter& log_;
    AwsAccess access_;
    std::unique_ptr<SigningClient> client_;
    std::map<std::string, std::map<std::string, std::string>> tables_;  // service -> region -> URL
};

// Values of every node an XPath selects, in document order (namespace prefixes ignored).
std::vector<std::string> XmlValues(const std::string& xml, const std::string& xpath);
// The first of them; empty when there is none.
std::string XmlValue(const std::string& xml, const std::string& xpath);
// For every node `xpath` selects, the texts at the relative element paths `fields`
// ("ebs/volumeId"), empty where absent.
std::vector<std::map<std::string, std::string>> XmlRecords(const std::string& xml,
                                                           const std::string& xpath,
                                                           const std::vector<std::string>& fields);

// The partition's IAM region ("us-east-1", "cn-north-1", "us-gov-west-1") of `region`.
std::string IamSigningRegion(const std::string& region);

}  // namespace zrsohost
