#pragma once
// The three operations of a snapshot job on EBS volumes and RDS resources (prepare, snapshot
// creation, post-snapshot processing) and the device steps they share. Each runs after the
// export's argument check, on the host's thread, and reports per device.

#include <string>

#include "api/amazon_api_base.h"
#include "common/device_naming.h"
#include "common/records.h"
#include "entry/export_frame.h"
#include "host/snap_info.h"

ZRSO::ResultCode RunPrepareDevices(const ExportSpec& spec, ZRSO::SnapInfo** devices, int16_t count,
                                   ZRSO::ZROSUtil* util);
ZRSO::ResultCode RunSnapDevices(const ExportSpec& spec, ZRSO::SnapInfo** devices, int16_t count,
                                ZRSO::ZROSUtil* util);
ZRSO::ResultCode RunPostSnapDevices(const ExportSpec& spec, ZRSO::SnapInfo** devices, int16_t count,
                                    ZRSO::ZROSUtil* util);

namespace SnapshotJobSteps {

// Application type (> 0); otherwise "Failed to fetch the apptype from ZRSO SnapInfo [%d]" with
// `code`, `status` when non-zero, and the run ends.
int ReadAppType(ExportFrame& frame, ZRSO::SnapInfo* device, int code, int status);

// The transient metadata of a device that must have one; a missing, empty or unparsable
// text fails the device (60001, status 6) and ends the run.
AmazonSnapTransMetaInfo ReadTransientMetadata(ExportFrame& frame, ZRSO::SnapInfo* device,
                                              const std::string& sourceDevice);

// The snapshot UUID the host proposes; "Unable to get default snapshot UUID." otherwise.
std::string ReadDefaultUUID(ExportFrame& frame, ZRSO::SnapInfo* device);

// Stores `uuid` cut to what the host's 1024-byte buffer holds; the host's result (0 ok).
int StoreSnapUUID(ZRSO::SnapInfo* device, const std::string& uuid);

// The request's snapshot id, region, volume and instance fields from a "/region/name" text.
void SplitIntoRequest(const std::string& sourceDevice, ObjectRequestInfo& r);

// Asks for the snapshot's state until it is no longer pending, pausing `pollSeconds` after
// every pending answer. A call error ends the wait, and so does a spent wait budget (an error
// carrying WAIT_BUDGET_SPENT_CODE and the message for the device).
CNuError AwaitSnapshot(AmazonAPIBase& client, ObjectRequestInfo& r, int pollSeconds);

// The volume `attached` (this machine's volumes) holds behind the local device `sourceDevice`,
// matched by its local path; logged under the frame's tag.
CNuError ResolveLocalVolume(ExportFrame& frame, const std::string& sourceDevice,
                            const DeviceVolumeId& attached,
                            AmazonCommonUtils::AttachedVolume& found);

}  // namespace SnapshotJobSteps
