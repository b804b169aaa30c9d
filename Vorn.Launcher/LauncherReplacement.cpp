/*
 * Implements the hand-off that lets a newly committed launcher copy itself over the installed
 * entry point. Authorize checks a staged launcher and writes the authorization document.
 * ReplaceAsync runs in the new launcher, checks that document against its own process and then
 * performs the copy. The retry marker, written after a failure or an interrupted hand-off, lets a
 * later plain launch rebuild the same replacement through FindPendingRetryLaunch and
 * BuildRetryLaunch. Authorize, BuildRetryLaunch and ReplaceAsync each run ValidateTarget,
 * ValidateActiveSource and a SHA-256 comparison. ReplaceAsync needs an authorization for its
 * transaction, and a retry marker is only honoured with its authorization beside it.
 */
#include "Vorn.Launcher/LauncherReplacement.h"

#include "Vorn.Launcher/DirectoryListing.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherJson.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

namespace Vorn::Launcher {

namespace Crypto = Vorn::Platform::Crypto;
using Vorn::Update::Core::Sha256Text;

namespace {

// The retry suffix itself ends in ".json", so a listing by this suffix alone would also catch
// retry markers; FindPendingRetryLaunch lists by the longer suffix instead.
constexpr std::string_view kAuthorizationSuffix = ".json";
// Eleven characters long; FindPendingRetryLaunch strips exactly this many from a marker's name to
// recover the transaction id.
constexpr std::string_view kRetrySuffix = ".retry.json";

// Every hand-off document of an installation lives in this one directory, so a single listing
// finds every pending marker.
std::string HandOffDirectory(std::string_view installRoot) {
  return UpdateArea::Path(installRoot, "launcher-replacement");
}

// The name is the id's text plus a suffix, e.g. "<id>.json" and "<id>.retry.json", so one
// transaction owns one authorization and one marker, and a second write replaces the first.
std::string HandOffPath(std::string_view installRoot, const TransactionId& transactionId,
                        std::string_view suffix) {
  return FileSystem::CombinePath(HandOffDirectory(installRoot),
                                 transactionId.Text() + std::string(suffix));
}

// The launcher's own executable is compared as a path; on this platform paths compare
// exactly, so a name in another letter case is another file and never the entry point.
bool SamePath(std::string_view left, std::string_view right) {
  // Both sides are made full paths before the exact string comparison, so callers may pass either
  // form.
  return FileSystem::GetFullPath(left) == FileSystem::GetFullPath(right);
}

// Exact, letter case included: the plan's hash is lower case, and so is every computed one.
bool MatchesHash(ILauncherFileSystem& fileSystem, std::string_view path, const Sha256Text& sha256) {
  // A missing file counts as a mismatch, not a read failure: FileExists short-circuits before
  // ReadAllBytes is reached.
  return fileSystem.FileExists(path) &&
         LauncherReplacement::Hash(fileSystem.ReadAllBytes(path)) == sha256.Text();
}

// "Vorn.Launcher.exe" of the "launcher" component that "current.json" names; absent when the
// map has no launcher.
std::optional<std::string> ActiveLauncherExecutable(std::string_view installRoot) {
  // The component map is read afresh on every call, so a source passes only while its component is
  // still current; failures of this read propagate.
  const Vorn::Update::Core::ComponentPointerStore store(installRoot);
  const auto current = store.Read(store.CurrentPath());
  const std::string* launcher = current.Components.Find("launcher");
  if (launcher == nullptr) return std::nullopt;
  // The stored entry of the "launcher" component is turned into the executable's path under the
  // install root.
  return Vorn::Update::Core::SafeUpdatePath::ResolveComponentFile(
      installRoot, *launcher, LauncherReplacement::ExecutableName);
}

}  // namespace

std::string LauncherReplacement::GetAuthorizationPath(std::string_view installRoot,
                                                      const TransactionId& transactionId) {
  return HandOffPath(installRoot, transactionId, kAuthorizationSuffix);
}

std::string LauncherReplacement::GetRetryPath(std::string_view installRoot,
                                              const TransactionId& transactionId) {
  return HandOffPath(installRoot, transactionId, kRetrySuffix);
}

std::string LauncherReplacement::Hash(std::span<const std::uint8_t> bytes) {
  // Lower-case hex of the digest: the form that is compared exactly with a stored Sha256.
  return Sha256Text::FromDigest(Crypto::Sha256(bytes)).Text();
}

Sha256Text LauncherReplacement::ValidateHash(std::optional<std::string_view> sha256) {
  // Upper-case digits are refused rather than folded, so a stored hash always compares as written.
  std::optional<Sha256Text> hash = Sha256Text::TryParse(sha256, Sha256Text::Letters::LowerCase);
  if (!hash) throw InvalidDataException("The launcher hash is invalid.");
  return std::move(*hash);
}

void LauncherReplacement::ValidateTarget(std::string_view installRoot, std::string_view target) {
  // Only this one path is accepted, so another file in the root, or a file of the same name
  // elsewhere, is refused.
  const std::string entryPoint =
      FileSystem::CombinePath(FileSystem::GetFullPath(installRoot), ExecutableName);
  if (!SamePath(target, entryPoint)) {
    throw InvalidDataException("The launcher replacement target is not the installed entry point.");
  }
}

void LauncherReplacement::ValidateActiveSource(std::string_view installRoot,
                                               std::string_view source) {
  const std::optional<std::string> expected = ActiveLauncherExecutable(installRoot);
  if (!expected) {
    throw InvalidDataException("The active component map does not contain a launcher.");
  }
  if (!SamePath(source, *expected)) {
    // A wrong source is a trust failure (CryptographicException), while a map without a launcher
    // is a data failure (InvalidDataException), so callers see different exception types.
    throw CryptographicException(
        "The replacement process is not the signed active launcher component.");
  }
}

void LauncherReplacement::RejectReparsePoint(std::string_view path) {
  const std::string full = FileSystem::GetFullPath(path);
  const auto query = FileSystem::QueryAttributes(full);
  // Any status other than Found, not only a plain absence, is reported as the missing handoff
  // file.
  if (query.Status != FileSystem::AttributeStatus::Found) {
    throw Vorn::Platform::FileNotFoundException(
        "The launcher replacement handoff file is missing.");
  }
  if (query.Attributes.IsReparsePoint()) {
    throw InvalidDataException("Launcher replacement handoff files cannot be reparse points.");
  }
}

bool LauncherReplacement::OptionalPathEquals(std::optional<std::string_view> left,
                                             std::optional<std::string_view> right) {
  // Exactly one side absent is unequal; e.g. (absent, absent) gives true and ("a", absent) gives
  // false.
  if (!left || !right) return !left && !right;
  return SamePath(*left, *right);
}

std::vector<std::uint8_t> LauncherReplacement::Serialize(
    const LauncherReplacementAuthorization& value) {
  // Members are named in PascalCase here; the writer turns them into the camelCase keys that
  // ParseAuthorization reads back, and absent optionals are left out.
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Member("Source", value.Source);
    writer.Member("Target", value.Target);
    writer.Member("TransactionId", value.TransactionId);
    writer.Member("Sha256", value.Sha256);
    writer.Member("UserData", value.UserData);
    writer.Member("TargetVersion", value.TargetVersion);
  });
}

