// The "update" command of the real executable against an update server that misbehaves.
// nginx speaks TLS to the launcher on the built-in address, as in production, and passes
// every request on to a scripted server that decides each byte of the answer, its length,
// its pauses and its end. Whatever the server does, the run must end with its one exact
// event and exit code, and leave the installation, its pointers and the user data as they
// were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/LauncherUpdateRoad.h"
#include "Support/NginxServer.h"
#include "Support/ReleaseFixture.h"
#include "Support/SampleInstallation.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Support/TreeSnapshot.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Process.h"
#include "tests/Vorn.Launcher/UpdateEndToEndFixture.h"
#include "tests/Vorn.Update.Core/Transaction/UpdateTransactionFixture.h"

using namespace Vorn::Testing;
using EndToEnd::Error;
using EndToEnd::Event;

namespace {

const std::string kLauncher = VORN_TEST_LAUNCHER;
const std::string kFakeElectron = VORN_FAKE_ELECTRON;

// The bounds of the manifest that the launcher accepts.
constexpr std::int64_t kManifestLimit = 16 * 1024 * 1024;

const std::string kManifestTarget = "/upload/stable/manifest.json";
const std::string kSignatureTarget = "/upload/stable/manifest.sig";

// What the server answers for one document when it behaves.
struct Honest {
  std::string target;
  std::string content;
};

ScriptedResponse Ok(const Honest& document) { return ScriptedResponse::Ok(document.content); }

// A redirect to the same path under "/upload/moved/", where the honest bytes lie too.
ScriptedResponse Redirect(const Honest& document) {
  ScriptedResponse response = ScriptedResponse::WithStatus(302);
  response.Headers = {{"Location", "https://127.0.0.1:" + std::to_string(NginxServer::kPort) +
                                       "/upload/moved/" +
                                       document.target.substr(std::string("/upload/").size())}};
  return response;
}

enum class Document { Manifest, File };

using Answers = std::function<std::vector<ScriptedResponse>(const Honest&)>;

// One answer: the honest one, changed.
Answers Changed(std::function<void(ScriptedResponse&, const Honest&)> change) {
  return [change](const Honest& document) {
    ScriptedResponse answer = Ok(document);
    change(answer, document);
    return std::vector{answer};
  };
}

struct Case {
  const char* name;
  // The document that misbehaves, and its answers to the requests for it, in order; after
  // them, the honest answer. The release's one file is the candidate's changed app file.
  Document document;
  Answers answers;
  std::string error;
  // The Range header ("-" for none) of each request for the file, in order; nothing else but
  // the manifest pair may be asked for.
  std::vector<std::string> fileRequests{};
  // The product version of the published release.
  std::string version = "1.1.0";
  // "rejected-versions.json" before the run, when not empty.
  std::string rejected{};
};

const std::string kInvalidData = "InvalidDataException";
// As the event line writes it: the JSON writer escapes quotes.
const std::string kCompressedUnasked =
    "The update server sent a response with the content encoding \\u0027gzip\\u0027, which was "
    "not requested.";

const Case kCases[] = {
    {.name = "a manifest that declares more than the limit",
     .document = Document::Manifest,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) {
       answer.ContentLength = kManifestLimit + 1;
     }),
     .error = Error(kInvalidData, "The update response length is invalid.")},
    {.name = "a manifest without end",
     .document = Document::Manifest,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) { answer.Endless = true; }),
     .error = Error(kInvalidData, "The update response exceeds its size limit.")},
    {.name = "a manifest cut off before its declared length",
     .document = Document::Manifest,
     .answers = Changed([](ScriptedResponse& answer, const Honest& manifest) {
       answer.CloseAfter = manifest.content.size() - 100;
     }),
     .error = Error("IOException",
                    "The HTTP response body was interrupted (transfer closed with 100 bytes "
                    "remaining to read).")},
    {.name = "a manifest cut short and sent with its shorter length",
     .document = Document::Manifest,
     .answers = Changed([](ScriptedResponse& answer, const Honest& manifest) {
       answer.Body = manifest.content.substr(0, 100);
     }),
     .error = Error("CryptographicException", "The update manifest signature is invalid.")},
    {.name = "a redirected manifest",
     .document = Document::Manifest,
     .answers = [](const Honest& manifest) { return std::vector{Redirect(manifest)}; },
     .error =
         Error("HttpRequestException", "Response status code does not indicate success: 302.")},
    {.name = "a manifest compressed though nobody asked",
     .document = Document::Manifest,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) {
       answer.Headers = {{"Content-Encoding", "gzip"}};
     }),
     .error = Error(kInvalidData, kCompressedUnasked)},
    {.name = "a downgraded release",
     .document = Document::Manifest,
     .answers = [](const Honest&) { return std::vector<ScriptedResponse>{}; },
     .error = Error(kInvalidData,
                    "The signed update manifest is older than the installed product version."),
     .version = "0.9.0"},
    {.name = "a release this installation rejected",
     .document = Document::Manifest,
     .answers = [](const Honest&) { return std::vector<ScriptedResponse>{}; },
     .error = Error("1.1.0", "version-rejected",
                    "This version was rejected after a failed local activation."),
     .rejected = R"({"versions":{"1.1.0":"health-supervision-failed"}})"},
    {.name = "a file whose bytes differ from its hash",
     .document = Document::File,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) {
       answer.Body[answer.Body.size() / 2] ^= 0x20;
     }),
     .error = Error(kInvalidData, "The streamed file does not match its signed SHA-256."),
     .fileRequests = {"-"}},
    {.name = "a file without end",
     .document = Document::File,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) { answer.Endless = true; }),
     .error =
         Error(kInvalidData, "The server returned more bytes than the signed manifest permits."),
     .fileRequests = {"-"}},
    // Once, not again with a range over compressed bytes.
    {.name = "a file compressed though nobody asked",
     .document = Document::File,
     .answers = Changed([](ScriptedResponse& answer, const Honest&) {
       answer.Body = "\x1f\x8b" + answer.Body.substr(0, answer.Body.size() / 2);
       answer.Headers = {{"Content-Encoding", "gzip"}};
     }),
     .error = Error(kInvalidData, kCompressedUnasked),
     .fileRequests = {"-"}},
    {.name = "a redirected file, which is not asked for again",
     .document = Document::File,
     .answers = [](const Honest& file) { return std::vector{Redirect(file)}; },
     .error = Error("HttpRequestException", "Response status code does not indicate success: 302."),
     .fileRequests = {"-"}},
    // The download gives up on a body that sends nothing for 20 seconds and tries again, four
    // times in all, each time from the bytes it holds. Four stalls would take 80 seconds, so
    // three attempts break off at once and only the last one stalls.
    {.name = "a file that stalls in its body on the last attempt",
     .document = Document::File,
     .answers =
         [](const Honest& file) {
           std::vector<ScriptedResponse> answers{Ok(file)};
           for (const std::int64_t from : {4, 8, 12}) {
             answers.back().CloseAfter = 4;
             answers.push_back(ScriptedResponse::Partial(file.content, from));
           }
           answers.back().StallAfter = 2;
           return answers;
         },
     .error = Error("DownloadInterruptedException", "The update download stopped receiving data."),
     .fileRequests = {"-", "bytes=4-", "bytes=8-", "bytes=12-"}},
};

