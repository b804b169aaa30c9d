#pragma once

// Cancellation. Every wait of the system takes a token; a token may carry a
// deadline, which is how time-outs and idle limits are expressed. There are no
// threads of our own: a token is checked, and waits are bounded by its deadline.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace Vorn::Platform {

using SteadyClock = std::chrono::steady_clock;

class CancellationSource;

class CancellationToken {
 public:
  // A token that is never cancelled and has no deadline.
  CancellationToken() = default;
  static CancellationToken None() { return {}; }

  // This token, bounded additionally by `timeout` from now. Cancelling the
  // original still cancels the result.
  CancellationToken WithTimeout(SteadyClock::duration timeout) const;
  CancellationToken WithDeadline(SteadyClock::time_point deadline) const;

  bool IsCancellationRequested() const noexcept;
  bool IsDeadlinePassed() const noexcept;
  const std::optional<SteadyClock::time_point>& Deadline() const noexcept { return deadline_; }

  // Time left until the deadline, never negative; absent without a deadline.
  std::optional<SteadyClock::duration> Remaining() const noexcept;

  // Throws OperationCanceledException when cancelled; when the deadline has
  // passed, with a TimeoutException as its inner failure.
  void ThrowIfCancellationRequested() const;

 private:
  friend class CancellationSource;
  // Every source this token is linked to; any one of them cancels it.
  std::vector<std::shared_ptr<const std::atomic<bool>>> flags_;
  std::optional<SteadyClock::time_point> deadline_;
};

class CancellationSource {
 public:
  CancellationSource();
  // A source whose tokens are also bounded by `parent` (its flag and its deadline).
  explicit CancellationSource(const CancellationToken& parent);

  void Cancel() noexcept;
  CancellationToken Token() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  CancellationToken parent_;
};

// Throws the cancellation failure for a passed deadline (OperationCanceledException
// with an inner TimeoutException).
[[noreturn]] void ThrowTimedOut();

// Sleeps for `duration` or until the token is cancelled or its deadline passes, then
// throws as ThrowIfCancellationRequested does in the latter cases.
void Delay(SteadyClock::duration duration, const CancellationToken& token);

}  // namespace Vorn::Platform
