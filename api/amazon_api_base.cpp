#include "api/amazon_api_base.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstring>

#include "api/aws_transport.h"
#include "api/log_redaction.h"
#include "api/url_encoding.h"
#include "common/secure_wipe.h"
#include "common/snap_metadata.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_info.h"

namespace {

// A create whose answer is lost goes out at most this often, each time after a lookup found
// nothing, with this pause before it.
constexpr int kLostCreateSends = 3;
constexpr unsigned kLostCreatePauseMs = 1000;
// An "already exists" answer whose lookup finds nothing yet is looked up this often in all
// (AWS shows a new resource to its describes a little later), with this pause between.
constexpr int kTakenLookups = 4;
constexpr unsigned kTakenLookupPauseMs = 2000;

void CopyIntoBuffer(std::unique_ptr<char[]>& buffer, const std::string& text) {
    if (!buffer) {
        buffer.reset(new char[AMAZON_KEY_BUFFER_SIZE]);
    }
    OPENSSL_cleanse(buffer.get(), AMAZON_KEY_BUFFER_SIZE);
    std::memcpy(buffer.get(), text.data(), std::min(text.size(), AMAZON_KEY_BUFFER_SIZE - 1));
}

void ReleaseBuffer(std::unique_ptr<char[]>& buffer) {
    if (buffer) OPENSSL_cleanse(buffer.get(), AMAZON_KEY_BUFFER_SIZE);
    buffer.reset();
}

const char* TextOf(const std::unique_ptr<char[]>& buffer) {
    return buffer ? buffer.get() : "";
}

}  // namespace

// The log the client hands to its components: its own lines, with its secrets masked.
// `debugWhenOff`: a job-log line goes to the debug log while the client's logging is off.
class AmazonAPIBase::ClientLog : public RequestLog {
  public:
    ClientLog(AmazonAPIBase& client, bool debugWhenOff)
        : client_(client), debugWhenOff_(debugWhenOff) {}

    void Log(const char* function, int level, const std::string& text) override {
        if (client_.Logging()) {
            client_.logger->Log(level, function, "%s", client_.Redact(text).c_str());
        } else if (debugWhenOff_) {
            Debug(function, level, text);
        }
    }
    void Debug(const char* function, int level, const std::string& text) override {
        EvDebug::DebugLvl(function, level, "%s", client_.Redact(text).c_str());
    }

  private:
    AmazonAPIBase& client_;
    bool debugWhenOff_;
};

AmazonAPIBase::AmazonAPIBase() {
    Init();
}

AmazonAPIBase::AmazonAPIBase(ZRSO::SnapInfo* logger) {
    Init();
    this->logger = logger;
}

AmazonAPIBase::~AmazonAPIBase() {
    CleanupBase();
}

void AmazonAPIBase::Init() {
    debug = true;
    logger = nullptr;
    serviceType = AMAZON_SERVICE_NONE;
    useIAM = false;
    CopyIntoBuffer(accessKey, "");
    CopyIntoBuffer(secretAccessKey, "");
    CopyIntoBuffer(serviceRegion, "");
    configuredKeys.Wipe();
    credentialsError = CNuError();
    clientLog = std::make_unique<ClientLog>(*this, false);
    transport = std::make_unique<AwsTransport>(*clientLog);
    noProxyHosts = AMAZON_METADATA_SERVICE_ADDRESS;
    GetHTTPProxySettings();
    if (retryableErrorCodes.empty()) retryableErrorCodes = AwsTransport::DefaultRetryableCodes();
    transport->SetRetryableCodes(retryableErrorCodes);
    sessionExpiryTime = 0;
}

void AmazonAPIBase::SetAccessKey(const std::string& key) {
    configuredKeys.accessKeyId = key.substr(0, AMAZON_KEY_BUFFER_SIZE - 1);
    // Keys given after the instance role was used are meant to be used from now on.
    if (!configuredKeys.accessKeyId.empty()) useIAM = false;
    CopyIntoBuffer(accessKey, key);
}

void AmazonAPIBase::SetSecretAccessKey(const std::string& key) {
    AmazonCommonUtils::SecureWipe(configuredKeys.secretAccessKey);
    configuredKeys.secretAccessKey = key.substr(0, AMAZON_KEY_BUFFER_SIZE - 1);
    CopyIntoBuffer(secretAccessKey, key);
}

void AmazonAPIBase::SetServiceRegion(const std::string& region) {
    CopyIntoBuffer(serviceRegion, region);
}

void AmazonAPIBase::CleanupBase() {
    ReleaseBuffer(accessKey);
    ReleaseBuffer(secretAccessKey);
    ReleaseBuffer(serviceRegion);
    AmazonCommonUtils::SecureWipe(sessionToken);
    AmazonCommonUtils::SecureWipe(proxyPassword);
    configuredKeys.Wipe();
    logger = nullptr;
}

