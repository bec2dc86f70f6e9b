#pragma once
// The command-line host's device record: holds one job device's values, answers the
// plug-in's reads the way the framework does (a missing value is a failed read; the array
// calls honour the "buffer too small" protocol) and keeps everything the plug-in writes, so
// the record can be saved as the next job's device.

#include <functional>
#include <map>
#include <string>

#include "host/snap_info.h"
#include "tools/job_file.h"

namespace zrsohost {

// Receives every log line of a record: device index, level, tag, text.
using RecordLogSink =
    std::function<void(int device, int level, const std::string& tag, const std::string& text)>;

class HostDeviceRecord : public ZRSO::SnapInfo {
  public:
    HostDeviceRecord(int index, JobDevice values, const std::map<std::string, JobArray>& arrays,
                     RecordLogSink sink);

    const JobDevice& Values() const { return values_; }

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

  private:
    const JobArray* ArrayNamed(const std::string& name) const;
    const std::string* Text(int valueId) const;
    void StoreText(int valueId, const char* value);

    int index_;
    JobDevice values_;
    const std::map<std::string, JobArray>& arrays_;
    RecordLogSink sink_;
};

}  // namespace zrsohost
