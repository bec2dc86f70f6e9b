#pragma once
// Whole-array flows for Amazon DocumentDB devices: each device is one cluster.

#include <cstdint>

#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonDocumentDB {

CNuError PrepareDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
CNuError SnapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
CNuError MapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
CNuError UnMapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
// `completed` receives the number of snapshots deleted.
CNuError DeleteSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util, int& completed);
// `completed` receives the number of snapshots marked externally deleted.
CNuError ReconcileSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                        int& completed);

}  // namespace AmazonDocumentDB
