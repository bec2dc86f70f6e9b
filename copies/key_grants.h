#pragma once
// The KMS grant a copy into another account needs on the owner's key: named for the job that
// asks for it, made before the copy and retired as soon as the copy is over, done or failed,
// so the other account's access to the key ends with the copy.
#include <string>

#include "common/records.h"

class AmazonAPIBase;
namespace ZRSO {
class SnapInfo;
}

namespace AmazonCommonUtils {

// "zrso-<operation>-job<id>-<snapshot>" ("-job<id>" left out when the host gives no job),
// within what KMS takes for a grant name (letters, digits, ":", "/", "_", "-"; 256 at most).
std::string KeyGrantName(ZRSO::SnapInfo* device, const char* operation,
                         const std::string& snapshotId);

// Grants `principal` the use of `key` (key.grantName set) through `owner`, the client of the
// account that holds the key. Empty on success, with key.grantId the grant; else the text of
// the failure, naming the key, the principal and the AWS error.
std::string GrantKeyForCopy(AmazonAPIBase& owner, const ObjectRequestInfo& r,
                            EncryptionKeyInfo& key, const std::string& principal);

// Retires key.grantId through `owner`. A grant that cannot be retired is logged on the
// request's device with its id, for revoking by hand.
void RetireKeyGrant(AmazonAPIBase& owner, const ObjectRequestInfo& r, EncryptionKeyInfo& key);

}  // namespace AmazonCommonUtils
