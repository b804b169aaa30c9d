#pragma once

namespace Vorn::Update::Core {

// The one way progress leaves the engine: each report is handed over at once, on
// the reporting flow.
template <typename T>
class IProgressSink {
 public:
  virtual ~IProgressSink() = default;
  virtual void Report(const T& value) = 0;
};

}  // namespace Vorn::Update::Core
