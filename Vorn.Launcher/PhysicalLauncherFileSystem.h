#pragma once

#include "Vorn.Launcher/ILauncherFileSystem.h"

namespace Vorn::Launcher {

// The launcher's file system over the real disk. It holds no state, so one shared
// instance serves the whole process.
class PhysicalLauncherFileSystem final : public ILauncherFileSystem {
 public:
  bool FileExists(std::string_view path) override;
  std::vector<std::uint8_t> ReadAllBytes(std::string_view path) override;
  void CreateDirectory(std::string_view path) override;
  // Written to a sibling temporary file and renamed over the destination, with the
  // source's permission bits: a link at the destination is replaced, never written through.
  void CopyFile(std::string_view source, std::string_view destination) override;
  // A link at the destination is replaced itself, never followed.
  void MoveFile(std::string_view source, std::string_view destination) override;
  void DeleteFile(std::string_view path) override;
  void WriteAllBytesAtomic(std::string_view path, std::span<const std::uint8_t> bytes) override;
};

}  // namespace Vorn::Launcher
