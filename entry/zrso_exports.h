#pragma once
// The plug-in's whole interface to the host: fifteen C functions.

#include <cstdint>

#include "host/snap_info.h"

extern "C" {
void zrso_version(uint16_t* major, uint16_t* minor, uint16_t* patch);
int zrso_isSupported(void* reserved, int type, void* info, void* util, int16_t count);
ZRSO::ResultCode zrso_prepareDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_unprepareDevices(ZRSO::SnapInfo** devices, int16_t count,
                                       ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_snapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_postSnapDevices(ZRSO::SnapInfo** devices, int16_t count,
                                      ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_isMapped(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_mapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_unmapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_deleteSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_revertSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_reconcileSnaps(ZRSO::SnapInfo** devices, int16_t count,
                                     ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_prepareRemoteSnaps(ZRSO::SnapInfo** devices, int16_t count,
                                         ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_createRemoteSnaps(ZRSO::SnapInfo** devices, int16_t count,
                                        ZRSO::ZROSUtil* util);
ZRSO::ResultCode zrso_deleteRemoteSnaps(ZRSO::SnapInfo** devices, int16_t count,
                                        ZRSO::ZROSUtil* util);
}

// Function pointer types, for hosts that load the plug-in with dlopen.
using zrso_version_fn = void (*)(uint16_t*, uint16_t*, uint16_t*);
using zrso_isSupported_fn = int (*)(void*, int, void*, void*, int16_t);
using zrso_operation_fn = ZRSO::ResultCode (*)(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*);
