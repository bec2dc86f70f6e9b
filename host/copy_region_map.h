#pragma once
// The host's region map of storage copies: for a secondary copy of a protected entity, which
// region each source region's snapshots are copied to. The framework keeps it with the
// storage policy; here it is a table that the command-line host or a test fills in-process.
// Thread-safe.

#include <string>
#include <vector>

#include "host/export.h"

struct GetCopyAppRegionMapArgs_t {
    int copyId = 0;
    int subclientId = 0;
    int sourceRegionId = 0;
};

struct CopyAppRegion_t {
    int sourceRegionId = 0;
    std::string sourceRegionName;
    int targetRegionId = 0;
    std::string targetRegionName;
};

using GetCopyAppRegionMapRet_t = std::vector<CopyAppRegion_t>;

// One configured mapping: applies to its storage copy, and to one protected entity only when
// `subclientId` is above 0.
struct CopyRegionMapEntry {
    int copyId = 0;
    int subclientId = 0;
    CopyAppRegion_t region;
};

namespace ArMgrClientAPI {

// The mappings of args.copyId (and of args.subclientId where an entry names one), in the
// order configured. Non-zero when there are none: the caller then keeps the source region.
ZRSO_HOST_API int getCopyAppRegionMap(const GetCopyAppRegionMapArgs_t& args,
                                      GetCopyAppRegionMapRet_t& mappings);

// Replaces the whole table; an empty list leaves every copy without a map.
ZRSO_HOST_API void SetCopyAppRegionMap(std::vector<CopyRegionMapEntry> entries);

}  // namespace ArMgrClientAPI
