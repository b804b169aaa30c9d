#pragma once

// The hand-off from the launcher that committed an update carrying a new launcher to that
// new launcher, which copies itself over the installed entry point in a process of its own.
// Both documents live in "update/launcher-replacement": "<transaction id>.json", the
// authorization, and "<transaction id>.retry.json", the marker of a replacement still to be
// started. Every step checks that the target is the installed entry point, that the source is
// the executable of the active "launcher" component, and that the source's SHA-256 is the
// signed plan's. Nothing is written before every check has passed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/ProcessLaunch.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"

namespace Vorn::Launcher {

// Which staged executable may replace which installed entry point for which update: the
// content of the authorization document. A member is absent when the document leaves it
// out; one written by the launcher always has the first four.
struct LauncherReplacementAuthorization {
  // Full path of the staged executable allowed to perform the replacement.
  std::optional<std::string> Source;
  // Full path of the entry point that it may replace.
  std::optional<std::string> Target;
  std::optional<std::string> TransactionId;
  // The source's expected SHA-256, 64 lower-case hex digits.
  std::optional<std::string> Sha256;
  // The completion metadata, both present or both absent: the user-data root whose
  // update-session document the replacement completes, and that session's product version.
  std::optional<std::string> UserData;
  std::optional<std::string> TargetVersion;

  bool operator==(const LauncherReplacementAuthorization&) const = default;
};

// A replacement that could not be started or failed, to be started again by a later plain
// launch: the content of the retry marker.
struct LauncherReplacementRetry {
  std::optional<std::string> TransactionId;
  // The short type name of the failure that left the replacement pending.
  std::optional<std::string> Cause;

  bool operator==(const LauncherReplacementRetry&) const = default;
};

// The outcome of a completed replacement of the installed launcher.
enum class LauncherReplacementResult {
  // Replaced, and the hand-off files removed.
  Replaced = 0,
  // Replaced, but removing a hand-off file or releasing the wait on the old process failed.
  ReplacedWithCleanupWarning = 1,
};

class LauncherReplacement {
 public:
  static constexpr std::string_view ExecutableName = "Vorn.Launcher.exe";

  LauncherReplacement(std::shared_ptr<ILauncherFileSystem> fileSystem,
                      std::shared_ptr<IProcessRunner> processRunner, std::string launcherPath)
      : fileSystem_(std::move(fileSystem)),
        processRunner_(std::move(processRunner)),
        launcherPath_(std::move(launcherPath)) {}

  // Runs in the new launcher: checks the authorization against this process and the active
  // component, waits for the "--wait-pid" process to end, copies itself beside the entry
  // point, verifies the copy and moves it over the entry point (the commit point), then runs
  // `completion` when given and removes the hand-off files. Every failure of a check, the
  // wait, the copy or the completion leaves a retry marker; a failure before the commit
  // point leaves the entry point untouched.
  LauncherReplacementResult ReplaceAsync(const ReplaceLauncherArguments& arguments,
                                         const Vorn::Platform::CancellationToken& cancellation,
                                         const std::function<void()>& completion);

  // The two documents of one transaction.
  static std::string GetAuthorizationPath(std::string_view installRoot,
                                          const TransactionId& transactionId);
  static std::string GetRetryPath(std::string_view installRoot, const TransactionId& transactionId);

  // Checks the plan's members against the installation and writes the authorization,
  // replacing one of the same transaction. The completion metadata must be both absent or
  // both present with a target version that is not blank ("Launcher replacement completion
  // metadata is invalid."); the source must exist with exactly the given SHA-256 ("The
  // staged launcher does not match the signed update plan.").
  static void Authorize(std::string_view installRoot, std::string_view source,
                        std::string_view target, const TransactionId& transactionId,
                        std::string_view sha256, ILauncherFileSystem& fileSystem,
                        std::optional<std::string_view> userData,
                        std::optional<std::string_view> targetVersion);

  // Writes the retry marker, replacing one of the same transaction. Any cause is written;
  // a blank one is refused when the marker is read.
  static void MarkRetry(std::string_view installRoot, const TransactionId& transactionId,
                        std::string_view cause, ILauncherFileSystem& fileSystem);

  // The cause of a retry marker left by a cold recovery for a hand-off that a killed update
  // never started.
  static constexpr std::string_view InterruptedHandOffCause = "launcher-hand-off-interrupted";

  // Settles the hand-off of `transactionId` once the engine has recovered its transaction,
  // for an update that was cut off between its authorization and the start of the new
  // launcher. With an authorization and no retry marker: a source that is still the active
  // launcher's executable (the commit stood) gets a retry marker, so the launch's deferred
  // replacement brings the entry point to it; any other (the transaction was rolled back) has
  // its authorization deleted. Without an authorization, or with a retry marker already
  // there, nothing is done. The JSON literal null: "The launcher replacement authorization is
  // empty."; no source: "The launcher replacement authorization is incomplete."; failures of
  // the pointer read propagate.
  static void SettleInterruptedHandOff(std::string_view installRoot,
                                       const TransactionId& transactionId,
                                       ILauncherFileSystem& fileSystem);

  // The launch of the one pending replacement, absent when there is none. Several retry
  // markers: "Multiple deferred launcher replacements require manual recovery."; a marker
  // whose name does not end in ".retry.json" exactly: "The launcher replacement retry path is
  // invalid."; a name whose stem is no transaction id: "The update transaction ID is
  // invalid.".
  static std::optional<ProcessLaunch> FindPendingRetryLaunch(std::string_view installRoot,
                                                             std::int32_t currentProcessId,
                                                             ILauncherFileSystem& fileSystem);

  // Verifies the retry marker and the authorization of `transactionId` and returns the
  // start of the source with "replace-launcher", waiting for `currentProcessId`.
  static ProcessLaunch BuildRetryLaunch(std::string_view installRoot,
                                        const TransactionId& transactionId,
                                        std::int32_t currentProcessId,
                                        ILauncherFileSystem& fileSystem);

  // The target, made a full path, must be the install root's "Vorn.Launcher.exe".
  static void ValidateTarget(std::string_view installRoot, std::string_view target);
  // The source, made a full path, must be "Vorn.Launcher.exe" of the "launcher" component
  // that "current.json" names.
  static void ValidateActiveSource(std::string_view installRoot, std::string_view source);
  // 64 lower-case hex digits, else "The launcher hash is invalid."; returns the hash.
  static Update::Core::Sha256Text ValidateHash(std::optional<std::string_view> sha256);
  // The file itself (not the directories above it) must exist and must not be a link.
  static void RejectReparsePoint(std::string_view path);
  static std::string Hash(std::span<const std::uint8_t> bytes);
  // True when both are absent, or both present and equal as full paths.
  static bool OptionalPathEquals(std::optional<std::string_view> left,
                                 std::optional<std::string_view> right);

  // The documents' bytes: compact, members in declared order, absent ones left out.
  static std::vector<std::uint8_t> Serialize(const LauncherReplacementAuthorization& value);
  static std::vector<std::uint8_t> Serialize(const LauncherReplacementRetry& value);
  // Read back; absent for the JSON literal null. Malformed JSON or a member that is not a
  // string fails as the JSON reader does.
  static std::optional<LauncherReplacementAuthorization> ParseAuthorization(
      std::span<const std::uint8_t> bytes);
  static std::optional<LauncherReplacementRetry> ParseRetry(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<ILauncherFileSystem> fileSystem_;
  std::shared_ptr<IProcessRunner> processRunner_;
  std::string launcherPath_;
};

}  // namespace Vorn::Launcher
