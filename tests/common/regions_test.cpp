// The region table: ids stored with every snapshot, partition rules, and the regions and host
// names checked against the partition data botocore installs.
#include "common/regions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/botocore_reference.h"

using namespace AmazonRegions;

// Snapshot metadata and copy maps hold these numbers: a change here loses track of stored
// snapshots, so the whole table is spelled out.
TEST(Regions, StoredIdsNeverChange) {
    const std::vector<std::pair<int, std::string>> stored = {
        {1, "us-east-1"},       {2, "us-west-2"},       {3, "us-west-1"},
        {4, "eu-west-1"},       {5, "eu-central-1"},    {6, "ap-southeast-1"},
        {7, "ap-southeast-2"},  {8, "ap-northeast-1"},  {9, "sa-east-1"},
        {10, "ap-northeast-2"}, {11, "ap-south-1"},     {12, "us-east-2"},
        {13, "us-gov-west-1"},  {14, "ca-central-1"},   {15, "eu-west-2"},
        {16, "eu-west-3"},      {17, "ap-northeast-3"}, {18, "cn-north-1"},
        {19, "cn-northwest-1"}, {20, "ap-east-1"},      {21, "eu-north-1"},
        {22, "us-gov-east-1"},  {23, "me-south-1"},     {24, "af-south-1"},
        {25, "eu-south-1"},     {26, "ap-southeast-3"}, {27, "me-central-1"},
        {28, "eu-central-2"},   {29, "eu-south-2"},     {30, "ap-south-2"},
        {31, "ap-southeast-4"}, {32, "il-central-1"},   {33, "ca-west-1"},
        {34, "ap-southeast-5"}, {35, "ap-southeast-7"}, {36, "mx-central-1"},
        {37, "ap-east-2"},      {38, "ap-southeast-6"},
    };
    std::vector<std::string> inIdOrder;
    for (const auto& [id, code] : stored) {
        EXPECT_EQ(GetAmazonRegionId(code), id) << code;
        EXPECT_EQ(GetAmazonRegionName(id), code) << id;
        inIdOrder.push_back(code);
    }
    EXPECT_EQ(AllRegions(), inIdOrder);

    for (const char* unknown : {"US-EAST-1", "us-east-1a", "", "us-iso-east-1"}) {
        EXPECT_EQ(GetAmazonRegionId(unknown), 0) << unknown;
    }
    for (int id : {0, 39, -1}) EXPECT_EQ(GetAmazonRegionName(id), "") << id;
}

// The rules hold for codes the table does not know yet, so a new region needs only its line.
TEST(Regions, PartitionRulesForAnyRegionCode) {
    struct Case {
        const char* region;
        const char* partition;
        const char* domain;
        const char* global;
    } cases[] = {
        {"us-east-1", "aws", ".amazonaws.com", "us-east-1"},
        {"mx-central-1", "aws", ".amazonaws.com", "us-east-1"},
        {"xx-future-9", "aws", ".amazonaws.com", "us-east-1"},
        {"cn-north-1", "aws-cn", ".amazonaws.com.cn", "cn-north-1"},
        {"cn-northwest-1", "aws-cn", ".amazonaws.com.cn", "cn-north-1"},
        {"cn-southwest-7", "aws-cn", ".amazonaws.com.cn", "cn-north-1"},
        {"us-gov-west-1", "aws-us-gov", ".amazonaws.com", "us-gov-west-1"},
        {"us-gov-east-1", "aws-us-gov", ".amazonaws.com", "us-gov-west-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        EXPECT_EQ(PartitionOf(c.region), c.partition);
        EXPECT_EQ(DomainOf(c.region), c.domain);
        EXPECT_EQ(GlobalRegionOf(c.region), c.global);
        EXPECT_EQ(ServiceEndpoint("kms", c.region),
                  std::string("https://kms.") + c.region + c.domain);
    }
}

// Every region of the commercial, China and GovCloud partitions is served, and each service's
// host is the one botocore resolves there.
TEST(Regions, EveryRegionAndHostAsBotocoreResolvesThem) {
    const nlohmann::json hosts = botocore_ref::Run("endpoints_reference.py");
    if (!hosts.is_object() || hosts.empty()) GTEST_SKIP() << "python3 with botocore is missing";

    std::set<std::string> known;
    for (const auto& [region, services] : hosts.items()) {
        known.insert(region);
        for (const auto& [service, host] : services.items()) {
            EXPECT_EQ(ServiceEndpoint(service, region), "https://" + host.get<std::string>())
                << service << " in " << region;
        }
    }
    const std::vector<std::string> all = AllRegions();
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), known);
    for (const char* service : {"ec2", "rds", "redshift"}) {
        std::set<std::string> tabled;
        for (const auto& [region, url] : ServiceEndpoints(service)) {
            tabled.insert(region);
            EXPECT_EQ(url, ServiceEndpoint(service, region));
        }
        EXPECT_EQ(tabled, known) << service;
    }
}
