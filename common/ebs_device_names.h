#pragma once
// The attachment names a new EBS data volume can take on a Linux instance, and the choice of
// the first free one. EC2 documents sd[f-p] as the names recommended for EBS volumes, the
// other single letters after them (sd[q-z]; sda is the root's, sd[b-e] belong to instance
// stores) and the two-letter names xvd[a-d][a-z]. An instance reports an attachment under
// the spelling it was made with, sd or xvd; both spellings name the same slot. Stateless.

#include <set>
#include <string>
#include <vector>

namespace AmazonCommonUtils {

// Every name, in the order they are handed out: sdf ... sdp, sdq ... sdz, xvdaa ... xvddz.
const std::vector<std::string>& EbsDataVolumeNames();

// The slot a device name stands for, whatever its directory, spelling and partition number:
// "/dev/sdf", "sdf", "xvdf" and "/dev/xvdf1" are all "f", "xvdba" is "ba". Empty for names
// of other kinds (NVMe disks, hd names).
std::string DeviceSlot(const std::string& name);

// The first name of EbsDataVolumeNames() whose slot none of `used` (the instance's
// attachment names, any spelling) and none of `reserved` (names handed to attachments still
// under way) takes; empty when every name is taken.
std::string FirstFreeDeviceName(const std::vector<std::string>& used,
                                const std::set<std::string>& reserved);

}  // namespace AmazonCommonUtils
