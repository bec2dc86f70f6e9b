#include "entry/export_frame.h"

#include <cstdarg>
#include <cstring>
#include <exception>

#include "common/array_settings.h"
#include "common/device_utils.h"
#include "documentdb/documentdb_flows.h"
#include "entry/api_factory.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"
#include "redshift/redshift_flows.h"

using ZRSO::ResultCode;

ResultCode ResultFromCount(int successes, int count) {
    if (successes <= 0) return ZRSO::RESULT_FAILURE;
    if (successes >= count) return ZRSO::RESULT_SUCCESS;
    return ZRSO::RESULT_PARTIAL;
}

ExportFrame::ExportFrame(const ExportSpec& spec, ZRSO::SnapInfo** devices, int16_t count,
                         ZRSO::ZROSUtil* util)
    : spec_(spec),
      devices_(devices),
      count_(count),
      util_(util),
      tag_(std::string(spec.name) + "::Amazon") {}

ExportFrame::~ExportFrame() {
    delete client_;
}

void ExportFrame::Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    First()->Log(level, tag_.c_str(), "%s", text.c_str());
}

namespace {

CNuError RunFlow(FlowOp op, bool redshift, ZRSO::SnapInfo** devices, int16_t count,
                 ZRSO::ZROSUtil* util, int& completed) {
    completed = 0;
    switch (op) {
        case FlowOp::Prepare:
            return redshift ? AmazonRedshift::PrepareDevices(devices, count, util)
                            : AmazonDocumentDB::PrepareDevices(devices, count, util);
        case FlowOp::Snap:
            return redshift ? AmazonRedshift::SnapDevices(devices, count, util)
                            : AmazonDocumentDB::SnapDevices(devices, count, util);
        case FlowOp::PostSnap:
            return redshift ? AmazonRedshift::PostSnapDevices(devices, count, util)
                            : AmazonDocumentDB::PostSnapDevices(devices, count, util);
        case FlowOp::Map:
            return redshift ? AmazonRedshift::MapSnaps(devices, count, util)
                            : AmazonDocumentDB::MapSnaps(devices, count, util);
        case FlowOp::Unmap:
            return redshift ? AmazonRedshift::UnMapSnaps(devices, count, util)
                            : AmazonDocumentDB::UnMapSnaps(devices, count, util);
        case FlowOp::Delete:
            return redshift ? AmazonRedshift::DeleteSnaps(devices, count, util, completed)
                            : AmazonDocumentDB::DeleteSnaps(devices, count, util, completed);
        case FlowOp::Reconcile:
            return redshift ? AmazonRedshift::ReconcileSnaps(devices, count, util, completed)
                            : AmazonDocumentDB::ReconcileSnaps(devices, count, util, completed);
    }
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Unknown flow operation");
}

const char* FlowErrorLine(FlowOp op) {
    switch (op) {
        case FlowOp::Prepare:
            return "Error Preparing Devices : %s";
        case FlowOp::Snap:
            return "Error Snap Devices : %s";
        case FlowOp::Map:
            return "Error map Devices : %s";
        case FlowOp::Unmap:
            return "Error Unmap Devices : %s";
        default:
            return "Error : %s";
    }
}

}  // namespace

bool ExportFrame::RouteToFlow(FlowOp op, int64_t& flags, ResultCode& result) {
    CNuError err = AmazonCommonUtils::GetSnapshotFlagEx(devices_, count_, util_, flags);
    if (err.IsError()) {
        result = ZRSO::RESULT_FAILURE;
        return true;
    }
    Log(0, "SnapshotExFlag=[%lld]", static_cast<long long>(flags));
    bool redshift = (flags & ZRSO::SNAP_FLAG_REDSHIFT) != 0;
    bool documentdb = (flags & ZRSO::SNAP_FLAG_DOCUMENTDB) != 0;
    if (!redshift && !documentdb) return false;

    if (redshift) {
        Log(1, "Amazon Redshift Cluster Devices Detected");
    } else {
        Log(1, op == FlowOp::Prepare ? "Amazon DocumentDB Devices Detected"
                                     : "Amazon DocumentDB Cluster Devices Detected");
    }
    int completed = 0;
    err = RunFlow(op, redshift, devices_, count_, util_, completed);
    if (err.Success()) {
        result = ZRSO::RESULT_SUCCESS;
    } else {
        Log(2, FlowErrorLine(op), err.AsString().c_str());
        // Only snapshot creation, mount and unmount flows report partial success.
        bool partial = op != FlowOp::Prepare && !err.IsNot(PARTIAL_SUCCESS_CODE);
        result = partial ? ZRSO::RESULT_PARTIAL : ZRSO::RESULT_FAILURE;
    }
    return true;
}

