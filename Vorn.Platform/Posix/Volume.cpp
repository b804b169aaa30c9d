#include "Vorn.Platform/Volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform::Volume {

namespace {

// The statfs magic numbers of the network file systems (linux/magic.h spells only some).
constexpr std::uint32_t NfsMagic = 0x6969;
constexpr std::uint32_t SmbMagic = 0x517B;
constexpr std::uint32_t CifsMagic = 0xFF534D42;
constexpr std::uint32_t Smb2Magic = 0xFE534D42;

// The nearest existing directory at or above the full path. A file or a link there stands
// for its directory: the link itself is on that directory's file system, and following it
// could name a volume that the updater never writes to.
std::string NearestExistingDirectory(std::string_view path) {
  std::string current = FileSystem::GetFullPath(path);
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  for (;;) {
    const FileSystem::AttributeQuery query = FileSystem::QueryAttributes(current);
    switch (query.Status) {
      case FileSystem::AttributeStatus::Found:
        if (query.Attributes.IsDirectory()) return current;
        break;
      case FileSystem::AttributeStatus::FileMissing:
      case FileSystem::AttributeStatus::DirectoryMissing:
        break;
      case FileSystem::AttributeStatus::AccessDenied:
        FileSystem::GetAttributes(current);  // throws the denial as its kind
        break;
    }
    if (current == "/") return current;
    current = FileSystem::GetDirectoryName(current);
    if (current.empty()) return "/";
  }
}

// mountinfo escapes blank, tab, line feed and backslash in paths as three octal digits.
std::string UnescapeMountField(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        text += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

std::optional<std::string> ReadMountInfo() {
  try {
    const std::vector<std::uint8_t> bytes = FileSystem::ReadAllBytes("/proc/self/mountinfo");
    return std::string(bytes.begin(), bytes.end());
  } catch (const Exception&) {
    // Without /proc the device numbers still name the volume.
    return std::nullopt;
  }
}

// The mount point of the first line for major:minor; the fields are "id parent major:minor
// root mount-point ...".
std::optional<std::string> FindMountPoint(std::string_view mountInfo, std::string_view device) {
  for (const std::string_view line : Text::Split(mountInfo, '\n')) {
    const std::vector<std::string_view> fields = Text::Split(line, ' ');
    if (fields.size() < 5 || fields[2] != device || fields[4].empty()) continue;
    return UnescapeMountField(fields[4]);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t GetDevice(std::string_view path) {
  return FileSystem::GetAttributes(NearestExistingDirectory(path)).Device;
}

std::string DeviceIdentity(std::uint64_t device) {
  const dev_t raw = static_cast<dev_t>(device);
  const std::string numbers = std::to_string(major(raw)) + ":" + std::to_string(minor(raw));
  if (const auto mountInfo = ReadMountInfo()) {
    if (auto mountPoint = FindMountPoint(*mountInfo, numbers)) return *std::move(mountPoint);
  }
  return "device " + numbers;
}

std::string GetVolumeIdentity(std::string_view path) { return DeviceIdentity(GetDevice(path)); }

std::int64_t GetAvailableFreeSpace(std::string_view path) {
  const std::string directory = NearestExistingDirectory(path);
  struct statfs type {};
  if (::statfs(directory.c_str(), &type) != 0) ThrowSystemError(errno, directory);
  RefuseNetworkShare(static_cast<std::uint64_t>(type.f_type));
  struct statvfs space {};
  if (::statvfs(directory.c_str(), &space) != 0) ThrowSystemError(errno, directory);
  const auto blocks = static_cast<unsigned long long>(space.f_bavail);
  const auto blockSize = static_cast<unsigned long long>(space.f_frsize);
  unsigned long long bytes = 0;
  if (__builtin_mul_overflow(blocks, blockSize, &bytes) ||
      bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(bytes);
}

bool IsNetworkShareType(std::uint64_t fileSystemType) noexcept {
  // f_type is a signed word; the magic numbers are 32-bit values, and a 32-bit word would
  // carry CIFS's sign-extended.
  const auto magic = static_cast<std::uint32_t>(fileSystemType);
  if ((fileSystemType >> 32) != 0 && (fileSystemType >> 32) != 0xFFFFFFFFu) return false;
  return magic == NfsMagic || magic == SmbMagic || magic == CifsMagic || magic == Smb2Magic;
}

void RefuseNetworkShare(std::uint64_t fileSystemType) {
  if (IsNetworkShareType(fileSystemType)) {
    throw ArgumentException("The free space of a network share cannot be queried.", "path");
  }
}

}  // namespace Vorn::Platform::Volume
