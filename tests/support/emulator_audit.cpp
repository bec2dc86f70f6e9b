#include "tests/support/emulator_audit.h"

#include <fstream>
#include <map>
#include <mutex>

#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

namespace emulator_audit {

namespace {

struct Collected {
    std::mutex lock;
    bool on = false;
    nlohmann::json records = nlohmann::json::array();
    std::map<std::string, nlohmann::json> keyed;
    std::string seededFile;
};

Collected& State() {
    static Collected state;
    return state;
}

std::string TextOf(const RecordingSnapInfo& d, int valueId) {
    auto it = d.textValues.find(valueId);
    return it == d.textValues.end() ? std::string() : it->second;
}

}  // namespace

void NoteRecord(const RecordingSnapInfo& d) {
    nlohmann::json record;
    record["status"] = d.status;
    record["snapFlags"] = d.flags;
    if (d.snapUUID) record["snapUUID"] = *d.snapUUID;
    if (d.snapDevice) record["snapDevice"] = *d.snapDevice;
    record["snapMetadata"] = TextOf(d, ZRSO::GET_VALUE_SNAP_METADATA);
    record["cleanupMetadata"] = TextOf(d, ZRSO::GET_VALUE_CLEANUP_METADATA);
    NoteRecordJson(record);
}

void NoteRecordJson(const nlohmann::json& device, const std::string& key) {
    Collected& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.on) return;
    if (key.empty()) {
        s.records.push_back(device);
    } else {
        s.keyed[key] = device;
    }
}

void Keep(const std::string& id) {
    NoteRecordJson({{"status", ZRSO::SNAP_STATUS_SNAPPED}, {"snapUUID", id}});
}

void NoteStateFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("devices") || !doc["devices"].is_array()) return;
    size_t index = 0;
    for (const auto& device : doc["devices"]) {
        const std::string source = device.value("sourceDevice", std::string());
        NoteRecordJson(device, source + "#" + std::to_string(index++));
    }
}

void Collect(bool on) {
    Collected& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    s.on = on;
    s.records = nlohmann::json::array();
    s.keyed.clear();
}

nlohmann::json CollectedRecords() {
    Collected& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    nlohmann::json all = s.records;
    for (const auto& entry : s.keyed) all.push_back(entry.second);
    return all;
}

std::string SeededFile() {
    Collected& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.seededFile;
}

void SetSeededFile(const std::string& path) {
    Collected& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    s.seededFile = path;
}

}  // namespace emulator_audit
