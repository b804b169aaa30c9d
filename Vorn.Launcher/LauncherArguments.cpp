/*
 * Parses the launcher command line into one of three commands. No arguments means a launch of the
 * executable's directory; otherwise the first word names "launch", "update" or "replace-launcher",
 * and the rest must be "--name value" pairs. Options are collected in command-line order, unique
 * by exact name, then each command checks which names it allows or requires, that paths are fully
 * qualified (then normalized), that process ids are positive and that versions are not blank.
 * Malformed input fails with an ArgumentException that quotes the offending option or word in
 * single quotes.
 */
#include "Vorn.Launcher/LauncherArguments.h"

#include <algorithm>
#include <limits>

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Startup.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

namespace {

constexpr std::string_view kInstallRoot = "--install-root";
constexpr std::string_view kUserData = "--user-data";
constexpr std::string_view kWaitPid = "--wait-pid";
constexpr std::string_view kCurrentVersion = "--current-version";
constexpr std::string_view kTarget = "--target";
constexpr std::string_view kResume = "--resume";
constexpr std::string_view kTargetVersion = "--target-version";

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Linear search by exact, case-sensitive name; the pointer stays valid only as long as the map
// does.
const std::string* Find(const LauncherArguments::OptionMap& options, std::string_view name) {
  for (const auto& [key, value] : options) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string ExecutableDirectory(std::string_view executablePath) {
  std::string directory = FileSystem::GetDirectoryName(executablePath);
  // An empty directory name falls back to the root "/".
  if (directory.empty()) return "/";
  return directory;
}

LauncherCommand ParseLaunch(const LauncherArguments::OptionMap& options) {
  // The install root is both the only option allowed and required.
  LauncherArguments::EnsureOnly(options, {kInstallRoot});
  return LaunchArguments(LauncherArguments::AbsolutePath(options, kInstallRoot));
}

LauncherCommand ParseUpdate(const LauncherArguments::OptionMap& options) {
  LauncherArguments::EnsureOnly(options, {kInstallRoot, kUserData, kWaitPid, kCurrentVersion});
  const std::string& currentVersion = LauncherArguments::Required(options, kCurrentVersion);
  // A version of only spaces, such as "  ", is refused like an empty one.
  if (Text::IsNullOrWhiteSpace(currentVersion)) {
    throw ArgumentException("The current version is required.");
  }
  std::string installRoot = LauncherArguments::AbsolutePath(options, kInstallRoot);
  std::string userData = LauncherArguments::AbsolutePath(options, kUserData);
  const std::int32_t waitPid = LauncherArguments::PositiveInt32(options, kWaitPid);
  return UpdateArguments(std::move(installRoot), std::move(userData), waitPid, currentVersion);
}

LauncherCommand ParseReplacement(const LauncherArguments::OptionMap& options) {
  // EnsureAllowed rather than EnsureOnly, so user data and target version may be left out; target,
  // wait-pid and resume are still required through the reads below. Checks run in order: resume
  // id, pairing, blank version, target path, process id, so an invalid resume wins over a missing
  // target.
  LauncherArguments::EnsureAllowed(options,
                                   {kTarget, kWaitPid, kResume, kUserData, kTargetVersion});
  TransactionId resume =
      LauncherArguments::ValidateTransactionId(LauncherArguments::Required(options, kResume));
  const std::string* userData = Find(options, kUserData);
  const std::string* targetVersion = Find(options, kTargetVersion);
  // Exactly one of the pair given is an error; both or neither pass.
  if ((userData == nullptr) != (targetVersion == nullptr)) {
    throw ArgumentException("Launcher replacement completion metadata must be provided together.");
  }
  if (targetVersion != nullptr && Text::IsNullOrWhiteSpace(*targetVersion)) {
    throw ArgumentException("The replacement target version is required.");
  }
  std::string target = LauncherArguments::AbsolutePath(options, kTarget);
  const std::int32_t waitPid = LauncherArguments::PositiveInt32(options, kWaitPid);
  std::optional<std::string> userDataPath;
  std::optional<std::string> version;
  if (userData != nullptr) {
    // Read again through AbsolutePath so the user-data value is checked as fully qualified and
    // normalized.
    userDataPath = LauncherArguments::AbsolutePath(options, kUserData);
    version = *targetVersion;
  }
  return ReplaceLauncherArguments(std::move(target), waitPid, std::move(resume),
                                  std::move(userDataPath), std::move(version));
}

}  // namespace

LauncherCommand LauncherArguments::Parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    // The executable path is looked up only when it is needed, that is with no arguments.
    const auto executable = Vorn::Platform::ExecutablePath();
    if (!executable)
      throw InvalidOperationException("The launcher executable path is unavailable.");
    return Parse(arguments, *executable);
  }
  return Parse(arguments, std::string_view{});
}

