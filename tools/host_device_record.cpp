/*
 * Serves one job device to the plug-in through the SnapInfo interface. Reads come from the
 * device's own values or from the job's arrays map; the record holds that map by reference, so it
 * must outlive the record. Writes go into the same values, which Values() exposes so they can be
 * saved. A missing value is a failed read (1). Buffer reads copy the terminating zero and report
 * the size needed when the buffer is short. Log lines and dropped value ids reach the sink tagged
 * with the device index.
 */
#include "tools/host_device_record.h"

#include <cstdarg>
#include <cstring>
#include <limits>

#include "host/fx_string.h"
#include "host/snap_constants.h"

namespace zrsohost {
namespace {

// Calls return 0 for success and 1 for a failure. The exception is the array-properties reads,
// which return the host's buffer-too-small code when only the size was wrong.
constexpr int kOk = 0;
constexpr int kReadFailed = 1;

// Only ids listed in the text-value table are kept; StoreText asks here before writing.
bool IsTextValue(int valueId) {
    for (const auto& f : TextValueFields()) {
        if (f.valueId == valueId) return true;
    }
    return false;
}

// Copies `value` with its terminating zero into a caller buffer of *length bytes. When it
// does not fit, nothing is written, *length becomes the size needed and `tooSmall` is
// returned; a size the length type cannot express is a plain failure.
template <class Length>
int CopyOut(const std::string& value, char* buffer, Length* length, int tooSmall) {
    if (!buffer || !length) return kReadFailed;
    const size_t needed = value.size() + 1;
    // `needed` counts the terminating zero: "abc" needs 4, so a *length of 3 gets 4 written back.
    if (needed > *length) {
        // With a uint16_t length, a value of 70000 bytes has a size that cannot be reported, so
        // the read just fails.
        if (needed > std::numeric_limits<Length>::max()) return kReadFailed;
        *length = static_cast<Length>(needed);
        return tooSmall;
    }
    // On success *length keeps the caller's buffer size; it is not set to the number of bytes
    // copied.
    std::memcpy(buffer, value.c_str(), needed);
    return kOk;
}

// An absent value fails. A short buffer also returns the plain failure code, though *length still
// receives the size needed.
template <class Length>
int CopyOptional(const std::optional<std::string>& value, char* buffer, Length* length) {
    if (!value) return kReadFailed;
    return CopyOut(*value, buffer, length, kReadFailed);
}

template <class Length>
int CopyText(const std::string* value, char* buffer, Length* length) {
    if (!value) return kReadFailed;
    return CopyOut(*value, buffer, length, kReadFailed);
}

}  // namespace

HostDeviceRecord::HostDeviceRecord(int index, JobDevice values,
                                   const std::map<std::string, JobArray>& arrays,
                                   RecordLogSink sink)
    : index_(index), values_(std::move(values)), arrays_(arrays), sink_(std::move(sink)) {}

const JobArray* HostDeviceRecord::ArrayNamed(const std::string& name) const {
    auto it = arrays_.find(name);
    // The returned pointer stays valid only while the referenced map is not changed.
    return it == arrays_.end() ? nullptr : &it->second;
}

const std::string* HostDeviceRecord::Text(int valueId) const {
    auto it = values_.texts.find(valueId);
    return it == values_.texts.end() ? nullptr : &it->second;
}

void HostDeviceRecord::StoreText(int valueId, const char* value) {
    // An id outside the text-value table is logged at level 2 and dropped, not stored.
    if (!IsTextValue(valueId)) {
        if (sink_) {
            sink_(index_, 2, "zrso-host",
                  FXString::Format("value id %d is not one this host keeps; dropped", valueId));
        }
        return;
    }
    // A null value is kept as empty text, so a later read succeeds and returns "".
    values_.texts[valueId] = value ? value : "";
}

int HostDeviceRecord::GetSnapUUID(char* buffer, uint16_t* length) {
    return CopyOptional(values_.snapUUID, buffer, length);
}

int HostDeviceRecord::SetSnapUUID(const char* uuid) {
    // A null uuid likewise stores "", so GetSnapUUID and GetSnapUUIDString succeed afterwards.
    values_.snapUUID = uuid ? uuid : "";
    return kOk;
}

int HostDeviceRecord::GetArrayProperties(char* buffer, uint16_t* length) {
    // Fails when the device names no array, or names one the job does not define.
    const JobArray* array = values_.array ? ArrayNamed(*values_.array) : nullptr;
    if (!array) return kReadFailed;
    return CopyOut(array->properties, buffer, length, ZRSO::HOST_BUFFER_TOO_SMALL);
}

void HostDeviceRecord::SetArrayName(const char* name) {
    values_.array = name ? name : "";
}

int HostDeviceRecord::GetStatus() {
    return values_.status;
}

void HostDeviceRecord::SetStatus(int status) {
    values_.status = status;
}

int HostDeviceRecord::GetSourceDevice(char* buffer, uint16_t* length) {
    return CopyOptional(values_.sourceDevice, buffer, length);
}

int HostDeviceRecord::GetSnapDevice(char* buffer, uint16_t* length) {
    return CopyOptional(values_.snapDevice, buffer, length);
}

void HostDeviceRecord::SetSnapDevice(const char* device) {
    values_.snapDevice = device ? device : "";
}

void HostDeviceRecord::SetValueString(int valueId, const char* value) {
    StoreText(valueId, value);
}

void HostDeviceRecord::SetDeviceError(int code, const char* message) {
    values_.errorCode = code;
    values_.errorMessage = message ? message : "";
}

void HostDeviceRecord::Log(int level, const char* tag, const char* format, ...) {
    if (!sink_) return;
    std::string text;
    // A null format logs an empty text; with no sink, nothing is formatted at all.
    if (format) {
        va_list args;
        va_start(args, format);
        text = FXString::FormatV(format, args);
        va_end(args);
    }
    sink_(index_, level, tag ? tag : "", text);
}

int HostDeviceRecord::GetMountHost(char* buffer, uint16_t* length) {
    return CopyOptional(values_.mountHost, buffer, length);
}

void HostDeviceRecord::SetTargetArrayName(const char* name) {
    values_.targetArrayName = name ? name : "";
}

void HostDeviceRecord::SetSnapSize(uint64_t bytes) {
    values_.snapSize = bytes;
}

// Both branches store through StoreText, which logs and drops an unknown id. The result only tells
// the caller which happened: 1 for dropped, 0 for stored.
int HostDeviceRecord::PutValueString(int valueId, const char* value) {
    if (!IsTextValue(valueId)) {
        StoreText(valueId, value);
        return kReadFailed;
    }
    StoreText(valueId, value);
    return kOk;
}

int HostDeviceRecord::GetValueInt(int valueId, int* value) {
    auto it = values_.ints.find(valueId);
    // Integer values come only from the job file; nothing in this class writes them.
    if (it == values_.ints.end() || !value) return kReadFailed;
    *value = it->second;
    return kOk;
}

int HostDeviceRecord::GetValue(int valueId, char* buffer, uint16_t* length) {
    return CopyText(Text(valueId), buffer, length);
}

int HostDeviceRecord::GetValueBuffer(int valueId, char* buffer, uint32_t* length) {
    return CopyText(Text(valueId), buffer, length);
}

int HostDeviceRecord::GetArrayId() {
    const JobArray* array = values_.array ? ArrayNamed(*values_.array) : nullptr;
    // 0 stands for no array; PositiveId keeps every job array id at 1 or above.
    return array ? array->id : 0;
}

int HostDeviceRecord::GetArrayPropertiesById(int arrayId, char* buffer, uint32_t* length) {
    // A linear scan by id. ReadArrays rejects a job where two arrays share an id, so at most one
    // entry matches.
    for (const auto& entry : arrays_) {
        if (entry.second.id == arrayId) {
            return CopyOut(entry.second.properties, buffer, length, ZRSO::HOST_BUFFER_TOO_SMALL);
        }
    }
    return kReadFailed;
}

int HostDeviceRecord::GetArrayPropertiesByName(const char* name, char* buffer, uint32_t* length) {
    const JobArray* array = name ? ArrayNamed(name) : nullptr;
    if (!array) return kReadFailed;
    return CopyOut(array->properties, buffer, length, ZRSO::HOST_BUFFER_TOO_SMALL);
}

void HostDeviceRecord::SetSnapFlagsEx(int64_t flags) {
    values_.snapFlags = flags;
}

int64_t HostDeviceRecord::GetSnapFlagsEx() {
    return values_.snapFlags;
}

// Unlike the buffer getters, the string getters have no size limit. They return false when the
// value is absent and leave the output untouched.
bool HostDeviceRecord::GetSnapUUIDString(std::string& uuid) {
    if (!values_.snapUUID) return false;
    uuid = *values_.snapUUID;
    return true;
}

bool HostDeviceRecord::GetSourceDeviceString(std::string& device) {
    if (!values_.sourceDevice) return false;
    device = *values_.sourceDevice;
    return true;
}

bool HostDeviceRecord::GetSnapDeviceString(std::string& device) {
    if (!values_.snapDevice) return false;
    device = *values_.snapDevice;
    return true;
}

bool HostDeviceRecord::GetSnapValueString(int valueId, std::string& value) {
    return GetValueString(valueId, value);
}

bool HostDeviceRecord::GetValueString(int valueId, std::string& value) {
    // Only the text values are consulted; the integer values are not.
    const std::string* text = Text(valueId);
    if (!text) return false;
    value = *text;
    return true;
}

void HostDeviceRecord::SetFailureKind(int kind) {
    values_.failureKind = kind;
}

}  // namespace zrsohost
