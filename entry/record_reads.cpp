/*
 * Reads host device-record values into fixed-size, zeroed buffers and returns them as strings, and
 * builds per-engine service clients from an array's keys. Every read goes through ReadInto; the
 * reads differ only in buffer size and in the length type of the host call.
 */
#include "entry/record_reads.h"

#include <cstring>

#include "common/wait_budget.h"
#include "entry/api_factory.h"
#include "host/snap_constants.h"

namespace RecordReads {

namespace {

// Zeroes the buffer and passes its full size as the length. On a nonzero host return, text is left
// untouched and false is returned. Length matches the host call's pointer type: 32-bit for values,
// 16-bit for names and ids.
template <typename Length, typename Read>
bool ReadInto(size_t size, Read read, std::string& text) {
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), 0, size);
    Length length = static_cast<Length>(size);
    if (read(buffer.get(), &length) != 0) return false;
    buffer[size - 1] = '\0';  // the host may fill the whole buffer
    text = buffer.get();
    return true;
}
}  // namespace

bool ReadValueBuffer(ZRSO::SnapInfo* device, int valueId, std::string& text) {
    return ReadInto<uint32_t>(
        ZRSO::METADATA_BUFFER_SIZE,
        [&](char* b, uint32_t* l) { return device->GetValueBuffer(valueId, b, l); }, text);
}

bool ReadSnapDevice(ZRSO::SnapInfo* device, std::string& name) {
    return ReadInto<uint16_t>(
        ZRSO::DEVICE_NAME_BUFFER_SIZE,
        [&](char* b, uint16_t* l) { return device->GetSnapDevice(b, l); }, name);
}

bool ReadSnapUUID(ZRSO::SnapInfo* device, std::string& uuid) {
    return ReadInto<uint16_t>(
        ZRSO::UUID_BUFFER_SIZE, [&](char* b, uint16_t* l) { return device->GetSnapUUID(b, l); },
        uuid);
}

bool ReadSourceDevice(ZRSO::SnapInfo* device, std::string& name) {
    return ReadInto<uint16_t>(
        ZRSO::DEVICE_NAME_BUFFER_SIZE,
        [&](char* b, uint16_t* l) { return device->GetSourceDevice(b, l); }, name);
}

void SleepSeconds(int seconds) { AmazonCommonUtils::PollSleepSeconds(seconds); }

bool IsRDS(int64_t flags) {
    return (flags & ZRSO::SNAP_FLAG_RDS) != 0;
}

// CreateAPIObject fills a raw pointer that is owned here at once; a null client is returned before
// any key is set.
std::unique_ptr<AmazonAPIBase> NewClient(int64_t flags, const AmazonArrayInfo& array,
                                         ZRSO::SnapInfo* logger) {
    AmazonAPIBase* raw = nullptr;
    AmazonCommonUtils::CreateAPIObject(raw, flags);
    std::unique_ptr<AmazonAPIBase> client(raw);
    if (!client) return client;
    client->SetAccessKey(array.hostUserName);
    client->SetSecretAccessKey(array.hostPassword);
    client->SetLogger(logger);
    client->SetDebug(true);
    return client;
}

}  // namespace RecordReads
