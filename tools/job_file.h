#pragma once
// The job file of the command-line host: what the host framework would hold for one call
// (settings, arrays, host entities, and one record per device), read and checked as a whole
// before anything is called. Every problem is one JobError naming the file, the field path
// and what was expected.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"

namespace zrsohost {

using Json = nlohmann::ordered_json;

class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One array (account record) as the host answers for it.
struct JobArray {
    int id = 0;
    std::string properties;
};

// A device record: the values the host holds for one device, and what the plug-in left in it.
// Absent optionals are values the host does not have: their reads fail.
struct JobDevice {
    std::optional<std::string> sourceDevice;
    int64_t snapFlags = 0;
    std::optional<std::string> array;  // name of an entry of Job::arrays
    std::optional<std::string> snapUUID;
    std::optional<std::string> snapDevice;
    std::optional<std::string> mountHost;
    std::map<int, std::string> texts;  // text values by value id
    std::map<int, int> ints;           // integer values by value id
    int status = 0;
    int errorCode = 0;
    std::string errorMessage;
    std::optional<uint64_t> snapSize;
    std::optional<std::string> targetArrayName;
    int failureKind = 0;
};

struct JobHost {
    std::map<std::string, std::string> globalParams;
    // The proxy settings service's record (its settings-store keys) and this machine's client.
    std::map<std::string, std::string> httpProxy;
    std::optional<int> proxyClientId;
    std::vector<CopyRegionMapEntry> copyRegionMap;
    std::vector<HostSubclientEntity> subclients;
    std::vector<HostClientEntity> clients;
};

// Holds the job's secrets (array properties, password parameters, proxy settings, stored
// secret keys, and the file as read); all are overwritten when a job is destroyed. Copies and
// moves stay member-wise.
struct Job {
    Job() = default;
    Job(const Job&) = default;
    Job(Job&&) = default;
    Job& operator=(const Job&) = default;
    Job& operator=(Job&&) = default;
    ~Job();

    std::map<std::string, std::map<std::string, std::string>> settings;  // section -> key -> value
    std::map<std::string, JobArray> arrays;
    JobHost host;
    std::vector<JobDevice> devices;
    Json document;  // the file as read, written back with the devices replaced
};

// The job-file names of the device values, by value id.
struct ValueField {
    const char* name;
    int valueId;
};
const std::vector<ValueField>& TextValueFields();
const std::vector<ValueField>& IntValueFields();

// Overwrites the characters of `secret` (its whole buffer) and empties it.
void WipeString(std::string& secret);
// Wipes every text of `document`, at any depth.
void WipeDocument(Json& document);

// Parses `text` read from `fileName` (named in messages). `requireSourceDevice`: the operation
// reads every device's source device name, so a device without one cannot be used.
Job ParseJob(const std::string& text, const std::string& fileName, bool requireSourceDevice);
Job ReadJobFile(const std::string& path, bool requireSourceDevice);

// "0x…" (hex) or decimal text of a flag set.
std::string FlagsText(int64_t flags);

}  // namespace zrsohost
