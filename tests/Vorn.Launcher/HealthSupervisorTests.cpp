/*
 * Drives HealthSupervisor against the real file system and a fake clock whose time moves only
 * inside Delay, so each polling round leaves one recorded wait. A test changes the file, the
 * process or the clock between rounds through onDelay. Supervision bundles a temporary health
 * directory, the fake clock, a fake process and the supervisor, and its Wait always asks for
 * kToken. The last test checks SystemLauncherClock against real time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/HealthSupervisor.h"
#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/SystemLauncherClock.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace std::chrono_literals;
using Vorn::Platform::CancellationToken;
using Vorn::Platform::UtcTime;
using namespace Vorn::Testing;

namespace {

// 64 lower-case hex characters; the case table shows the upper-case spelling is refused.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Time moves only when the supervisor waits. `onDelay` runs after each wait, so a test can
// act between rounds (write the file, end the process, let the clock jump).
class FakeClock final : public ILauncherClock {
 public:
  UtcTime UtcNow() const override { return now; }
  void Delay(std::chrono::steady_clock::duration duration,
             const CancellationToken& cancellation) override {
    // Throwing before recording means a cancelled Delay neither adds a wait nor moves the time.
    cancellation.ThrowIfCancellationRequested();
    waits.push_back(duration);
    now += std::chrono::duration_cast<Vorn::Platform::Ticks>(duration);
    // The round passed on is the 1-based count of waits so far.
    if (onDelay) onDelay(waits.size());
  }

  UtcTime now = UtcTime{} + std::chrono::hours(24 * 365 * 50);
  std::vector<std::chrono::steady_clock::duration> waits;
  std::function<void(std::size_t round)> onDelay;
};

// Only `exited` matters to these tests; the other members do nothing.
class FakeProcess final : public ILauncherProcess {
 public:
  bool HasExited() override { return exited; }
  void WaitForExitAsync(const CancellationToken&) override {}
  void Dispose() override {}
  void TerminateAsync(const CancellationToken&) override {}
  bool exited = false;
};

struct Supervision {
  TempDirectory temp;
  // Members initialise in declaration order, so temp must come before the path built from it.
  std::string healthPath = temp / "health/tx.json";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeProcess process;
  // The clock is shared with the test, which reads its waits and time after Wait returns.
  HealthSupervisor supervisor{std::make_shared<PhysicalLauncherFileSystem>(), clock};

  // Only the directory is made, so a test that writes nothing polls a missing file.
  Supervision() { Vorn::Testing::MakeDirectories(temp / "health"); }
  HealthResult Wait(std::chrono::steady_clock::duration timeout = 30s,
                    const CancellationToken& cancellation = CancellationToken::None()) {
    return supervisor.WaitAsync(process, healthPath, kToken, timeout, cancellation);
  }
};

}  // namespace

// Plain text counts after trimming whitespace, and JSON counts only as an object with a string
// member named exactly "token"; each case is checked both by a direct ContainsToken call and by a
// one-second Wait.
TEST(HealthSupervisor, AcceptsTheTokenInEitherFormAndNothingElse) {
  const std::string token = kToken;
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool accepted;
  } cases[] = {
      {token, true},
      {token + "\n", true},
      {" \t" + token + "\r\n", true},
      {upper, false},
      {"\xEF\xBB\xBF" + token, false},
      {"{\"token\":\"" + token + "\"}", true},
      {"{\"other\":1,\"token\":\"" + token + "\"}", true},
      {"{\"Token\":\"" + token + "\"}", false},
      {"[\"" + token + "\"]", false},
      {"{\"token\":5}", false},
      {"\xEF\xBB\xBF{\"token\":\"" + token + "\"}", false},
      // A repeated member: the last one counts.
      {"{\"token\":\"wrong\",\"token\":\"" + token + "\"}", true},
      {"{\"token\":\"" + token + "\",\"token\":\"wrong\"}", false},
      {"{\"token\":\"" + token + "\",}", false},
      {"\"" + token + "\"", false},
      {token + "\xFF", false},
      {"", false},
  };
  // A fresh Supervision per case keeps one case's file and clock from reaching the next.
  for (const auto& c : cases) {
    Supervision s;
    WriteFile(s.healthPath, c.content);
    EXPECT_EQ(s.supervisor.ContainsToken(s.healthPath, kToken), c.accepted) << c.content;
    EXPECT_EQ(s.Wait(1s), c.accepted ? HealthResult::Healthy : HealthResult::TimedOut) << c.content;
  }
}

// 30 s at 250 ms per round is 120 waits, ending with the clock exactly on the deadline.
TEST(HealthSupervisor, PollsEveryQuarterSecondAndTimesOutAtTheDeadline) {
  Supervision s;
  WriteFile(s.healthPath, "not the token");
  const UtcTime start = s.clock->now;
  EXPECT_EQ(s.Wait(30s), HealthResult::TimedOut);
  EXPECT_EQ(s.clock->now - start, 30s);
  ASSERT_EQ(s.clock->waits.size(), 120u);
  for (const auto wait : s.clock->waits) EXPECT_EQ(wait, 250ms);
}

TEST(HealthSupervisor, TheLastWaitIsCutToTheDeadlineAndNeverNegative) {
  // 600 ms: two full waits and one of 100 ms, then the time-out.
  Supervision s;
  EXPECT_EQ(s.Wait(600ms), HealthResult::TimedOut);
  EXPECT_EQ(s.clock->waits,
            (std::vector<std::chrono::steady_clock::duration>{250ms, 250ms, 100ms}));

  // A round that itself runs past the deadline (a slow disk, a suspended machine) is
  // followed by a wait of zero, and then the time-out.
  Supervision late;
  late.clock->onDelay = [&](std::size_t round) {
    // After the first 250 ms wait the clock jumps 40 s, well past the 30 s deadline; the test
    // expects no further Delay call.
    if (round == 1) late.clock->now += std::chrono::seconds(40);
  };
  EXPECT_EQ(late.Wait(30s), HealthResult::TimedOut);
  EXPECT_EQ(late.clock->waits.size(), 1u);
}

TEST(HealthSupervisor, WaitsForAHealthFileThatAppearsOrIsCompletedLater) {
  Supervision s;
  // A cut-off JSON document is not accepted; it is completed after the third wait, so the fourth
  // look succeeds after three waits.
  WriteFile(s.healthPath, "{\"token\":\"" + std::string(kToken).substr(0, 10));
  s.clock->onDelay = [&](std::size_t round) {
    if (round == 3) WriteFile(s.healthPath, std::string("{\"token\":\"") + kToken + "\"}");
  };
  EXPECT_EQ(s.Wait(), HealthResult::Healthy);
  EXPECT_EQ(s.clock->waits.size(), 3u);

  Supervision missing;
  // A missing file is treated like one without the token: the supervisor keeps polling until it
  // appears after round 5.
  missing.clock->onDelay = [&](std::size_t round) {
    if (round == 5) WriteFile(missing.healthPath, kToken);
  };
  EXPECT_EQ(missing.Wait(), HealthResult::Healthy);
  EXPECT_EQ(missing.clock->waits.size(), 5u);
}

TEST(HealthSupervisor, AnExitSeenInARoundWinsOverTheToken) {
  Supervision s;
  s.clock->onDelay = [&](std::size_t round) {
    // The exit is set after the second wait, so the result comes after two waits with no token
    // ever written.
    if (round == 2) s.process.exited = true;
  };
  EXPECT_EQ(s.Wait(), HealthResult::ProcessExited);
  EXPECT_EQ(s.clock->waits.size(), 2u);

  // Written and exited before the next round looks: the exit is what counts.
  Supervision wroteAndExited;
  // Both happen after the first wait, so the next look sees an exited process and a valid token
  // together.
  wroteAndExited.clock->onDelay = [&](std::size_t) {
    WriteFile(wroteAndExited.healthPath, kToken);
    wroteAndExited.process.exited = true;
  };
  EXPECT_EQ(wroteAndExited.Wait(), HealthResult::ProcessExited);
}

TEST(HealthSupervisor, RefusesATimeOutOfZeroOrLessAndEndsOnCancellation) {
  Supervision s;
  // Zero and negative timeouts are refused before any polling, with the exact argument message.
  for (const auto timeout : {0ms, -1ms}) {
    EXPECT_EQ(FailureOf([&] { s.Wait(timeout); }),
              "ArgumentOutOfRangeException: Specified argument was out of the range of valid "
              "values. (Parameter 'timeout')");
  }
  Vorn::Platform::CancellationSource source;
  s.clock->onDelay = [&](std::size_t round) {
    // Cancelling after the second wait ends the run with OperationCanceledException rather than a
    // health result.
    if (round == 2) source.Cancel();
  };
  EXPECT_EQ(FailureOf([&] { s.Wait(30s, source.Token()); }),
            "OperationCanceledException: The operation was canceled.");
}

TEST(HealthSupervisor, DeniedAccessToTheHealthFileEndsTheSupervision) {
  // Root reads any file, so the supervision runs in a child that has dropped its privileges;
  // the file is visible to it but not readable.
  Supervision s;
  WriteFile(s.healthPath, kToken);
  ::chmod(s.temp.Path().c_str(), 0755);
  ::chmod((s.temp / "health").c_str(), 0755);
  ::chmod(s.healthPath.c_str(), 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // setgid must come before setuid, since a process without root can no longer change its group;
    // a failed drop exits with 100 so the parent's check fails.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // _exit keeps the child from running the test framework's exit handlers; it reports 0 only
    // when the failure begins with UnauthorizedAccessException.
    const std::string failure = FailureOf([&] { s.Wait(); });
    ::_exit(failure.rfind("UnauthorizedAccessException:", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The first reading must fall between the system time taken before construction and one minute
// after it, and a 20 ms Delay must move UtcNow by at least 20 ms; a zero Delay returns, and an
// already cancelled token makes Delay throw.
TEST(SystemLauncherClock, FollowsTheMonotonicClockFromTheTimeItWasMade) {
  const UtcTime before = Vorn::Platform::UtcNow();
  SystemLauncherClock clock;
  const UtcTime first = clock.UtcNow();
  EXPECT_GE(first, before);
  EXPECT_LT(first - before, 1min);
  clock.Delay(20ms, CancellationToken::None());
  EXPECT_GE(clock.UtcNow() - first, 20ms);

  clock.Delay(0ms, CancellationToken::None());
  Vorn::Platform::CancellationSource source;
  source.Cancel();
  EXPECT_EQ(FailureOf([&] { clock.Delay(10s, source.Token()); }),
            "OperationCanceledException: The operation was canceled.");
}
