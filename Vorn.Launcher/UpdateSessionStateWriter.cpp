/*
 * Carries out the launcher's changes to the application's update-session file. Each public
 * transition reads the file through Read, which parses and validates it, then checks the target
 * version with EnsureTarget, builds a changed copy and hands that copy to Write. PrepareCompletion
 * binds an owner and a transaction while the session is health-checking. Complete accepts only
 * that bound owner and clears the binding. Fail turns any session that has not succeeded into a
 * retryable error. NextUpdatedAt advances UpdatedAt on each write, and the Leftovers setting
 * decides whether stray temporaries are removed before the file is replaced.
 */
#include "Vorn.Launcher/UpdateSessionStateWriter.h"

#include <chrono>
#include <limits>

#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherJson.h"
#include "Vorn.Launcher/LauncherTemporaries.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

namespace {

// The only phase in which a completion binding may exist or be created.
constexpr std::string_view HealthChecking = "health-checking";

// An absent value counts as blank, the same as an empty or all-white-space one.
bool IsBlank(const std::optional<std::string>& value) {
  return !value || Platform::Text::IsNullOrWhiteSpace(*value);
}

}  // namespace

UpdateSessionStateWriter::UpdateSessionStateWriter(std::shared_ptr<ILauncherFileSystem> fileSystem,
                                                   std::shared_ptr<ILauncherLog> log,
                                                   Leftovers leftovers)
    : fileSystem_(std::move(fileSystem)), log_(std::move(log)), leftovers_(leftovers) {}

std::string UpdateSessionStateWriter::StatePath(std::string_view userDataRoot) {
  return FileSystem::CombinePath(FileSystem::GetFullPath(userDataRoot), "update-session.json");
}

std::string_view UpdateSessionStateWriter::OwnerName(UpdateCompletionOwner owner) {
  switch (owner) {
    case UpdateCompletionOwner::Launcher:
      return "launcher";
    case UpdateCompletionOwner::Replacement:
      return "replacement";
  }
  // Reached only for a value outside the two enumerators, such as a cast integer 2. The switch has
  // no default, so each named owner returns above.
  throw Platform::ArgumentOutOfRangeException(
      "Specified argument was out of the range of valid values.", "owner");
}

std::int64_t UpdateSessionStateWriter::NextUpdatedAt(std::int64_t previous) {
  // previous + 1 would overflow at the maximum, so that case is refused before the addition.
  if (previous == std::numeric_limits<std::int64_t>::max()) {
    throw Platform::OverflowException("Arithmetic operation resulted in an overflow.");
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // For example, with previous 1000 and a clock reading 900 the result is 1001, and with a clock
  // reading 2000 it is 2000. Either way the value strictly increases.
  return std::max(now, previous + 1);
}

std::optional<UpdateSessionDocument> UpdateSessionStateWriter::Parse(
    std::span<const std::uint8_t> bytes) {
  const auto parsed = Json::JsonDocument::Parse(bytes);
  const auto object =
      Json::ValueReader(parsed.Root(), Json::BindingRules::Lenient())
          .Object({"sessionId", "phase", "currentVersion", "targetVersion", "component",
                   "bytesCompleted", "bytesTotal", "completionOwner", "completionSessionId",
                   "completionTransactionId", "code", "retryable", "updatedAt"});
  // A JSON null root yields no document, and Read reports that as InvalidDataException "empty".
  if (!object) return std::nullopt;
  return UpdateSessionDocument{
      .SessionId = object->String("sessionId"),
      .Phase = object->String("phase"),
      .CurrentVersion = object->String("currentVersion"),
      .TargetVersion = object->String("targetVersion"),
      .Component = object->String("component"),
      .BytesCompleted = object->NullableInt64("bytesCompleted"),
      .BytesTotal = object->NullableInt64("bytesTotal"),
      .CompletionOwner = object->String("completionOwner"),
      .CompletionSessionId = object->String("completionSessionId"),
      .CompletionTransactionId = object->String("completionTransactionId"),
      .Code = object->String("code"),
      .Retryable = object->Bool("retryable"),
      .UpdatedAt = object->Int64("updatedAt"),
  };
}

std::vector<std::uint8_t> UpdateSessionStateWriter::Serialize(
    const UpdateSessionDocument& document) {
  // Members are written in the struct's order under PascalCase names.
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Member("SessionId", document.SessionId);
    writer.Member("Phase", document.Phase);
    writer.Member("CurrentVersion", document.CurrentVersion);
    writer.Member("TargetVersion", document.TargetVersion);
    writer.Member("Component", document.Component);
    writer.Member("BytesCompleted", document.BytesCompleted);
    writer.Member("BytesTotal", document.BytesTotal);
    writer.Member("CompletionOwner", document.CompletionOwner);
    writer.Member("CompletionSessionId", document.CompletionSessionId);
    writer.Member("CompletionTransactionId", document.CompletionTransactionId);
    writer.Member("Code", document.Code);
    writer.Member("Retryable", document.Retryable);
    writer.Member("UpdatedAt", document.UpdatedAt);
  });
}

