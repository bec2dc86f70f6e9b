#pragma once
// The operations of the command-line host and the exports they call.

#include <string>
#include <vector>

namespace zrsohost {

enum class OperationKind { Version, IsSupported, Devices, Doctor };

struct Operation {
    const char* name;        // as typed on the command line
    const char* exportName;  // the plug-in export it calls; empty for the doctor
    OperationKind kind;
    bool readsSourceDevice;  // every device must then name its source device
};

const std::vector<Operation>& Operations();
// Null when `name` is not an operation.
const Operation* FindOperation(const std::string& name);

}  // namespace zrsohost
