// Measures one whole update transaction (prepare, activate, commit) of a generated release of
// at least 1 GiB in a few thousand files, half of whose contents are already installed, served
// by the nginx fixture over TLS. Prints the time of each step, the bytes hashed, the bytes
// written and fsynced, the fixed cost of one download (the intercept of each download's time
// against its size), and, on the same release in the same run, the floor of the work: the
// plainest tools fetching the same downloads (`curl --http1.1`, one connection), copying the
// release's files into a new tree, `sync`, and one `openssl dgst -sha256` pass over the
// release. The transaction's time, the floor, their ratio and its goal come last.
//
// Usage: UpdateTransactionBenchmark [--quick] [directory]. Everything is generated in a fresh
// directory under `directory` (default $TMPDIR or /tmp) and removed afterwards; --quick makes
// an eighth of the files and bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Support/NginxServer.h"
#include "Support/ReleaseFixture.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Update.Core/Download/UriReference.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Planning/InstallScanner.h"
#include "Vorn.Update.Core/Planning/UpdatePlanner.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

namespace {

namespace FileSystem = Vorn::Platform::FileSystem;
using namespace Vorn::Update::Core;
using namespace Vorn::Bench;

constexpr std::int64_t MinimumTotalBytes = std::int64_t{1} << 30;
// The whole transaction against the floor of its work, and what one download may cost beyond
// its bytes.
constexpr double RatioGoal = 3.0;
constexpr double FixedCostGoalMs = 1.5;

struct Component {
  const char* name;
  int files;
};

constexpr std::array<Component, 5> Components = {{
    {"runtime/electron", 600},
    {"app/main", 800},
    {"app/vendor", 700},
    {"models/whisper", 100},
    {"knowledge", 800},
}};
constexpr std::int64_t SmallestFile = 4 << 10;
constexpr std::int64_t LargestFile = 700 << 10;
constexpr int QuickDivisor = 8;

struct Generated {
  int files = 0;
  int installedFiles = 0;
  std::int64_t bytes = 0;
  std::int64_t installedBytes = 0;
};

// Writes `size` bytes of the content numbered `seed` to every path given.
void WriteContent(const std::vector<std::string>& paths, std::uint64_t seed, std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // Odd, so never the zero state that would stay zero.
  XorShift random((seed * 0x9E3779B97F4A7C15ULL) | 1);
  FillRandom(random, bytes);
  for (const std::string& path : paths) {
    FileSystem::CreateDirectories(FileSystem::GetDirectoryName(path));
    FileSystem::File file = FileSystem::File::CreateExclusive(path);
    file.WriteAll(bytes);
    file.Close();
  }
}

// The release (2.0.0 of every component) in `source`, and the installation (1.0.0 of every
// component) holding every other file of the release with the same content and path.
Generated Generate(const std::string& source, const std::string& install, int divisor) {
  Generated generated;
  XorShift sizes(43);
  ComponentMap current{install, ComponentDictionary(KeyComparison::Ordinal)};
  std::uint64_t seed = 1;
  for (const Component& component : Components) {
    const std::string name = component.name;
    current.Components.Set(name, name + "/1.0.0");
    for (int i = 0; i < component.files / divisor; ++i, ++seed) {
      const std::string relative =
          "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
      const std::int64_t size =
          SmallestFile + static_cast<std::int64_t>(sizes.Next() % (LargestFile - SmallestFile));
      std::vector<std::string> paths = {source + "/" + name + "/2.0.0/" + relative};
      if (i % 2 == 0) {
        paths.push_back(install + "/" + name + "/1.0.0/" + relative);
        ++generated.installedFiles;
        generated.installedBytes += size;
      }
      WriteContent(paths, seed, size);
      ++generated.files;
      generated.bytes += size;
    }
  }
  if (generated.bytes < MinimumTotalBytes / divisor) {
    const std::int64_t filler = MinimumTotalBytes / divisor - generated.bytes;
    WriteContent({source + "/knowledge/2.0.0/filler.bin"}, seed, filler);
    ++generated.files;
    generated.bytes += filler;
  }
  ComponentPointerStore(install).Activate(current);
  return generated;
}

// What the platform layer was asked to change, counted through its observer; an fsynced
// file counts with its size when the sync was asked for.
struct DiskCounters {
  std::map<FileSystem::Mutation, std::int64_t> calls;
  std::int64_t fsyncedBytes = 0;
};

// This process's I/O accounting: bytes handed to write(2) and bytes sent to storage.
std::map<std::string, std::int64_t> ProcessIo() {
  std::map<std::string, std::int64_t> values;
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) values[key.substr(0, key.size() - 1)] = value;
  return values;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  return FileSystem::ReadAllBytes(path);
}

