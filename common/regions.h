#pragma once
// Region codes, the small ids persisted in snapshot metadata and copy maps, and the partition
// rules every endpoint is derived from. The ids are a stored format: never renumber them; a
// new region takes the next free id, on one new line of the table in regions.cpp.

#include <map>
#include <string>
#include <vector>

// Id of the exactly matching region code (case-sensitive); 0 when unknown.
int GetAmazonRegionId(const std::string& region);
// Region code of the id; empty when unknown.
std::string GetAmazonRegionName(int id);

namespace AmazonRegions {

// Every region of the table, in id order.
std::vector<std::string> AllRegions();

// The partition a region code belongs to, by the partitions' naming rules (the code need not
// be in the table): "aws-cn" for cn-*, "aws-us-gov" for us-gov-*, otherwise "aws".
std::string PartitionOf(const std::string& region);
// The partition's DNS suffix with its leading dot: ".amazonaws.com.cn" in China, otherwise
// ".amazonaws.com".
std::string DomainOf(const std::string& region);
// The region a partition's global services (IAM, account lookups) are reached in:
// us-east-1, cn-north-1 or us-gov-west-1.
std::string GlobalRegionOf(const std::string& region);

// The IAM endpoint of the region's partition (IAM is global: one endpoint a partition, signed
// in the partition's global region).
std::string IamEndpointOf(const std::string& region);
// "https://<service>.<region><partition domain>", for any region code.
std::string ServiceEndpoint(const std::string& service, const std::string& region);
// A client's table: every region of the table to the endpoint of `service` there.
std::map<std::string, std::string> ServiceEndpoints(const std::string& service);

}  // namespace AmazonRegions
