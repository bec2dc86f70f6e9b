#include "documentdb/documentdb_flows.h"

// The DocumentDB flows arrive with the DocumentDB client; until then each one reports that it cannot
// run, so the export returns a failure instead of a success.
namespace AmazonDocumentDB {
namespace {
CNuError NotAvailable(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, -1, "Amazon DocumentDB operations are not available in this build");
}
}  // namespace

CNuError PrepareDevices(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*) { return NotAvailable(FXLOC); }
CNuError SnapDevices(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*) { return NotAvailable(FXLOC); }
CNuError MapSnaps(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*) { return NotAvailable(FXLOC); }
CNuError UnMapSnaps(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*) { return NotAvailable(FXLOC); }
CNuError DeleteSnaps(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*, int& completed) {
    completed = 0;
    return NotAvailable(FXLOC);
}
CNuError ReconcileSnaps(ZRSO::SnapInfo**, int16_t, ZRSO::ZROSUtil*, int& completed) {
    completed = 0;
    return NotAvailable(FXLOC);
}

}  // namespace AmazonDocumentDB