// When each download's partial file was created (its response headers had arrived), in
// order; the time from one to the next is that download's whole cost, its verification,
// durability and the next request included.
struct DownloadStart {
  Clock::time_point At;
  std::string PartPath;
};

// Least squares of seconds against bytes: the intercept is what a download costs whatever its
// size, the slope what each byte adds.
struct LineFit {
  double Intercept = 0;
  double Slope = 0;
};

LineFit FitLine(const std::vector<std::pair<double, double>>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  if (n < 2 || denominator == 0) return {};
  const double slope = (n * sxy - sx * sy) / denominator;
  return {(sy - slope * sx) / n, slope};
}

LineFit FitDownloadCost(const std::vector<DownloadStart>& starts, const UpdatePlan& plan) {
  std::map<std::string, std::int64_t> sizes;
  for (const PlannedDownload& download : plan.Downloads) {
    std::string name = download.Sha256;
    for (char& c : name) c = Vorn::Platform::Text::AsciiToLower(c);
    sizes[name + ".part"] = download.Size;
  }
  std::vector<std::pair<double, double>> points;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    const auto size = sizes.find(FileSystem::GetFileName(starts[i].PartPath));
    if (size == sizes.end()) continue;
    points.emplace_back(static_cast<double>(size->second),
                        Seconds(starts[i + 1].At - starts[i].At));
  }
  return FitLine(points);
}

// The plainest tools doing the transaction's work on the same release: every download
// fetched over one connection, every file of the release copied into a new tree, all of it
// made durable, and one hashing pass.
struct Floor {
  double Curl = 0;
  double Copy = 0;
  double Sync = 0;
  double Openssl = 0;
  double Total() const { return Curl + Copy + Sync + Openssl; }
};

Floor MeasureFloor(const std::string& scratch, const std::string& storeRoot,
                   const ReleaseManifest& manifest, const UpdatePlan& plan,
                   const std::vector<std::string>& downloadUrls) {
  Floor floor;
  const std::string downloads = scratch + "/floor-downloads";
  const std::string copy = scratch + "/floor-copy";
  FileSystem::CreateDirectory(downloads);

  // One curl for all downloads, so that it keeps one connection, as the transaction does.
  std::string config;
  for (std::size_t i = 0; i < plan.Downloads.size(); ++i) {
    config += "url = \"" + downloadUrls[i] + "\"\noutput = \"" + downloads + "/" +
              plan.Downloads[i].Sha256 + "\"\n";
  }
  const std::string configPath = scratch + "/floor-curl.config";
  // A scratch file for curl: a plain stream is enough (and the atomic write's default options
  // trip GCC 12's false -Wmaybe-uninitialized at -O3 here).
  std::ofstream(configPath, std::ios::binary | std::ios::trunc) << config;
  const std::string authority = Vorn::Testing::NginxServer::AuthorityCertificateFile();
  floor.Curl = RunTimed({.FileName = FindTool("curl"),
                         .Arguments = {"--http1.1", "--silent", "--show-error", "--fail",
                                       "--cacert", authority, "--config", configPath},
                         .EnvironmentOverrides = {},
                         .WorkingDirectory = {}},
                        "curl failed.");

  floor.Copy = RunTimed({.FileName = FindTool("cp"),
                         .Arguments = {"-r", storeRoot, copy},
                         .EnvironmentOverrides = {},
                         .WorkingDirectory = {}},
                        "cp failed.");
  // One flush of the file system that holds both trees.
  floor.Sync = RunTimed({.FileName = FindTool("sync"),
                         .Arguments = {"--file-system", scratch},
                         .EnvironmentOverrides = {},
                         .WorkingDirectory = {}},
                        "sync failed.");

  Vorn::Platform::ProcessStartInfo openssl{.FileName = FindTool("openssl"),
                                           .Arguments = {"dgst", "-sha256", "-out", "/dev/null"},
                                           .EnvironmentOverrides = {},
                                           .WorkingDirectory = {}};
  for (const ReleaseFile& file : manifest.Files) {
    openssl.Arguments.push_back(Vorn::Testing::NginxServer::Shared().UploadRoot() + "/" + file.Url);
  }
  floor.Openssl = RunTimed(openssl, "openssl dgst failed.");
  DeleteTree(downloads);
  DeleteTree(copy);
  return floor;
}

