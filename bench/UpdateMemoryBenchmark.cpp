// The peak resident memory of a real "update" of the test launcher executable against the
// nginx fixture, from a release whose signed manifest is close to the largest the launcher
// accepts (16 MiB: about 58,000 files of a few bytes each, every one of them new, so every
// one is planned, downloaded, verified and assembled). Goal: 64 MiB. The peak is the kernel's
// account of the launcher process alone (wait4), so neither the stand-in for the running
// application nor the candidate it starts is counted.
//
// Usage: UpdateMemoryBenchmark [--quick] [directory]. Everything is generated in a fresh
// directory under `directory` (default $TMPDIR or /tmp) and removed afterwards; --quick
// publishes a tenth of the files.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FakeElectron/FakeElectronProtocol.h"
#include "FakeElectron/FakeElectronRecord.h"
#include "Support/NginxServer.h"
#include "Support/ReleaseFixture.h"
#include "Support/SampleInstallation.h"
#include "Support/StreamingChild.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/ManifestPairFetch.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Process.h"

namespace {

namespace fs = std::filesystem;
namespace FileSystem = Vorn::Platform::FileSystem;
using namespace Vorn::Bench;

constexpr double GoalMib = 64;
// With paths of "knowledge/1.1.0/dNN/fNNNNN" and sizes of two digits, each entry of the
// publisher's manifest takes 287 bytes: this many fill it to just under the launcher's limit.
constexpr int FullFileCount = 58'400;
constexpr int QuickFileCount = FullFileCount / 10;
constexpr const char* Version = "1.1.0";

// Writes `count` files of one small, distinct content each into `directory`.
void WriteManyFiles(const std::string& directory, int count) {
  std::vector<char> path(directory.size() + 32);
  for (int i = 0; i < count; ++i) {
    if (i % 1000 == 0) {
      std::snprintf(path.data(), path.size(), "%s/d%02d", directory.c_str(), i / 1000);
      FileSystem::CreateDirectories(path.data());
    }
    std::snprintf(path.data(), path.size(), "%s/d%02d/f%05d", directory.c_str(), i / 1000, i);
    Vorn::Testing::WriteFile(path.data(),
                             "update memory benchmark file " + std::to_string(i) + "\n");
  }
}

// The sample installation's release with app/main and knowledge at the new version, the
// candidate healthy, and `count` more files in knowledge.
void GenerateRelease(const std::string& install, const std::string& source, int count) {
  for (const auto& [name, componentRoot] : Vorn::Testing::SampleComponents()) {
    fs::create_directories(source + "/" + componentRoot);
    fs::copy(install + "/" + componentRoot, source + "/" + componentRoot,
             fs::copy_options::recursive);
  }
  for (const char* component : {"app/main", "knowledge"}) {
    fs::rename(source + "/" + component + "/1.0.0", source + "/" + component + "/" + Version);
  }
  Vorn::Testing::WriteFakeElectronBehaviour(
      source + "/app/main/" + Version,
      {"session-phase health-checking", "health json", "lifetime stay"});
  WriteManyFiles(source + "/knowledge/" + Version, count);
}

std::string EventName(const std::string& line) {
  try {
    const auto document = Vorn::Platform::Json::JsonDocument::Parse(line);
    if (const auto* name = document.Root().Find("event")) return name->GetString();
  } catch (const std::exception&) {
  }
  return {};
}

// Ends, on every path out, the process it holds and what that started.
class Ender {
 public:
  explicit Ender(std::optional<Vorn::Platform::Process> process = std::nullopt)
      : process_(std::move(process)) {}
  ~Ender() {
    if (process_) process_->KillTree();
  }
  Ender(const Ender&) = delete;
  Ender& operator=(const Ender&) = delete;
  Vorn::Platform::Process& Get() { return *process_; }