void ExportFrame::OpenEngine(int64_t clientFlags, int arrayFailStatus) {
    Log(1, "Beginning Amazon SnapEngine");
    std::string errorText;
    if (!AmazonCommonUtils::GetAmazonArrayInfo(First(), util_, arrayInfo_, errorText, 0, "")) {
        Fail(First(), ZRSO::SNAP_ERR_ARRAY_INFO, arrayFailStatus,
             "GetAmazonArrayInfo failed - Err[" + errorText + "]");
    }
    AmazonCommonUtils::CreateAPIObject(client_, clientFlags);
    if (!client_) Fail(First(), spec_.errorCode, 0, "Unable to get amazon API object.");
    client_->SetAccessKey(arrayInfo_.hostUserName);
    client_->SetSecretAccessKey(arrayInfo_.hostPassword);
    client_->SetLogger(First());
}

ObjectRequestInfo ExportFrame::NewRequest(ZRSO::SnapInfo* device) const {
    ObjectRequestInfo r;
    r.arrayInfo = arrayInfo_;
    r.device = device;
    return r;
}

int ExportFrame::ReadAppType(ZRSO::SnapInfo* device, int failStatus) {
    int appType = 0;
    CNuError err = AmazonCommonUtils::GetAppTypeId(device, appType, tag_);
    if (err.IsError()) {
        if (failStatus) device->SetStatus(failStatus);
        throw ZrException(__PRETTY_FUNCTION__, err.Message(), __FILE__, __LINE__);
    }
    return appType;
}

std::string ExportFrame::ReadSourceDevice(ZRSO::SnapInfo* device, int failStatus) {
    char buffer[ZRSO::DEVICE_NAME_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    uint16_t length = sizeof buffer;
    if (device->GetSourceDevice(buffer, &length) != 0) {
        Fail(device, ZRSO::SNAP_ERR_SOURCE_DEVICE, failStatus, "Unable to get source device name.");
    }
    buffer[sizeof buffer - 1] = '\0';  // the host may fill the whole buffer
    return buffer;
}

void ExportFrame::PointClient(const std::string& region) {
    client_->SetServiceRegion(region);
    client_->SetLogger(First());
    client_->SetDebug(true);
}

void ExportFrame::Fail(ZRSO::SnapInfo* device, int code, int status, const std::string& message) {
    AmazonCommonUtils::SetError(device, code, tag_.c_str(), message.c_str());
    if (status) device->SetStatus(status);
    throw ZrException(__PRETTY_FUNCTION__, message, __FILE__, __LINE__);
}

ResultCode ExportFrame::Run(const std::function<void()>& body) {
    bool clean = false;
    try {
        body();
        clean = true;
    } catch (const ZrException& e) {
        Log(1, "End with errors [%s][%d][%s]", e.getFileName().c_str(), e.getLineNum(),
            e.getMessage().c_str());
    } catch (...) {
        Log(1, "End with unhandled exception");
    }
    delete client_;
    client_ = nullptr;

    ResultCode result = ResultFromCount(successes_, count_);
    if (result == ZRSO::RESULT_SUCCESS && incomplete_) result = ZRSO::RESULT_PARTIAL;
    switch (result) {
        case ZRSO::RESULT_SUCCESS:
            Log(1, "%s", spec_.endSuccess);
            break;
        case ZRSO::RESULT_PARTIAL:
            if (clean && cleanEndPartial_) {
                Log(1, "%s", cleanEndPartial_);
            } else {
                Log(1, spec_.endPartial, successes_, count_);
            }
            break;
        default:
            Log(1, "%s", spec_.endFailure);
            break;
    }
    return result;
}
