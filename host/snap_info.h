#pragma once
// The host framework's per-device record and utility object, as the plug-in sees them.
// The real framework is closed; this is our own declaration of the operations the
// plug-in calls, in the order the host's virtual table has them.

#include <cstdint>
#include <string>

namespace ZRSO {

enum ResultCode : int {
    RESULT_SUCCESS = 0,
    RESULT_FAILURE = 1,
    RESULT_PARTIAL = 2,
};

class SnapInfo {
public:
    virtual ~SnapInfo() = default;

    virtual int GetSnapUUID(char* buffer, uint16_t* length) = 0;
    virtual int SetSnapUUID(const char* uuid) = 0;
    // 0 ok; 2 buffer too small, *length updated to what is needed.
    virtual int GetArrayProperties(char* buffer, uint16_t* length) = 0;
    virtual void SetArrayName(const char* name) = 0;
    virtual int GetStatus() = 0;
    virtual void SetStatus(int status) = 0;
    virtual int GetSourceDevice(char* buffer, uint16_t* length) = 0;
    virtual int GetSnapDevice(char* buffer, uint16_t* length) = 0;
    virtual void SetSnapDevice(const char* device) = 0;
    virtual void SetValueString(int valueId, const char* value) = 0;
    virtual void SetDeviceError(int code, const char* message) = 0;
    virtual void Log(int level, const char* tag, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual int GetMountHost(char* buffer, uint16_t* length) = 0;
    virtual void SetTargetArrayName(const char* name) = 0;
    virtual void SetSnapSize(uint64_t bytes) = 0;
    virtual int PutValueString(int valueId, const char* value) = 0;
    virtual int GetValueInt(int valueId, int* value) = 0;
    virtual int GetValue(int valueId, char* buffer, uint16_t* length) = 0;
    virtual int GetValueBuffer(int valueId, char* buffer, uint32_t* length) = 0;
    virtual int GetArrayId() = 0;
    virtual int GetArrayPropertiesById(int arrayId, char* buffer, uint32_t* length) = 0;
    virtual int GetArrayPropertiesByName(const char* name, char* buffer, uint32_t* length) = 0;
    virtual void SetSnapFlagsEx(int64_t flags) = 0;
    virtual int64_t GetSnapFlagsEx() = 0;
    virtual bool GetSnapUUIDString(std::string& uuid) = 0;
    virtual bool GetSourceDeviceString(std::string& device) = 0;
    virtual bool GetSnapDeviceString(std::string& device) = 0;
    virtual bool GetSnapValueString(int valueId, std::string& value) = 0;
    virtual bool GetValueString(int valueId, std::string& value) = 0;
    virtual void SetFailureKind(int kind) = 0;
};

// Opaque to the plug-in: only checked for null and passed on.
class ZROSUtil {
public:
    virtual ~ZROSUtil() = default;
};

}  // namespace ZRSO
