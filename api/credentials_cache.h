#pragma once
// Keeps what a credentials provider returned until shortly before it expires, keyed by what
// the credentials are for (the instance role of a metadata service; a role ARN with its
// external id and source credentials), so a later request for another role never gets them.
//
// A refresh happens once for all callers: the entry's lock is held while its provider runs,
// and whoever waited on it takes the fresh credentials. A refresh that fails while the kept
// credentials are still valid keeps them (with a warning in the log); once they have expired
// the failure is returned with a clear error. Credentials without an expiry are not kept.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/credentials_provider.h"
#include "api/request_log.h"
#include "api/retry_backoff.h"

struct CachePolicy {
    int64_t refreshMarginSec = 0;  // refresh this long before the expiry
    int64_t jitterSec = 0;         // and up to this much earlier, at random
};

class CredentialsCache {
  public:
    // Kept credentials count as still valid on a failed refresh until this long before expiry.
    static constexpr int64_t STILL_VALID_MARGIN_SEC = 60;

    explicit CredentialsCache(JitterSource jitter = {});
    // The process's cache, shared by every client.
    static CredentialsCache& Shared();

    // The credentials kept under `key`, or fresh ones from `source`.
    CNuError Get(const std::string& key, int64_t now, CredentialsProvider& source,
                 const CachePolicy& policy, RequestLog& log, AwsCredentials& out);
    // Forgets everything (tests, and the end of a process).
    void Clear();

  private:
    struct Entry {
        std::mutex lock;
        AwsCredentials credentials;
        int64_t refreshAt = 0;
    };
    std::shared_ptr<Entry> EntryFor(const std::string& key);

    JitterSource jitter_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// A provider in front of another, answering from a cache.
class CachingCredentialsProvider : public CredentialsProvider {
  public:
    // Every reference must outlive the provider.
    CachingCredentialsProvider(CredentialsCache& cache, std::string key, CredentialsProvider& inner,
                               CachePolicy policy, RequestLog& log)
        : cache_(cache), key_(std::move(key)), inner_(inner), policy_(policy), log_(log) {}
    CNuError GetCredentials(int64_t now, AwsCredentials& out) override {
        return cache_.Get(key_, now, inner_, policy_, log_, out);
    }

  private:
    CredentialsCache& cache_;
    std::string key_;
    CredentialsProvider& inner_;
    CachePolicy policy_;
    RequestLog& log_;
};
