// The fifteen exports: each checks its arguments, then hands over to its operation (one file
// per operation in this folder) inside the shared frame of export_frame.h.

#include "entry/zrso_exports.h"

#include <exception>
#include <string>

#include "common/device_utils.h"
#include "entry/export_frame.h"
#include "entry/remote_snaps.h"
#include "entry/restore_operations.h"
#include "entry/snapshot_jobs.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

using namespace ZRSO;

namespace {

const ExportSpec kPrepare{"zrso_prepareDevices",
                          SNAP_ERR_PREPARE,
                          SNAP_STATUS_PREPARE_FAILED,
                          "End Prepare success",
                          "End Prepare with partial errors. processed [%d] [%d]",
                          "End Prepare with errors"};
// After a run that ended early; a run that got through all devices logs
// "End Snap with partial errors".
const ExportSpec kSnap{"zrso_snapDevices",
                       SNAP_ERR_SNAP,
                       SNAP_STATUS_SNAP_FAILED,
                       "End Snap success",
                       "End Snap with partial errors. processed [%d] [%d]",
                       "End Snap with errors"};
const ExportSpec kPostSnap{"zrso_postSnapDevices",
                           SNAP_ERR_SNAP,
                           SNAP_STATUS_SNAP_FAILED,
                           "End post snap success",
                           "End post snap with partial errors. processed [%d] [%d]",
                           "End post snap with errors"};
const ExportSpec kMap{"zrso_mapSnaps",
                      SNAP_ERR_MAP,
                      SNAP_STATUS_MAP_FAILED,
                      "End Map success",
                      "End Map with partial errors. processed [%d] [%d]",
                      "End Map with errors"};
const ExportSpec kUnmap{"zrso_unmapSnaps",
                        SNAP_ERR_UNMAP,
                        SNAP_STATUS_UNMAP_FAILED,
                        "End Unmap success",
                        "End Unmap with partial errors. processed [%d] [%d]",
                        "End Unmap with errors"};
const ExportSpec kDelete{"zrso_deleteSnaps",
                         SNAP_ERR_DELETE,
                         SNAP_STATUS_DELETE_FAILED,
                         "End Delete success",
                         "End Delete with partial errors. processed [%d] [%d]",
                         "End Delete with errors"};
const ExportSpec kRevert{"zrso_revertSnaps",
                         SNAP_ERR_REVERT,
                         SNAP_STATUS_REVERT_FAILED,
                         "End Revert success",
                         "End Revert with partial errors. processed [%d] [%d]",
                         "End Revert with errors"};
const ExportSpec kReconcile{"zrso_reconcileSnaps",
                            SNAP_ERR_RECONCILE,
                            0,
                            "End Reconcile success",
                            "End Reconcile with partial errors. processed [%d] [%d]",
                            "End Reconcile with errors"};
// Remote prepare logs no summary line; remote creation and deletion word theirs like the
// snapshot job and the deletion.
const ExportSpec kRemotePrepare{"zrso_prepareRemoteSnaps",
                                SNAP_ERR_PREPARE,
                                SNAP_STATUS_PREPARE_FAILED,
                                "",
                                "",
                                ""};
const ExportSpec kRemoteCreate{"zrso_createRemoteSnaps",
                               SNAP_ERR_SNAP,
                               SNAP_STATUS_SNAP_FAILED,
                               "End Snap success",
                               "End Snap with partial errors",
                               "End Snap with errors"};
const ExportSpec kRemoteDelete{"zrso_deleteRemoteSnaps",
                               SNAP_ERR_DELETE,
                               SNAP_STATUS_DELETE_FAILED,
                               "End Delete success",
                               "End Delete with partial errors",
                               "End Delete with errors"};

// Whatever escapes an operation (an exception from a host record outside the frame's own
// handler, an allocation failure) ends the call here: nothing may cross the C boundary. The
// devices may already carry results, so the host is told to look at each (partial).
ResultCode Escaped(const ExportSpec& spec, SnapInfo** devices, std::exception_ptr escaped) {
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(escaped);
    } catch (const ZrException& e) {
        reason = e.getMessage();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
    }
    try {
        if (devices && devices[0]) {
            const std::string tag = std::string(spec.name) + "::Amazon";
            devices[0]->Log(1, tag.c_str(), "End with unhandled exception [%s]", reason.c_str());
        }
    } catch (...) {
    }
    return RESULT_PARTIAL;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zrso_version(uint16_t* major, uint16_t* minor,
                                                         uint16_t* patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
}

__attribute__((visibility("default"))) int zrso_isSupported(void*, int, void*, void*, int16_t) {
    return 1;
}

__attribute__((visibility("default"))) ResultCode zrso_prepareDevices(SnapInfo** devices,
                                                                      int16_t count,
                                                                      ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    return RunPrepareDevices(kPrepare, devices, count, util);
} catch (...) {
    return Escaped(kPrepare, devices, std::current_exception());
}

// Performs no argument check beyond what it needs to log: the end call of a prepared job.
__attribute__((visibility("default"))) ResultCode zrso_unprepareDevices(SnapInfo** devices,
                                                                        int16_t count,
                                                                        ZROSUtil*) try {
    if (devices && count > 0 && devices[0]) {
        devices[0]->Log(1, "zrso_unprepareDevices::Amazon", "Beginning Amazon SnapEngine");
    }
    return RESULT_SUCCESS;
} catch (...) {
    return RESULT_SUCCESS;  // nothing was to be done but the log line
}

__attribute__((visibility("default"))) ResultCode zrso_snapDevices(SnapInfo** devices,
                                                                   int16_t count,
                                                                   ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    return RunSnapDevices(kSnap, devices, count, util);
} catch (...) {
    return Escaped(kSnap, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_postSnapDevices(SnapInfo** devices,
                                                                       int16_t count,
                                                                       ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    return RunPostSnapDevices(kPostSnap, devices, count, util);
} catch (...) {
    return Escaped(kPostSnap, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_isMapped(SnapInfo**, int16_t, ZROSUtil*) {
    return RESULT_FAILURE;
}

__attribute__((visibility("default"))) ResultCode zrso_mapSnaps(SnapInfo** devices, int16_t count,
                                                                ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kMap, devices, count, util);
    int64_t flags = 0;
    ResultCode routed = RESULT_FAILURE;
    if (frame.RouteToFlow(FlowOp::Map, flags, routed)) return routed;
    return RunMapSnaps(frame, flags);
} catch (...) {
    return Escaped(kMap, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_unmapSnaps(SnapInfo** devices, int16_t count,
                                                                  ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kUnmap, devices, count, util);
    int64_t flags = 0;
    ResultCode routed = RESULT_FAILURE;
    if (frame.RouteToFlow(FlowOp::Unmap, flags, routed)) return routed;
    return RunUnmapSnaps(frame, flags);
} catch (...) {
    return Escaped(kUnmap, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_deleteSnaps(SnapInfo** devices,
                                                                   int16_t count,
                                                                   ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kDelete, devices, count, util);
    return RunDeleteSnaps(frame);
} catch (...) {
    return Escaped(kDelete, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_revertSnaps(SnapInfo** devices,
                                                                   int16_t count,
                                                                   ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kRevert, devices, count, util);
    return RunRevertSnaps(frame);
} catch (...) {
    return Escaped(kRevert, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_reconcileSnaps(SnapInfo** devices,
                                                                      int16_t count,
                                                                      ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kReconcile, devices, count, util);
    return RunReconcileSnaps(frame);
} catch (...) {
    return Escaped(kReconcile, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_prepareRemoteSnaps(SnapInfo** devices,
                                                                          int16_t count,
                                                                          ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kRemotePrepare, devices, count, util);
    return RunPrepareRemoteSnaps(frame);
} catch (...) {
    return Escaped(kRemotePrepare, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_createRemoteSnaps(SnapInfo** devices,
                                                                         int16_t count,
                                                                         ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kRemoteCreate, devices, count, util);
    return RunCreateRemoteSnaps(frame);
} catch (...) {
    return Escaped(kRemoteCreate, devices, std::current_exception());
}

__attribute__((visibility("default"))) ResultCode zrso_deleteRemoteSnaps(SnapInfo** devices,
                                                                         int16_t count,
                                                                         ZROSUtil* util) try {
    if (!AmazonCommonUtils::CheckPassedInDevices(devices, count, util)) return RESULT_FAILURE;
    ExportFrame frame(kRemoteDelete, devices, count, util);
    return RunDeleteRemoteSnaps(frame);
} catch (...) {
    return Escaped(kRemoteDelete, devices, std::current_exception());
}

}  // extern "C"
