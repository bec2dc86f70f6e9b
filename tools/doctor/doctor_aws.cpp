/*
 * Sends the doctor's AWS requests through the plug-in's own client code and reads back what came
 * of them. AwsCaller::Call turns the parameters into query text, refuses non-read actions in
 * read-only mode, and resolves the endpoint from the plug-in's region tables or a built-in
 * pattern. It then hands the request to the one SigningClient it owns, which signs it with SigV4
 * when credentials are given and sends a single libcurl GET. After every send, the client wipes
 * the request's keys and resets its transport, and ReadError pulls an error code and message from
 * a JSON or XML body. The XML helpers at the end wrap the XPath document class and are also used
 * for that error parsing.
 */
#include "tools/doctor/doctor_aws.h"

#include <openssl/crypto.h>

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "api/aws_transport.h"
#include "api/endpoint_override.h"
#include "api/log_redaction.h"
#include "api/zr_lib_curl.h"
#include "common/xml_document.h"
#include "documentdb/amazon_api_documentdb.h"
#include "ebs/amazon_api_ebs.h"
#include "host/ev_debug.h"
#include "rds/amazon_api_rds.h"
#include "redshift/amazon_api_redshift.h"

namespace zrsohost {
namespace {

constexpr const char* kTag = "doctor";
// A connection that takes longer is broken for the doctor's purpose; without this bound an
// endpoint that drops packets would hold every request to the whole request time-out.
constexpr int kConnectTimeoutSec = 5;
constexpr const char* kDryRun = "DryRun";
// Actions that read and change nothing, by their first word, and the two reads named whole.
const char* const kReadPrefixes[] = {"Describe", "List", "Get"};
const char* const kReadActions[] = {"SimulatePrincipalPolicy", "AssumeRole"};
// Only empty fields are filled while walking these, so the first path that yields text wins: EC2's
// Response/Errors/Error before the ErrorResponse/Error of the other services.
const char* const kErrorCodePaths[] = {"//Errors/Error/Code", "//Error/Code"};
const char* const kErrorMessagePaths[] = {"//Errors/Error/Message", "//Error/Message"};
// The GovCloud prefix matches any region starting "us-gov", so every GovCloud region maps to the
// same IAM signing region.
constexpr const char* kChinaPrefix = "cn-";
constexpr const char* kGovCloudPrefix = "us-gov";

// A text shorter than the head compares unequal rather than failing: "Ge" does not start with
// "Get".
bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// Matching is case-sensitive and by prefix, so any action starting "Get" (such as
// "GetSessionToken") counts as a read. Only the exact value "true" lets DryRun through. Without an
// Action parameter the call is not a read.
bool ReadOnly(const QueryParams& params) {
    auto dryRun = params.find(kDryRun);
    if (dryRun != params.end() && dryRun->second == "true") return true;
    auto action = params.find("Action");
    if (action == params.end()) return false;
    for (const char* prefix : kReadPrefixes) {
        if (StartsWith(action->second, prefix)) return true;
    }
    for (const char* read : kReadActions) {
        if (action->second == read) return true;
    }
    return false;
}

// Only values are encoded; names go in as given. The map's name order becomes the query order, for
// example {Action: DescribeRegions, Version: 2016-11-15} gives
// "Action=DescribeRegions&Version=2016-11-15". An empty map gives an empty string.
std::string QueryText(const QueryParams& params) {
    std::string query;
    for (const auto& [name, value] : params) {
        std::string encoded = value;
        AmazonAPIBase::URLEncode3986Pure(encoded);
        if (!query.empty()) query += '&';
        query += name + "=" + encoded;
    }
    return query;
}

// The error an answer carries: Query API XML (EC2's Response/Errors or everyone else's
// ErrorResponse) or a JSON error document.
void ReadError(AwsAnswer& a) {
    // An undelivered answer keeps an empty code; Problem reports its transportError instead.
    if (!a.delivered) return;
    const size_t first = a.body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && a.body[first] == '{') {
        // Exceptions are off, so malformed JSON parses to a discarded value that is not an object,
        // and the code stays empty.
        nlohmann::json doc = nlohmann::json::parse(a.body, nullptr, false);
        if (doc.is_object()) {
            // Later keys overwrite earlier ones: if both "__type" and "Code" are strings, "Code"
            // is kept.
            for (const char* key : {"__type", "code", "Code"}) {
                if (doc.contains(key) && doc[key].is_string()) a.code = doc[key].get<std::string>();
            }
            for (const char* key : {"message", "Message"}) {
                if (doc.contains(key) && doc[key].is_string()) {
                    a.message = doc[key].get<std::string>();
                }
            }
            // Drops a qualifier before the last '#': "a.b#AccessDenied" becomes "AccessDenied".
            const size_t hash = a.code.rfind('#');
            if (hash != std::string::npos) a.code.erase(0, hash + 1);
        }
    } else {
        for (const char* path : kErrorCodePaths) {
            if (a.code.empty()) a.code = XmlValue(a.body, path);
        }
        for (const char* path : kErrorMessagePaths) {
            if (a.message.empty()) a.message = XmlValue(a.body, path);
        }
    }
    // Keeps Ok() false for a non-2xx answer whose body named no error. For example, a 503 with an
    // empty body gets code "HTTP503".
    if (a.code.empty() && (a.status < 200 || a.status >= 300)) {
        a.code = "HTTP" + std::to_string(a.status);
    }
}

}  // namespace

