#pragma once
// What `zrso-host orphans` asks of AWS, through the doctor's caller (the plug-in's signer,
// endpoints, proxy and CA bundle): the marker-tagged resources of one account, region and
// service, and the calls that delete them.

#include <string>
#include <vector>

#include "tools/doctor/doctor_aws.h"
#include "tools/orphans/orphans_model.h"

namespace zrsohost {

// One account in one region, reached through one service's endpoint.
struct Place {
    std::string service;  // "ec2", "rds", "docdb", "redshift"
    std::string region;
    std::string account;
    AwsCredentials credentials;

    std::string Label() const { return service + " " + region + " (account " + account + ")"; }
};

// Every resource of `place` that carries the marker tag, read-only (Describe calls). False
// with `problem` set when a listing could not be had; what was read stays in `out`.
bool ListMarked(AwsCaller& aws, const Place& place, std::vector<Resource>& out,
                std::string& problem);

// Runs one step of a deletion with a read-write caller. Volumes are waited for until
// detached (bounded), DB instances until gone when `waitGone` (their cluster is next).
// Empty on success, else what AWS answered.
std::string RunDeleteStep(AwsCaller& aws, const Place& place, DeleteAction action,
                          const Resource& r, bool waitGone);

}  // namespace zrsohost
