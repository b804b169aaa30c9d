#pragma once

// The file system (volume) that holds a path: a text naming it, and the space free on it.
// A path need not exist: its volume is the one of the nearest existing directory at or above
// it, judged with lstat so that a link is never followed (a link stands on the file system
// that holds the link). Paths are made full first.

#include <cstdint>
#include <string>
#include <string_view>

namespace Vorn::Platform::Volume {

// The device (st_dev) of the nearest existing directory at or above `path`.
std::uint64_t GetDevice(std::string_view path);

// A text that depends on the device alone, so every path on one file system gets the same
// text however it was reached: the mount point of the first /proc/self/mountinfo line for
// that device, else "device <major>:<minor>". A failing lstat on the way (denied access)
// propagates as its kind.
std::string GetVolumeIdentity(std::string_view path);

// The text for a device number, as GetVolumeIdentity gives it.
std::string DeviceIdentity(std::uint64_t device);

// Bytes available to an unprivileged writer on the volume of `path`: statvfs f_bavail times
// f_frsize, capped at the largest signed 64-bit value. A network share (NFS, SMB, CIFS,
// SMB2) is refused as RefuseNetworkShare says: its free-space figure is the server's and may
// not hold by the time it is used.
std::int64_t GetAvailableFreeSpace(std::string_view path);

// Whether a statfs f_type names a network share file system.
bool IsNetworkShareType(std::uint64_t fileSystemType) noexcept;

// Throws ArgumentException "The free space of a network share cannot be queried." naming
// "path" when `fileSystemType` is a network share's; returns otherwise.
void RefuseNetworkShare(std::uint64_t fileSystemType);

}  // namespace Vorn::Platform::Volume
