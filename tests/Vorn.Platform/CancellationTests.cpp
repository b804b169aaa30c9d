/*
 * Checks cancellation tokens and sources: deadlines attached to a token, sources linked to a
 * parent token, and Delay. Delay waits on a token and throws OperationCanceledException when the
 * token fires. A deadline is told apart from a plain cancel by the exception held inside the
 * cancellation exception.
 */
#include <gtest/gtest.h>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Platform;
using namespace std::chrono_literals;

namespace {

// Rethrows the stored inner exception to test its dynamic type. Returns false when there is no
// inner exception or when it is anything other than TimeoutException.
bool IsTimeout(const OperationCanceledException& e) {
  if (!e.Inner()) return false;
  try {
    std::rethrow_exception(e.Inner());
  } catch (const TimeoutException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

TEST(Cancellation, ADeadlineCancelsWithATimeoutInside) {
  const auto token = CancellationToken::None().WithTimeout(20ms);
  EXPECT_FALSE(token.IsCancellationRequested());
  try {
    Delay(5s, token);
    FAIL() << "the delay outlived its deadline";
  } catch (const OperationCanceledException& e) {
    EXPECT_TRUE(IsTimeout(e));
  }
  EXPECT_TRUE(token.IsCancellationRequested());
  // Once the deadline has passed, Remaining reports exactly zero rather than a negative span.
  EXPECT_EQ(*token.Remaining(), SteadyClock::duration::zero());
}

TEST(Cancellation, ALinkedSourceSeesItsParentAndKeepsTheEarlierDeadline) {
  CancellationSource parent;
  CancellationSource child(parent.Token().WithTimeout(1h));
  const auto token = child.Token().WithTimeout(2h);
  // The later two-hour deadline cannot extend the one-hour deadline inherited through the child
  // source, so the earlier one wins.
  EXPECT_LE(*token.Remaining(), 1h);
  EXPECT_FALSE(token.IsCancellationRequested());
  parent.Cancel();
  EXPECT_TRUE(token.IsCancellationRequested());
  try {
    token.ThrowIfCancellationRequested();
    FAIL();
  } catch (const OperationCanceledException& e) {
    // A cancel that comes from the parent source carries no TimeoutException inside.
    EXPECT_FALSE(IsTimeout(e));
  }
  CancellationSource own;
  const auto ownToken = own.Token();
  own.Cancel();
  EXPECT_TRUE(ownToken.IsCancellationRequested());
  EXPECT_FALSE(CancellationToken::None().IsCancellationRequested());
}

TEST(Cancellation, ADelayWithoutCancellationWaitsItsDuration) {
  const auto start = SteadyClock::now();
  Delay(30ms, CancellationToken::None());
  EXPECT_GE(SteadyClock::now() - start, 30ms);
  EXPECT_NO_THROW(Delay(0ms, CancellationToken::None()));
}