std::vector<std::uint8_t> LauncherReplacement::Serialize(const LauncherReplacementRetry& value) {
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Member("TransactionId", value.TransactionId);
    writer.Member("Cause", value.Cause);
  });
}

std::optional<LauncherReplacementAuthorization> LauncherReplacement::ParseAuthorization(
    std::span<const std::uint8_t> bytes) {
  const auto parsed = Json::JsonDocument::Parse(bytes);
  // Lenient binding. root.Object gives nothing for the JSON literal null, which callers turn into
  // their own "empty" error; a member missing from the document stays absent.
  const Json::ValueReader root(parsed.Root(), Json::BindingRules::Lenient());
  const auto object =
      root.Object({"source", "target", "transactionId", "sha256", "userData", "targetVersion"});
  if (!object) return std::nullopt;
  return LauncherReplacementAuthorization{
      .Source = object->String("source"),
      .Target = object->String("target"),
      .TransactionId = object->String("transactionId"),
      .Sha256 = object->String("sha256"),
      .UserData = object->String("userData"),
      .TargetVersion = object->String("targetVersion"),
  };
}

std::optional<LauncherReplacementRetry> LauncherReplacement::ParseRetry(
    std::span<const std::uint8_t> bytes) {
  const auto parsed = Json::JsonDocument::Parse(bytes);
  const Json::ValueReader root(parsed.Root(), Json::BindingRules::Lenient());
  // The same reading as the authorization, with only the two keys of the marker.
  const auto object = root.Object({"transactionId", "cause"});
  if (!object) return std::nullopt;
  return LauncherReplacementRetry{
      .TransactionId = object->String("transactionId"),
      .Cause = object->String("cause"),
  };
}

