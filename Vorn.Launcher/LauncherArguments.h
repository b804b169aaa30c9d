#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Vorn.Update.Core/Paths/TransactionId.h"

namespace Vorn::Launcher {

// The engine's id type is the launcher's too: one rule for what an id may hold.
using Vorn::Update::Core::TransactionId;

struct LaunchArguments {
  std::string InstallRoot;

  LaunchArguments() = default;
  explicit LaunchArguments(std::string installRoot) : InstallRoot(std::move(installRoot)) {}
  bool operator==(const LaunchArguments&) const = default;
};

struct UpdateArguments {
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

struct ReplaceLauncherArguments {
  std::string Target;
  std::int32_t WaitPid = 0;
  TransactionId ResumeTransactionId;
  // Both present or both absent: the completion metadata of a replacement.
  std::optional<std::string> UserData;
  std::optional<std::string> TargetVersion;

  ReplaceLauncherArguments(std::string target, std::int32_t waitPid, TransactionId resume,
                           std::optional<std::string> userData,
                           std::optional<std::string> targetVersion)
      : Target(std::move(target)),
        WaitPid(waitPid),
        ResumeTransactionId(std::move(resume)),
        UserData(std::move(userData)),
        TargetVersion(std::move(targetVersion)) {}
  bool operator==(const ReplaceLauncherArguments&) const = default;
};

// The parsed command line: exactly one of the three command records above. A command is
// told apart only by std::visit, so a fourth record fails to compile wherever one is left out.
using LauncherCommand = std::variant<LaunchArguments, UpdateArguments, ReplaceLauncherArguments>;

// The visitor of a LauncherCommand made of one callable per record.
template <typename... Callables>
struct Overloaded : Callables... {
  using Callables::operator()...;
};
template <typename... Callables>
Overloaded(Callables...) -> Overloaded<Callables...>;

// The command line's rules.
namespace LauncherArguments {

// Parses the command line without the program's own name. An empty list launches from the
// directory that holds the running executable. Every rule violation is an
// ArgumentException carrying the rule's message.
LauncherCommand Parse(const std::vector<std::string>& arguments);
// The same, with the executable's full path given (the plain overload asks the platform).
LauncherCommand Parse(const std::vector<std::string>& arguments, std::string_view executablePath);

// The launcher's boundary for a transaction id it reads from outside (the command line, its
// own documents, file names): the id `value` spells, else the argument error "The update
// transaction ID is invalid.".
TransactionId ValidateTransactionId(std::string_view value);

// Option name to value, in command-line order.
using OptionMap = std::vector<std::pair<std::string, std::string>>;

OptionMap ParseOptions(const std::vector<std::string>& arguments, std::size_t first);
void EnsureAllowed(const OptionMap& options, const std::vector<std::string_view>& names);
void EnsureOnly(const OptionMap& options, const std::vector<std::string_view>& names);
const std::string& Required(const OptionMap& options, std::string_view name);
std::string AbsolutePath(const OptionMap& options, std::string_view name);
std::int32_t PositiveInt32(const OptionMap& options, std::string_view name);

}  // namespace LauncherArguments

}  // namespace Vorn::Launcher
