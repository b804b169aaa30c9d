// Measures one whole update transaction (prepare, activate, commit) of a generated release of
// at least 1 GiB in a few thousand files, half of whose contents are already installed, served
// by the nginx fixture over TLS. Prints the time of each step, the bytes hashed, the bytes
// written and fsynced, and, as a baseline for the hashing, one `openssl dgst -sha256` pass
// over the release's files.
//
// Usage: UpdateTransactionBenchmark [directory]. Everything is generated in a fresh directory
// under `directory` (default $TMPDIR or /tmp) and removed afterwards.

#include <array>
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
#include "Vorn.Update.Core/ComponentPointerStore.h"
#include "Vorn.Update.Core/InstallScanner.h"
#include "Vorn.Update.Core/ManifestReader.h"
#include "Vorn.Update.Core/UpdateLayout.h"
#include "Vorn.Update.Core/UpdatePlanner.h"
#include "Vorn.Update.Core/UpdateTransaction.h"

namespace {

namespace FileSystem = Vorn::Platform::FileSystem;
using namespace Vorn::Update::Core;
using namespace Vorn::Bench;

constexpr std::int64_t MinimumTotalBytes = std::int64_t{1} << 30;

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
Generated Generate(const std::string& source, const std::string& install) {
  Generated generated;
  XorShift sizes(43);
  ComponentMap current{install, ComponentDictionary(KeyComparison::Ordinal)};
  std::uint64_t seed = 1;
  for (const Component& component : Components) {
    const std::string name = component.name;
    current.Components.Set(name, name + "/1.0.0");
    for (int i = 0; i < component.files; ++i, ++seed) {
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
  if (generated.bytes < MinimumTotalBytes) {
    const std::int64_t filler = MinimumTotalBytes - generated.bytes;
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

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Gib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 30); }

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  return FileSystem::ReadAllBytes(path);
}

int Run(const std::string& parent) {
  ScratchDirectory scratch(parent, "vorn-transaction-bench-");
  const std::string source = scratch.Path() + "/source";
  const std::string install = scratch.Path() + "/install";
  const std::string userData = scratch.Path() + "/user-data";

  auto start = Clock::now();
  const Generated generated = Generate(source, install);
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
  FileSystem::SetMutationObserver([&](FileSystem::Mutation mutation, std::string_view path) {
    ++counters.calls[mutation];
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

  // One pass of the plainest hashing over the release's contents, as a yardstick.
  Vorn::Platform::ProcessStartInfo openssl{.FileName = "/usr/bin/openssl",
                                           .Arguments = {"dgst", "-sha256", "-out", "/dev/null"},
                                           .EnvironmentOverrides = {},
                                           .WorkingDirectory = {}};
  std::int64_t releaseBytes = 0;
  for (const ReleaseFile& file : manifest.Files) {
    openssl.Arguments.push_back(nginx.UploadRoot() + "/" + file.Url);
    releaseBytes += file.Size;
  }
  const double opensslSeconds = RunTimed(openssl, "openssl dgst failed.");
  std::printf("openssl dgst -sha256 over the release's %zu files (%.2f GiB): %.2f s (%.2f GiB/s)\n",
              manifest.Files.size(), Gib(releaseBytes), opensslSeconds,
              Gib(releaseBytes) / opensslSeconds);
  nginx.ClearUploadRoot();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("UpdateTransactionBenchmark",
                    [&] { return Run(ScratchParent(argc > 1 ? argv[1] : nullptr)); });
}
