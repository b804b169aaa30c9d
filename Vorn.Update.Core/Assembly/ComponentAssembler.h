#pragma once

// Builds the staged version directory of each component an update assembles, and judges a
// finished version directory (staged or installed) against the plan.
//
// Every file of a new version comes either from the transaction's download of its content
// or from an installed file of the active set with the same SHA-256; it is copied into the
// staging area and verified, and the finished directory must hold exactly the planned files.
// Nothing here touches the network, the active version directories, the pointer documents
// or the downloads (those are only read).

#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"
#include "Vorn.Update.Core/Durability/DurabilityBatch.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Planning/PlannedComponent.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Update::Core {

class ComponentAssembler {
 public:
  // One assembler per prepared transaction. The current map's install root, made a full path,
  // must equal the layout's exactly ("The current component map belongs to another install
  // root."): on a case-sensitive file system a root differing in letter case is another
  // tree.
  ComponentAssembler(const UpdateLayout& layout, const TransactionId& transactionId,
                     const ComponentMap& current);

  // Leaves the component's staged root holding the verified new version, durable on disk
  // (every staged file and every directory entry created for it fsynced), so that a journal
  // written afterwards never records a staged file that a power cut could empty.
  //
  // The component must be in the plan by exact name and version ("The component is not part
  // of this update plan."). A staged root left by an earlier attempt is deleted first. Each
  // file comes from its download when one is there (a corrupt download fails the assembly,
  // with no fallback to an installed copy), otherwise from the first installed file with
  // its content; none: "No verified source is available for '<path>'.". A copied file is
  // created with mode 0755 when its content starts with the ELF magic or "#!", else 0644,
  // whatever the umask. Any failure, cancellation included, deletes the staged root before
  // it propagates; a failure of that deletion propagates in its place.
  //
  // With `durability`, the staged files and directories are added to that batch instead of
  // being flushed here: the staged root is durable only once the caller has flushed it.
  void AssembleAsync(const PlannedComponent& component, const UpdatePlan& plan,
                     const Platform::CancellationToken& token = {},
                     DurabilityBatch* durability = nullptr);

  // Returns normally when `root` is a directory holding exactly the component's files (the
  // file set compared without regard to case; empty directories do not count) with their
  // planned sizes and SHA-256. A missing root: "The component root is missing."; a link at
  // the root or anywhere inside it: "Component validation cannot cross reparse points." (a
  // link is refused, never skipped); two names differing only in letter case: "The component
  // contains duplicate paths."; another file set: "The component is incomplete or contains
  // unexpected files."; then "'<path>' has an invalid size." (tested before any byte is
  // read) or "'<path>' has an invalid SHA-256.".
  static void ValidateComponentRoot(const PlannedComponent& component, std::string_view root);
  // The same check, cancellable before each file and while hashing.
  static void ValidateComponentRootAsync(const PlannedComponent& component, std::string_view root,
                                         const Platform::CancellationToken& token = {});

 private:
  using LocalIndex = IgnoreCaseMap<std::string>;

  std::string FindSourceAsync(const ReleaseFile& file, const Platform::CancellationToken& token);
  LocalIndex BuildLocalIndexAsync(const Platform::CancellationToken& token) const;

  UpdateLayout layout_;
  TransactionId transactionId_;
  ComponentMap current_;
  // SHA-256 text to the first installed file with that content; built when the first file
  // without a download needs it and kept for the assembler's life.
  std::optional<LocalIndex> localIndex_;
};

}  // namespace Vorn::Update::Core