void LauncherReplacement::Authorize(std::string_view installRoot, std::string_view source,
                                    std::string_view target, const TransactionId& transactionId,
                                    std::string_view sha256, ILauncherFileSystem& fileSystem,
                                    std::optional<std::string_view> userData,
                                    std::optional<std::string_view> targetVersion) {
  // The paths are made full once, so the checks and the written document use the same spelling,
  // and later processes can compare them whatever their working directory.
  const std::string fullRoot = FileSystem::GetFullPath(installRoot);
  const std::string fullSource = FileSystem::GetFullPath(source);
  const std::string fullTarget = FileSystem::GetFullPath(target);
  // The path checks come first, then the component-map read, then the hash; nothing is written
  // until all of them pass.
  ValidateTarget(fullRoot, fullTarget);
  ValidateActiveSource(fullRoot, fullSource);
  const Sha256Text hash = ValidateHash(sha256);
  // E.g. userData given without targetVersion, or targetVersion "  ", is refused; both absent is
  // allowed.
  if (userData.has_value() != targetVersion.has_value() ||
      (targetVersion && Text::IsNullOrWhiteSpace(*targetVersion))) {
    throw ArgumentException("Launcher replacement completion metadata is invalid.");
  }
  // The hash is taken from the bytes on disk now, so a source that changed after signing is
  // refused here.
  if (!MatchesHash(fileSystem, fullSource, hash)) {
    throw CryptographicException("The staged launcher does not match the signed update plan.");
  }
  const LauncherReplacementAuthorization authorization{
      .Source = fullSource,
      .Target = fullTarget,
      .TransactionId = transactionId.Text(),
      .Sha256 = hash.Text(),
      .UserData = userData ? std::optional(FileSystem::GetFullPath(*userData)) : std::nullopt,
      .TargetVersion = targetVersion ? std::optional(std::string(*targetVersion)) : std::nullopt,
  };
  const std::string path = GetAuthorizationPath(fullRoot, transactionId);
  // Replaces any earlier authorization of this transaction.
  fileSystem.WriteAllBytesAtomic(path, Serialize(authorization));
}

void LauncherReplacement::MarkRetry(std::string_view installRoot,
                                    const TransactionId& transactionId, std::string_view cause,
                                    ILauncherFileSystem& fileSystem) {
  // No authorization is needed to write a marker; BuildRetryLaunch later refuses a marker whose
  // authorization is missing or whose cause is blank.
  const std::string path = GetRetryPath(installRoot, transactionId);
  fileSystem.WriteAllBytesAtomic(
      path, Serialize(LauncherReplacementRetry{.TransactionId = transactionId.Text(),
                                               .Cause = std::string(cause)}));
}

