#pragma once
// The Redshift and DocumentDB part of deletion and reconcile: each flow runs once over the
// whole array when any device carries its bit, and what it completed counts for the export.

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
