#pragma once
// What the doctor's checks share while they run: the job as the operations would read it
// (records, the array every operation uses, the devices), the way into AWS and into the
// instance metadata service, what earlier checks found, and the rows found so far.
//
// Each check family lives in a file of its own (doctor_<family>.cpp) and adds its rows
// through Add; the command runs them in dependency order and prints the rows by family.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "tools/doctor/doctor_aws.h"
#include "tools/doctor/doctor_metadata.h"
#include "tools/doctor/doctor_report.h"
#include "tools/host_device_record.h"
#include "tools/job_file.h"
#include "tools/log_writer.h"

namespace zrsohost {

// Check families, in the order the rows are printed.
namespace Family {
constexpr const char* PLUGIN = "plug-in";
constexpr const char* CREDENTIALS = "credentials";
constexpr const char* METADATA = "metadata";
constexpr const char* CLOCK = "clock";
constexpr const char* REACH = "reach";
constexpr const char* PERMISSIONS = "permissions";
constexpr const char* DEVICE = "device";
constexpr const char* KMS_KEY = "kms key";
constexpr const char* COPY = "copy";
}  // namespace Family

enum class DeviceKind { Ebs, Rds, Redshift, DocumentDb };

// The API service a kind of device is reached through ("ec2", "rds", "redshift", "docdb"
// for its region table; DocumentDB speaks the RDS API).
const char* ServiceOf(DeviceKind kind);
const char* KindName(DeviceKind kind);

// One device of the job and what the device check found out about its resource.
struct DoctorDevice {
    int index = 0;
    std::string source;  // "/us-east-1/xvdf"
    std::string region;
    std::string name;  // local device, DB instance or cluster name
    DeviceKind kind = DeviceKind::Ebs;
    int appType = 0;
    int copyId = 0;
    int subclientId = 0;
    AmazonSnapTransMetaInfo transient;

    bool resolved = false;
    std::string resourceId;  // volume id, instance id (whole instances), DB or cluster name
    bool cluster = false;    // an RDS name that is an Aurora cluster
    bool encrypted = false;
    std::string kmsKeyId;
    std::string snapshotId;  // an existing snapshot of it, for dry runs that need one
};

enum class Verdict { Allowed, Denied, Unverified };

// Whether one call is allowed, and how the doctor found out.
struct CallVerdict {
    std::string action;  // the IAM action, "ec2:CreateSnapshots"
    Verdict verdict = Verdict::Unverified;
    std::string how;     // "dry run", "read", "simulated"
    std::string reason;  // why denied or unverified
};

// Who a set of credentials is, once STS has answered.
struct Identity {
    bool ok = false;
    std::string source;  // "keys", "instance role", "assumed role"
    std::string origin;  // "keys (access key …0001)", "instance role NAME", ...
    AwsCredentials credentials;
    std::string arn;
    std::string account;
    std::string principalArn;  // the IAM user or role IAM policies are attached to
    std::string problem;       // why there are no usable credentials
};

// A place the job copies snapshots to.
struct CopyTarget {
    int device = 0;  // index into DoctorContext::devices
    std::string region;
    bool otherAccount = false;
    std::string accountId;
    AmazonArrayInfo account;  // the target account's keys or role, for other accounts
    std::string label;        // "us-west-2", "account 222233334444 in us-west-2"
};

struct DoctorContext {
    DoctorContext(const Job& job, LogWriter& log);
    ~DoctorContext();

    void Add(const char* family, std::string target, CheckResult result, std::string detail,
             std::string fix = std::string());
    // The rows, ordered by family (rows of one family in the order they were found).
    std::vector<DoctorCheck> Rows() const;

    const Job& job;
    LogWriter& log;
    AwsCaller aws;
    MetadataProbe metadata;
    std::vector<std::unique_ptr<HostDeviceRecord>> records;
    std::vector<DoctorDevice> devices;

    // The array every operation of the job reads: the first device's.
    bool arrayRead = false;
    std::string arrayError;
    AmazonArrayInfo array;
    std::string arrayLabel;  // "array acct"
    Identity identity;       // of that array, once the credentials check ran

    // Found by the metadata check.
    bool metadataNeeded = false;
    std::string instanceId;
    std::string zone;
    std::string instanceRegion;

    // The region identity calls go to: the first device's (us-east-1 when its region is
    // unknown).
    std::string homeRegion = "us-east-1";
    // Date of the first AWS answer that carried one, the local time it arrived and where it
    // came from.
    std::string awsDate;
    int64_t awsDateLocal = 0;
    std::string awsDateSource;

    // Reads made for real by the device checks, by "SERVICE REGION": the permissions check
    // counts them instead of asking again.
    std::map<std::string, std::vector<CallVerdict>> reads;

    std::vector<CopyTarget> copies;
    // (service, region) pairs that gave no answer: their calls are not tried again.
    std::set<std::pair<std::string, std::string>> unreachable;

  private:
    std::vector<std::pair<int, DoctorCheck>> rows_;
};

// The check families, in the order the command runs them (CheckMetadata: doctor_metadata.h).
void CheckCredentials(DoctorContext& context);  // also keeps the Date for the clock check
void CheckClock(DoctorContext& context);
void FindCopyTargets(DoctorContext& context);
void CheckReach(DoctorContext& context);
void CheckDevices(DoctorContext& context);
void CheckPermissions(DoctorContext& context);
void CheckCopies(DoctorContext& context);

// Who the credentials of `array` are, asked of STS in `region`, chosen as the plug-in
// chooses them: the array's role assumed with the instance role's credentials, else its keys,
// else the instance role. `fix` is set when the result is not ok.
Identity ResolveIdentity(DoctorContext& context, const AmazonArrayInfo& array,
                         const std::string& region, std::string& fix);

// The clock row for a measured skew (local minus AWS, seconds).
DoctorCheck ClockCheck(int64_t skewSeconds, const std::string& target);
// Seconds since the epoch of an HTTP Date ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt when
// the text is not one.
std::optional<int64_t> ParseHttpDate(const std::string& text);

}  // namespace zrsohost
