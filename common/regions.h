#pragma once
// Region codes and the small ids persisted in snapshot metadata. The ids are a stored format:
// never renumber them.

#include <string>

// Id of the exactly matching region code (case-sensitive); 0 when unknown.
int GetAmazonRegionId(const std::string& region);
// Region code of the id; empty when unknown.
std::string GetAmazonRegionName(int id);

// The region where an account's global services (IAM, the account lookup) answer for the
// partition `region` belongs to: China ("cn-…") and GovCloud ("us-gov-…") have their own.
std::string GlobalRegionOf(const std::string& region);
