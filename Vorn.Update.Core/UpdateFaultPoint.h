#pragma once

#include <cstdint>

namespace Vorn::Update::Core {

// The fixed points of a transaction at which its optional fault callback is called, so that
// a failure or a crash can be staged exactly there. The values are fixed, never renumbered.
enum class UpdateFaultPoint : std::int32_t {
  // Activate: every new version moved and verified; "current.json" not yet switched.
  BeforePointerActivation = 0,
  // Activate: "current.json" switched; the journal does not say "activated" yet.
  AfterPointerActivation = 1,
  // Rollback: the backup is open; nothing is restored yet.
  BeforeUserDataRestore = 2,
  // Rollback: user data restored; the pointer not yet examined again.
  AfterUserDataRestore = 3,
  // Activate: the backup is written; the journal does not say "data-backed-up" yet.
  AfterUserDataBackup = 4,
  // Commit: the journal says "healthy"; the clean-up has not begun.
  AfterHealthyJournal = 5,
};

}  // namespace Vorn::Update::Core
