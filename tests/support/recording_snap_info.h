#pragma once
// A host device record for tests: holds the values a test gives it and records every call
// the plug-in makes (statuses in order, errors, log lines, values handed over).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/snap_info.h"

class RecordingSnapInfo : public ZRSO::SnapInfo {
public:
    struct LogLine {
        int level;
        std::string tag;
        std::string text;
    };
    struct Error {
        int code;
        std::string message;
    };

    // Values in (nullopt: the host read fails).
    std::optional<std::string> snapUUID;
    std::optional<std::string> sourceDevice;
    std::optional<std::string> snapDevice;
    std::optional<std::string> mountHost;
    std::optional<std::string> arrayProperties;  // the device's own array
    std::map<int, std::string> arrayPropertiesById;
    std::map<std::string, std::string> arrayPropertiesByName;
    std::map<int, std::string> textValues;  // GetValue*/SetValueString/PutValueString share it
    std::map<int, int> intValues;
    int arrayId = 0;
    int64_t flags = 0;
    int status = 0;
    int setSnapUUIDResult = 0;
    int putValueResult = 0;  // PutValueString keeps nothing when non-zero

    // Calls out.
    std::vector<int> statuses;
    std::vector<Error> errors;
    std::vector<LogLine> logs;
    std::vector<std::string> calls;  // every operation called, by name, in order
    std::vector<std::pair<int, std::string>> putValues;
    std::vector<std::pair<int, std::string>> setValues;
    std::string arrayName;
    std::string targetArrayName;
    std::optional<uint64_t> snapSize;
    std::optional<int> failureKind;
    int arrayPropertiesCalls = 0;

    RecordingSnapInfo() = default;
    RecordingSnapInfo(const RecordingSnapInfo&) = default;
    RecordingSnapInfo& operator=(const RecordingSnapInfo&) = default;
    // Hands the final values to the emulator audit of the running test, if one is audited.
    ~RecordingSnapInfo() override;

    // Every log line, one per text line, "level|tag|text".
    std::string AllLogText() const;
    bool Logged(const std::string& fragment) const;
    // Calls other than the harmless reads a test may not care about.
    bool Touched() const { return !calls.empty(); }

    int GetSnapUUID(char* buffer, uint16_t* length) override;
    int SetSnapUUID(const char* uuid) override;
    int GetArrayProperties(char* buffer, uint16_t* length) override;
    void SetArrayName(const char* name) override;
    int GetStatus() override;
    void SetStatus(int status) override;
    int GetSourceDevice(char* buffer, uint16_t* length) override;
    int GetSnapDevice(char* buffer, uint16_t* length) override;
    void SetSnapDevice(const char* device) override;
    void SetValueString(int valueId, const char* value) override;
    void SetDeviceError(int code, const char* message) override;
    void Log(int level, const char* tag, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    int GetMountHost(char* buffer, uint16_t* length) override;
    void SetTargetArrayName(const char* name) override;
    void SetSnapSize(uint64_t bytes) override;
    int PutValueString(int valueId, const char* value) override;
    int GetValueInt(int valueId, int* value) override;
    int GetValue(int valueId, char* buffer, uint16_t* length) override;
    int GetValueBuffer(int valueId, char* buffer, uint32_t* length) override;
    int GetArrayId() override;
    int GetArrayPropertiesById(int arrayId, char* buffer, uint32_t* length) override;
    int GetArrayPropertiesByName(const char* name, char* buffer, uint32_t* length) override;
    void SetSnapFlagsEx(int64_t flags) override;
    int64_t GetSnapFlagsEx() override;
    bool GetSnapUUIDString(std::string& uuid) override;
    bool GetSourceDeviceString(std::string& device) override;
    bool GetSnapDeviceString(std::string& device) override;
    bool GetSnapValueString(int valueId, std::string& value) override;
    bool GetValueString(int valueId, std::string& value) override;
    void SetFailureKind(int kind) override;
};

// A typical account record: keys, array id and engine name as the host writes them.
std::string ArrayPropertiesText(const std::string& accessKey, const std::string& secretKey,
                                int arrayId = 7);
