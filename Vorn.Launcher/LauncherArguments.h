#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vorn::Launcher {

// The parsed command line: exactly one of the three command records below.
struct LauncherArguments {
  virtual ~LauncherArguments() = default;

  // Parses the command line without the program's own name. An empty list launches
  // from the directory that holds the running executable. Every rule violation is an
  // ArgumentException carrying the rule's message.
  static std::unique_ptr<LauncherArguments> Parse(const std::vector<std::string>& arguments);
  // The same, with the executable's full path given (the plain overload asks the platform).
  static std::unique_ptr<LauncherArguments> Parse(const std::vector<std::string>& arguments,
                                                  std::string_view executablePath);

  // 1 to 64 characters, each an ASCII letter or digit, '-' or '_'; else the argument
  // error "The update transaction ID is invalid.".
  static void ValidateTransactionId(std::string_view value);
  static bool IsValidTransactionId(std::string_view value) noexcept;

  // Option name to value, in command-line order.
  using OptionMap = std::vector<std::pair<std::string, std::string>>;

  static OptionMap ParseOptions(const std::vector<std::string>& arguments, std::size_t first);
  static void EnsureAllowed(const OptionMap& options, const std::vector<std::string_view>& names);
  static void EnsureOnly(const OptionMap& options, const std::vector<std::string_view>& names);
  static const std::string& Required(const OptionMap& options, std::string_view name);
  static std::string AbsolutePath(const OptionMap& options, std::string_view name);
  static std::int32_t PositiveInt32(const OptionMap& options, std::string_view name);

  // No members of its own; the derived records compare member-wise.
  bool operator==(const LauncherArguments&) const = default;
};

struct LaunchArguments final : LauncherArguments {
  std::string InstallRoot;

  LaunchArguments() = default;
  explicit LaunchArguments(std::string installRoot) : InstallRoot(std::move(installRoot)) {}
  bool operator==(const LaunchArguments&) const = default;
};

struct UpdateArguments final : LauncherArguments {
  std::string InstallRoot;
  std::string UserData;
  std::int32_t WaitPid = 0;
  std::string CurrentVersion;

  UpdateArguments() = default;
  UpdateArguments(std::string installRoot, std::string userData, std::int32_t waitPid,
                  std::string currentVersion)
      : InstallRoot(std::move(installRoot)),
        UserData(std::move(userData)),
        WaitPid(waitPid),
        CurrentVersion(std::move(currentVersion)) {}
  bool operator==(const UpdateArguments&) const = default;
};

struct ReplaceLauncherArguments final : LauncherArguments {
  std::string Target;
  std::int32_t WaitPid = 0;
  std::string ResumeTransactionId;
  // Both present or both absent: the completion metadata of a replacement.
  std::optional<std::string> UserData;
  std::optional<std::string> TargetVersion;

  ReplaceLauncherArguments() = default;
  ReplaceLauncherArguments(std::string target, std::int32_t waitPid, std::string resume,
                           std::optional<std::string> userData,
                           std::optional<std::string> targetVersion)
      : Target(std::move(target)),
        WaitPid(waitPid),
        ResumeTransactionId(std::move(resume)),
        UserData(std::move(userData)),
        TargetVersion(std::move(targetVersion)) {}
  bool operator==(const ReplaceLauncherArguments&) const = default;
};

}  // namespace Vorn::Launcher
