#pragma once

#include <memory>
#include <string_view>

#include "Vorn.Platform/FileLock.h"

namespace Vorn::Launcher {

// Keeps launch and update runs of one installation apart across processes: the holder
// keeps "update/update.lock" locked for its whole run, and a second run fails at once.
// The lock file is never written to and never deleted; only a live holder excludes.
class InstallUpdateLease {
 public:
  // Takes the lease of the installation, creating the install root and its "update"
  // directory when missing. A lease held elsewhere (another process, or another lease of
  // this one) is an UpdateAlreadyRunningException.
  static std::shared_ptr<InstallUpdateLease> Acquire(std::string_view installRoot);

  // Fails with "The update lock path cannot be a reparse point." when the entry at the
  // path itself is a link (a dangling one too); a missing entry is the platform's
  // not-found failure. Its parents are not inspected.
  static void RejectReparsePoint(std::string_view path);

  explicit InstallUpdateLease(Vorn::Platform::FileLock lock) : lock_(std::move(lock)) {}

  // Releases the lease now; dropping the last owner does the same.
  void Dispose() noexcept { lock_.Release(); }
  bool IsHeld() const noexcept { return lock_.IsHeld(); }

 private:
  Vorn::Platform::FileLock lock_;
};

}  // namespace Vorn::Launcher
