#pragma once
// Region codes and the small ids persisted in snapshot metadata. The ids are a stored format:
// never renumber them.

#include <string>

// Id of the exactly matching region code (case-sensitive); 0 when unknown.
int GetAmazonRegionId(const std::string& region);
// Region code of the id; empty when unknown.
std::string GetAmazonRegionName(int id);