bool AmazonAPIBase::GetHTTPProxySettings() {
    // Runs from Init, usually before a logger is set: the lines then go to the debug log.
    ClientLog setupLog(*this, true);
    ProxyConfig proxy = AmazonProxy::Discover(setupLog, __PRETTY_FUNCTION__);
    useProxy = proxy.useProxy;
    useProxyAuth = proxy.useProxyAuth;
    proxyHost = proxy.host;
    proxyPort = proxy.port;
    proxyUser = proxy.user;
    proxyPasswordStored = proxy.passwordStored;
    AmazonCommonUtils::SecureWipe(proxyPassword);
    proxyPassword = proxy.password;
    noProxyHosts = proxy.noProxyHosts;
    transport->SetProxy(proxy);
    return true;
}

CNuError AmazonAPIBase::MapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RestoreAmazonDeviceSnapshot(r);
}

CNuError AmazonAPIBase::PrepareAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIBase::IsAmazonDevice(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIBase::IsAmazonDeviceMapped(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIBase::ReconcileAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return VerifyAmazonSnapShot(r);
}

CNuError AmazonAPIBase::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&,
                                        std::string&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIBase::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIBase::CreateTag(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIBase::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIBase::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&, AmazonSnapMetaMap&) {
    return CNuError();
}
CNuError AmazonAPIBase::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIBase::GetTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIBase::ApplyTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIBase::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&,
                                                        EC2InstanceEBSVolumeMap&, DeviceVolumeId&) {
    return CNuError();
}

CNuError AmazonAPIBase::CreateConcurrentSnapshots(ObjectRequestInfo&, AmazonSnapMetaMap&) {
    return CNuError();
}

CNuError AmazonAPIBase::DiscoverEmptyVolumeExcept(ObjectRequestInfo& r,
                                                  const std::set<std::string>&,
                                                  std::string& device) {
    return DiscoverEmptyVolume(r, device);
}

CNuError AmazonAPIBase::DescribeSnapshotShares(ObjectRequestInfo& r) {
    r.resultState = RESULT_STATE_NONE;
    return CNuError();
}

CNuError AmazonAPIBase::FetchInstanceDetails(ObjectRequestInfo&) {
    return CNuError();
}

void AmazonAPIBase::SetClock(Clock c) {
    clock = std::move(c);
}

void AmazonAPIBase::SetRetryJitter(JitterSource jitter) {
    transport->SetJitter(std::move(jitter));
}

int64_t AmazonAPIBase::Now() const {
    return NowOf(clock) + clockOffset;
}

std::string AmazonAPIBase::Redact(const std::string& text) const {
    std::vector<std::string> secrets;
    auto add = [&secrets](const std::string& secret) {
        if (secret.empty()) return;
        secrets.push_back(secret);
        std::string encoded = secret;
        URLEncode3986Pure(encoded);
        if (encoded != secret) secrets.push_back(encoded);
    };
    add(TextOf(secretAccessKey));
    add(configuredKeys.secretAccessKey);
    add(sessionToken);
    add(proxyPassword);
    add(proxyPasswordStored);
    return AmazonLogRedaction::Redact(text, secrets);
}

void AmazonAPIBase::LogLine(const char* function, int level, const char* format, ...) {
    if (!Logging()) return;
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    logger->Log(level, function, "%s", Redact(text).c_str());
}

void AmazonAPIBase::DebugLine(const char* function, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    EvDebug::DebugLvl(function, level, "%s", Redact(text).c_str());
}

CNuError AmazonAPIBase::SignAndSend(ObjectRequestInfo& r, std::string& url) {
    CNuError result = FormCanonicalRequest(r, true);
    if (result.Success()) result = GenerateAmazonV4Signature(r, "");
    if (result.IsError()) return result;
    // The canonical request has settled the endpoint (overrides included).
    url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    result = SendGetRequestRetry(url, response, &r);
    r.response = response;
    return result;
}

