// The exports' shared frame, through the real C functions: argument checks, engine routing,
// array settings, the result code from the success count, and honest failures.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "entry/export_frame.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace ZRSO;

namespace {

struct Devices {
    explicit Devices(int n, int64_t flags = 0) {
        for (int i = 0; i < n; ++i) {
            auto d = std::make_unique<RecordingSnapInfo>();
            d->flags = flags;
            d->sourceDevice = "/us-east-1/vol-" + std::to_string(i);
            d->intValues[GET_VALUE_APP_TYPE] = 1;
            d->arrayProperties = ArrayPropertiesText("AKIDFRAME", "frameSecret");
            ptrs.push_back(d.get());
            owned.push_back(std::move(d));
        }
    }
    SnapInfo** data() { return ptrs.data(); }
    int16_t count() const { return static_cast<int16_t>(ptrs.size()); }
    RecordingSnapInfo& operator[](int i) { return *owned[i]; }
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<SnapInfo*> ptrs;
};

ZROSUtil g_util;

using Export = ResultCode (*)(SnapInfo**, int16_t, ZROSUtil*);
const std::pair<const char*, Export> kOperationExports[] = {
    {"prepare", zrso_prepareDevices},     {"snap", zrso_snapDevices},
    {"postsnap", zrso_postSnapDevices},   {"map", zrso_mapSnaps},
    {"unmap", zrso_unmapSnaps},           {"delete", zrso_deleteSnaps},
    {"revert", zrso_revertSnaps},         {"reconcile", zrso_reconcileSnaps},
    {"remote-prepare", zrso_prepareRemoteSnaps}, {"remote-create", zrso_createRemoteSnaps},
    {"remote-delete", zrso_deleteRemoteSnaps},
};

}  // namespace