// The plug-in's EC2 client serves as the signer and HTTP set-up of every doctor request: the
// service name is given per request, so it signs for any service.
class SigningClient final : public AmazonAPIEBS {
  public:
    // A useProxy of zero or less means no proxy. The port is cut from the host ("h:443" becomes
    // "h") before it is compared with each comma-separated exclusion.
    std::string Route(const std::string& url) const {
        if (useProxy <= 0) return "direct";
        // libcurl's exclusion rule: a listed name matches the host and its subdomains.
        std::string host = AmazonEndpoints::HostOf(url);
        host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
        size_t at = 0;
        // Using <= lets the last item (after the final comma) be read. Setting at to end + 1 then
        // passes the size and ends the loop. An empty list yields one empty name, which never
        // matches.
        while (at <= noProxyHosts.size()) {
            size_t end = noProxyHosts.find(',', at);
            if (end == std::string::npos) end = noProxyHosts.size();
            std::string name = noProxyHosts.substr(at, end - at);
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty() && name.front() == '.') name.erase(0, 1);
            // For example, the exclusion ".amazonaws.com" becomes "amazonaws.com" and matches
            // "ec2.us-east-1.amazonaws.com". The '.' check stops it from matching
            // "notamazonaws.com".
            if (name == "*" || (!name.empty() &&
                                (host == name ||
                                 (host.size() > name.size() &&
                                  host.compare(host.size() - name.size(), name.size(), name) == 0 &&
                                  host[host.size() - name.size() - 1] == '.')))) {
                return "direct (excluded from the HTTP proxy)";
            }
            at = end + 1;
        }
        return "through the HTTP proxy " + proxyHost + ":" + proxyPort;
    }
    static std::string RegionalEndpoint(const std::string& service, const std::string& region) {
        return "https://" + service + "." + region + AwsDomainFor(region);
    }
    static std::string IamEndpoint(const std::string& region) { return IamEndpointFor(region); }

    // The query's action, for the request's log line.
    static std::string ActionOf(const std::string& query) {
        // Matches "Action=" only at the start or right after '&', so a parameter such as
        // "SubAction=" is not taken.
        size_t at = query.rfind("Action=", 0) == 0 ? 0 : query.find("&Action=");
        if (at == std::string::npos) return std::string();
        at = query.find('=', at) + 1;
        // With no following '&', find returns npos and substr takes the rest.
        // "Action=DescribeRegions&Version=x" gives "DescribeRegions".
        return query.substr(at, query.find('&', at) - at);
    }

    // One GET of `endpoint` + "/?" + `query`, signed for `service` in `signingRegion` unless
    // `credentials` is null.
    AwsAnswer Send(const std::string& endpoint, const std::string& query,
                   const std::string& service, const std::string& signingRegion,
                   const AwsCredentials* credentials) {
        ObjectRequestInfo r;
        r.endpointURL = endpoint;
        r.queryString = query;
        // The keys, token and region are set on the shared client just for this request; Forget
        // clears them on every return path below.
        if (credentials) {
            const SigV4::TimeStamps stamps = SigV4::StampsAt(std::time(nullptr));
            r.dateStamp = stamps.dateStamp;
            r.amzDate = stamps.amzDate;
            SetAccessKey(credentials->accessKey);
            SetSecretAccessKey(credentials->secretKey);
            sessionToken = credentials->sessionToken;
            SetServiceRegion(signingRegion);
            FormCanonicalRequest(r, true);
            GenerateAmazonV4Signature(r, service);
        } else {
            // Applies the endpoint overrides to the unsigned URL, so the probe goes, and is
            // reported, where an overridden endpoint points.
            r.endpointURL = AmazonEndpoints::ApplyOverride(endpoint);
        }

        AwsAnswer answer;
        // A probe (empty query) requests just "endpoint/", with no '?'.
        answer.url = r.endpointURL + "/" + (query.empty() ? "" : "?" + query);
        CNuError init = InitCurlObject();
        ZRLibCurl* curl = init.Success() ? transport->Connection() : nullptr;
        // On failure, delivered stays false and the status stays 0, but Forget still wipes the
        // keys set above.
        if (!curl) {
            answer.transportError = init.AsString();
            Forget();
            return answer;
        }
        // The connection is reused, so headers left from the previous request are dropped before
        // this request's headers are added.
        curl->ZRLibCurlFreeHttpHeaderList();
        curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
        if (credentials) {
            const std::string tokenLine = "X-Amz-Security-Token: " + sessionToken;
            // Only host and x-amz-date are signed, so the host and date lines sent must match what
            // was signed. The token header is sent but not signed. The credential scope uses the
            // client's signingService member.
            const std::string authLine =
                "Authorization: AWS4-HMAC-SHA256 Credential=" + credentials->accessKey + "/" +
                r.dateStamp + "/" + signingRegion + "/" + signingService +
                "/aws4_request, SignedHeaders=host;x-amz-date, Signature=" + r.signature;
            const std::string dateLine = "x-amz-date: " + r.amzDate;
            const std::string hostLine = "host: " + AmazonEndpoints::HostOf(r.endpointURL);
            // The token header is sent only when the credentials carry a session token.
            if (!sessionToken.empty()) {
                curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, tokenLine.c_str());
            }
            curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, authLine.c_str());
            curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, dateLine.c_str());
            curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, hostLine.c_str());
            // The same line the plug-in writes for each signed request, token and signature
            // masked, so requests are counted alike.
            DebugLine(__PRETTY_FUNCTION__, 5, "HeaderInfo [%s][%s][%s][%s] Action=%s",
                      tokenLine.c_str(), authLine.c_str(), dateLine.c_str(), hostLine.c_str(),
                      ActionOf(query).c_str());
        }
        // The time covers the HTTP exchange only, not the signing.
        const auto start = std::chrono::steady_clock::now();
        answer.delivered =
            curl->ZRLibCurlSendHttpReq(ZR_HTTP_GET, answer.url.c_str(), nullptr, 0, false, nullptr);
        answer.millis = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        answer.status = curl->GetHttpStatus();
        answer.transportError = curl->LastError();
        answer.date = curl->GetHttpHeader("Date");
        unsigned long length = 0;
        // The body is copied out before Forget resets the transport, and ReadError then works on
        // the copy.
        const char* text = curl->GetHttpResponse(length, false);
        if (text && length) answer.body.assign(text, length);
        Forget();
        ReadError(answer);
        return answer;
    }

  private:
    // Nothing of one request's credentials stays in the client.
    void Forget() {
        transport->Reset();
        SetAccessKey("");
        SetSecretAccessKey("");
        // OPENSSL_cleanse overwrites the bytes in place; clear() alone would leave them in the
        // string's buffer.
        if (!sessionToken.empty()) OPENSSL_cleanse(sessionToken.data(), sessionToken.size());
        sessionToken.clear();
    }
};