 private:
  std::optional<Vorn::Platform::Process> process_;
};

int Run(const std::string& parent, int count) {
  ScratchDirectory scratch(parent, "vorn-update-memory-");
  const std::string install = scratch.Path() + "/install";
  const std::string userData = scratch.Path() + "/user-data";
  const std::string records = scratch.Path() + "/records";
  const std::string source = scratch.Path() + "/source";
  Vorn::Testing::LayOutSampleInstallation(install, VORN_FAKE_ELECTRON);
  FileSystem::CreateDirectories(userData);
  FileSystem::CreateDirectories(records);
  Vorn::Testing::WriteFile(userData + "/vorn-memory.json", "{\"facts\":[1,2,3]}");
  Vorn::Testing::WriteFile(
      userData + "/update-session.json",
      std::string("{\"sessionId\":\"memory-bench\",\"phase\":\"downloading\",\"currentVersion\":"
                  "\"1.0.0\",\"targetVersion\":\"") +
          Version + "\",\"retryable\":false,\"updatedAt\":1765800000000}");

  auto start = Clock::now();
  GenerateRelease(install, source, count);
  Vorn::Testing::NginxServer& nginx = Vorn::Testing::NginxServer::Shared();
  nginx.ClearUploadRoot();
  Vorn::Testing::ReleasePublication publication;
  publication.Source = source;
  publication.Output = nginx.UploadRoot();
  publication.ProductVersion = Version;
  Vorn::Testing::PublishRelease(publication);
  DeleteTree(source);
  const auto manifestBytes = static_cast<std::int64_t>(
      FileSystem::QueryAttributes(nginx.UploadRoot() + "/stable/manifest.json").Attributes.Size);
  std::printf(
      "published %d files more than the sample, manifest of %lld bytes (%.2f MiB) (%.1f s)\n",
      count, static_cast<long long>(manifestBytes), Mib(manifestBytes),
      Seconds(Clock::now() - start));
  if (manifestBytes > Vorn::Launcher::ManifestPairFetch::MaximumManifestBytes) {
    throw Vorn::Platform::InvalidOperationException(
        "The manifest is larger than the launcher accepts.");
  }

  Ender standIn(Vorn::Platform::Process::Start({.FileName = "/bin/sleep",
                                                .Arguments = {"600"},
                                                .EnvironmentOverrides = {},
                                                .WorkingDirectory = {}}));
  start = Clock::now();
  Vorn::Testing::StreamingChild launcher(
      {VORN_TEST_LAUNCHER, "update", "--install-root", install, "--user-data", userData,
       "--wait-pid", std::to_string(standIn.Get().Id()), "--current-version", "1.0.0"},
      {std::string(Vorn::Testing::FakeElectronProtocol::RecordVariable) + "=" + records + "/"});
  std::string last;
  int events = 0;
  while (const auto line = launcher.NextLine(std::chrono::minutes(10))) {
    ++events;
    const std::string name = EventName(*line);
    if (name != "progress" && name != "preparing") last = *line;
    if (name == "ready-to-restart") standIn.Get().KillTree();
  }
  const int exitCode = launcher.Wait();
  const double seconds = Seconds(Clock::now() - start);
  if (const auto record =
          Vorn::Testing::ReadFakeElectronRecord(records + "/" + Version + ".record")) {
    Ender candidate(Vorn::Platform::Process::Open(record->ProcessId));
  }
  nginx.ClearUploadRoot();
  if (exitCode != 0 || EventName(last) != "healthy") {
    throw Vorn::Platform::InvalidOperationException("The update did not end healthy (exit code " +
                                                    std::to_string(exitCode) + ", last event " +
                                                    last + ").");
  }

  const double peakMib = static_cast<double>(launcher.PeakResidentKib()) / 1024;
  std::printf("update: %.1f s, %d events, peak resident memory %.1f MiB (goal <= %.0f MiB: %s)\n",
              seconds, events, peakMib, GoalMib, peakMib <= GoalMib ? "met" : "NOT met");
  PrintResult(Format("peak resident memory of a real `update` (signed manifest of %.1f MiB, "
                     "%d files)",
                     Mib(manifestBytes), count),
              Format("%.1f MiB", peakMib), "", "",
              GoalCell(Format("≤ %.0f MiB", GoalMib), peakMib <= GoalMib));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("UpdateMemoryBenchmark", [&] {
    const Arguments arguments = ParseArguments(argc, argv);
    return Run(ScratchParent(arguments.At(0)), arguments.Quick ? QuickFileCount : FullFileCount);
  });
}