void LauncherReplacement::SettleInterruptedHandOff(std::string_view installRoot,
                                                   const TransactionId& transactionId,
                                                   ILauncherFileSystem& fileSystem) {
  const std::string fullRoot = FileSystem::GetFullPath(installRoot);
  const std::string authorizationPath = GetAuthorizationPath(fullRoot, transactionId);
  // A retry marker is the launch's own road, which checks everything again; an update that
  // never reached its authorization has nothing to hand over.
  if (!fileSystem.FileExists(authorizationPath) ||
      fileSystem.FileExists(GetRetryPath(fullRoot, transactionId))) {
    return;
  }
  // Read only after the existence check above, so a missing file never reaches ReadAllBytes.
  const auto authorization = ParseAuthorization(fileSystem.ReadAllBytes(authorizationPath));
  if (!authorization) {
    throw InvalidDataException("The launcher replacement authorization is empty.");
  }
  if (!authorization->Source) {
    throw InvalidDataException("The launcher replacement authorization is incomplete.");
  }
  // Only which transaction stood is decided here; the hash and the target are checked by the
  // deferred replacement's own road, so a launch without a marker never pays for them.
  const std::optional<std::string> active = ActiveLauncherExecutable(fullRoot);
  // A source equal to the active launcher means the commit stood, so a marker is written and the
  // next launch finishes the copy; another source, or a map without a launcher, means a rollback,
  // so the authorization is deleted.
  if (active && SamePath(*authorization->Source, *active)) {
    MarkRetry(fullRoot, transactionId, InterruptedHandOffCause, fileSystem);
  } else {
    fileSystem.DeleteFile(authorizationPath);
  }
}

std::optional<ProcessLaunch> LauncherReplacement::FindPendingRetryLaunch(
    std::string_view installRoot, std::int32_t currentProcessId, ILauncherFileSystem& fileSystem) {
  const auto markers =
      DirectoryListing::FilesEndingWith(HandOffDirectory(installRoot), kRetrySuffix);
  // An absent listing and an empty one both mean that no replacement is pending.
  if (!markers || markers->empty()) return std::nullopt;
  // Rather than choose among several markers, this refuses, so a marker is never picked by listing
  // order.
  if (markers->size() > 1) {
    throw InvalidDataException("Multiple deferred launcher replacements require manual recovery.");
  }
  const std::string& name = markers->front();
  // Guards the stem computation below, e.g. "<id>.retry.json" gives "<id>".
  if (!name.ends_with(kRetrySuffix)) {
    throw InvalidDataException("The launcher replacement retry path is invalid.");
  }
  // A name found on disk: a bare ".retry.json" spells the empty id, which is refused here.
  const TransactionId transactionId = LauncherArguments::ValidateTransactionId(
      std::string_view(name).substr(0, name.size() - kRetrySuffix.size()));
  return BuildRetryLaunch(installRoot, transactionId, currentProcessId, fileSystem);
}

