// Measures one verified download of a 1 GiB file over TLS from nginx on loopback against
// the plainest tools doing the same work: `curl --http1.1 -o` of the same file, `sync` of
// it, and two `openssl dgst -sha256` passes over it. The downloader hashes while it writes,
// flushes the file to the disk, then reads and hashes it once more before moving it into
// place, so the baseline pays for the same transfer, the same flush and two hashings. The
// goal is at most a tenth more than the baseline.
//
// Usage: DownloadBenchmark [--quick] [rounds] [directory]. The file (an eighth of the size
// with --quick) is generated in a fresh directory
// under `directory` (default $TMPDIR or /tmp), served by the test fixtures' nginx through a
// link in its upload root, and removed afterwards with everything downloaded.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Support/NginxServer.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Download/FileDownloader.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"

namespace {

namespace FileSystem = Vorn::Platform::FileSystem;
using Vorn::Testing::NginxServer;
using Vorn::Update::Core::FileDownloader;
using Vorn::Update::Core::PlannedDownload;
using namespace Vorn::Bench;

constexpr std::int64_t FullFileBytes = std::int64_t{1} << 30;
constexpr std::int64_t QuickFileBytes = FullFileBytes / 8;
constexpr double Goal = 1.10;
constexpr const char* ServedName = "download-benchmark.bin";

// Writes the file and returns its SHA-256 as text.
std::string Generate(const std::string& path, std::int64_t fileBytes) {
  FileSystem::File file = FileSystem::File::CreateExclusive(path);
  Vorn::Platform::Crypto::Sha256Hasher hasher;
  XorShift random(0x9E3779B97F4A7C15ULL);
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::int64_t left = fileBytes; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
    FillRandom(random, chunk);
    hasher.Update(chunk);
    file.WriteAll(chunk);
  }
  file.Sync();
  file.Close();
  return Vorn::Platform::Text::ToHexLower(hasher.Finish());
}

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

void RunTool(const std::string& tool, std::vector<std::string> arguments) {
  RunTimed({.FileName = tool,
            .Arguments = std::move(arguments),
            .EnvironmentOverrides = {},
            .WorkingDirectory = {}},
           tool + " failed.");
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

int Run(int rounds, const std::string& parent, std::int64_t fileBytes) {
  NginxServer& nginx = NginxServer::Shared();
  ScratchDirectory scratch(parent, "vorn-download-bench-");
  const std::string source = scratch.Path() + "/source.bin";
  const std::string sha256 = Generate(source, fileBytes);
  const ServedLink link(source, nginx.UploadRoot() + "/" + ServedName);
  const std::string url = NginxServer::BaseAddress() + ServedName;
  std::printf("generated %.2f GiB under %s, served as %s\n", Gib(fileBytes), scratch.Path().c_str(),
              url.c_str());

  Vorn::Platform::HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
  const FileDownloader downloader(Vorn::Platform::CreateHttpClient(settings));
  const PlannedDownload file{
      .Path = "models/speech/2.0.0/model.bin", .Size = fileBytes, .Sha256 = sha256, .Url = url};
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
  std::vector<double> ourTimes;
  std::vector<double> baselineTimes;
  const double gib = Gib(fileBytes);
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
    ourTimes.push_back(ours);
    baselineTimes.push_back(baseline);
    std::printf(
        "round %d: downloader %.3f s (%.2f GiB/s), curl+sync+2x openssl %.3f s (%.2f GiB/s), "
        "ratio %.3f\n",
        round, ours, gib / ours, baseline, gib / baseline, ours / baseline);
  }
  PrintMedianRatio("downloader/baseline", ratios, Goal);
  PrintResult(Format("%s download over TLS against `curl --http1.1 -o` + `sync` + two "
                     "`openssl dgst -sha256` (%d rounds)",
                     SizeText(fileBytes).c_str(), rounds),
              Format("%.3f s", Median(ourTimes)), Format("%.3f s", Median(baselineTimes)),
              Format("%.3f", Median(ratios)),
              GoalCell(Format("≤ %.2f", Goal), Median(ratios) <= Goal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("DownloadBenchmark", [&] {
    const Arguments arguments = ParseArguments(argc, argv);
    const int rounds = arguments.At(0) ? std::max(3, std::stoi(arguments.At(0))) : 5;
    return Run(rounds, ScratchParent(arguments.At(1)),
               arguments.Quick ? QuickFileBytes : FullFileBytes);
  });
}
