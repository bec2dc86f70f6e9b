#include "host/copy_region_map.h"

#include <mutex>

namespace {

constexpr int kNoMap = 1;

struct Table {
    std::mutex lock;
    std::vector<CopyRegionMapEntry> entries;
};

Table& TheTable() {
    static Table table;
    return table;
}

}  // namespace

namespace ArMgrClientAPI {

int getCopyAppRegionMap(const GetCopyAppRegionMapArgs_t& args, GetCopyAppRegionMapRet_t& mappings) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    mappings.clear();
    for (const auto& e : table.entries) {
        if (e.copyId != args.copyId) continue;
        if (e.subclientId > 0 && e.subclientId != args.subclientId) continue;
        mappings.push_back(e.region);
    }
    return mappings.empty() ? kNoMap : 0;
}

void SetCopyAppRegionMap(std::vector<CopyRegionMapEntry> entries) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries = std::move(entries);
}

}  // namespace ArMgrClientAPI
