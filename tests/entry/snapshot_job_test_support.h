#pragma once
// A small stand-in for EC2, RDS and the instance metadata service behind the scripted
// transport, for the snapshot job's export tests: it answers from a few tables the test
// fills and records what it was asked, in order.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

namespace snapjob {

// The value of `name` in a query string, or empty.
std::string QueryValue(const std::string& url, const std::string& name);
// The values of an RDS identifier filter ("Filters.Filter.1.Values.Value.N"), in order.
std::vector<std::string> FilterValues(const std::string& url);
std::string ActionOf(const HttpRequest& request);

struct FakeAws {
    // EC2: the proxy instance and what is attached to it (attachment name -> volume).
    std::string proxyInstance = "i-proxy";
    std::string zone = "us-east-1a";
    std::map<std::string, std::string> attached = {{"/dev/sda1", "vol-root"},
                                                   {"/dev/sdf", "vol-f"},
                                                   {"/dev/sdg", "vol-g"},
                                                   {"/dev/sdh", "vol-h"}};
    bool metadataDown = false;
    bool describeVolumesFails = false;
    // Snapshot id -> states DescribeSnapshots gives, one per call, the last repeated; "gone"
    // answers NotFound for good, "unseen" once (a snapshot not visible yet).
    std::map<std::string, std::vector<std::string>> snapshotStates;
    std::set<std::string> failingDeletes;
    // AMIs: instance id -> image state answers; DescribeImages of a deregistered AMI is empty.
    std::map<std::string, std::vector<std::string>> imageStates;
    std::map<std::string, std::map<std::string, std::string>> instanceVolumes;  // by instance
    std::set<std::string> deregistered;
    // RDS: DB snapshot id -> states DescribeDBSnapshots gives ("unseen": not found, once).
    std::map<std::string, std::vector<std::string>> dbSnapshotStates;
    std::set<std::string> refusedDbSnapshots;  // CreateDBSnapshot refused for these ids
    bool dbDetailsRefused = false;             // DescribeDBInstances answers an error
    std::set<std::string> refusedImages;       // CreateImage refused for these instances

    std::vector<std::string> actions;  // "Action" or "imds"
    std::vector<std::string> deletedSnapshots;
    int createSnapshotsCalls = 0;

    ScriptedTransport::Reply Answer(const HttpRequest& request);
};

// Devices of one job, kept alive by the test.
struct Job {
    RecordingSnapInfo& Add(const std::string& source, int appType, int64_t flags = 0);
    ZRSO::SnapInfo** data() { return ptrs.data(); }
    int16_t count() const { return static_cast<int16_t>(ptrs.size()); }
    RecordingSnapInfo& operator[](size_t i) { return *owned[i]; }
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<ZRSO::SnapInfo*> ptrs;
};

// Installs the fake behind the transport, a counting sleeper, and clean settings.
class Harness {
  public:
    Harness();
    ~Harness();
    FakeAws aws;
    ScriptedTransport http;
    std::vector<unsigned int> sleeps;
    ZRSO::ZROSUtil util;

  private:
    Sleeper previous_;
};

}  // namespace snapjob
