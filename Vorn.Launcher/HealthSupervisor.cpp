/*
 * Polls a started process and its health file until the file carries the launch token, the process
 * exits, or a deadline passes. WaitAsync runs the loop and takes all timing from the injected
 * clock. ContainsToken reads the file through the injected file system and accepts the token as
 * bare text or as a JSON member. The constructor refuses a null clock or file system.
 */
#include "Vorn.Launcher/HealthSupervisor.h"

#include <algorithm>

#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;

std::string_view HealthResultName(HealthResult result) {
  switch (result) {
    case HealthResult::Healthy:
      return "Healthy";
    case HealthResult::ProcessExited:
      return "ProcessExited";
    case HealthResult::TimedOut:
      return "TimedOut";
  }
  return "Unknown";
}

HealthSupervisor::HealthSupervisor(std::shared_ptr<ILauncherFileSystem> fileSystem,
                                   std::shared_ptr<ILauncherClock> clock)
    : fileSystem_(std::move(fileSystem)), clock_(std::move(clock)) {
  if (!fileSystem_)
    throw Vorn::Platform::ArgumentNullException("Value cannot be null.", "fileSystem");
  if (!clock_) throw Vorn::Platform::ArgumentNullException("Value cannot be null.", "clock");
}

HealthResult HealthSupervisor::WaitAsync(ILauncherProcess& process, std::string_view healthPath,
                                         std::string_view token,
                                         std::chrono::steady_clock::duration timeout,
                                         const CancellationToken& cancellation) {
  // A zero or negative timeout is refused: its deadline would already have passed, and the first
  // round would report a time-out without checking anything.
  if (timeout <= std::chrono::steady_clock::duration::zero()) {
    throw Vorn::Platform::ArgumentOutOfRangeException(
        "Specified argument was out of the range of valid values.", "timeout");
  }
  const auto deadline = clock_->UtcNow() + timeout;
  for (;;) {
    if (clock_->UtcNow() >= deadline) return HealthResult::TimedOut;
    cancellation.ThrowIfCancellationRequested();
    if (process.HasExited()) return HealthResult::ProcessExited;
    if (fileSystem_->FileExists(healthPath) && ContainsToken(healthPath, token)) {
      return HealthResult::Healthy;
    }
    // Never a negative wait: with no time left the next round reports the time-out.
    const auto left = deadline - clock_->UtcNow();
    // The wait is the time left, capped at PollInterval. With 600 ms left it sleeps 250 ms; with
    // 100 ms left it sleeps only 100 ms, so the last round falls at the deadline.
    const std::chrono::steady_clock::duration wait =
        std::clamp<std::chrono::steady_clock::duration>(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
            std::chrono::steady_clock::duration::zero(), PollInterval);
    clock_->Delay(wait, cancellation);
  }
}

bool HealthSupervisor::ContainsToken(std::string_view healthPath, std::string_view token) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = fileSystem_->ReadAllBytes(healthPath);
  } catch (const Vorn::Platform::IOException&) {
    return false;
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A byte-order mark is not white space: it stays in front of the text, and the JSON
  // reader refuses it too, so such a file is never accepted.
  if (Text::Trim(Text::ToValidUtf8(raw)) == token) return true;
  try {
    // Second form: the raw bytes are parsed as JSON, so a file that fails the text test can still
    // match through its "token" member.
    const Json::JsonDocument document = Json::JsonDocument::Parse(raw);
    const Json::JsonNode& root = document.Root();
    if (!root.IsObject()) return false;
    // The last of repeated "token" members counts.
    const Json::JsonNode* value = root.Find("token");
    // A token member that is not a string, such as a number, never matches.
    return value != nullptr && value->IsString() && value->GetString() == token;
  } catch (const Vorn::Platform::JsonException&) {
    return false;
  }
}

}  // namespace Vorn::Launcher