LauncherCommand LauncherArguments::Parse(const std::vector<std::string>& arguments,
                                         std::string_view executablePath) {
  if (arguments.empty()) {
    return LaunchArguments(ExecutableDirectory(executablePath));
  }
  // Options are judged before the command word, so an option error wins even when the
  // word is unknown.
  const OptionMap options = ParseOptions(arguments, 1);
  // The command word is taken only after the options parsed without error, from index 1 on.
  const std::string& command = arguments.front();
  if (command == "launch") return ParseLaunch(options);
  if (command == "update") return ParseUpdate(options);
  if (command == "replace-launcher") return ParseReplacement(options);
  throw ArgumentException("Unknown launcher command " + Quoted(command) + ".", "arguments");
}

TransactionId LauncherArguments::ValidateTransactionId(std::string_view value) {
  std::optional<TransactionId> id = TransactionId::TryParse(value);
  if (!id) throw ArgumentException("The update transaction ID is invalid.");
  return std::move(*id);
}

LauncherArguments::OptionMap LauncherArguments::ParseOptions(
    const std::vector<std::string>& arguments, std::size_t first) {
  // The caller passes first = 1 only for a non-empty list, so this cannot wrap. For ["launch",
  // "--install-root"] the count is 1 and fails; for ["update"] it is 0 and no options are read.
  const std::size_t count = arguments.size() - first;
  if (count % 2 != 0) throw ArgumentException("Launcher options require values.");
  OptionMap options;
  for (std::size_t i = first; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    // A second use of the same name is refused here; a value starting with "--" is still taken as
    // a value, since only even positions are names.
    if (name.size() < 2 || !name.starts_with("--") || Find(options, name) != nullptr) {
      throw ArgumentException("Invalid launcher option " + Quoted(name) + ".");
    }
    options.emplace_back(name, arguments[i + 1]);
  }
  return options;
}

void LauncherArguments::EnsureAllowed(const OptionMap& options,
                                      const std::vector<std::string_view>& names) {
  for (const auto& [name, value] : options) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw ArgumentException("Unknown launcher option " + Quoted(name) + ".");
    }
  }
}

void LauncherArguments::EnsureOnly(const OptionMap& options,
                                   const std::vector<std::string_view>& names) {
  // Unknown names are reported before missing ones, so ["launch", "--x", "1"] fails as unknown,
  // not as missing "--install-root".
  EnsureAllowed(options, names);
  for (std::string_view name : names) {
    if (Find(options, name) == nullptr) {
      throw ArgumentException("Missing launcher option " + Quoted(name) + ".");
    }
  }
}

const std::string& LauncherArguments::Required(const OptionMap& options, std::string_view name) {
  const std::string* value = Find(options, name);
  if (value == nullptr) throw ArgumentException("Missing launcher option " + Quoted(name) + ".");
  return *value;
}

std::string LauncherArguments::AbsolutePath(const OptionMap& options, std::string_view name) {
  const std::string& value = Required(options, name);
  // Checked before GetFullPath so that a relative path is refused rather than resolved against the
  // working directory.
  if (!FileSystem::IsPathFullyQualified(value)) {
    throw ArgumentException("Launcher option " + Quoted(name) + " must be an absolute path.");
  }
  return FileSystem::GetFullPath(value);
}

std::int32_t LauncherArguments::PositiveInt32(const OptionMap& options, std::string_view name) {
  const auto value = Text::TryParseInt32(Required(options, name));
  // "0", "-5", "abc" and values past the Int32 range all fail with the same message.
  if (!value || *value <= 0) {
    throw ArgumentException("Launcher option " + Quoted(name) + " must be a positive process ID.");
  }
  return *value;
}

}  // namespace Vorn::Launcher
