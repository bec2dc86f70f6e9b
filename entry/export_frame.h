#pragma once
// The frame every operation export shares: argument check, engine routing, array settings,
// service client, per-device helpers, the one exception handler and the result code.
//
// Usage: build a frame, route, OpenEngine, then Run(body) where body works device by device
// and throws ZrException (after reporting into the device) to end the run.

#include <cstdint>
#include <functional>
#include <string>

#include "api/amazon_api_base.h"
#include "common/records.h"
#include "host/snap_info.h"

enum class FlowOp { Prepare, Snap, PostSnap, Map, Unmap, Delete, Reconcile };

struct ExportSpec {
    const char* name;        // export name; the log tag is name + "::Amazon"
    int errorCode;           // the operation's device error code
    int failStatus;          // the operation's failure status, 0 when it sets none
    const char* endSuccess;  // summary lines
    const char* endPartial;  // printf format taking (successes, count)
    const char* endFailure;
};

// 0 successes -> 1; all -> 0; otherwise 2.
ZRSO::ResultCode ResultFromCount(int successes, int count);

class ExportFrame {
  public:
    ExportFrame(const ExportSpec& spec, ZRSO::SnapInfo** devices, int16_t count,
                ZRSO::ZROSUtil* util);
    ~ExportFrame();
    ExportFrame(const ExportFrame&) = delete;
    ExportFrame& operator=(const ExportFrame&) = delete;

    const ExportSpec& Spec() const { return spec_; }
    const std::string& Tag() const { return tag_; }
    ZRSO::SnapInfo* First() const { return devices_[0]; }
    ZRSO::SnapInfo* Device(int i) const { return devices_[i]; }
    int16_t Count() const { return count_; }
    ZRSO::ZROSUtil* Util() const { return util_; }
    // A progress line through the first device under the export's tag.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Prepare, snap, map, unmap: reads the first device's flags and hands the whole array to
    // the Redshift or DocumentDB flow when they ask for one. Returns true when the export is
    // finished (flags unreadable, or a flow ran), with `result` set; false leaves `flags` set
    // for the EBS/RDS path.
    bool RouteToFlow(FlowOp op, int64_t& flags, ZRSO::ResultCode& result);

    // Logs the start, reads the first device's array settings and creates the client for
    // `clientFlags`. Failures are reported on the first device and raise ZrException, so
    // call it inside Run.
    void OpenEngine(int64_t clientFlags, int arrayFailStatus);
    AmazonAPIBase& Client() { return *client_; }
    const AmazonArrayInfo& ArrayInfo() const { return arrayInfo_; }

    // A fresh request for `device` holding a copy of the array settings.
    ObjectRequestInfo NewRequest(ZRSO::SnapInfo* device) const;
    // Application type (> 0); otherwise 62008 on the device, `failStatus` if non-zero, throw.
    int ReadAppType(ZRSO::SnapInfo* device, int failStatus);
    // Source device name; otherwise 62001 on the device, `failStatus` if non-zero, throw.
    std::string ReadSourceDevice(ZRSO::SnapInfo* device, int failStatus);
    // Region, logger (the first device) and debug switch of the client.
    void PointClient(const std::string& region);
    // Reports `message` with `code` into the device, sets `status` if non-zero, and throws.
    [[noreturn]] void Fail(ZRSO::SnapInfo* device, int code, int status,
                           const std::string& message);

    // The partial-success line of a run that ended without an exception, for exports that
    // word it differently from endPartial (which then serves runs that ended early).
    void SetCleanEndPartial(const char* line) { cleanEndPartial_ = line; }

    // Something the job owed besides the devices' own results failed (unwanted snapshots
    // left behind): a run in which every device succeeded is then only partly successful.
    void MarkIncomplete() { incomplete_ = true; }

    void CountSuccess() { ++successes_; }
    void AddSuccesses(int n) { successes_ += n; }
    int Successes() const { return successes_; }

    // Runs `body` inside the export's one handler, logs the summary and returns the result
    // code derived from the success count. The client is destroyed afterwards.
    ZRSO::ResultCode Run(const std::function<void()>& body);

  private:
    const ExportSpec& spec_;
    ZRSO::SnapInfo** devices_;
    int16_t count_;
    ZRSO::ZROSUtil* util_;
    std::string tag_;
    AmazonArrayInfo arrayInfo_;
    AmazonAPIBase* client_ = nullptr;
    int successes_ = 0;
    bool incomplete_ = false;
    const char* cleanEndPartial_ = nullptr;
};
