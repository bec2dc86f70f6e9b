#pragma once
// What mount and revert do with EBS volumes when they fail half-way: the volume they made is
// removed (detached first when it may be attached), and a volume they detached and cannot
// finish with is attached again. Each returns the text that the device's error adds about what is left,
// empty when nothing is.

#include <string>

#include "api/amazon_api_base.h"
#include "common/records.h"
#include "entry/export_frame.h"

namespace MadeVolumes {

// Deletes the volume `made` names (its targetId), a few attempts a poll pause apart. Empty
// when it is gone; otherwise " The volume [id] made from the snapshot is left in place: ...".
std::string Remove(ExportFrame& frame, AmazonAPIBase& client, const ObjectRequestInfo& made,
                   bool mayBeAttached, int pollSeconds);

// Attaches the volume `volume` (targetId, instanceId, attachDevice) again unless it is still
// attached, and waits for the attachment. Says which of the two it is, or that the volume
// stays detached and why; `what` names the volume in that text ("source volume", "volume").
std::string Reattach(ExportFrame& frame, AmazonAPIBase& client, const ObjectRequestInfo& volume,
                     int pollSeconds, const char* what);

}  // namespace MadeVolumes
