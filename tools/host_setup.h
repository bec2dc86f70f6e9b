#pragma once
// Configures the host stand-ins in this process from a job, before the plug-in is called:
// the settings store, the global parameters, the storage-copy region map and the
// cross-account entities.

#include "tools/job_file.h"

namespace zrsohost {

void ConfigureHost(const Job& job);

}  // namespace zrsohost
