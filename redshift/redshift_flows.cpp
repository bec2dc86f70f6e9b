#include "redshift/redshift_flows.h"

// The Redshift flows arrive with the Redshift client; until then each one reports that it cannot
// run, so the export returns a failure instead of a success.
namespace AmazonRedshift {
namespace {
CNuError NotAvailable(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, -1, "Amazon Redshift operations are not available in this build");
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

}  // namespace AmazonRedshift
