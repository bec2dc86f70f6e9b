#include "api/credentials_cache.h"

#include <algorithm>

CredentialsCache::CredentialsCache(JitterSource jitter)
    : jitter_(jitter ? std::move(jitter) : SystemJitter) {}

CredentialsCache& CredentialsCache::Shared() {
    static CredentialsCache cache;
    return cache;
}

void CredentialsCache::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
}

std::shared_ptr<CredentialsCache::Entry> CredentialsCache::EntryFor(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<Entry>& entry = entries_[key];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
}

CNuError CredentialsCache::Get(const std::string& key, int64_t now, CredentialsProvider& source,
                               const CachePolicy& policy, RequestLog& log, AwsCredentials& out) {
    std::shared_ptr<Entry> entry = EntryFor(key);
    std::lock_guard<std::mutex> guard(entry->lock);
    if (entry->credentials.Usable() && now < entry->refreshAt) {
        out = entry->credentials;
        return CNuError();
    }
    AwsCredentials fresh;
    CNuError err = source.GetCredentials(now, fresh);
    if (err.Success()) {
        if (fresh.expiration > 0) {
            const double share = std::clamp(jitter_(), 0.0, 1.0);
            entry->credentials = fresh;
            entry->refreshAt = fresh.expiration - policy.refreshMarginSec -
                               static_cast<int64_t>(share * static_cast<double>(policy.jitterSec));
        } else {
            entry->credentials.Wipe();
            entry->refreshAt = 0;
        }
        out = std::move(fresh);
        return CNuError();
    }
    const AwsCredentials& kept = entry->credentials;
    if (kept.Usable() && now < kept.expiration - STILL_VALID_MARGIN_SEC) {
        log.Logf(__PRETTY_FUNCTION__, 1,
                 "Refreshing credentials failed; the current ones stay valid until [%s] and are "
                 "used meanwhile - Err[%s]",
                 FormatIso8601Utc(kept.expiration).c_str(), err.AsString().c_str());
        out = kept;
        return CNuError();
    }
    out.Wipe();
    if (kept.Usable()) {
        CNuError expired = FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Credentials expired at [%s] and could not be refreshed - Err[%s]",
            FormatIso8601Utc(kept.expiration).c_str(), err.AsString().c_str());
        log.Logf(__PRETTY_FUNCTION__, 2, "%s", expired.AsString().c_str());
        return expired;
    }
    return err;
}
