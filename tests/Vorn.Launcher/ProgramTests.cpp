// Runs the real executable.
#include <gtest/gtest.h>

#include "Support/ChildProcess.h"
#include "Support/TempDirectory.h"

using namespace Vorn::Testing;

namespace {

// The launcher executable's path comes from the VORN_LAUNCHER_EXE macro, and every test runs it as
// a child process.
const std::string kExe = VORN_LAUNCHER_EXE;

}  // namespace

TEST(Program, ReportsAnInvalidCommandLineWithExitCodeTwoAndTouchesNothing) {
  TempDirectory temp;
  const auto result = RunChild({kExe, "frobnicate"}, temp.Path());
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.output,
            "{\"event\":\"error\",\"code\":\"invalid-arguments\",\"message\":\"Unknown launcher "
            "command \\u0027frobnicate\\u0027. (Parameter \\u0027arguments\\u0027)\"}\r\n");
  EXPECT_TRUE(ListTree(temp.Path()).empty());

  // A known command without its required --install-root also exits with 2, and the message names
  // the missing option.
  const auto missing = RunChild({kExe, "launch"}, temp.Path());
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.output.find("Missing launcher option \\u0027--install-root\\u0027."),
            std::string::npos);
}

// Each command line is run once with standard output as a closed pipe and once with no descriptor.
// The child must not end by a signal, and its exit code must match the one expected with a working
// output.
TEST(Program, ABrokenStandardOutputNeverChangesTheExitCode) {
  TempDirectory temp;
  const std::string root = temp / "install";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{kExe, "frobnicate"}, 2},
      {{kExe, "update", "--install-root", root, "--user-data", temp / "data", "--wait-pid", "1",
        "--current-version", "1.0.0", "--resume", "x"},
       2},
  };
  for (const auto& c : cases) {
    for (ChildOutput output : {ChildOutput::ClosedPipe, ChildOutput::NoDescriptor}) {
      const auto result = RunChild(c.args, temp.Path(), output);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << " output mode " << int(output);
    }
  }
}

TEST(Program, ACommandFailureIsReportedEvenWhenTheLogCannotBeWritten) {
  TempDirectory temp;
  const std::string root = temp / "install";
  // The log file cannot be opened while a directory occupies its path.
  MakeDirectories(root + "/update/launcher.log");  // a directory where the log file belongs
  const auto result = RunChild({kExe, "launch", "--install-root", root}, temp.Path());
  // A failing command exits with 1, unlike the 2 for invalid arguments. Only the shape of the JSON
  // error line is checked, since the message depends on where the launch failed.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.output.starts_with("{\"event\":\"error\",\"code\":\"")) << result.output;
  EXPECT_TRUE(result.output.ends_with("\"}\r\n")) << result.output;
}
