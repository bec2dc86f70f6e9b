#include "tests/support/recording_snap_info.h"

#include <cstdarg>
#include <cstring>

#include "host/fx_string.h"
#include "tests/support/emulator_audit.h"

namespace {

// Copies `value` into a host-style buffer; "too small" when it does not fit with its zero.
template <class Length>
int CopyOut(const std::string& value, char* buffer, Length* length, int tooSmall) {
    if (!buffer || !length) return -1;
    if (value.size() + 1 > *length) {
        *length = static_cast<Length>(value.size() + 1);
        return tooSmall;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *length = static_cast<Length>(value.size());
    return 0;
}

int CopyOptional(const std::optional<std::string>& value, char* buffer, uint16_t* length) {
    if (!value) return -1;
    return CopyOut(*value, buffer, length, -1);
}

}  // namespace

RecordingSnapInfo::~RecordingSnapInfo() {
    emulator_audit::NoteRecord(*this);
}

std::string RecordingSnapInfo::AllLogText() const {
    std::string out;
    for (const auto& l : logs) out += std::to_string(l.level) + "|" + l.tag + "|" + l.text + "\n";
    return out;
}

bool RecordingSnapInfo::Logged(const std::string& fragment) const {
    for (const auto& l : logs) {
        if (l.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

int RecordingSnapInfo::GetSnapUUID(char* buffer, uint16_t* length) {
    calls.push_back("GetSnapUUID");
    return CopyOptional(snapUUID, buffer, length);
}

int RecordingSnapInfo::SetSnapUUID(const char* uuid) {
    calls.push_back("SetSnapUUID");
    if (setSnapUUIDResult == 0) snapUUID = uuid ? uuid : "";
    return setSnapUUIDResult;
}

int RecordingSnapInfo::GetArrayProperties(char* buffer, uint16_t* length) {
    calls.push_back("GetArrayProperties");
    ++arrayPropertiesCalls;
    if (!arrayProperties) return -1;
    return CopyOut(*arrayProperties, buffer, length, 2);
}

void RecordingSnapInfo::SetArrayName(const char* name) {
    calls.push_back("SetArrayName");
    arrayName = name ? name : "";
}

int RecordingSnapInfo::GetStatus() {
    calls.push_back("GetStatus");
    return status;
}

void RecordingSnapInfo::SetStatus(int s) {
    calls.push_back("SetStatus");
    status = s;
    statuses.push_back(s);
}

int RecordingSnapInfo::GetSourceDevice(char* buffer, uint16_t* length) {
    calls.push_back("GetSourceDevice");
    return CopyOptional(sourceDevice, buffer, length);
}

int RecordingSnapInfo::GetSnapDevice(char* buffer, uint16_t* length) {
    calls.push_back("GetSnapDevice");
    return CopyOptional(snapDevice, buffer, length);
}

void RecordingSnapInfo::SetSnapDevice(const char* device) {
    calls.push_back("SetSnapDevice");
    snapDevice = device ? device : "";
}

void RecordingSnapInfo::SetValueString(int valueId, const char* value) {
    calls.push_back("SetValueString");
    setValues.emplace_back(valueId, value ? value : "");
    textValues[valueId] = value ? value : "";
}

void RecordingSnapInfo::SetDeviceError(int code, const char* message) {
    calls.push_back("SetDeviceError");
    errors.push_back({code, message ? message : ""});
}

void RecordingSnapInfo::Log(int level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    logs.push_back({level, tag ? tag : "", text});
}

int RecordingSnapInfo::GetMountHost(char* buffer, uint16_t* length) {
    calls.push_back("GetMountHost");
    return CopyOptional(mountHost, buffer, length);
}

void RecordingSnapInfo::SetTargetArrayName(const char* name) {
    calls.push_back("SetTargetArrayName");
    targetArrayName = name ? name : "";
}

void RecordingSnapInfo::SetSnapSize(uint64_t bytes) {
    calls.push_back("SetSnapSize");
    snapSize = bytes;
}

int RecordingSnapInfo::PutValueString(int valueId, const char* value) {
    calls.push_back("PutValueString");
    putValues.emplace_back(valueId, value ? value : "");
    if (putValueResult != 0) return putValueResult;
    textValues[valueId] = value ? value : "";
    return 0;
}

int RecordingSnapInfo::GetValueInt(int valueId, int* value) {
    calls.push_back("GetValueInt");
    auto it = intValues.find(valueId);
    if (it == intValues.end() || !value) return -1;
    *value = it->second;
    return 0;
}

int RecordingSnapInfo::GetValue(int valueId, char* buffer, uint16_t* length) {
    calls.push_back("GetValue");
    auto it = textValues.find(valueId);
    if (it == textValues.end()) return -1;
    return CopyOut(it->second, buffer, length, -1);
}

int RecordingSnapInfo::GetValueBuffer(int valueId, char* buffer, uint32_t* length) {
    calls.push_back("GetValueBuffer");
    auto it = textValues.find(valueId);
    if (it == textValues.end()) return -1;
    return CopyOut(it->second, buffer, length, -1);
}

int RecordingSnapInfo::GetArrayId() {
    calls.push_back("GetArrayId");
    return arrayId;
}

int RecordingSnapInfo::GetArrayPropertiesById(int id, char* buffer, uint32_t* length) {
    calls.push_back("GetArrayPropertiesById");
    ++arrayPropertiesCalls;
    auto it = arrayPropertiesById.find(id);
    if (it == arrayPropertiesById.end()) return -1;
    return CopyOut(it->second, buffer, length, 2);
}

int RecordingSnapInfo::GetArrayPropertiesByName(const char* name, char* buffer, uint32_t* length) {
    calls.push_back("GetArrayPropertiesByName");
    ++arrayPropertiesCalls;
    auto it = arrayPropertiesByName.find(name ? name : "");
    if (it == arrayPropertiesByName.end()) return -1;
    return CopyOut(it->second, buffer, length, 2);
}

void RecordingSnapInfo::SetSnapFlagsEx(int64_t f) {
    calls.push_back("SetSnapFlagsEx");
    flags = f;
}

int64_t RecordingSnapInfo::GetSnapFlagsEx() {
    calls.push_back("GetSnapFlagsEx");
    return flags;
}

bool RecordingSnapInfo::GetSnapUUIDString(std::string& uuid) {
    calls.push_back("GetSnapUUIDString");
    if (!snapUUID) return false;
    uuid = *snapUUID;
    return true;
}

bool RecordingSnapInfo::GetSourceDeviceString(std::string& device) {
    calls.push_back("GetSourceDeviceString");
    if (!sourceDevice) return false;
    device = *sourceDevice;
    return true;
}

bool RecordingSnapInfo::GetSnapDeviceString(std::string& device) {
    calls.push_back("GetSnapDeviceString");
    if (!snapDevice) return false;
    device = *snapDevice;
    return true;
}

bool RecordingSnapInfo::GetSnapValueString(int valueId, std::string& value) {
    calls.push_back("GetSnapValueString");
    auto it = textValues.find(valueId);
    if (it == textValues.end()) return false;
    value = it->second;
    return true;
}

bool RecordingSnapInfo::GetValueString(int valueId, std::string& value) {
    calls.push_back("GetValueString");
    auto it = textValues.find(valueId);
    if (it == textValues.end()) return false;
    value = it->second;
    return true;
}

void RecordingSnapInfo::SetFailureKind(int kind) {
    calls.push_back("SetFailureKind");
    failureKind = kind;
}

std::string ArrayPropertiesText(const std::string& accessKey, const std::string& secretKey,
                                int arrayId) {
    return "{hostid:3,arrayId:" + std::to_string(arrayId) + ",hostUserName:" + accessKey +
           ",hostPassword:" + secretKey + ",engineName:Amazon,hostOption:0}";
}
