#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Vorn::Update::Core {

// How far one update transaction has come, as its journal records it. The values only ever
// grow: rollback and recovery compare them ("at or after DataBackedUp" is a value of 3 or
// more), so they are fixed, never renumbered.
enum class UpdatePhase : std::int32_t {
  Created = 0,
  Downloaded = 1,
  Assembled = 2,
  DataBackedUp = 3,
  Activated = 4,
  Healthy = 5,
  CleanupComplete = 6,
  RolledBack = 7,
};

// The member name as declared: "DataBackedUp".
std::string_view MemberName(UpdatePhase phase) noexcept;

// The journal's spelling, the member name in lower case with '-' before each inner capital:
// "data-backed-up".
std::string_view WrittenName(UpdatePhase phase) noexcept;

// The phase that a journal's "phase" text names: its written name or its member name,
// letters compared without regard to ASCII case, surrounding white space ignored. Anything
// else (digits, other separators, lists of names) names no phase.
std::optional<UpdatePhase> ParseUpdatePhase(std::string_view text);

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
