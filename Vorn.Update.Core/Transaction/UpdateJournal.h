#pragma once

// The journal of one update transaction: "update/transactions/<id>.json" under the install
// root. It records the component map the installation leaves, the map it moves to, the
// version directories used in place, and the last phase whose disk changes are complete.
// Every write replaces the whole document atomically, so a reader sees the old journal or
// the new one; journals are never deleted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"
#include "Vorn.Update.Core/Transaction/UpdatePhase.h"

namespace Vorn::Update::Core {

struct UpdateJournal {
  Core::TransactionId TransactionId;
  UpdatePhase Phase = UpdatePhase::Created;
  // The map that "current.json" named when the transaction was prepared.
  ComponentMap Previous;
  // Previous with every planned component's root put in.
  ComponentMap Next;
  // Roots of planned components whose version directory already existed, was validated and
  // is used in place; sorted when the journal is made. A document may hold null entries,
  // which ValidateJournalReusedRoots refuses.
  std::vector<std::optional<std::string>> ReusedComponentRoots;

  bool operator==(const UpdateJournal&) const = default;

  // A copy in another phase; nothing else of a journal changes after its first write.
  UpdateJournal WithPhase(UpdatePhase phase) const;

  // Reads and validates the journal of `transactionId` under the layout. A failing read
  // propagates as it is; malformed JSON, a member of the wrong type or a "phase" that names
  // no phase is "The update transaction journal is invalid." (the parser's failure inside);
  // a null document, a "transactionId" that is not exactly the id asked for, or a missing
  // or null map, "installRoot" or "components" is "The update transaction journal is
  // incomplete."; then both maps and the reused roots are validated.
  static UpdateJournal ReadJournal(const UpdateLayout& layout,
                                   const Core::TransactionId& transactionId);

  // Atomically replaces the journal file with `journal`, creating the journal directory
  // when it is missing; the temporary file never outlives the call.
  static void WriteJournal(const UpdateLayout& layout, const UpdateJournal& journal);

  // Whether `name` is what WriteJournal names its temporary file, for any transaction id.
  static bool IsTemporaryFileName(std::string_view name);

  // The map's install root, made a full path, must be the layout's install root exactly;
  // every entry must be safe, be its own name, '/' and one version segment, and resolve
  // under the install root without crossing a link.
  static void ValidateJournalMap(const UpdateLayout& layout, const ComponentMap& map);

  // Every reused root must be present, listed once, and one of the roots that Next changes
  // against Previous.
  static void ValidateJournalReusedRoots(const UpdateJournal& journal);

  // The document's exact bytes: indented with CR LF, no line end after the closing brace.
  static std::vector<std::uint8_t> Serialize(const UpdateJournal& journal);
};

}  // namespace Vorn::Update::Core
