#include "entry/api_factory.h"

#include <new>

#include "ebs/amazon_api_ebs.h"
#include "host/snap_constants.h"
#include "rds/amazon_api_rds.h"

namespace AmazonCommonUtils {

void CreateAPIObject(AmazonAPIBase*& client, int64_t flags) {
    delete client;
    client = nullptr;
    if (flags == 0) flags = ZRSO::SNAP_FLAG_EBS;
    if (flags & ZRSO::SNAP_FLAG_RDS) {
        client = new (std::nothrow) AmazonAPIRDS();
    } else {
        client = new (std::nothrow) AmazonAPIEBS();
    }
}

}  // namespace AmazonCommonUtils