int Run(const std::string& parent, int divisor) {
  ScratchDirectory scratch(parent, "vorn-transaction-bench-");
  const std::string source = scratch.Path() + "/source";
  const std::string install = scratch.Path() + "/install";
  const std::string userData = scratch.Path() + "/user-data";

  auto start = Clock::now();
  const Generated generated = Generate(source, install, divisor);
  for (const char* name : {"vorn.env", "conversation-history.json", "vorn-memory.json"}) {
    WriteContent({userData + "/" + name}, 7, 64 << 10);
  }
  std::printf(
      "generated %d release files, %.2f GiB; %d of them (%.2f GiB) already installed "
      "(%.1f s)\n",
      generated.files, Gib(generated.bytes), generated.installedFiles,
      Gib(generated.installedBytes), Seconds(Clock::now() - start));

  Vorn::Testing::NginxServer& nginx = Vorn::Testing::NginxServer::Shared();
  nginx.ClearUploadRoot();
  start = Clock::now();
  Vorn::Testing::ReleasePublication publication;
  publication.Source = source;
  publication.Output = nginx.UploadRoot();
  publication.ProductVersion = "2.0.0";
  Vorn::Testing::PublishRelease(publication);
  DeleteTree(source);
  std::printf("published to %s (%.1f s)\n", Vorn::Testing::NginxServer::BaseAddress().c_str(),
              Seconds(Clock::now() - start));

  const ReleaseManifest manifest = ManifestReader::ReadVerified(
      ReadAll(nginx.UploadRoot() + "/stable/manifest.json"),
      ReadAll(nginx.UploadRoot() + "/stable/manifest.sig"), Vorn::Testing::TestSigningPublicKey());
  const ComponentPointerStore pointers(install);
  start = Clock::now();
  const InstallState installed =
      InstallScanner::VerifyAsync(pointers.Read(pointers.CurrentPath()), InstallState{});
  const UpdatePlan plan = UpdatePlanner::Create(manifest, installed);
  std::printf(
      "scanned and planned (not part of the transaction): %.2f s; %zu downloads, "
      "%.2f GiB\n",
      Seconds(Clock::now() - start), plan.Downloads.size(), Gib(plan.DownloadBytes));

  Vorn::Platform::HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = Vorn::Testing::NginxServer::AuthorityCertificate();
  std::shared_ptr<Vorn::Platform::IHttpClient> client = Vorn::Platform::CreateHttpClient(settings);

  DiskCounters counters;
  std::vector<DownloadStart> downloadStarts;
  downloadStarts.reserve(plan.Downloads.size());
  FileSystem::SetMutationObserver([&](FileSystem::Mutation mutation, std::string_view path) {
    ++counters.calls[mutation];
    if (mutation == FileSystem::Mutation::Create && path.ends_with(".part")) {
      downloadStarts.push_back({Clock::now(), std::string(path)});
    }
    if (mutation == FileSystem::Mutation::Sync) {
      const auto query = FileSystem::QueryAttributes(path);
      if (query.Status == FileSystem::AttributeStatus::Found) {
        counters.fsyncedBytes += query.Attributes.Size;
      }
    }
  });
  const std::uint64_t hashedBefore = Vorn::Platform::Crypto::BytesHashed();
  const auto ioBefore = ProcessIo();

  const UpdateLayout layout(install, userData);
  const auto begin = Clock::now();
  UpdateTransaction transaction(layout, client);
  const auto prepared =
      transaction.PrepareAsync(&plan, Vorn::Testing::NginxServer::BaseAddress(), nullptr);
  const auto preparedAt = Clock::now();
  transaction.Activate(prepared);
  const auto activatedAt = Clock::now();
  transaction.Commit();
  const auto committedAt = Clock::now();

  FileSystem::SetMutationObserver({});
  const std::uint64_t hashed = Vorn::Platform::Crypto::BytesHashed() - hashedBefore;
  auto ioAfter = ProcessIo();

  std::printf(
      "transaction: %.2f s in all (prepare %.2f s, activate %.2f s, commit %.2f s); "
      "%d downloads of %.2f GiB\n",
      Seconds(committedAt - begin), Seconds(preparedAt - begin), Seconds(activatedAt - preparedAt),
      Seconds(committedAt - activatedAt), prepared->DownloadCount(),
      Gib(prepared->DownloadBytes()));
  std::printf("bytes hashed: %llu (%.2f GiB, %.2f times the release)\n",
              static_cast<unsigned long long>(hashed), Gib(static_cast<std::int64_t>(hashed)),
              static_cast<double>(hashed) / static_cast<double>(generated.bytes));
  std::printf(
      "bytes written: %lld handed to write(2) (%.2f GiB), %lld sent to storage (%.2f "
      "GiB), in %lld write calls\n",
      static_cast<long long>(ioAfter["wchar"] - ioBefore.at("wchar")),
      Gib(ioAfter["wchar"] - ioBefore.at("wchar")),
      static_cast<long long>(ioAfter["write_bytes"] - ioBefore.at("write_bytes")),
      Gib(ioAfter["write_bytes"] - ioBefore.at("write_bytes")),
      static_cast<long long>(counters.calls[FileSystem::Mutation::Write]));
  std::printf("bytes fsynced: %lld (%.2f GiB) in %lld file syncs, and %lld directory syncs\n",
              static_cast<long long>(counters.fsyncedBytes), Gib(counters.fsyncedBytes),
              static_cast<long long>(counters.calls[FileSystem::Mutation::Sync]),
              static_cast<long long>(counters.calls[FileSystem::Mutation::SyncDirectory]));
  std::printf(
      "other calls: %lld creates, %lld renames, %lld unlinks, %lld mkdirs, %lld rmdirs, "
      "%lld chmods\n",
      static_cast<long long>(counters.calls[FileSystem::Mutation::Create]),
      static_cast<long long>(counters.calls[FileSystem::Mutation::Rename]),
      static_cast<long long>(counters.calls[FileSystem::Mutation::Unlink]),
      static_cast<long long>(counters.calls[FileSystem::Mutation::MakeDirectory]),
      static_cast<long long>(counters.calls[FileSystem::Mutation::RemoveDirectory]),
      static_cast<long long>(counters.calls[FileSystem::Mutation::ChangeMode]));

  const LineFit cost = FitDownloadCost(downloadStarts, plan);
  std::printf(
      "per-download fixed cost (intercept of download time against size, %zu downloads): "
      "%.2f ms, plus %.2f ms per MiB (goal <= %.1f ms: %s)\n",
      downloadStarts.size(), cost.Intercept * 1e3, cost.Slope * 1e3 * (1 << 20), FixedCostGoalMs,
      cost.Intercept * 1e3 <= FixedCostGoalMs ? "met" : "NOT met");

  std::vector<std::string> downloadUrls;
  for (const PlannedDownload& download : plan.Downloads) {
    downloadUrls.push_back(
        UriReference::Resolve(Vorn::Testing::NginxServer::BaseAddress(), download.Url));
  }
  std::int64_t releaseBytes = 0;
  for (const ReleaseFile& file : manifest.Files) releaseBytes += file.Size;
  const Floor floor =
      MeasureFloor(scratch.Path(), nginx.UploadRoot() + "/files", manifest, plan, downloadUrls);
  std::printf(
      "floor: curl --http1.1 of the %zu downloads over one connection %.2f s, cp -r of the "
      "release's %zu files %.2f s, sync %.2f s, openssl dgst -sha256 over %.2f GiB %.2f s "
      "(%.2f GiB/s)\n",
      plan.Downloads.size(), floor.Curl, manifest.Files.size(), floor.Copy, floor.Sync,
      Gib(releaseBytes), floor.Openssl, Gib(releaseBytes) / floor.Openssl);
  const double transactionSeconds = Seconds(committedAt - begin);
  const double ratio = transactionSeconds / floor.Total();
  std::printf("transaction %.2f s, floor %.2f s, ratio %.2f (goal <= %.1f: %s)\n",
              transactionSeconds, floor.Total(), ratio, RatioGoal,
              ratio <= RatioGoal ? "met" : "NOT met");
  PrintResult(Format("whole update (%d files, %s, half of them installed) against its "
                     "floor (curl, copy, sync, one hash pass)",
                     generated.files, SizeText(generated.bytes).c_str()),
              Format("%.2f s", transactionSeconds), Format("%.2f s", floor.Total()),
              Format("%.2f", ratio), GoalCell(Format("≤ %.1f", RatioGoal), ratio <= RatioGoal));
  PrintResult(
      Format("fixed cost of one download (intercept of time against size, %zu "
             "downloads)",
             downloadStarts.size()),
      Format("%.2f ms", cost.Intercept * 1e3), "", "",
      GoalCell(Format("≤ %.1f ms", FixedCostGoalMs), cost.Intercept * 1e3 <= FixedCostGoalMs));
  nginx.ClearUploadRoot();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("UpdateTransactionBenchmark", [&] {
    const Arguments arguments = ParseArguments(argc, argv);
    return Run(ScratchParent(arguments.At(0)), arguments.Quick ? QuickDivisor : 1);
  });
}
