/*
 * Builds the fake environment the restore exports run against. RestoreDevices hands the exports a
 * raw SnapInfo pointer array while owning the records. RestoreTest::SetUp points the disk-device
 * root at a fresh temp directory, records sleeps instead of pausing, and routes every request
 * through one responder. The responder answers each PUT with a token, then the first metadata
 * fragment found in the URL, then the handler for the Action parameter. Tests add or replace
 * handlers after SetUp, and TearDown restores the saved root and sleeper in reverse order.
 */
#pragma once
// Shared fixture of the mount, unmount, revert, deletion and reconcile tests: device records,
// a scripted AWS (answers chosen by Action, or by instance-metadata path), counted sleeps, an
// empty fake device tree and settings reset after each test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/snap_metadata.h"
#include "host/disk_devices.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/query_text.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

struct RestoreDevices {
    // Every record gets the same source device and credentials but its own UUID, snap-0, snap-1
    // and so on, so tests can tell devices apart.
    explicit RestoreDevices(int n, int64_t flags = ZRSO::SNAP_FLAG_EBS) {
        for (int i = 0; i < n; ++i) {
            auto d = std::make_unique<RecordingSnapInfo>();
            d->flags = flags;
            d->sourceDevice = "/us-east-1/xvdf";
            d->snapUUID = "snap-" + std::to_string(i);
            d->snapDevice = "";
            d->intValues[ZRSO::GET_VALUE_APP_TYPE] = 33;
            d->arrayProperties = ArrayPropertiesText("AKIDRESTORE", "restoreSecret");
            // ptrs and owned grow in lockstep; the raw pointers stay valid when owned reallocates
            // because only the unique_ptrs move, not the records.
            ptrs.push_back(d.get());
            owned.push_back(std::move(d));
        }
    }
    ZRSO::SnapInfo** data() { return ptrs.data(); }
    // The count is narrowed to int16_t, the width the exports take.
    int16_t count() const { return static_cast<int16_t>(ptrs.size()); }
    RecordingSnapInfo& operator[](int i) { return *owned[i]; }
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<ZRSO::SnapInfo*> ptrs;
};

// The metadata string a snapshot job stores for a snapshot.
inline std::string SnapMetadata(const std::string& snap, const std::string& volume,
                                const std::function<void(AmazonSnapMetaInfo&)>& edit = nullptr) {
    AmazonSnapMetaInfo m;
    m.sourceRegion = m.targetRegion = "us-east-1";
    m.sourceInstance = volume;
    m.snapUUID = snap;
    m.targetAvailibilityZone = "us-east-1a";
    m.sourceSDDevice = "/dev/sdf";
    m.sourceEC2Instance = "i-proxy";  // the proxy's own disk was snapped
    // The edit runs after the defaults, so it can override any field, such as the instance the
    // snapshot was taken on.
    if (edit) edit(m);
    std::string text;
    AmazonCommonUtils::FormatSnapMetaData(m, text);
    return text;
}

// The decoded value of a parameter of the request, as AWS reads it.
inline std::string ParamOf(const std::string& url, const std::string& name) {
    // The "=" keeps "VolumeId" from matching "VolumeId.1": in "?Action=X&VolumeId.1=v"
    // ParamOf(url, "VolumeId") returns empty.
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return {};
    // Skips the delimiter, the name and "="; for "Action" that is 6 + 2 = 8 characters. When no
    // '&' follows, substr runs to the end of the URL.
    at += name.size() + 2;
    return query_text::Decode(url.substr(at, url.find('&', at) - at));
}

// The ids a describe names: `name`.1, `name`.2, ... (or `name` alone), in order.
inline std::vector<std::string> IdsOf(const std::string& url, const std::string& name) {
    std::vector<std::string> ids;
    // Stops at the first missing index, so with .1 and .3 present only the .1 id is returned.
    for (int n = 1;; ++n) {
        std::string id = ParamOf(url, name + "." + std::to_string(n));
        if (id.empty()) break;
        ids.push_back(id);
    }
    // The unnumbered parameter is read only when no numbered one exists.
    if (ids.empty() && !ParamOf(url, name).empty()) ids.push_back(ParamOf(url, name));
    return ids;
}

