#pragma once

#include <string>

#include "Vorn.Launcher/IUpdateReporter.h"
#include "Vorn.Platform/Console.h"

namespace Vorn::Launcher {

// Writes each event as one compact JSON object and CR LF, flushed at once, so the
// reading application sees every event as a complete line.
class JsonLineReporter final : public IUpdateReporter {
 public:
  explicit JsonLineReporter(Vorn::Platform::ITextWriter& writer) : writer_(writer) {}
  void Report(const LauncherEvent& value) override;

  // The line without its CR LF.
  static std::string Serialize(const LauncherEvent& value);

 private:
  Vorn::Platform::ITextWriter& writer_;
};

}  // namespace Vorn::Launcher
