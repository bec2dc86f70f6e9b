#pragma once

#include <cstdint>

#include "api/amazon_api_base.h"

namespace AmazonCommonUtils {
// Destroys `client` if set, then creates the client the flags ask for: RDS when
// SNAP_FLAG_RDS is set, otherwise EBS (flags 0 read as EBS). The caller owns the result.
void CreateAPIObject(AmazonAPIBase*& client, int64_t flags);
}  // namespace AmazonCommonUtils