TEST(Exports, VersionSupportedMappedUnprepare) {
    uint16_t a = 9, b = 9, c = 9;
    zrso_version(&a, &b, &c);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(zrso_isSupported(nullptr, 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(zrso_isMapped(nullptr, 0, nullptr), 1);
    Devices d(1);
    EXPECT_EQ(zrso_unprepareDevices(d.data(), d.count(), nullptr), RESULT_SUCCESS);
    EXPECT_TRUE(d[0].Logged("Beginning Amazon SnapEngine"));
}

TEST(Exports, InvalidArgumentsReturnFailureAndTouchNoRecord) {
    for (const auto& [name, fn] : kOperationExports) {
        Devices d(3);
        EXPECT_EQ(fn(d.data(), 0, &g_util), RESULT_FAILURE) << name;
        EXPECT_EQ(fn(d.data(), -1, &g_util), RESULT_FAILURE) << name;
        EXPECT_EQ(fn(d.data(), d.count(), nullptr), RESULT_FAILURE) << name;
        EXPECT_EQ(fn(nullptr, 1, &g_util), RESULT_FAILURE) << name;
        d.ptrs[2] = nullptr;
        EXPECT_EQ(fn(d.data(), d.count(), &g_util), RESULT_FAILURE) << name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(d[i].Touched()) << name << " device " << i;
            EXPECT_TRUE(d[i].logs.empty()) << name << " device " << i;
        }
    }
}

TEST(Exports, MissingArraySettingsFailTheFirstDeviceWith62005) {
    Devices d(2);
    d[0].arrayProperties.reset();
    EXPECT_EQ(zrso_prepareDevices(d.data(), d.count(), &g_util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_ARRAY_INFO);
    EXPECT_EQ(d[0].errors[0].message,
              "GetAmazonArrayInfo failed - Err[Error:Unable to get the array information.]");
    EXPECT_EQ(d[0].statuses, std::vector<int>{SNAP_STATUS_PREPARE_FAILED});
    EXPECT_TRUE(d[0].Logged("End with errors ["));
    EXPECT_FALSE(d[1].Touched());
}

// True when some line was logged under a tag that starts with `prefix`.
bool LoggedUnder(const RecordingSnapInfo& d, const std::string& prefix, const char* text = "") {
    for (const auto& l : d.logs) {
        if (l.tag.rfind(prefix, 0) == 0 && l.text.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(Exports, FlagsChooseTheEngineAndLogThem) {
    ScriptedTransport http;  // the runs ask AWS; nothing here may leave the machine
    Sleeper previous = SetSleeper([](unsigned) {});  // nor wait between retries
    Devices ebs(1, 0);
    zrso_snapDevices(ebs.data(), ebs.count(), &g_util);
    EXPECT_TRUE(ebs[0].Logged("SnapshotExFlag=[" + std::to_string(SNAP_FLAG_EBS) + "]"));
    EXPECT_TRUE(LoggedUnder(ebs[0], "zrso_snapDevices::Amazon", "Beginning Amazon SnapEngine"));

    // Redshift wins over DocumentDB in the routed exports, and the EBS/RDS path never opens.
    Devices both(2, SNAP_FLAG_REDSHIFT | SNAP_FLAG_DOCUMENTDB);
    zrso_mapSnaps(both.data(), both.count(), &g_util);
    EXPECT_TRUE(both[0].Logged("Amazon Redshift Cluster Devices Detected"));
    EXPECT_TRUE(LoggedUnder(both[0], "AmazonRedshift::"));
    EXPECT_FALSE(LoggedUnder(both[0], "AmazonDocumentDB::"));
    EXPECT_FALSE(both[0].Logged("DocumentDB"));
    EXPECT_FALSE(LoggedUnder(both[0], "zrso_mapSnaps::Amazon", "Beginning Amazon SnapEngine"));

    Devices docdb(1, SNAP_FLAG_DOCUMENTDB);
    zrso_prepareDevices(docdb.data(), docdb.count(), &g_util);
    EXPECT_TRUE(docdb[0].Logged("Amazon DocumentDB Devices Detected"));
    EXPECT_TRUE(LoggedUnder(docdb[0], "AmazonDocumentDB::"));
    Devices docdbUnmap(1, SNAP_FLAG_DOCUMENTDB);
    zrso_unmapSnaps(docdbUnmap.data(), docdbUnmap.count(), &g_util);
    EXPECT_TRUE(docdbUnmap[0].Logged("Amazon DocumentDB Cluster Devices Detected"));
    SetSleeper(previous);
}

TEST(Exports, FailedAppTypeIsReportedWithItsValue) {
    Devices d(1);
    d[0].intValues[GET_VALUE_APP_TYPE] = 0;
    EXPECT_EQ(zrso_prepareDevices(d.data(), d.count(), &g_util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_PREPARE);
    EXPECT_EQ(d[0].errors[0].message, "Failed to fetch the apptype from ZRSO SnapInfo [0]");
    EXPECT_EQ(d[0].statuses, std::vector<int>{SNAP_STATUS_PREPARE_FAILED});
}

// The frame's own loop behaviour, with a device body of the test's making.
namespace {
const ExportSpec kTestSpec{"zrso_testDevices", SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                           "End Test success", "End Test with partial errors. processed [%d] [%d]",
                           "End Test with errors"};

ResultCode RunLoop(Devices& d, int failAt) {
    ExportFrame frame(kTestSpec, d.data(), d.count(), &g_util);
    return frame.Run([&] {
        frame.OpenEngine(0, kTestSpec.failStatus);
        for (int i = 0; i < d.count(); ++i) {
            SnapInfo* dev = frame.Device(i);
            frame.ReadAppType(dev, kTestSpec.failStatus);
            frame.ReadSourceDevice(dev, 0);
            if (i == failAt) frame.Fail(dev, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED, "boom");
            dev->SetStatus(SNAP_STATUS_SNAPPED);
            frame.CountSuccess();
        }
    });
}
}  // namespace

TEST(ExportFrame, ResultCodeFromTheSuccessCount) {
    {
        Devices d(5);
        EXPECT_EQ(RunLoop(d, 2), RESULT_PARTIAL);
        EXPECT_EQ(d[0].statuses, std::vector<int>{SNAP_STATUS_SNAPPED});
        EXPECT_EQ(d[1].statuses, std::vector<int>{SNAP_STATUS_SNAPPED});
        EXPECT_EQ(d[2].statuses, std::vector<int>{SNAP_STATUS_SNAP_FAILED});
        EXPECT_EQ(d[2].errors.at(0).message, "boom");
        EXPECT_FALSE(d[3].Touched());
        EXPECT_FALSE(d[4].Touched());
        EXPECT_TRUE(d[0].Logged("End Test with partial errors. processed [2] [5]"));
        EXPECT_TRUE(d[0].Logged("End with errors ["));
    }
    {
        Devices d(3);
        EXPECT_EQ(RunLoop(d, 0), RESULT_FAILURE);
        EXPECT_TRUE(d[0].Logged("End Test with errors"));
    }
    {
        Devices d(3);
        EXPECT_EQ(RunLoop(d, -1), RESULT_SUCCESS);
        EXPECT_TRUE(d[0].Logged("End Test success"));
    }
    {
        Devices d(2);
        d[1].sourceDevice.reset();
        EXPECT_EQ(RunLoop(d, -1), RESULT_PARTIAL);
        EXPECT_EQ(d[1].errors.at(0).code, SNAP_ERR_SOURCE_DEVICE);
        EXPECT_EQ(d[1].errors.at(0).message, "Unable to get source device name.");
        EXPECT_TRUE(d[1].statuses.empty());
    }
}

TEST(ExportFrame, AnyOtherExceptionIsCaughtToo) {
    Devices d(2);
    ExportFrame frame(kTestSpec, d.data(), d.count(), &g_util);
    ResultCode rc = frame.Run([&] {
        frame.CountSuccess();
        throw std::runtime_error("unexpected");
    });
    EXPECT_EQ(rc, RESULT_PARTIAL);
    EXPECT_TRUE(d[0].Logged("End with unhandled exception"));
}

TEST(ExportFrame, ClientGetsTheArrayKeys) {
    Devices d(1, SNAP_FLAG_RDS);
    ExportFrame frame(kTestSpec, d.data(), d.count(), &g_util);
    frame.Run([&] {
        frame.OpenEngine(d[0].flags, 0);
        EXPECT_EQ(frame.Client().GetServiceType(), 1);  // RDS
        EXPECT_STREQ(frame.Client().GetAccessKey(), "AKIDFRAME");
        frame.PointClient("eu-west-1");
        EXPECT_STREQ(frame.Client().GetServiceRegion(), "eu-west-1");
        EXPECT_EQ(frame.Client().GetLogger(), d.data()[0]);
    });
    EXPECT_EQ(ResultFromCount(0, 3), RESULT_FAILURE);
    EXPECT_EQ(ResultFromCount(3, 3), RESULT_SUCCESS);
    EXPECT_EQ(ResultFromCount(1, 3), RESULT_PARTIAL);
}

namespace {
// A host record that fails in a way the frame cannot foresee.
class BrokenRecord : public RecordingSnapInfo {
  public:
    int64_t GetSnapFlagsEx() override { throw std::runtime_error("host record broken"); }
};
}  // namespace

// Fault: an exception crossed the C boundary into the host. Every export ends the call
// itself; where the exception escaped the operation, with a partial result (the devices may
// already carry results) and the reason in the log. Where the operation handled it, the result
// and the device say what really happened: a device that failed is never counted a success.
TEST(ExportBoundary, NoExceptionCrossesAnExport) {
    struct Case {
        const char* name;
        zrso_operation_fn run;
        // The flags are read before the frame's own handler; the others read them inside it
        // (or not at all) and only must not let the exception through.
        bool escapesTheFrame;
        ResultCode result;
        std::optional<int> status;  // the device's last status; nullopt: none set
        std::vector<std::pair<int, std::string>> errors;  // (code, message) in order
    };
    const Case cases[] = {
        {"prepare", zrso_prepareDevices, true, RESULT_PARTIAL, std::nullopt, {}},
        {"snap", zrso_snapDevices, true, RESULT_PARTIAL, std::nullopt, {}},
        {"post-snap", zrso_postSnapDevices, true, RESULT_PARTIAL, std::nullopt, {}},
        {"map", zrso_mapSnaps, true, RESULT_PARTIAL, std::nullopt, {}},
        {"unmap", zrso_unmapSnaps, true, RESULT_PARTIAL, std::nullopt, {}},
        {"delete", zrso_deleteSnaps, true, RESULT_PARTIAL, std::nullopt, {}},
        {"reconcile", zrso_reconcileSnaps, true, RESULT_PARTIAL, std::nullopt, {}},
        // The flags are read as the device starts: it ends failed, the call with errors.
        {"revert", zrso_revertSnaps, false, RESULT_FAILURE, SNAP_STATUS_REVERT_FAILED, {}},
        // The source metadata is read before the flags.
        {"remote prepare",
         zrso_prepareRemoteSnaps,
         false,
         RESULT_FAILURE,
         SNAP_STATUS_PREPARE_FAILED,
         {{SNAP_ERR_PREPARE, "Error:source Snap metadata is empty"}}},
        {"remote create",
         zrso_createRemoteSnaps,
         false,
         RESULT_FAILURE,
         SNAP_STATUS_SNAP_FAILED,
         {}},
        // No copy metadata: nothing to delete, and the record's error is cleared.
        {"remote delete",
         zrso_deleteRemoteSnaps,
         false,
         RESULT_SUCCESS,
         SNAP_STATUS_DELETED,
         {{0, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        BrokenRecord d;
        d.sourceDevice = "/us-east-1/vol-1";
        d.intValues[GET_VALUE_APP_TYPE] = 33;
        d.arrayProperties = ArrayPropertiesText("AKIDBOUNDARY", "boundarySecret");
        SnapInfo* devices[] = {&d};
        ZROSUtil util;
        ResultCode result = RESULT_SUCCESS;
        EXPECT_NO_THROW(result = c.run(devices, 1, &util));
        EXPECT_EQ(result, c.result) << d.AllLogText();
        if (c.escapesTheFrame) {
            EXPECT_TRUE(d.Logged("End with unhandled exception [host record broken]"))
                << d.AllLogText();
        }
        EXPECT_EQ(d.statuses.empty() ? std::nullopt : std::optional<int>(d.statuses.back()),
                  c.status);
        std::vector<std::pair<int, std::string>> errors;
        for (const auto& e : d.errors) errors.emplace_back(e.code, e.message);
        EXPECT_EQ(errors, c.errors);
        // A device that failed is never reported as a success, nor one that succeeded as a
        // failure.
        const bool failed = !d.statuses.empty() && d.statuses.back() != SNAP_STATUS_DELETED;
        if (failed) {
            EXPECT_NE(result, RESULT_SUCCESS);
        }
    }
}