// Only the secret key and the session token are wiped; the access key is not. Each copy wipes its
// own buffers when it is destroyed.
AwsCredentials::~AwsCredentials() {
    for (std::string* secret : {&secretKey, &sessionToken}) {
        if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
    }
}

std::string AwsAnswer::Problem() const {
    if (!delivered) return "no answer: " + (transportError.empty() ? "unknown" : transportError);
    if (Ok()) return std::string();
    std::string text = "HTTP " + std::to_string(status);
    // Leaves out a code that is only ReadError's "HTTP<status>" fallback, so a 503 reads "HTTP
    // 503" rather than "HTTP 503 HTTP503".
    if (!code.empty() && code != "HTTP" + std::to_string(status)) text += " " + code;
    if (!message.empty()) text += ": " + message;
    return text;
}

// Each table maps region to URL and is taken from a temporary plug-in client of that service.
// Lookups for these four services go through these tables.
AwsCaller::AwsCaller(LogWriter& log, AwsAccess access)
    : log_(log), access_(access), client_(std::make_unique<SigningClient>()) {
    tables_["ec2"] = AmazonAPIEBS().GetServiceRegionURLMap();
    tables_["rds"] = AmazonAPIRDS().GetServiceRegionURLMap();
    tables_["redshift"] = AmazonAPIRedshift().GetServiceRegionURLMap();
    tables_["docdb"] = AmazonAPIDocumentDB().GetServiceRegionURLMap();
}

AwsCaller::~AwsCaller() = default;

