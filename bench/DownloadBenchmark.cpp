// Measures one verified download of a 1 GiB file over TLS from nginx on loopback against
// the plainest tools doing the same work: `curl --http1.1 -o` of the same file, `sync` of
// it, and two `openssl dgst -sha256` passes over it. The downloader hashes while it writes,
// flushes the file to the disk, then reads and hashes it once more before moving it into
// place, so the baseline pays for the same transfer, the same flush and two hashings. The
// goal is at most a tenth more than the baseline.
//
// Usage: DownloadBenchmark [rounds] [directory]. The file is generated in a fresh directory
// under `directory` (default $TMPDIR or /tmp), served by the test fixtures' nginx through a
// link in its upload root, and removed afterwards with everything downloaded.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/NginxServer.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/FileDownloader.h"
#include "Vorn.Update.Core/PlannedDownload.h"

namespace {

namespace FileSystem = Vorn::Platform::FileSystem;
using Vorn::Testing::NginxServer;
using Vorn::Update::Core::FileDownloader;
using Vorn::Update::Core::PlannedDownload;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t FileBytes = std::int64_t{1} << 30;
constexpr double Goal = 1.10;
constexpr const char* ServedName = "download-benchmark.bin";

// Deterministic, fast and incompressible enough that no layer can shortcut the transfer.
class XorShift {
 public:
  explicit XorShift(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  std::uint64_t state_;
};

// Writes the file and returns its SHA-256 as text.
std::string Generate(const std::string& path) {
  FileSystem::File file = FileSystem::File::CreateExclusive(path);
  Vorn::Platform::Crypto::Sha256Hasher hasher;
  XorShift random(0x9E3779B97F4A7C15ULL);
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::int64_t left = FileBytes; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      const std::uint64_t value = random.Next();
      for (std::size_t b = 0; b < 8; ++b)
        chunk[i + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    hasher.Update(chunk);
    file.WriteAll(chunk);
  }
  file.Sync();
  file.Close();
  return Vorn::Platform::Text::ToHexLower(hasher.Finish());
}

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& parent)
      : path_(parent + "/vorn-download-bench-" +
              Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::RandomBytes(8))) {
    FileSystem::CreateDirectory(path_, 0700);
  }
  ~ScratchDirectory() {
    try {
      // Only plain files are made here.
      for (const auto& entry : FileSystem::ListDirectory(path_)) {
        FileSystem::DeleteFile(path_ + "/" + entry.Name);
      }
      FileSystem::DeleteEmptyDirectory(path_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), e.what());
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The link that lets nginx serve the generated file, removed again on every path.
class ServedLink {
 public:
  ServedLink(const std::string& target, const std::string& link) : link_(link) {
    FileSystem::DeleteFile(link_);
    std::filesystem::create_symlink(target, link_);
  }
  ~ServedLink() {
    try {
      FileSystem::DeleteFile(link_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not remove %s: %s\n", link_.c_str(), e.what());
    }
  }
  ServedLink(const ServedLink&) = delete;
  ServedLink& operator=(const ServedLink&) = delete;

 private:
  std::string link_;
};

std::string FindTool(const char* name) {
  for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string candidate = std::string(directory) + name;
    if (FileSystem::QueryAttributes(candidate).Status == FileSystem::AttributeStatus::Found) {
      return candidate;
    }
  }
  throw Vorn::Platform::FileNotFoundException(std::string(name) + " was not found.");
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void RunTool(const std::string& tool, std::vector<std::string> arguments) {
  auto process = Vorn::Platform::Process::Start({.FileName = tool,
                                                 .Arguments = std::move(arguments),
                                                 .EnvironmentOverrides = {},
                                                 .WorkingDirectory = {}});
  process.WaitForExit({});
  if (process.ExitCode() != 0) throw Vorn::Platform::IOException(tool + " failed.");
}

double DownloaderSeconds(const FileDownloader& downloader, const PlannedDownload& file,
                         const std::string& destination) {
  const auto begin = Clock::now();
  downloader.DownloadAsync(file, destination, nullptr, {});
  const auto elapsed = Clock::now() - begin;
  FileSystem::DeleteFile(destination);
  return Seconds(elapsed);
}

struct Baseline {
  std::string curl;
  std::string sync;
  std::string openssl;
  std::string authority;
};

double BaselineSeconds(const Baseline& tools, const std::string& url, const std::string& output) {
  const auto begin = Clock::now();
  RunTool(tools.curl, {"--http1.1", "--silent", "--show-error", "--fail", "--cacert",
                       tools.authority, "-o", output, url});
  RunTool(tools.sync, {output});
  RunTool(tools.openssl, {"dgst", "-sha256", "-out", "/dev/null", output});
  RunTool(tools.openssl, {"dgst", "-sha256", "-out", "/dev/null", output});
  const auto elapsed = Clock::now() - begin;
  FileSystem::DeleteFile(output);
  return Seconds(elapsed);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Run(int rounds, const std::string& parent) {
  NginxServer& nginx = NginxServer::Shared();
  ScratchDirectory scratch(parent);
  const std::string source = scratch.Path() + "/source.bin";
  const std::string sha256 = Generate(source);
  const ServedLink link(source, nginx.UploadRoot() + "/" + ServedName);
  const std::string url = NginxServer::BaseAddress() + ServedName;
  std::printf("generated %.2f GiB under %s, served as %s\n",
              static_cast<double>(FileBytes) / (1 << 30), scratch.Path().c_str(), url.c_str());

  Vorn::Platform::HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
  const FileDownloader downloader(Vorn::Platform::CreateHttpClient(settings));
  const PlannedDownload file{
      .Path = "models/speech/2.0.0/model.bin", .Size = FileBytes, .Sha256 = sha256, .Url = url};
  const std::string destination = scratch.Path() + "/" + sha256;
  const Baseline tools{.curl = FindTool("curl"),
                       .sync = FindTool("sync"),
                       .openssl = FindTool("openssl"),
                       .authority = NginxServer::AuthorityCertificateFile()};
  const std::string curlOutput = scratch.Path() + "/curl.bin";

  // One of each first, so that both sides start with the served file in the page cache.
  std::printf("warm-up: downloader %.3f s, baseline %.3f s\n",
              DownloaderSeconds(downloader, file, destination),
              BaselineSeconds(tools, url, curlOutput));

  std::vector<double> ratios;
  const double gib = static_cast<double>(FileBytes) / (1 << 30);
  for (int round = 1; round <= rounds; ++round) {
    // Alternating the order spreads whatever one run leaves behind (dirty pages still being
    // written back) over both sides.
    double ours = 0;
    double baseline = 0;
    if (round % 2 == 1) {
      ours = DownloaderSeconds(downloader, file, destination);
      baseline = BaselineSeconds(tools, url, curlOutput);
    } else {
      baseline = BaselineSeconds(tools, url, curlOutput);
      ours = DownloaderSeconds(downloader, file, destination);
    }
    ratios.push_back(ours / baseline);
    std::printf(
        "round %d: downloader %.3f s (%.2f GiB/s), curl+sync+2x openssl %.3f s (%.2f GiB/s), "
        "ratio %.3f\n",
        round, ours, gib / ours, baseline, gib / baseline, ours / baseline);
  }
  const double median = Median(ratios);
  std::printf("median ratio downloader/baseline over %d rounds: %.3f (goal <= %.2f: %s)\n", rounds,
              median, Goal, median <= Goal ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int rounds = argc > 1 ? std::max(3, std::stoi(argv[1])) : 5;
    std::string parent = argc > 2 ? argv[2] : "";
    if (parent.empty()) {
      const auto tmp = Vorn::Platform::GetEnvironmentVariable("TMPDIR");
      parent = tmp && !tmp->empty() ? *tmp : "/tmp";
    }
    return Run(rounds, FileSystem::GetFullPath(parent));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DownloadBenchmark: %s\n", e.what());
    return 1;
  }
}
