/*
 * Builds the state the doctor's checks share and collects their findings. The constructor reads
 * each job device twice in one loop: as a HostDeviceRecord that logs under "device N", and as a
 * DoctorDevice with its region, name, kind and copy values. The same index therefore addresses
 * records and devices alike. It then reads the array from the first record, as the operations do.
 * Add logs each finding and stores it with its family's rank, and Rows stable-sorts by that rank.
 */
#include "tools/doctor/doctor_context.h"

#include <algorithm>

#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "host/snap_constants.h"

namespace zrsohost {
namespace {

// A family's position in this array is its rank, which sets the print order.
const char* const kFamilyOrder[] = {Family::PLUGIN, Family::CREDENTIALS, Family::METADATA,
                                    Family::CLOCK,  Family::REACH,       Family::PERMISSIONS,
                                    Family::DEVICE, Family::KMS_KEY,     Family::COPY};

// A family missing from the table gets the rank 9, one past the last, so its rows print after all
// known families.
int Rank(const std::string& family) {
    int rank = 0;
    for (const char* f : kFamilyOrder) {
        if (family == f) return rank;
        ++rank;
    }
    return rank;
}

// Flags 0 mean EBS, as in the exports.
DeviceKind KindOf(int64_t flags) {
    if (flags & ZRSO::SNAP_FLAG_REDSHIFT) return DeviceKind::Redshift;
    if (flags & ZRSO::SNAP_FLAG_DOCUMENTDB) return DeviceKind::DocumentDb;
    if (flags & ZRSO::SNAP_FLAG_RDS) return DeviceKind::Rds;
    return DeviceKind::Ebs;
}

// A value the job lacks reads as 0, which the copy checks treat as no copy and no subclient.
int IntValue(const JobDevice& d, int valueId) {
    auto it = d.ints.find(valueId);
    return it == d.ints.end() ? 0 : it->second;
}

}  // namespace

// The fallback after the switch covers values outside the enumerators.
const char* ServiceOf(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Ebs:
            return "ec2";
        case DeviceKind::Rds:
            return "rds";
        case DeviceKind::Redshift:
            return "redshift";
        case DeviceKind::DocumentDb:
            return "docdb";
    }
    // An out-of-range kind is treated as EBS here, matching KindOf.
    return "ec2";
}

const char* KindName(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Ebs:
            return "EBS";
        case DeviceKind::Rds:
            return "RDS";
        case DeviceKind::Redshift:
            return "Redshift";
        case DeviceKind::DocumentDb:
            return "DocumentDB";
    }
    return "EBS";
}

DoctorContext::DoctorContext(const Job& j, LogWriter& l) : job(j), log(l), aws(l) {
    for (size_t i = 0; i < job.devices.size(); ++i) {
        records.push_back(std::make_unique<HostDeviceRecord>(
            static_cast<int>(i), job.devices[i], job.arrays,
            [this](int device, int level, const std::string& tag, const std::string& text) {
                log.Write("device " + std::to_string(device), level, tag, text);
            }));
        const JobDevice& values = job.devices[i];
        DoctorDevice d;
        d.index = static_cast<int>(i);
        d.source = values.sourceDevice.value_or("");
        // The source name is split into region and name, for example "/us-east-1/xvdf" into
        // "us-east-1" and "xvdf".
        AmazonCommonUtils::SplitSourceDeviceName(d.source, d.region, d.name);
        d.kind = KindOf(values.snapFlags);
        d.appType = IntValue(values, ZRSO::GET_VALUE_APP_TYPE);
        d.copyId = IntValue(values, ZRSO::GET_VALUE_COPY_ID);
        d.subclientId = IntValue(values, ZRSO::GET_VALUE_SUBCLIENT_ID);
        auto transient = values.texts.find(ZRSO::GET_VALUE_TRANSIENT_METADATA);
        if (transient != values.texts.end()) {
            AmazonCommonUtils::ParseTransientSnapMetaData(transient->second, d.transient);
        }
        devices.push_back(std::move(d));
    }
    // arrayRead stays false here, which the checks that need the array test before using it.
    if (records.empty()) {
        arrayLabel = "array (none: the job has no devices)";
        arrayError = "the job has no devices";
        return;
    }
    // Exactly as every operation reads it: the first device's array, with the settings'
    // default name when the device names none.
    arrayRead =
        AmazonCommonUtils::GetAmazonArrayInfo(records[0].get(), nullptr, array, arrayError, 0, "");
    arrayLabel = "array " + records[0]->Values().array.value_or("");
}

DoctorContext::~DoctorContext() = default;

void DoctorContext::Add(const char* family, std::string target, CheckResult result,
                        std::string detail, std::string fix) {
    // Pass rows are logged at level 1 and every other result at level 2.
    log.Write("doctor", result == CheckResult::Pass ? 1 : 2, family,
              target + ": " + ResultWord(result) + " " + detail);
    rows_.emplace_back(Rank(family), DoctorCheck{family, std::move(target), result,
                                                 std::move(detail), std::move(fix)});
}

std::vector<DoctorCheck> DoctorContext::Rows() const {
    // Rows sorts a copy, so it can be called more than once. The stable sort keeps rows of one
    // family in the order they were added; for example, clock, plug-in, clock comes out as
    // plug-in, clock, clock.
    std::vector<std::pair<int, DoctorCheck>> sorted = rows_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DoctorCheck> out;
    for (auto& r : sorted) out.push_back(std::move(r.second));
    return out;
}

}  // namespace zrsohost
