// Measures the install scan against the plainest way to hash the same bytes: one
// `openssl dgst -sha256` process over every file. The scan reads every byte of every active
// component on every update check, so it should cost no more than that baseline plus a
// tenth, the price of its path checks and of judging every entry before it is opened.
//
// Usage: InstallScanBenchmark [--quick] [rounds] [directory]. The install of at least 1 GiB
// (an eighth of it with --quick) is generated in a fresh directory under `directory` (default
// $TMPDIR or /tmp) and removed afterwards.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Update.Core/Planning/InstallScanner.h"

namespace {

namespace FileSystem = Vorn::Platform::FileSystem;
using Vorn::Update::Core::ComponentMap;
using Vorn::Update::Core::InstallState;
using namespace Vorn::Bench;

constexpr std::int64_t MinimumTotalBytes = std::int64_t{1} << 30;
constexpr double Goal = 1.10;

struct Component {
  const char* name;
  const char* version;
  int smallFiles;
  // Large files such as the runtime's binary or the application archive.
  int largeFiles;
};

// Shaped like a real installation: a few files of 128 MiB and thousands of small ones in
// nested directories. A quick run divides the sizes of the large files and the number of the
// small ones by QuickDivisor.
constexpr std::array<Component, 5> Components = {{
    {"runtime/electron", "33.2.1", 400, 1},
    {"app/main", "1.4.0", 1400, 1},
    {"app/vendor", "1.4.0", 900, 0},
    {"models/speech", "2.0.0", 100, 1},
    {"knowledge", "5.1.0", 1200, 0},
}};
constexpr std::int64_t LargeFileBytes = std::int64_t{128} << 20;
constexpr std::int64_t SmallFileMaximum = 340 << 10;
constexpr int QuickDivisor = 8;

class Generator {
 public:
  explicit Generator(std::string root) : root_(std::move(root)), random_(0x9E3779B97F4A7C15ULL) {}

  std::int64_t TotalBytes() const { return total_; }
  int FileCount() const { return files_; }

  void Write(const std::string& relative, std::int64_t size) {
    const std::string path = root_ + "/" + relative;
    FileSystem::CreateDirectories(FileSystem::GetDirectoryName(path));
    FileSystem::File file = FileSystem::File::CreateExclusive(path);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::int64_t left = size; left > 0;) {
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
      FillRandom(random_, std::span(chunk).first(count));
      file.WriteAll({chunk.data(), count});
      left -= static_cast<std::int64_t>(count);
    }
    file.Close();
    total_ += size;
    ++files_;
  }

  std::int64_t SmallSize() {
    return 1024 + static_cast<std::int64_t>(random_.Next() % (SmallFileMaximum - 1024));
  }

 private:
  std::string root_;
  XorShift random_;
  std::int64_t total_ = 0;
  int files_ = 0;
};

ComponentMap GenerateInstall(const std::string& root, int divisor) {
  Generator generator(root);
  ComponentMap map;
  map.InstallRoot = root;
  for (const auto& component : Components) {
    const std::string componentRoot = std::string(component.name) + "/" + component.version;
    map.Components.Set(component.name, componentRoot);
    for (int i = 0; i < component.largeFiles; ++i) {
      generator.Write(componentRoot + "/large-" + std::to_string(i) + ".bin",
                      LargeFileBytes / divisor);
    }
    for (int i = 0; i < component.smallFiles / divisor; ++i) {
      // Two levels of directories, about thirty files in each.
      const std::string relative = "d" + std::to_string(i / 240) + "/e" +
                                   std::to_string(i / 30 % 8) + "/f" + std::to_string(i) + ".dat";
      generator.Write(componentRoot + "/" + relative, generator.SmallSize());
    }
  }
  if (generator.TotalBytes() < MinimumTotalBytes / divisor) {
    generator.Write("knowledge/5.1.0/filler.bin",
                    MinimumTotalBytes / divisor - generator.TotalBytes());
  }
  std::printf("generated %d files, %.2f GiB, under %s\n", generator.FileCount(),
              Gib(generator.TotalBytes()), root.c_str());
  return map;
}

double ScanSeconds(const ComponentMap& map, const InstallState& recorded,
                   InstallState* result = nullptr) {
  const auto start = Clock::now();
  InstallState state = Vorn::Update::Core::InstallScanner::VerifyAsync(map, recorded);
  const auto elapsed = Clock::now() - start;
  if (result != nullptr) *result = std::move(state);
  return Seconds(elapsed);
}

double OpensslSeconds(const Vorn::Platform::ProcessStartInfo& start) {
  return RunTimed(start, "openssl dgst failed.");
}

int Run(int rounds, const std::string& parent, int divisor) {
  ScratchDirectory scratch(parent, "vorn-install-scan-");
  const ComponentMap map = GenerateInstall(scratch.Path(), divisor);
  InstallState recorded;
  recorded.ProductVersion = "1.0.0";

  // The first scan brings every file into the page cache, so that both sides hash from
  // memory and the comparison is of the code, not of the disk.
  InstallState scanned;
  const double cold = ScanSeconds(map, recorded, &scanned);
  std::int64_t bytes = 0;
  Vorn::Platform::ProcessStartInfo openssl{.FileName = FindTool("openssl"),
                                           .Arguments = {"dgst", "-sha256", "-out", "/dev/null"},
                                           .EnvironmentOverrides = {},
                                           .WorkingDirectory = {}};
  for (const auto& file : scanned.Files) {
    openssl.Arguments.push_back(scratch.Path() + "/" + file.Path);
    bytes += file.Size;
  }
  std::printf("warm-up: scan %.3f s (%zu files); openssl %.3f s\n", cold, scanned.Files.size(),
              OpensslSeconds(openssl));

  std::vector<double> ratios;
  std::vector<double> scans;
  std::vector<double> baselines;
  const double gib = Gib(bytes);
  for (int round = 1; round <= rounds; ++round) {
    // Alternating the order spreads what one side leaves behind over both.
    double scan = 0;
    double baseline = 0;
    if (round % 2 == 1) {
      scan = ScanSeconds(map, recorded);
      baseline = OpensslSeconds(openssl);
    } else {
      baseline = OpensslSeconds(openssl);
      scan = ScanSeconds(map, recorded);
    }
    ratios.push_back(scan / baseline);
    scans.push_back(scan);
    baselines.push_back(baseline);
    std::printf("round %d: scan %.3f s (%.2f GiB/s), openssl %.3f s (%.2f GiB/s), ratio %.3f\n",
                round, scan, gib / scan, baseline, gib / baseline, scan / baseline);
  }
  PrintMedianRatio("scan/openssl", ratios, Goal);
  PrintResult(Format("scan of %s in %zu files against `openssl dgst -sha256` (%d rounds)",
                     SizeText(bytes).c_str(), scanned.Files.size(), rounds),
              Format("%.3f s", Median(scans)), Format("%.3f s", Median(baselines)),
              Format("%.3f", Median(ratios)),
              GoalCell(Format("≤ %.2f", Goal), Median(ratios) <= Goal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("InstallScanBenchmark", [&] {
    const Arguments arguments = ParseArguments(argc, argv);
    const int rounds = arguments.At(0) ? std::max(3, std::stoi(arguments.At(0))) : 5;
    return Run(rounds, ScratchParent(arguments.At(1)), arguments.Quick ? QuickDivisor : 1);
  });
}
