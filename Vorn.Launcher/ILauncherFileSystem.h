#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Vorn::Launcher {

// The launcher's access to the disk; every operation reports failure only by throwing.
class ILauncherFileSystem {
 public:
  virtual ~ILauncherFileSystem() = default;
  // Whether a regular file is there; false for a directory, a link, a malformed path or a
  // path that cannot be inspected.
  virtual bool FileExists(std::string_view path) = 0;
  virtual std::vector<std::uint8_t> ReadAllBytes(std::string_view path) = 0;
  // Creates missing parents too; an existing directory is no error.
  virtual void CreateDirectory(std::string_view path) = 0;
  // Both replace an existing destination file.
  virtual void CopyFile(std::string_view source, std::string_view destination) = 0;
  virtual void MoveFile(std::string_view source, std::string_view destination) = 0;
  // Deletes the file if it is there.
  virtual void DeleteFile(std::string_view path) = 0;
  // Replaces the file's content in one step: a reader sees the old or the new content.
  virtual void WriteAllBytesAtomic(std::string_view path, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace Vorn::Launcher