// Services with a table return empty for a region the table lacks. All other services get a URL
// built from the region, so for them the result is never empty.
std::string AwsCaller::Endpoint(const std::string& service, const std::string& region) const {
    auto table = tables_.find(service);
    if (table != tables_.end()) {
        auto url = table->second.find(region);
        return url == table->second.end() ? std::string() : url->second;
    }
    if (service == "iam") return SigningClient::IamEndpoint(region);
    return SigningClient::RegionalEndpoint(service, region);
}

std::string AwsCaller::Destination(const std::string& endpoint) {
    return AmazonEndpoints::ApplyOverride(endpoint);
}

std::string AwsCaller::Route(const std::string& url) const {
    return client_->Route(url);
}

AwsAnswer AwsCaller::Call(const std::string& service, const std::string& region,
                          const QueryParams& params, const AwsCredentials& credentials) {
    const std::string query = QueryText(params);
    // Nothing is sent for a refused call: it comes back undelivered, with the reason and the query
    // text in transportError, logged at level 2.
    if (access_ == AwsAccess::ReadOnly && !ReadOnly(params)) {
        AwsAnswer refused;
        refused.transportError = "refused: not a read and no DryRun (" + query + ")";
        log_.Write(kTag, 2, "AWS", refused.transportError);
        return refused;
    }
    const std::string endpoint = Endpoint(service, region);
    // An empty endpoint can only come from a table service whose table lacks the region.
    if (endpoint.empty()) {
        AwsAnswer unknown;
        unknown.transportError = "unknown region \"" + region + "\"";
        return unknown;
    }
    const std::string signing = service == "docdb" ? "rds" : service;
    // For IAM the signing region follows the partition: "eu-west-1" signs as "us-east-1",
    // "cn-northwest-1" as "cn-north-1".
    const std::string signingRegion = service == "iam" ? IamSigningRegion(region) : region;
    AwsAnswer answer = client_->Send(endpoint, query, signing, signingRegion, &credentials);
    log_.Write(kTag, 3, "AWS",
               "GET " + answer.url + " -> " +
                   (answer.delivered ? "HTTP " + std::to_string(answer.status)
                                     : "no answer [" + answer.transportError + "]") +
                   " (" + std::to_string(answer.millis) + " ms)");
    // Bodies are logged only for error answers, and are passed through the redaction first.
    if (answer.delivered && !answer.Ok()) {
        log_.Write(kTag, 3, "AWS", "answer [" + AmazonLogRedaction::Redact(answer.body) + "]");
    }
    return answer;
}

AwsAnswer AwsCaller::Probe(const std::string& endpoint) {
    // A null credentials pointer makes Send skip signing and the auth headers, so the service and
    // region can stay empty.
    AwsAnswer answer = client_->Send(endpoint, "", "", "", nullptr);
    log_.Write(kTag, 3, "AWS",
               "probe " + answer.url + " -> " +
                   (answer.delivered ? "HTTP " + std::to_string(answer.status)
                                     : "no answer [" + answer.transportError + "]") +
                   " (" + std::to_string(answer.millis) + " ms)");
    return answer;
}

std::vector<std::string> XmlValues(const std::string& xml, const std::string& xpath) {
    std::vector<std::string> values;
    // The field "." makes each record hold the selected node's own text.
    for (const auto& record : XmlRecords(xml, xpath, {"."})) values.push_back(record.at("."));
    return values;
}

std::string XmlValue(const std::string& xml, const std::string& xpath) {
    std::vector<std::string> values = XmlValues(xml, xpath);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::map<std::string, std::string>> XmlRecords(const std::string& xml,
                                                           const std::string& xpath,
                                                           const std::vector<std::string>& fields) {
    std::vector<std::map<std::string, std::string>> records;
    CNuXDocument doc;
    CNuXPathNodeSetPtr nodes;
    // Empty XML, a parse error, a failed XPath or a null node set all give an empty vector.
    if (xml.empty() || doc.LoadFromString(xml).IsError() ||
        doc.SelectNodes(nodes, xpath).IsError() || !nodes) {
        return records;
    }
    for (unsigned long i = 0; i < nodes->Size(); ++i) {
        CNuXNodePtr node;
        nodes->Node(i)->GetNodeAs(node);
        std::map<std::string, std::string> record;
        for (const std::string& field : fields) {
            pugi::xml_node at =
                field == "." ? node->Raw() : node->Raw().first_element_by_path(field.c_str());
            record[field] = at ? at.text().get() : "";
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Any region outside the China and GovCloud prefixes, including an empty or unknown one, signs as
// "us-east-1".
std::string IamSigningRegion(const std::string& region) {
    if (StartsWith(region, kChinaPrefix)) return "cn-north-1";
    if (StartsWith(region, kGovCloudPrefix)) return "us-gov-west-1";
    return "us-east-1";
}

}  // namespace zrsohost