// Every transition starts here, so none acts on a document that lacks a session id, a current
// version or a phase, has a negative UpdatedAt, or holds a partial binding. A missing file throws
// FileNotFoundException, and a null root or a failed check throws InvalidDataException.
UpdateSessionDocument UpdateSessionStateWriter::Read(std::string_view userDataRoot) const {
  const std::string path = StatePath(userDataRoot);
  if (!fileSystem_->FileExists(path)) {
    throw Platform::FileNotFoundException("The update session snapshot is missing.");
  }
  const auto document = Parse(fileSystem_->ReadAllBytes(path));
  if (!document) throw InvalidDataException("The update session snapshot is empty.");
  if (IsBlank(document->SessionId) || IsBlank(document->CurrentVersion) ||
      IsBlank(document->Phase) || document->UpdatedAt < 0 ||
      !HasValidCompletionBinding(*document)) {
    throw InvalidDataException("The update session snapshot is invalid.");
  }
  return *document;
}

void UpdateSessionStateWriter::Write(std::string_view userDataRoot,
                                     const UpdateSessionDocument& document) const {
  const std::string path = StatePath(userDataRoot);
  // Only the RemovedBeforeEachWrite setting clears leftover temporaries. log_ may be null here,
  // since the constructor defaults it to nullptr.
  if (leftovers_ == Leftovers::RemovedBeforeEachWrite) {
    LauncherTemporaries::RemoveLeftovers(path, *fileSystem_, log_.get());
  }
  // The whole document is replaced in one atomic write rather than patched.
  fileSystem_->WriteAllBytesAtomic(path, Serialize(document));
}

void UpdateSessionStateWriter::EnsureTarget(const UpdateSessionDocument& document,
                                            std::string_view targetVersion) {
  // A blank target is refused even when the document's TargetVersion is also blank. The comparison
  // is exact, so "1.2.0" against "1.2" fails.
  if (Platform::Text::IsNullOrWhiteSpace(targetVersion) || !document.TargetVersion ||
      *document.TargetVersion != targetVersion) {
    throw InvalidOperationException(
        "The update session target does not match the launcher outcome.");
  }
}

bool UpdateSessionStateWriter::HasValidCompletionBinding(const UpdateSessionDocument& document) {
  // All three completion members absent means the session is unbound, which is valid in any phase.
  // Once any one of them is present, all of them must agree below.
  if (!document.CompletionOwner && !document.CompletionSessionId &&
      !document.CompletionTransactionId) {
    return true;
  }
  // For example, owner "replacement" with completion session "s1" equal to SessionId "s1", phase
  // "health-checking" and a transaction id that TryParse accepts passes. The same document in
  // phase "downloading" fails, and Read then throws.
  return document.Phase == HealthChecking &&
         (document.CompletionOwner == "launcher" || document.CompletionOwner == "replacement") &&
         document.CompletionSessionId && document.CompletionSessionId == document.SessionId &&
         TransactionId::TryParse(document.CompletionTransactionId).has_value();
}

