#pragma once
// Shared pieces of the fuzz targets: a quiet process (no sleeps, debug lines formatted but
// dropped), a device record that formats and drops its log lines, and an HTTP sender that
// answers every request from the fuzzed bytes.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "api/amazon_ops.h"
#include "api/zr_lib_curl.h"
#include "common/array_settings.h"
#include "host/ev_debug.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_info.h"

namespace zrsofuzz {

// Retries and waits must not really sleep; debug lines are still formatted (a bad format
// argument shows up under the sanitizers) but go nowhere. Two attempts per request still
// take the retry path, without the default fifteen re-reads of the same answer.
inline void QuietProcess() {
    SetSleeper([](unsigned int) {});
    ZRPlatformInfo::Instance().Set(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                   AmazonCommonUtils::KEY_RETRY_COUNT, "2");
    EvDebug::SetSink([](const char*, int, const std::string&) {});
}

// A device record with no values: every read fails, every write is dropped, log lines are
// formatted and dropped.
class NullSnapInfo : public ZRSO::SnapInfo {
  public:
    int GetSnapUUID(char*, uint16_t*) override { return 1; }
    int SetSnapUUID(const char*) override { return 0; }
    int GetArrayProperties(char*, uint16_t*) override { return 1; }
    void SetArrayName(const char*) override {}
    int GetStatus() override { return 0; }
    void SetStatus(int) override {}
    int GetSourceDevice(char*, uint16_t*) override { return 1; }
    int GetSnapDevice(char*, uint16_t*) override { return 1; }
    void SetSnapDevice(const char*) override {}
    void SetValueString(int, const char*) override {}
    void SetDeviceError(int, const char*) override {}
    void Log(int, const char*, const char* format, ...) override
        __attribute__((format(printf, 4, 5))) {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
    }
    int GetMountHost(char*, uint16_t*) override { return 1; }
    void SetTargetArrayName(const char*) override {}
    void SetSnapSize(uint64_t) override {}
    int PutValueString(int, const char*) override { return 0; }
    int GetValueInt(int, int*) override { return 1; }
    int GetValue(int, char*, uint16_t*) override { return 1; }
    int GetValueBuffer(int, char*, uint32_t*) override { return 1; }
    int GetArrayId() override { return 0; }
    int GetArrayPropertiesById(int, char*, uint32_t*) override { return 1; }
    int GetArrayPropertiesByName(const char*, char*, uint32_t*) override { return 1; }
    void SetSnapFlagsEx(int64_t) override {}
    int64_t GetSnapFlagsEx() override { return 0; }
    bool GetSnapUUIDString(std::string&) override { return false; }
    bool GetSourceDeviceString(std::string&) override { return false; }
    bool GetSnapDeviceString(std::string&) override { return false; }
    bool GetSnapValueString(int, std::string&) override { return false; }
    bool GetValueString(int, std::string&) override { return false; }
    void SetFailureKind(int) override {}
};

// Installs `answer` as the process's HTTP sender for the rest of the run: no request leaves
// the process.
inline void AnswerAllRequests(std::function<HttpResult(const HttpRequest&)> answer) {
    SetHttpSenderForTesting(std::move(answer));
}

inline HttpResult Ok(const std::string& body) {
    HttpResult result;
    result.delivered = true;
    result.status = 200;
    result.body = body;
    return result;
}

inline std::string AsText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Verifier targets: the first byte picks the operation an answer is judged for, by its value
// modulo 32 (every AmazonOp, the unused values and one past the table), and bit 5 picks a
// variant where a client has one (a DB cluster for RDS). Seeds start with '@' + op ('A' = 1,
// 'B' = 2, ...), or '`' + op for the variant.
constexpr int kOpChoices = 32;
static_assert(AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP < kOpChoices - 1,
              "one choice must stay outside the operation table");
inline AmazonEngineDefines::AmazonOp OpOf(uint8_t choice) {
    return static_cast<AmazonEngineDefines::AmazonOp>(choice % kOpChoices);
}
inline bool VariantOf(uint8_t choice) {
    return (choice / kOpChoices) % 2 == 1;
}

// A fuzz-found broken invariant: stop with a message libFuzzer records as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace zrsofuzz
