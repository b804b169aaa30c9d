#pragma once

#include <string>

#include "Vorn.Launcher/ILauncherLog.h"

namespace Vorn::Launcher {

// "launcher.log": one line per entry, the UTC time in round-trip form, a tab, the
// event name, a tab, the detail, CR LF. Never rotated or truncated; each entry is
// one append, so concurrent runs interleave whole lines.
class FileLauncherLog final : public ILauncherLog {
 public:
  explicit FileLauncherLog(std::string path) : path_(std::move(path)) {}
  void Write(std::string_view eventName, std::string_view detail) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Vorn::Launcher
