#include "tools/operations.h"

namespace zrsohost {

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> ops = {
        {"version", "zrso_version", OperationKind::Version, false},
        {"is-supported", "zrso_isSupported", OperationKind::IsSupported, false},
        {"prepare", "zrso_prepareDevices", OperationKind::Devices, true},
        // The end call of a prepared job only logs.
        {"unprepare", "zrso_unprepareDevices", OperationKind::Devices, false},
        {"snap", "zrso_snapDevices", OperationKind::Devices, true},
        {"postsnap", "zrso_postSnapDevices", OperationKind::Devices, true},
        // Answers without looking at the devices.
        {"is-mapped", "zrso_isMapped", OperationKind::Devices, false},
        {"map", "zrso_mapSnaps", OperationKind::Devices, true},
        {"unmap", "zrso_unmapSnaps", OperationKind::Devices, true},
        {"delete", "zrso_deleteSnaps", OperationKind::Devices, true},
        {"revert", "zrso_revertSnaps", OperationKind::Devices, true},
        {"reconcile", "zrso_reconcileSnaps", OperationKind::Devices, true},
        {"remote-prepare", "zrso_prepareRemoteSnaps", OperationKind::Devices, true},
        {"remote-create", "zrso_createRemoteSnaps", OperationKind::Devices, true},
        {"remote-delete", "zrso_deleteRemoteSnaps", OperationKind::Devices, true},
        // A read-only preflight of the job; calls no export but the version.
        {"doctor", "", OperationKind::Doctor, true},
    };
    return ops;
}

const Operation* FindOperation(const std::string& name) {
    for (const auto& op : Operations()) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

}  // namespace zrsohost