ProcessLaunch LauncherReplacement::BuildRetryLaunch(std::string_view installRoot,
                                                    const TransactionId& transactionId,
                                                    std::int32_t currentProcessId,
                                                    ILauncherFileSystem& fileSystem) {
  // Ids below 1 are refused before any file is touched.
  if (currentProcessId < 1) {
    throw Vorn::Platform::ArgumentOutOfRangeException(
        "Specified argument was out of the range of valid values.", "currentProcessId");
  }
  const std::string fullRoot = FileSystem::GetFullPath(installRoot);
  const std::string retryPath = GetRetryPath(fullRoot, transactionId);
  const std::string authorizationPath = GetAuthorizationPath(fullRoot, transactionId);
  // Both documents must exist as real files, not links, before their bytes are trusted; a missing
  // one fails here as FileNotFoundException.
  RejectReparsePoint(retryPath);
  RejectReparsePoint(authorizationPath);

  const auto retry = ParseRetry(fileSystem.ReadAllBytes(retryPath));
  if (!retry) throw InvalidDataException("The launcher replacement retry marker is empty.");
  const auto authorization = ParseAuthorization(fileSystem.ReadAllBytes(authorizationPath));
  if (!authorization) {
    throw InvalidDataException("The launcher replacement authorization is empty.");
  }
  // The id inside each document must equal the one the file name spells, so a document copied
  // under another transaction's name is refused; a blank cause is refused here too.
  if (retry->TransactionId != transactionId.Text() ||
      authorization->TransactionId != transactionId.Text() || !retry->Cause ||
      Text::IsNullOrWhiteSpace(*retry->Cause)) {
    throw CryptographicException("The launcher replacement retry marker is not authorized.");
  }

  // An authorization that lacks them cannot be checked, so it authorizes nothing.
  if (!authorization->Source || !authorization->Target) {
    throw InvalidDataException("The launcher replacement authorization is incomplete.");
  }
  // The document's paths came from an earlier process, so they are made full again and checked
  // against the current root and component map.
  const std::string source = FileSystem::GetFullPath(*authorization->Source);
  const std::string target = FileSystem::GetFullPath(*authorization->Target);
  ValidateTarget(fullRoot, target);
  ValidateActiveSource(fullRoot, source);
  // ValidateHash runs first, so a missing or upper-case hash fails as invalid before the source is
  // read.
  if (!MatchesHash(fileSystem, source, ValidateHash(authorization->Sha256))) {
    throw CryptographicException("The deferred launcher replacement source failed verification.");
  }

  // E.g. pid 42 gives "replace-launcher --target <target> --wait-pid 42 --resume <id>", the
  // options the started launcher reads back as its ReplaceLauncherArguments.
  ProcessLaunch launch{
      .FileName = source,
      .Arguments = {"replace-launcher", "--target", target, "--wait-pid",
                    Text::ToDecimal(currentProcessId), "--resume", transactionId.Text()},
      .Environment = {}};
  // The completion options are passed only as a pair, matching the both-or-neither rule that
  // Authorize kept and ReplaceAsync compares.
  if (authorization->UserData && authorization->TargetVersion) {
    launch.Arguments.insert(launch.Arguments.end(),
                            {"--user-data", *authorization->UserData, "--target-version",
                             *authorization->TargetVersion});
  }
  return launch;
}