void UpdateSessionStateWriter::PrepareCompletion(std::string_view userDataRoot,
                                                 std::string_view targetVersion,
                                                 UpdateCompletionOwner owner,
                                                 const TransactionId& transactionId) {
  // The owner is translated first, so an out-of-range owner throws before the file is read.
  const std::string_view ownerName = OwnerName(owner);
  const UpdateSessionDocument document = Read(userDataRoot);
  EnsureTarget(document, targetVersion);
  if (document.Phase != HealthChecking) {
    throw InvalidOperationException(
        "Only an initialized pending update can bind completion ownership.");
  }
  // Read refused any binding that is not whole: one that is there names this session, a
  // valid transaction and a "health-checking" phase.
  if (document.CompletionOwner) {
    // Comparing owner and transaction is enough here, because Read already required the bound
    // session id to equal SessionId.
    if (*document.CompletionOwner == ownerName &&
        document.CompletionTransactionId == transactionId.Text()) {
      return;  // already bound exactly so: the file stays byte for byte as it is
    }
    // Any other existing binding, such as "launcher" when "replacement" is requested or a
    // different transaction id, is a conflict, and nothing is written.
    throw InvalidOperationException(
        "The update completion owner does not match the bound session transaction.");
  }
  // The copy keeps every member the application wrote. Only the three binding members and the
  // timestamp change.
  UpdateSessionDocument next = document;
  next.CompletionOwner = std::string(ownerName);
  next.CompletionSessionId = document.SessionId;
  next.CompletionTransactionId = transactionId.Text();
  next.UpdatedAt = NextUpdatedAt(document.UpdatedAt);
  Write(userDataRoot, next);
}

void UpdateSessionStateWriter::Complete(std::string_view userDataRoot,
                                        std::string_view targetVersion,
                                        UpdateCompletionOwner owner) {
  const UpdateSessionDocument document = Read(userDataRoot);
  EnsureTarget(document, targetVersion);
  // Read refused any binding that is not whole, so an owner that is there is bound to this
  // "health-checking" session and a valid transaction.
  if (document.CompletionOwner != OwnerName(owner)) {
    // An unbound document also lands here, since an absent optional never equals a name. Complete
    // therefore needs a prior PrepareCompletion with the same owner.
    throw InvalidOperationException(
        "Only the bound completion owner can complete this update session.");
  }
  // Progress counts, the binding, the code and the retry flag are cleared, so a complete document
  // carries no in-flight or error state. The session id and versions are kept.
  UpdateSessionDocument next = document;
  next.Phase = "complete";
  next.BytesCompleted.reset();
  next.BytesTotal.reset();
  next.CompletionOwner.reset();
  next.CompletionSessionId.reset();
  next.CompletionTransactionId.reset();
  next.Code.reset();
  next.Retryable = false;
  next.UpdatedAt = NextUpdatedAt(document.UpdatedAt);
  Write(userDataRoot, next);
}

void UpdateSessionStateWriter::Fail(std::string_view userDataRoot, std::string_view targetVersion,
                                    std::string_view code) {
  // The code is checked before the file is read, so a blank code fails without touching the disk.
  if (Platform::Text::IsNullOrWhiteSpace(code)) {
    throw Platform::ArgumentException("The update failure code is required.", "code");
  }
  const UpdateSessionDocument document = Read(userDataRoot);
  EnsureTarget(document, targetVersion);
  // Every other phase, including "health-checking" and an earlier "error", may become "error". A
  // repeated Fail overwrites the code and advances UpdatedAt again.
  if (document.Phase == "complete" || document.Phase == "up-to-date") {
    throw InvalidOperationException("A successful update session cannot become an error.");
  }
  UpdateSessionDocument next = document;
  next.Phase = "error";
  // Dropping the binding makes a later Complete by either owner fail. Progress counts are left as
  // the application wrote them.
  next.CompletionOwner.reset();
  next.CompletionSessionId.reset();
  next.CompletionTransactionId.reset();
  next.Code = std::string(code);
  next.Retryable = true;
  next.UpdatedAt = NextUpdatedAt(document.UpdatedAt);
  Write(userDataRoot, next);
}

}  // namespace Vorn::Launcher