// What a run that changed nothing may still leave behind: its log and its lock and, once it
// has asked for a file, the journal, staging area and downloads of the transaction it
// prepared, which the next transaction recovers. Nothing else may appear, change or go.
Snapshot WithoutWorkingEntries(Snapshot snapshot, bool transactionPrepared) {
  std::vector<std::string> working = {"update/launcher.log", "update/update.lock"};
  if (transactionPrepared) {
    working.insert(working.end(), {"update/transactions", "update/staging", "update/downloads"});
  }
  std::erase_if(snapshot, [&](const auto& entry) {
    return std::any_of(working.begin(), working.end(), [&](const std::string& path) {
      return entry.first == path || entry.first.starts_with(path + "/");
    });
  });
  return snapshot;
}

// Publishes the release of `version` over the sample at `installRoot` with the test key, has
// the server answer every published file honestly under "/upload/" and "/upload/moved/",
// and returns the manifest and the one file to download.
std::pair<Honest, Honest> PublishAndServe(const TempDirectory& temp, const std::string& installRoot,
                                          const std::string& version, ScriptedHttpServer& server) {
  const std::string source = temp / "source";
  const std::string output = temp / "published";
  LayOutSampleRelease(installRoot, source, version,
                      {"session-phase health-checking", "lifetime exit"});
  ReleasePublication publication;
  publication.Source = source;
  publication.Output = output;
  publication.ProductVersion = version;
  PublishRelease(publication);
  for (const auto& [relative, content] : TakeSnapshot(output)) {
    if (content == "<dir>") continue;
    server.Serve("/upload/" + relative, ScriptedResponse::Ok(content));
    server.Serve("/upload/moved/" + relative, ScriptedResponse::Ok(content));
  }
  const std::string file =
      ReadFile(source + "/app/main/" + version + "/" + FakeElectronProtocol::BehaviourFileName);
  return {Honest{kManifestTarget, ReadFile(output + "/stable/manifest.json")},
          Honest{"/upload/" + Transactions::StoreUrl(Transactions::Sha256Of(file)), file}};
}

