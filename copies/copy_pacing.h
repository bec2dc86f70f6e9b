#pragma once
// What the copy routines share: their pauses, the check of an account id a copy names and
// the values of a request's copyOptions.copyState.
#include <cstddef>
#include <string>

namespace AmazonCommonUtils {

// Between two requests of a copy step, and between two polls of the copies under way.
constexpr unsigned int COPY_PAUSE_MS = 100;
constexpr unsigned int COPY_POLL_MS = 3000;
constexpr size_t MAX_ACCOUNT_ID_LENGTH = 14;

// Whether `id` can name an account: set, and no longer than MAX_ACCOUNT_ID_LENGTH.
inline bool ValidAccountId(const std::string& id) {
    return !id.empty() && id.size() <= MAX_ACCOUNT_ID_LENGTH;
}

// copyOptions.copyState.
constexpr int COPY_NOT_STARTED = 0;
constexpr int COPY_DONE = 1;
constexpr int COPY_IN_PROGRESS = 2;
constexpr int COPY_FAILED = 5;

}  // namespace AmazonCommonUtils
