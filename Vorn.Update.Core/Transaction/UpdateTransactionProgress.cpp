/*
 * Keeps the running download total: each report swaps its path's latest figure into the sum and
 * forwards a copy carrying the sum and the overall total.
 */
#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

namespace Vorn::Update::Core {

using Platform::CheckedAdd;
using Platform::CheckedSubtract;

// ---------------------------------------------------------------------------------------
// Progress

UpdateTransaction::CumulativeDownloadProgress::CumulativeDownloadProgress(
    IProgressSink<UpdateProgress>* sink, std::int64_t total)
    : sink_(sink), total_(total) {}

void UpdateTransaction::CumulativeDownloadProgress::Report(const UpdateProgress& value) {
  std::int64_t& latest = completed_[value.Path];
  // A new path enters at 0; a path at 300 that restarts at 0 lowers the sum by 300.
  sum_ = CheckedAdd(CheckedSubtract(sum_, latest), value.BytesCompleted);
  latest = value.BytesCompleted;
  if (sink_ == nullptr) return;
  UpdateProgress forwarded = value;
  forwarded.BytesCompleted = sum_;
  forwarded.BytesTotal = total_;
  sink_->Report(forwarded);
}

}  // namespace Vorn::Update::Core
