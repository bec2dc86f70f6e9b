#pragma once
// Snapshot work that spans requests: tags carried from a source to its snapshot, the
// re-encryption of default-key snapshots with a customer key (in copy batches), and the
// deletion of snapshots nobody asked for.
//
// Each function creates the clients it needs and destroys them before it returns; it runs on
// the caller's thread and blocks while copies are polled.

#include <cstdint>
#include <map>
#include <string>

#include "api/amazon_api_base.h"
#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// What an RDS snapshot copied in its own account is called: this, then the snapshot's name.
constexpr const char* RDS_COPY_NAME_PREFIX = "CopyOf-";

// Only when the request has a description: reads the source's tags, applies them (when any)
// and writes the description, name and marker tags, all onto the snapshot. Errors are only
// logged; the result is that of the last call.
CNuError CopyTags(AmazonAPIBase& client, ObjectRequestInfo& request,
                  AmazonEngineDefines::AmazonOp op);

// Replaces every snapshot whose request asks for the customer key (transMeta
// useTargetEncryptionKey, key in transMeta targetEncryptionKey) by an encrypted copy in the
// same region, hands the copy to the device record and deletes the original. Batches of
// "sSNAPCOPYLIMITMAX" copies. A failed copy is reported into its device alone (its own copy,
// if one was made, removed; the original kept on the device) and lowers `finished` by one;
// the others go on. An error when any copy failed.
CNuError CopySnapShotAndEncrypt(ObjectRequestFlagMap& requests, const AmazonArrayInfo& array,
                                int& finished);

// Deletes every snapshot of `snaps` (EBS flags only). False when any deletion failed; every
// entry is still tried.
bool DeleteUnusedSnapshots(ZRSO::SnapInfo* record,
                           const std::map<std::string, AmazonSnapMetaInfo>& snaps, int64_t flags,
                           const AmazonArrayInfo& array);

}  // namespace AmazonCommonUtils