// Runs "update" as the application would, for a process that has already ended: no run here
// may get as far as waiting for it. Returns the exit code and the lines written.
std::pair<int, std::vector<std::string>> Update(const std::string& installRoot,
                                                const std::string& userData) {
  Vorn::Platform::ProcessStartInfo ended;
  ended.FileName = "/bin/true";
  auto process = Vorn::Platform::Process::Start(ended);
  process.WaitForExit(Vorn::Platform::CancellationToken::None());
  const ChildResult result =
      RunChild({kLauncher, "update", "--install-root", installRoot, "--user-data", userData,
                "--wait-pid", std::to_string(process.Id()), "--current-version", "1.0.0"});
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return {result.exitCode, lines};
}

}  // namespace

TEST(HostileServerNginx, EveryMisbehaviourEndsWithItsEventAndChangesNothing) {
  ScriptedHttpServer server;
  // One proxy for the whole table, held no longer: other suites wait for its ports.
  const auto nginx = NginxServer::ProxyingTo(server.Port());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.Clear();
    TempDirectory temp;
    const std::string root = temp / "install";
    const std::string userData = temp / "user data";
    LayOutSampleInstallation(root, kFakeElectron);
    MakeDirectories(root + "/update");
    if (!c.rejected.empty()) WriteFile(root + "/update/rejected-versions.json", c.rejected);
    MakeDirectories(userData);
    for (const auto& [name, content] : SampleUserData()) {
      WriteFile(userData + "/" + name, content);
    }
    WriteFile(userData + "/update-session.json", SampleSessionDocument);
    const auto [manifest, file] = PublishAndServe(temp, root, c.version, server);
    const Honest& misbehaving = c.document == Document::Manifest ? manifest : file;
    for (ScriptedResponse& answer : c.answers(misbehaving)) {
      server.Enqueue(misbehaving.target, std::move(answer));
    }
    const Snapshot installation = TakeSnapshot(root);
    const Snapshot data = TakeSnapshot(userData);

    const auto [exitCode, events] = Update(root, userData);
    EXPECT_EQ(exitCode, 1);
    // Only a download reports progress.
    const bool prepared = !c.fileRequests.empty();
    EXPECT_EQ(prepared ? LauncherMilestones(events) : events,
              (std::vector<std::string>{Event("checking"), Event("verifying-signature"), c.error}));
    // The pointers are files of the installation, compared with the rest of it.
    EXPECT_EQ(Differences(WithoutWorkingEntries(installation, prepared),
                          WithoutWorkingEntries(TakeSnapshot(root), prepared)),
              std::vector<std::string>{});
    EXPECT_EQ(Differences(data, TakeSnapshot(userData)), std::vector<std::string>{});

    // The manifest once and the signature at most once (a run that fails on the manifest
    // may end before the signature's request has gone out); then the file, if at all.
    std::size_t manifests = 0;
    std::size_t signatures = 0;
    std::vector<std::string> others;
    for (const ScriptedRequest& request : server.Requests()) {
      const bool whole = !request.Range;
      if (request.Target == kManifestTarget && whole) {
        ++manifests;
      } else if (request.Target == kSignatureTarget && whole) {
        ++signatures;
      } else {
        others.push_back(request.Target + " " + request.Range.value_or("-"));
      }
    }
    EXPECT_EQ(manifests, 1u);
    EXPECT_LE(signatures, 1u);
    std::vector<std::string> fileRequests;
    for (const auto& range : c.fileRequests) fileRequests.push_back(file.target + " " + range);
    EXPECT_EQ(others, fileRequests);
  }
}
