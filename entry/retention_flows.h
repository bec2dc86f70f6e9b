#pragma once
// The Redshift and DocumentDB part of deletion and reconcile: each flow runs once over the
// whole array when any device carries its bit, and what it completed counts for the export.

#include <functional>
#include <string>

#include "common/records.h"
#include "entry/export_frame.h"
#include "host/snap_info.h"

enum class RetentionOp { Delete, Reconcile };

// Runs the Redshift flow, then the DocumentDB flow, as the devices ask; returns the number of
// devices the flows completed (deleted, or found deleted outside). `failed` (when given)
// counts the flows that ended with an error other than a partial success.
int RunRetentionFlows(ExportFrame& frame, RetentionOp op, int* failed = nullptr);

// True for a device that a flow handles.
bool IsClusterFlowDevice(ZRSO::SnapInfo* device);

// A device's own array settings (array id 0, no name); false with the error text otherwise.
bool ReadDeviceArrayInfo(ExportFrame& frame, ZRSO::SnapInfo* device, AmazonArrayInfo& array,
                         std::string& errorText);

// The device's source device, logged as device `i` and split into r.sourceRegion and
// r.sourceId; false (the device's error set) when the host cannot give it.
bool ReadSourceDevice(ExportFrame& frame, int i, ZRSO::SnapInfo* device, ObjectRequestInfo& r,
                      std::string& source);

enum class StoredSnapshot { Found, Nothing, Failed };
// What a device to delete names: its source device (ReadSourceDevice) and its stored snapshot
// metadata. Found: it is in `meta`. Nothing: the device holds none, so there is nothing to
// clean up (logged; the device's error cleared). Failed: the source or the metadata cannot be
// read; the device is marked failed to delete with the reason.
StoredSnapshot ReadSnapshotToDelete(ExportFrame& frame, int i, ZRSO::SnapInfo* device,
                                    ObjectRequestInfo& r, AmazonSnapMetaInfo& meta);

// The deletion loop: `remove` (true when the device's snapshot is gone) over the devices
// `take` accepts, after the flow's first line; each of them ends deleted (and counted) or
// failed to delete, also when an exception ends the run.
void RunDeletes(ExportFrame& frame, const std::function<bool(ZRSO::SnapInfo*)>& take,
                const std::function<bool(int, ZRSO::SnapInfo*)>& remove);
// Sets the device's error (`code`, `message`) and status failed to delete; false.
bool FailDelete(ExportFrame& frame, ZRSO::SnapInfo* device, int code, const std::string& message);
