// The cost of the launcher in front of the application: the wall time of
// "Vorn.Launcher.exe launch" on a sample installation until the application has started
// (the launcher exits once its start has succeeded), against a bare start of the same
// "electron.exe" with the same arguments and environment, alternating, with no marker
// pending. Goal: the median of the launch at most 5 ms above the median of the bare start.
// Also the peak resident memory of one launch, from the kernel's account of the launcher
// process (the application it starts is not counted).
//
//   LaunchBenchmark [rounds (50)] [scratch parent directory]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Support/SampleInstallation.h"
#include "Support/StreamingChild.h"
#include "Vorn.Launcher/LauncherApplication.h"

namespace {

using namespace Vorn::Bench;
namespace Platform = Vorn::Platform;

constexpr double GoalMilliseconds = 5.0;

// posix_spawn of the application, timed until the start has returned; its exit is awaited
// outside the measurement.
double BareStart(const Platform::ProcessStartInfo& start) {
  const auto begin = Clock::now();
  auto process = Platform::Process::Start(start);
  const auto elapsed = Clock::now() - begin;
  process.WaitForExit({});
  return Seconds(elapsed);
}

int Run(int rounds, const std::string& parent) {
  ScratchDirectory scratch(parent, "vorn-launch-bench-");
  const std::string root = scratch.Path() + "/install";
  const std::string electron = Vorn::Testing::LayOutSampleInstallation(root, VORN_FAKE_ELECTRON);

  Platform::ProcessStartInfo launcher;
  launcher.FileName = VORN_LAUNCHER_EXE;
  launcher.Arguments = {"launch", "--install-root", root};
  // The same start the launcher makes, built by its own code.
  const auto launch = Vorn::Launcher::LauncherApplication::BuildCurrentLaunch(
      root, Vorn::Launcher::LauncherServices::CreateToken(),
      Vorn::Launcher::LauncherApplication::CreateHealthPath(
          root, Vorn::Launcher::LauncherArguments::ValidateTransactionId("launch-bench")),
      std::nullopt, std::nullopt);
  const Platform::ProcessStartInfo bare{
      .FileName = launch.FileName,
      .Arguments = launch.Arguments,
      .EnvironmentOverrides = launch.Environment,
      .WorkingDirectory = Platform::FileSystem::GetDirectoryName(electron)};

  // One of each first, so that both programs are in the page cache.
  RunTimed(launcher, "The launcher failed.");
  BareStart(bare);
  std::vector<double> launched;
  std::vector<double> started;
  for (int round = 0; round < rounds; ++round) {
    launched.push_back(RunTimed(launcher, "The launcher failed."));
    started.push_back(BareStart(bare));
  }
  const double launchMs = Median(launched) * 1000;
  const double bareMs = Median(started) * 1000;
  const double difference = launchMs - bareMs;
  std::printf("launch: median %.3f ms over %d rounds\n", launchMs, rounds);
  std::printf("bare start: median %.3f ms over %d rounds\n", bareMs, rounds);
  std::printf("difference: %.3f ms (goal <= %.1f ms: %s)\n", difference, GoalMilliseconds,
              difference <= GoalMilliseconds ? "met" : "NOT met");
  PrintResult(Format("launch against a bare start of the application (%d rounds)", rounds),
              Format("%.2f ms", launchMs), Format("%.2f ms", bareMs),
              Format("%+.2f ms", difference),
              GoalCell(Format("≤ +%.0f ms", GoalMilliseconds), difference <= GoalMilliseconds));

  Vorn::Testing::StreamingChild measured({launcher.FileName, "launch", "--install-root", root});
  if (measured.Wait() != 0) throw Platform::IOException("The launcher failed.");
  const double peakMib = static_cast<double>(measured.PeakResidentKib()) / 1024;
  std::printf("peak resident memory of a launch: %.1f MiB\n", peakMib);
  PrintResult("peak resident memory of a `launch`", Format("%.1f MiB", peakMib), "", "", "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("LaunchBenchmark", [&] {
    const Arguments arguments = ParseArguments(argc, argv);
    const int rounds = arguments.At(0) ? std::atoi(arguments.At(0)) : 50;
    if (rounds < 1) throw Platform::ArgumentException("The number of rounds must be positive.");
    return Run(rounds, ScratchParent(arguments.At(1)));
  });
}