class RestoreTest : public ::testing::Test {
  protected:
    using Handler = std::function<std::string(const HttpRequest&)>;

    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template must be a writable array,
        // not a literal.
        char dir[] = "/tmp/zrso-restore-devtree-XXXXXX";
        root_ = mkdtemp(dir);
        // Set returns the root it replaces; TearDown puts that back.
        previousRoot_ = ZrDiskDeviceRoot::Set(root_);
        // Retry loops therefore finish at once, and Slept can count their pauses.
        previousSleeper_ = SetSleeper([this](unsigned int ms) { sleeps.push_back(ms); });
        http.SetResponder([this](const HttpRequest& q) {
            if (q.method == "PUT") return ScriptedTransport::Body("imds-token");
            // Fragments are matched as substrings in the map's key order, before any Action
            // lookup.
            for (const auto& [fragment, handler] : metadata) {
                if (q.url.find(fragment) != std::string::npos) {
                    return ScriptedTransport::Body(handler(q));
                }
            }
            const std::string action = ParamOf(q.url, "Action");
            auto it = actions.find(action);
            // An unscripted Action gets an empty body rather than an error.
            if (it == actions.end()) return ScriptedTransport::Body("");
            return ScriptedTransport::Body(it->second(q));
        });
        // i-proxy is the instance SnapMetadata names, so the volume check passes by default. The
        // zone us-east-1b differs from the metadata's us-east-1a, so tests can see which zone a
        // request used.
        metadata["/latest/meta-data/instance-id"] = [](const HttpRequest&) {
            return std::string("i-proxy");
        };
        metadata["/latest/meta-data/placement/availability-zone"] = [](const HttpRequest&) {
            return std::string("us-east-1b");
        };
    }
    void TearDown() override {
        SetSleeper(previousSleeper_);
        ZrDiskDeviceRoot::Set(previousRoot_);
        // rmdir removes only an empty directory, so the fake device tree must be left empty.
        rmdir(root_.c_str());
        // Clears any cached platform values so they do not carry into the next test.
        ZRPlatformInfo::Instance().Reset();
    }

    // Requests whose Action is `action`.
    size_t Sent(const std::string& action) const {
        size_t n = 0;
        // The comparison adds 1 per matching request.
        for (const auto& q : http.Requests()) n += ParamOf(q.url, "Action") == action;
        return n;
    }
    // Pauses of `ms` milliseconds.
    size_t Slept(unsigned int ms) const {
        size_t n = 0;
        for (unsigned int s : sleeps) n += s == ms;
        return n;
    }

    // The map orders items by device name. The instance is always i-proxy, running, with root
    // /dev/xvda.
    static std::string Instance(const std::map<std::string, std::string>& volumes) {
        std::string items;
        for (const auto& [device, volume] : volumes) {
            items += "<item><deviceName>" + device + "</deviceName><ebs><volumeId>" + volume +
                     "</volumeId></ebs></item>";
        }
        return "<DescribeInstancesResponse><reservationSet><item><instancesSet><item>"
               "<instanceId>i-proxy</instanceId><instanceState><name>running</name>"
               "</instanceState><rootDeviceName>/dev/xvda</rootDeviceName><blockDeviceMapping>" +
               items +
               "</blockDeviceMapping></item></instancesSet></item></reservationSet>"
               "</DescribeInstancesResponse>";
    }
    // The snapshot id is always "snap"; only the status varies.
    static std::string Snapshot(const std::string& status) {
        return "<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>snap</snapshotId>"
               "<status>" +
               status + "</status></item></snapshotSet></DescribeSnapshotsResponse>";
    }
    static std::string SnapshotNotFound() {
        return "<Response><Errors><Error><Code>InvalidSnapshot.NotFound</Code><Message>gone"
               "</Message></Error></Errors></Response>";
    }
    // One volume, made from `snapshot` (empty: a blank volume).
    static std::string Volume(const std::string& status, const std::string& attachment = "",
                              const std::string& snapshot = "snap-0") {
        // An empty attachment gives an empty attachmentSet, which reads as a volume attached
        // nowhere.
        return "<DescribeVolumesResponse><volumeSet><item><snapshotId>" + snapshot +
               "</snapshotId><status>" + status + "</status><attachmentSet>" +
               (attachment.empty() ? "" : "<item><status>" + attachment + "</status></item>") +
               "</attachmentSet></item></volumeSet></DescribeVolumesResponse>";
    }
    // One volume of a DescribeVolumes answer.
    static std::string VolumeItem(const std::string& id, const std::string& status,
                                  const std::string& attachment = "") {
        return "<item><volumeId>" + id + "</volumeId><status>" + status + "</status>" +
               "<attachmentSet>" +
               (attachment.empty() ? "" : "<item><status>" + attachment + "</status></item>") +
               "</attachmentSet></item>";
    }
    static std::string Volumes(const std::string& items) {
        return "<DescribeVolumesResponse><volumeSet>" + items +
               "</volumeSet></DescribeVolumesResponse>";
    }
    static std::string VolumeNotFound() {
        return "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code><Message>none"
               "</Message></Error></Errors></Response>";
    }
    static std::string AwsError(const std::string& code) {
        return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + code +
               " happened</Message></Error></Errors></Response>";
    }

    // RDS wraps errors in ErrorResponse, while EC2 uses Response/Errors, so each service needs its
    // own builder.
    static std::string RdsError(const std::string& code) {
        return "<ErrorResponse><Error><Code>" + code + "</Code><Message>" + code +
               " happened</Message></Error></ErrorResponse>";
    }

    ScriptedTransport http;
    // Handlers keyed by Action; a test replaces one entry to script a single call.
    std::map<std::string, Handler> actions;
    // Handlers keyed by a URL fragment, checked before actions.
    std::map<std::string, Handler> metadata;
    std::vector<unsigned int> sleeps;
    ZRSO::ZROSUtil util;

  private:
    std::string root_;
    std::string previousRoot_;
    Sleeper previousSleeper_;
};
