// The command line. The input is the arguments after the program's name, separated by NUL
// bytes (an empty input is no argument at all). An accepted command line is written again
// in its plain form, every option once with its parsed value, and must parse to the same
// command.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Platform/Errors.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
using Vorn::Platform::ArgumentException;

namespace {

// The same executable path goes to both parses, so any difference between them comes from the
// arguments alone.
constexpr std::string_view executable = "/opt/vorn/Vorn.Launcher.exe";

// Splits the input at each NUL byte: a non-empty input holding n NULs yields n+1 arguments, so
// "a\0\0b" gives "a", "", "b", and a trailing NUL adds a final empty argument.
std::vector<std::string> Split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  // Without this check an empty input would yield one empty argument instead of none.
  if (size == 0) return arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      // A moved-from string is only left valid, not necessarily empty, so it is cleared before the
      // next argument is collected.
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(std::move(current));
  return arguments;
}

// Rebuilds the plain form of a parsed command: the verb, then each option once, in a fixed order,
// with its parsed value.
std::vector<std::string> Written(const LauncherCommand& parsed) {
  return std::visit(Overloaded{
                        [](const LaunchArguments& launch) -> std::vector<std::string> {
                          return {"launch", "--install-root", launch.InstallRoot};
                        },
                        [](const UpdateArguments& update) -> std::vector<std::string> {
                          return {"update",
                                  "--install-root",
                                  update.InstallRoot,
                                  "--user-data",
                                  update.UserData,
                                  "--wait-pid",
                                  std::to_string(update.WaitPid),
                                  "--current-version",
                                  update.CurrentVersion};
                        },
                        [](const ReplaceLauncherArguments& replace) {
                          // The resume transaction id is written back in its text form.
                          std::vector<std::string> written = {"replace-launcher",
                                                              "--target",
                                                              replace.Target,
                                                              "--wait-pid",
                                                              std::to_string(replace.WaitPid),
                                                              "--resume",
                                                              replace.ResumeTransactionId.Text()};
                          // The user-data root and the target version are written as a pair, keyed
                          // on UserData alone.
                          if (replace.UserData) {
                            written.insert(written.end(),
                                           {"--user-data", *replace.UserData, "--target-version",
                                            *replace.TargetVersion});
                          }
                          return written;
                        },
                    },
                    parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments = Split(data, size);
  std::optional<LauncherCommand> parsed;
  // Only an ArgumentException counts as refusal; a refused command line ends the run before the
  // round trip.
  if (!Vorn::Fuzzing::Accepts<ArgumentException>(
          [&] { parsed = LauncherArguments::Parse(arguments, executable); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("parsing the command line written again", [&] {
    // Equality ties the parse of every accepted input to the parse of its plain form from Written.
    const auto again = LauncherArguments::Parse(Written(*parsed), executable);
    Expect(*parsed == again, "the command line written again parses differently");
  });
  return 0;
}
