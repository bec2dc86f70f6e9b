#pragma once
// Remote copies of EBS and RDS snapshots for a secondary storage copy: checking the sources,
// copying them to the copy's region (and account) in batches, and deleting the copies. Each
// runs after the export's argument check, on the host's thread; every device picks its own
// engine from its flags. Returns the export's result code.

#include "entry/export_frame.h"
#include "host/snap_info.h"

ZRSO::ResultCode RunPrepareRemoteSnaps(ExportFrame& frame);
ZRSO::ResultCode RunCreateRemoteSnaps(ExportFrame& frame);
ZRSO::ResultCode RunDeleteRemoteSnaps(ExportFrame& frame);
