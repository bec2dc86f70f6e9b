#pragma once
// The KMS key an encrypted copy is made with is found by its alias (or tag): the service's own
// key SERVICE_PREFIX + the signing service ("QRVT-ec2", "QRVT-rds"), else MASTER.

namespace KmsKeyNames {

constexpr const char* SERVICE_PREFIX = "QRVT-";
constexpr const char* MASTER = "QRVT-MASTER";

}  // namespace KmsKeyNames
