/*
 * Tests Volume's mapping of paths to devices and mount-point identities, its free-space figure and
 * its refusal of network file systems. Each expectation is checked against what the test reads
 * itself through lstat, /proc/self/mountinfo and statvfs. The test helpers used for this repeat
 * the same rules independently of Volume.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Volume.h"

namespace Volume = Vorn::Platform::Volume;
using namespace Vorn::Testing;

namespace {

// lstat, not stat, so a symlink reports the device it stands on rather than its target's.
std::uint64_t DeviceOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_dev;
}

// The mount point that the test itself finds for the device, the same rule spelt again.
std::string MountPointOf(std::uint64_t device) {
  // The third field of each mountinfo line holds the device as "major:minor", which is what this
  // string is compared against.
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::ifstream in("/proc/self/mountinfo");
  std::string id, parent, numbersField, root, mountPoint, rest;
  // Reads the first five fields of each line and discards the rest with getline. The first mount
  // with a matching device wins, and "device M:m" is returned when none matches.
  while (in >> id >> parent >> numbersField >> root >> mountPoint) {
    std::getline(in, rest);
    if (numbersField == numbers) return mountPoint;
  }
  return "device " + numbers;
}

TEST(Volume, AMissingPathBelongsToTheVolumeOfItsNearestExistingDirectory) {
  TempDirectory temp;
  WriteFile(temp / "file", "x");
  const std::string expected = Volume::GetVolumeIdentity(temp.Path());
  EXPECT_EQ(expected, MountPointOf(DeviceOf(temp.Path())));
  // A missing chain of directories, an existing file, a path below a file, and a path with ".."
  // and a trailing slash all resolve to the device of the nearest existing directory.
  for (const std::string& path : {temp / "missing/deeper/still", temp / "file", temp / "file/below",
                                  temp / "a/../missing/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Volume::GetDevice(path), DeviceOf(temp.Path()));
    EXPECT_EQ(Volume::GetVolumeIdentity(path), expected);
  }
  EXPECT_EQ(Volume::GetVolumeIdentity("/"), MountPointOf(DeviceOf("/")));
}

TEST(Volume, ALinkIsJudgedWhereItStandsNeverWhereItPoints) {
  TempDirectory temp;
  // /proc is its own file system on every Linux system.
  MakeSymlink("/proc", temp / "elsewhere");
  ASSERT_NE(DeviceOf("/proc/self"), DeviceOf(temp.Path()));
  // Neither the link itself nor a path through it may take on the device of /proc.
  EXPECT_EQ(Volume::GetDevice(temp / "elsewhere"), DeviceOf(temp.Path()));
  EXPECT_EQ(Volume::GetDevice(temp / "elsewhere/self"), DeviceOf(temp.Path()));
}

TEST(Volume, TwoPathsOnOneFileSystemGetOneIdentityAndOthersAnother) {
  TempDirectory temp;
  MakeDirectories(temp / "a/b");
  EXPECT_EQ(Volume::GetVolumeIdentity(temp / "a/b"), Volume::GetVolumeIdentity(temp / "c"));
  EXPECT_NE(Volume::GetVolumeIdentity("/proc/self"), Volume::GetVolumeIdentity(temp.Path()));
  // Converting the device number directly must give the same identity as resolving the path.
  EXPECT_EQ(Volume::DeviceIdentity(DeviceOf(temp.Path())), Volume::GetVolumeIdentity(temp.Path()));
}

TEST(Volume, FreeSpaceIsWhatAnUnprivilegedWriterMayUse) {
  TempDirectory temp;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(temp.Path().c_str(), &info), 0);
  // f_bavail counts only the blocks open to unprivileged writers, and f_frsize is the unit they
  // are counted in.
  const auto expected = static_cast<std::int64_t>(info.f_bavail * info.f_frsize);
  // The path does not exist yet, so the figure comes from its nearest existing directory, the
  // temporary one.
  const std::int64_t measured = Volume::GetAvailableFreeSpace(temp / "not/yet/made");
  // Other processes write meanwhile; the figure is the same to within a little.
  EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(expected), 64.0 * 1024 * 1024);
}

TEST(Volume, NetworkSharesAreRefusedByTheirFileSystemType) {
  struct Case {
    const char* name;
    std::uint64_t type;
    bool network;
  };
  const Case cases[] = {
      {"NFS", 0x6969, true},
      {"SMB", 0x517B, true},
      {"CIFS", 0xFF534D42, true},
      {"SMB2", 0xFE534D42, true},
      {"CIFS sign-extended from a 32-bit word", 0xFFFFFFFFFF534D42ull, true},
      {"ext4", 0xEF53, false},
      {"tmpfs", 0x01021994, false},
      {"btrfs", 0x9123683E, false},
      {"overlayfs", 0x794C7630, false},
      {"NFS magic in the high word", 0x696900000000ull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Volume::IsNetworkShareType(c.type), c.network);
    // RefuseNetworkShare must throw this ArgumentException for every network type and nothing at
    // all for the others, shown by the empty failure string.
    EXPECT_EQ(FailureOf([&] { Volume::RefuseNetworkShare(c.type); }),
              c.network ? "ArgumentException: The free space of a network share cannot be "
                          "queried. (Parameter 'path')"
                        : "");
  }
}

}  // namespace
