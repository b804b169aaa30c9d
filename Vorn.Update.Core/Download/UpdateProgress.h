#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Vorn::Update::Core {

// The one way progress leaves the engine: each report is handed over at once, on
// the reporting flow.
template <typename T>
class IProgressSink {
 public:
  virtual ~IProgressSink() = default;
  virtual void Report(const T& value) = 0;
};

// One progress report of the engine.
struct UpdateProgress {
  // "downloading" from the downloader, "assembling" from the transaction.
  std::string Phase;
  // The download's release path, or the component name while assembling.
  std::string Path;
  std::int64_t BytesCompleted = 0;
  std::int64_t BytesTotal = 0;
  // Never set by the engine; the launcher fills in the product version.
  std::optional<std::string> Version;

  bool operator==(const UpdateProgress&) const = default;
};

}  // namespace Vorn::Update::Core
