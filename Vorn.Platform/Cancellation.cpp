/*
 * Implements tokens that combine any number of shared cancel flags with at most one steady-clock
 * deadline, sources that own a flag and hand out tokens carrying a parent's flags and deadline,
 * and a sleep that polls a token. Tokens are copied by value, so deriving a timeout never alters
 * the original. State is shared only through the flags, which Cancel stores with release ordering
 * and which readers load with acquire ordering.
 */
#include "Vorn.Platform/Cancellation.h"

#include <algorithm>
#include <thread>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform {

CancellationToken CancellationToken::WithTimeout(SteadyClock::duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

CancellationToken CancellationToken::WithDeadline(SteadyClock::time_point deadline) const {
  CancellationToken result = *this;
  // The earlier deadline wins, so deriving can only tighten a token. For example, an existing
  // deadline 5 s away combined with a 10 s timeout stays at 5 s.
  if (!result.deadline_ || deadline < *result.deadline_) result.deadline_ = deadline;
  return result;
}

bool CancellationToken::IsCancellationRequested() const noexcept {
  for (const auto& flag : flags_) {
    if (flag->load(std::memory_order_acquire)) return true;
  }
  return IsDeadlinePassed();
}

bool CancellationToken::IsDeadlinePassed() const noexcept {
  return deadline_ && SteadyClock::now() >= *deadline_;
}

std::optional<SteadyClock::duration> CancellationToken::Remaining() const noexcept {
  if (!deadline_) return std::nullopt;
  return std::max(SteadyClock::duration::zero(), *deadline_ - SteadyClock::now());
}

void ThrowTimedOut() {
  throw OperationCanceledException(
      "The operation was canceled.",
      std::make_exception_ptr(TimeoutException("The operation has timed out.")));
}

void CancellationToken::ThrowIfCancellationRequested() const {
  for (const auto& flag : flags_) {
    // Flags are checked before the deadline, so an explicit cancel is reported without the inner
    // TimeoutException even after the deadline has passed.
    if (flag->load(std::memory_order_acquire)) {
      throw OperationCanceledException("The operation was canceled.");
    }
  }
  if (IsDeadlinePassed()) ThrowTimedOut();
}

CancellationSource::CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

CancellationSource::CancellationSource(const CancellationToken& parent) : CancellationSource() {
  parent_ = parent;
}

void CancellationSource::Cancel() noexcept { flag_->store(true, std::memory_order_release); }

CancellationToken CancellationSource::Token() const {
  CancellationToken token = parent_;
  token.flags_.push_back(flag_);
  return token;
}

void Delay(SteadyClock::duration duration, const CancellationToken& token) {
  const auto end = SteadyClock::now() + duration;
  constexpr auto kSlice = std::chrono::milliseconds(10);
  for (;;) {
    token.ThrowIfCancellationRequested();
    const auto now = SteadyClock::now();
    if (now >= end) return;
    // Sleeping at most 10 ms at a time lets a Cancel from elsewhere be noticed within about one
    // slice. Clamping to the remaining time keeps the wait from running past the deadline.
    auto wait = std::min<SteadyClock::duration>(end - now, kSlice);
    if (const auto remaining = token.Remaining()) wait = std::min(wait, *remaining);
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace Vorn::Platform