LauncherReplacementResult LauncherReplacement::ReplaceAsync(
    const ReplaceLauncherArguments& arguments,
    const Vorn::Platform::CancellationToken& cancellation,
    const std::function<void()>& completion) {
  const std::string target = FileSystem::GetFullPath(arguments.Target);
  // The install root is taken from the target itself; a target with no directory part gives an
  // empty root and is refused.
  const std::string installRoot = FileSystem::GetDirectoryName(target);
  if (installRoot.empty()) {
    throw InvalidDataException("The installed launcher target is invalid.");
  }
  const TransactionId& transactionId = arguments.ResumeTransactionId;
  const std::string authorizationPath = GetAuthorizationPath(installRoot, transactionId);
  // Beside the entry point, so that the final move stays on one file system and is a rename.
  const std::string temporary = FileSystem::CombinePath(
      installRoot, "." + FileSystem::GetFileName(target) + "." + transactionId.Text() + ".tmp");

  std::shared_ptr<ITrackedProcess> waitHandle;
  // Set only after the move; it decides whether a failure leaves the entry point untouched (the
  // temporary is deleted) or already replaced (only a marker is written).
  bool committed = false;
  try {
    // Tracking starts before any check, so every failure path has a handle to dispose.
    waitHandle = processRunner_->Track(arguments.WaitPid);
    ValidateTarget(installRoot, target);
    if (!fileSystem_->FileExists(authorizationPath)) {
      throw CryptographicException("The launcher replacement is not authorized.");
    }
    const auto authorization = ParseAuthorization(fileSystem_->ReadAllBytes(authorizationPath));
    if (!authorization) {
      throw InvalidDataException("The launcher replacement authorization is empty.");
    }
    const std::string source = FileSystem::GetFullPath(launcherPath_);
    // TargetVersion is compared as exact text, while UserData is compared as paths through
    // OptionalPathEquals.
    const auto optionalEquals = [](const std::optional<std::string>& left,
                                   const std::optional<std::string>& right) {
      return left.has_value() == right.has_value() && (!left || *left == *right);
    };
    // Every member must fit this very process: its own executable as source, the given target, the
    // resumed id and the completion metadata.
    if (!authorization->Source || !SamePath(source, *authorization->Source) ||
        !authorization->Target || !SamePath(target, *authorization->Target) ||
        authorization->TransactionId != transactionId.Text() ||
        !OptionalPathEquals(arguments.UserData, authorization->UserData) ||
        !optionalEquals(arguments.TargetVersion, authorization->TargetVersion)) {
      throw CryptographicException(
          "The launcher replacement authorization does not match this process.");
    }
    // This runs after the authorization matched, so even a matching document cannot name a
    // component that is no longer current.
    ValidateActiveSource(installRoot, source);
    if (Hash(fileSystem_->ReadAllBytes(source)) != authorization->Sha256) {
      throw CryptographicException("The active launcher component failed hash verification.");
    }
    // A rename over a running executable succeeds here, so only this wait keeps the move
    // after the old launcher's exit.
    waitHandle->WaitForExitAsync(cancellation);
    // The copy keeps the source's permission bits whatever the umask, and is on disk before
    // the move: a power cut after the rename must not leave an empty entry point.
    fileSystem_->CopyFile(source, temporary);
    // The copy is hashed again, so a short or altered copy is deleted on the failure path instead
    // of being moved.
    if (Hash(fileSystem_->ReadAllBytes(temporary)) != authorization->Sha256) {
      throw CryptographicException("The launcher replacement copy failed hash verification.");
    }
    fileSystem_->MoveFile(temporary, target);
    committed = true;
    // Runs after the commit: if it throws, committed is already true, so only a retry marker is
    // written and the entry point keeps the new launcher.
    if (completion) completion();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // The failure's short type name becomes the marker's cause.
    const std::string cause = LauncherApplication::FailureCode(failure);
    // After the commit only the marker is written and the handle released; a disposal failure is
    // swallowed, while a marking failure is thrown together with the original.
    if (committed) {
      std::exception_ptr markFailure;
      try {
        MarkRetry(installRoot, transactionId, cause, *fileSystem_);
      } catch (...) {
        markFailure = std::current_exception();
      }
      try {
        if (waitHandle) waitHandle->Dispose();
      } catch (...) {
      }
      if (markFailure) {
        throw Vorn::Platform::AggregateException(
            "Launcher replacement completed, but post-replacement finalization failed.",
            {failure, markFailure});
      }
      std::rethrow_exception(failure);
    }
    // Before the commit, disposal, deletion of the temporary and the marker are each tried even
    // when an earlier one fails; any failures of these are thrown together with the original,
    // otherwise the original is rethrown unchanged.
    std::vector<std::exception_ptr> failures{failure};
    try {
      if (waitHandle) waitHandle->Dispose();
    } catch (...) {
      failures.push_back(std::current_exception());
    }
    waitHandle.reset();
    try {
      fileSystem_->DeleteFile(temporary);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
    try {
      MarkRetry(installRoot, transactionId, cause, *fileSystem_);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
    if (failures.size() > 1) {
      throw Vorn::Platform::AggregateException(
          "Launcher replacement failed before its commit point.", std::move(failures));
    }
    std::rethrow_exception(failure);
  }

  // Cleanup after the commit never throws: a failed step only turns the result into
  // ReplacedWithCleanupWarning.
  bool warning = false;
  const auto attempt = [&warning](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      warning = true;
    }
  };
  attempt([&] { fileSystem_->DeleteFile(authorizationPath); });
  // Removes a marker left by an earlier failed attempt, so no later launch starts this finished
  // replacement again.
  attempt([&] { fileSystem_->DeleteFile(GetRetryPath(installRoot, transactionId)); });
  attempt([&] {
    if (waitHandle) waitHandle->Dispose();
  });
  waitHandle.reset();
  return warning ? LauncherReplacementResult::ReplacedWithCleanupWarning
                 : LauncherReplacementResult::Replaced;
}

}  // namespace Vorn::Launcher
