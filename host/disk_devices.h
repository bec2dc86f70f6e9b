#pragma once
// Device name converters of an EC2 Linux instance.
//
// ZrVDDiskDevice maps between the attachment names EC2 reports (/dev/sdf) and the names a
// Xen-virtualised instance shows for the same disk (/dev/xvdf): the letters are the same.
// ZrNVMEDiskDevice maps an NVMe disk to the EBS volume it exposes: on EC2 the controller
// serial of an EBS NVMe disk is the volume id without its dash ("vol0123..."), readable from
// sysfs or from the /dev/disk/by-id links udev makes.
//
// Every file is looked up below a root directory ("/" by default) so tests can build a fake
// /dev and /sys. The converters never throw; on failure they return an empty string and,
// when given an error object, fill it. Thread-safe (the root is read under a lock).

#include <string>

#include "host/export.h"
#include "host/nu_error.h"

namespace ZrDiskDeviceRoot {
// The directory that stands for "/" when device and sysfs files are read.
ZRSO_HOST_API std::string Get();
// An empty root restores "/". Returns the previous root.
ZRSO_HOST_API std::string Set(const std::string& root);
// `path` (absolute, such as "/dev/xvdf") below the root.
ZRSO_HOST_API std::string Resolve(const std::string& path);
}  // namespace ZrDiskDeviceRoot

class ZRSO_HOST_API ZrVDDiskDevice {
  public:
    // "/dev/xvdf1" -> "/dev/sdf1". A name under /dev that has no xvd form (sd names, NVMe
    // disks) is its own attachment name and comes back unchanged.
    static std::string convertXVDtoSD(const std::string& device, CNuError* error);
    // "/dev/sdf" (or "/dev/xvdf") -> "xvdf", without "/dev/".
    static std::string convertSDtoXVD(const std::string& device, CNuError* error);
};

class ZRSO_HOST_API ZrNVMEDiskDevice {
  public:
    // "/dev/nvme1n1" or "/dev/nvme1n1p2" -> "vol0123456789abcdef0" (the EBS serial, no dash).
    static std::string convertNVMEtoAWSVol(const std::string& device, CNuError* error);
    // "vol0123456789abcdef0" -> "/dev/nvme1n1" (the disk, no partition), when present.
    static std::string convertAWSVoltoNVME(const std::string& volume, CNuError* error);
};