CNuError AmazonAPIBase::SendAmazonRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp,
                                          const char* function) {
    CNuError result;
    FillCurrentServiceTime(r);
    // A builder that refuses (unknown region or operation) leaves the previous request's
    // endpoint and query in place: sending them would repeat that request. Send nothing.
    result = FormAmazonRESTURLRequest(r, op, subOp);
    if (result.IsError()) {
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    std::string url;
    result = SignAndSend(r, url);
    if (result.IsError()) {
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    LogLine(function, 2, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    result = VerifyRESTResponse(r, op);
    if (result.IsError()) LogLine(function, 2, "%s", result.AsString().c_str());
    return result;
}

CreateGuard AmazonAPIBase::GuardOf(const ObjectRequestInfo&) {
    return CreateGuard();
}

CNuError AmazonAPIBase::SendCreate(const std::string& url, const ObjectRequestInfo& r,
                                   const CreateGuard& guard, std::string& response) {
    const char* fn = __PRETTY_FUNCTION__;
    const std::string action = IdempotentCreate::QueryValue(r.queryString, "Action");
    const std::string service = signingService;
    const ResumeLook& resume = guard.resume;
    if (resume.Active() && !resume.onAlreadyExists) {
        std::string answer;
        int removed = 0;
        if (ResumeLeftoversOf(r, resume, answer, removed) == LostCreate::MADE) {
            response = answer;
            return CNuError();
        }
        signingService = service;
    }
    // A create with a token of its own (no lookup) is repeated by the transport as it likes.
    if (!guard.lookFor) return SendSigned(url, response, &r, true);
    ObjectRequestInfo again = r;
    bool resentAfterRemoval = false;
    for (int round = 1;; ++round) {
        CNuError result = SendSigned(url, response, &again, false);
        if (result.IsError()) return result;
        const bool lost = transport->LastAnswerLost();
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(response, "//Error/Code", code);
        if (!lost && !guard.IsAlreadyExists(code)) return result;
        // The name was free when the earlier run's leftover was removed: taken again, it is
        // no longer the earlier run's.
        if (!lost && resentAfterRemoval) return result;

        std::string answer;
        if (round == 1 && !lost && resume.Active() && resume.onAlreadyExists) {
            // Not sent before by this run: the name was taken by an earlier run, or by someone
            // else.
            int removed = 0;
            LostCreate found = ResumeLeftoversOf(r, resume, answer, removed);
            // AWS says the name is taken, yet may not show what holds it to a describe for a
            // while: nothing shown is looked for again before the create's error stands.
            for (int look = 1;
                 found == LostCreate::NOT_MADE && removed == 0 && look < kTakenLookups; ++look) {
                LogLine(fn, 1, "%s [%s]: nothing under that identifier shows yet; looking again",
                        action.c_str(), code.c_str());
                NUSLEEP(kTakenLookupPauseMs);
                found = ResumeLeftoversOf(r, resume, answer, removed);
            }
            signingService = service;
            if (found == LostCreate::MADE) {
                response = answer;
                return CNuError();
            }
            if (removed == 0) return result;
            resentAfterRemoval = true;
            LogLine(fn, 1, "%s: sending it again once what an earlier run left is removed",
                    action.c_str());
            FillCurrentServiceTime(again);
            FormCanonicalRequest(again, true);
            GenerateAmazonV4Signature(again, service);
            continue;
        }
        LostCreate found = guard.lookFor(answer);
        // AWS says the identifier is taken, yet may not show the resource to a describe
        // for a while: what an earlier try of this run made is looked for again.
        for (int look = 1; !lost && found == LostCreate::NOT_MADE && look < kTakenLookups; ++look) {
            LogLine(fn, 1, "%s [%s]: nothing under that identifier shows yet; looking again",
                    action.c_str(), code.c_str());
            NUSLEEP(kTakenLookupPauseMs);
            found = guard.lookFor(answer);
        }
        signingService = service;
        if (found == LostCreate::MADE) {
            LogLine(fn, 1, "%s [%s]: found what an earlier try made; taken as its answer",
                    action.c_str(), lost ? "answer lost" : code.c_str());
            response = answer;
            return CNuError();
        }
        // Taken by something that is not ours, or by nothing that could be found: the
        // create's own error stands, unless an earlier try of this run may be what holds it.
        if (!lost && (round == 1 || found == LostCreate::SOMEONE_ELSES)) return result;
        // Nothing shows, or someone else's: sent again. A create naming the identifier this
        // run chose is refused once it is taken, and that answer is looked up as above.
        if (!lost || found == LostCreate::UNKNOWN || round >= kLostCreateSends) {
            // Under an identifier held by someone else, this create made nothing.
            CNuError err = FXErrorUtil::ErrorWin32(
                FXLOC, found == LostCreate::SOMEONE_ELSES ? -1 : CREATE_OUTCOME_UNKNOWN_CODE,
                "The answer to %s was lost and what it made could not be found; it is not sent "
                "again.",
                action.c_str());
            LogLine(fn, 1, "%s", err.AsString().c_str());
            response.clear();
            return err;
        }
        LogLine(fn, 1, "%s: answer lost and nothing made; sending it again", action.c_str());
        NUSLEEP(kLostCreatePauseMs);
        FillCurrentServiceTime(again);
        FormCanonicalRequest(again, true);
        GenerateAmazonV4Signature(again, service);
    }
}

CNuError AmazonAPIBase::SendLookup(const ObjectRequestInfo& r, const std::string& query,
                                   std::string& response) {
    ObjectRequestInfo look = r;
    const std::string service = signingService;
    FillCurrentServiceTime(look);
    look.queryString = query;
    FormCanonicalRequest(look, true);
    GenerateAmazonV4Signature(look, service);
    CNuError err = SendSigned(look.endpointURL + "/?" + look.queryString, response, &look, true);
    signingService = service;
    return err;
}
