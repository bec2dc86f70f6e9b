#pragma once
// Configures the host stand-ins in this process from a job, before the plug-in is called:
// the settings store, the global parameters, the storage-copy region map and the
// cross-account entities.

#include <string>
#include <vector>

#include "tools/job_file.h"

namespace zrsohost {

void ConfigureHost(const Job& job);

// One warning for each settings key of the job that the plug-in never reads (a typo, or a key
// in the wrong section: it would be silently without effect).
std::vector<std::string> UnreadSettings(const Job& job);

}  // namespace zrsohost
