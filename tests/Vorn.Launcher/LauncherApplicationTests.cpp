/*
 * Runs LauncherApplication with a command that fails inside it. It checks that the failure becomes
 * exit code 1, one log line of event name and exception type, and one JSON error line on the
 * reporter. It also checks that a log or writer that throws leaves the exit code at 1. The inline
 * progress sink and the token generator of LauncherServices are checked on their own.
 */
#include <gtest/gtest.h>

#include "Support/StringWriter.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/FileLauncherLog.h"
#include "Vorn.Launcher/JsonLineReporter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Platform::CancellationToken;
using Vorn::Testing::TempDirectory;

namespace {

// A launch that fails before it touches anything: the update lease refuses a blank install
// root with an argument error that names its parameter.
LauncherCommand FailingCommand() { return LaunchArguments(""); }

// Keeps each Write as one "event|detail" string, so a test can compare the whole log as one
// vector.
class RecordingLog final : public ILauncherLog {
 public:
  void Write(std::string_view eventName, std::string_view detail) override {
    lines.push_back(std::string(eventName) + "|" + std::string(detail));
  }
  std::vector<std::string> lines;
};

// Fails every write with an IOException, so the application's handling of a log that cannot be
// written can be checked.
class ThrowingLog final : public ILauncherLog {
 public:
  void Write(std::string_view, std::string_view) override {
    throw Vorn::Platform::IOException("The log cannot be written.");
  }
};

}  // namespace

TEST(LauncherApplication, TurnsAnUnhandledFailureIntoALogLineAnErrorEventAndExitCodeOne) {
  Vorn::Testing::StringWriter out;
  auto log = std::make_shared<RecordingLog>();
  auto services = std::make_shared<LauncherServices>();
  services->Reporter = std::make_shared<JsonLineReporter>(out);
  services->Log = log;
  LauncherApplication application(services);

  EXPECT_EQ(application.RunAsync(FailingCommand(), CancellationToken::None()), 1);
  EXPECT_EQ(log->lines, std::vector<std::string>{"error|ArgumentException"});
  EXPECT_EQ(out.Text(),
            "{\"event\":\"error\",\"code\":\"ArgumentException\",\"message\":\"The install root is "
            "required. (Parameter \\u0027installRoot\\u0027)\"}\r\n");
}

TEST(LauncherApplication, ABrokenLogOrOutputNeverChangesTheExitCode) {
  struct Case {
    bool logFails;
    bool outputFails;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    Vorn::Testing::StringWriter good;
    Vorn::Testing::FailingWriter bad;
    auto services = std::make_shared<LauncherServices>();
    services->Reporter = c.outputFails ? std::make_shared<JsonLineReporter>(bad)
                                       : std::make_shared<JsonLineReporter>(good);
    services->Log = c.logFails ? std::shared_ptr<ILauncherLog>(std::make_shared<ThrowingLog>())
                               : std::make_shared<RecordingLog>();
    LauncherApplication application(services);
    // Streaming the two flags names the failing case: for example, "10" means a broken log with
    // working output.
    EXPECT_EQ(application.RunAsync(FailingCommand(), CancellationToken::None()), 1)
        << c.logFails << c.outputFails;
    // With only the log broken, the error event must still reach the output.
    if (!c.outputFails) {
      EXPECT_NE(good.Text().find("\"code\":\"ArgumentException\""), std::string::npos);
    }
  }
}

TEST(LauncherApplication, InlineProgressCallsItsCallbackAtOnce) {
  std::vector<int> seen;
  // Report calls the callback before it returns, so seen already holds 3 and then 4, in order,
  // when it is checked.
  LauncherApplication::InlineProgress<int> sink([&](const int& value) { seen.push_back(value); });
  sink.Report(3);
  sink.Report(4);
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST(LauncherServices, CreatesFreshLowerCaseHexTokens) {
  const std::string a = LauncherServices::CreateToken();
  const std::string b = LauncherServices::CreateToken();
  // Tokens are 64 lower-case hex digits, and two calls in a row must give different values.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}
