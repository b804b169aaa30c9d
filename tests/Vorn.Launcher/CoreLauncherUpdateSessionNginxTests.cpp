// PrepareAsync and the engine steps against the real HTTPS update server, with releases
// made by the test publisher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/Bytes.h"
#include "Support/Failure.h"
#include "Support/NginxServer.h"
#include "Support/RecordingSink.h"
#include "Support/ReleaseFixture.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/CoreLauncherUpdateSession.h"
#include "Vorn.Launcher/FileLauncherLog.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Text.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::UpdateProgress;

namespace {

// Relative path under a component root to content.
using Files = std::vector<std::pair<std::string, std::string>>;

// kMain1 is byte for byte what SetUp installs as app/main 1.0.0, so publishing it unchanged gives
// a release with nothing to fetch. kMain2 differs only in index.js. Its lib/util.js matches
// kMain1, so an update from one to the other downloads index.js and reuses util.js.
const Files kMain1 = {{"index.js", "main 1"}, {"lib/util.js", "util"}};
const Files kElectron = {{"electron.exe", "electron"}};
const Files kMain2 = {{"index.js", "main 2, somewhat longer"}, {"lib/util.js", "util"}};

// Each test gets its own temporary directory holding an installed product with app/main 1.0.0 and
// runtime/electron 1.0.0. It also gets a current.json pointer naming both, a data directory and an
// empty update directory. Releases are served by one nginx server shared by all tests.
class CoreLauncherUpdateSessionNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared, so releases published by an earlier test would still be served unless
    // the upload root is emptied first.
    nginx.ClearUploadRoot();
    // The component roots here must match the pointer written below, or Prepare would find the
    // active versions missing.
    WriteComponent(install, "app/main/1.0.0", kMain1);
    WriteComponent(install, "runtime/electron/1.0.0", kElectron);
    WriteFile(install + "/current.json", Pointer({{"app/main", "app/main/1.0.0"},
                                                  {"runtime/electron", "runtime/electron/1.0.0"}}));
    // The update directory must exist before a session runs, because the launcher log and
    // install-state.json are written into it.
    MakeDirectories(userData);
    MakeDirectories(install + "/update");
  }

  // Each file lands at root/componentRoot/relative, after its parent directories are made. For
  // example, "lib/util.js" under "app/main/1.0.0" makes root/app/main/1.0.0/lib and then writes
  // util.js there.
  static void WriteComponent(const std::string& root, const std::string& componentRoot,
                             const Files& files) {
    for (const auto& [relative, content] : files) {
      const std::string path = root + "/" + componentRoot + "/" + relative;
      MakeDirectories(std::filesystem::path(path).parent_path().string());
      WriteFile(path, content);
    }
  }

  // Builds the current.json text by concatenation, with a comma before every entry but the first.
  // For example, {{"app/main","app/main/1.0.0"}} gives
  // {"installRoot":"<install>","components":{"app/main":"app/main/1.0.0"}}.
  std::string Pointer(const std::vector<std::pair<std::string, std::string>>& roots) const {
    std::string json = "{\"installRoot\":\"" + install + "\",\"components\":{";
    for (std::size_t i = 0; i < roots.size(); ++i) {
      json += (i ? "," : "") + ("\"" + roots[i].first + "\":\"" + roots[i].second + "\"");
    }
    return json + "}}";
  }

  // Publishes the given component versions as a release on the update server.
  void Publish(const std::vector<std::pair<std::string, Files>>& components,
               std::function<void(ReleasePublication&)> adjust = {}) {
    // Each call gets its own numbered source directory (source-1, source-2, …), so files from an
    // earlier Publish in the same test are not mixed into this release.
    const std::string source = temp / ("source-" + std::to_string(++publications));
    for (const auto& [root, files] : components) WriteComponent(source, root, files);
    ReleasePublication publication;
    publication.Source = source;
    // The release is written into the directory nginx serves, which is where the session's
    // BaseAddress points.
    publication.Output = nginx.UploadRoot();
    // adjust runs after Source and Output are set, so a test can change version, channel, launcher
    // minimum or data compatibility before the release is signed and written.
    if (adjust) adjust(publication);
    PublishRelease(publication);
  }

  // The session uses a real HTTPS client that trusts the test server's authority, plus the test
  // signing key. It logs to install/update/launcher.log, the file LogLines reads back.
  // currentVersion defaults to the installed 1.0.0.
  std::unique_ptr<CoreLauncherUpdateSession> Session(const std::string& currentVersion = "1.0.0") {
    HttpClientSettings settings;
    settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
    return std::make_unique<CoreLauncherUpdateSession>(
        UpdateArguments(install, userData, 1, currentVersion),
        std::shared_ptr<Vorn::Platform::IHttpClient>(Vorn::Platform::CreateHttpClient(settings)),
        NginxServer::BaseAddress(), TestSigningPublicKey(),
        std::make_shared<PhysicalLauncherFileSystem>(),
        std::make_shared<FileLauncherLog>(install + "/update/launcher.log"));
  }

  UpdateCheck Prepare(CoreLauncherUpdateSession& session) {
    // Passing the fixture's sinks lets tests check every progress and status report Prepare made.
    return session.PrepareAsync(progress, status, {});
  }

  // The log's events and details, without the times.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    if (!PathExists(install + "/update/launcher.log")) return lines;
    const std::string log = ReadFile(install + "/update/launcher.log");
    std::size_t start = 0;
    while (start < log.size()) {
      const std::size_t end = log.find("\r\n", start);
      const std::string line = log.substr(start, end - start);
      lines.push_back(line.substr(line.find('\t') + 1));
      start = end + 2;
    }
    return lines;
  }

  std::string InstallStatePath() const { return install + "/update/install-state.json"; }

  using HttpClientSettings = Vorn::Platform::HttpClientSettings;

  // Members are built in declaration order, so temp must come before install and userData, which
  // are derived from it.
  NginxServer& nginx = NginxServer::Shared();
  TempDirectory temp;
  const std::string install = temp / "install";
  const std::string userData = temp / "data";
  RecordingSink<UpdateProgress> progress;
  RecordingSink<std::string> status;
  // Counts Publish calls, to name each source directory.
  int publications = 0;
};

}  // namespace

// The recorded state says 0.9.0 and the release is 1.0.0 with exactly the installed files. Prepare
// is expected to report UpToDate with zero bytes and to rewrite the state under 1.0.0. The
// launcher minimum 1.0.0-rc.1 is a prerelease below this launcher's 1.0, so it is accepted.
TEST_F(CoreLauncherUpdateSessionNginx, UpToDateRecordsTheScanUnderTheManifestsVersion) {
  // The recorded version is lower: a release that changes no component still moves it on.
  WriteFile(install + "/update/install-state.json",
            R"({"productVersion":"0.9.0","components":{},"files":[]})");
  Publish({{"app/main/1.0.0", kMain1}, {"runtime/electron/1.0.0", kElectron}},
          [](ReleasePublication& p) { p.MinimumLauncherVersion = "1.0.0-rc.1"; });
  auto session = Session("0.9.0");
  // Only the signature status is reported; with nothing to download there is no progress and no
  // download beyond the manifest.
  EXPECT_EQ(Prepare(*session), (UpdateCheck{UpdateCheckState::UpToDate, "1.0.0", 0, std::nullopt}));
  EXPECT_EQ(status.reports, std::vector<std::string>{"verifying-signature"});
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"manifest\tversion=1.0.0;components=2",
                                                  "downloads\tcount=0;bytes=0"}));

  // Size 6 is the length of "main 1". The check stops at lastWriteTimeUtc because that value
  // depends on when SetUp wrote the file.
  const std::string state = ReadFile(InstallStatePath());
  EXPECT_TRUE(state.starts_with(
      R"({"productVersion":"1.0.0","components":{"app/main":"1.0.0","runtime/electron":"1.0.0"},)"
      R"("files":[{"path":"app/main/1.0.0/index.js","component":"app/main","size":6,"sha256":")" +
      Sha256Of("main 1") + "\",\"lastWriteTimeUtc\":\""))
      << state;
  EXPECT_NE(state.find("\"path\":\"runtime/electron/1.0.0/electron.exe\""), std::string::npos);
  // Nothing was staged and no transaction made.
  EXPECT_FALSE(PathExists(install + "/update/transactions"));
  // Being up to date prepares no transaction, so there is no launcher plan and the engine steps
  // are refused.
  EXPECT_EQ(session->GetLauncherReplacement("/x/Vorn.Launcher.exe"), std::nullopt);
  EXPECT_EQ(FailureOf([&] { session->Activate(); }),
            "InvalidOperationException: No update transaction was prepared.");
}

TEST_F(CoreLauncherUpdateSessionNginx, ARejectedVersionIsRefusedBeforeTheInstallationIsRead) {
  WriteFile(
      install + "/update/rejected-versions.json",
      R"({"versions":{"1.5.0":"health-supervision-failed","2.0.0":"health-supervision-failed"}})");
  // Neither a missing pointer nor an older version is looked at.
  std::filesystem::remove(install + "/current.json");
  Publish({{"app/main/2.0.0", kMain2}}, [](ReleasePublication& p) { p.ProductVersion = "2.0.0"; });
  auto session = Session("3.0.0");
  // A rejected version writes no install state and logs only the manifest line.
  EXPECT_EQ(Prepare(*session), (UpdateCheck{UpdateCheckState::Rejected, "2.0.0", 0, std::nullopt}));
  EXPECT_FALSE(PathExists(InstallStatePath()));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"manifest\tversion=2.0.0;components=1"});
  EXPECT_EQ(FailureOf([&] { session->Commit(); }),
            "InvalidOperationException: No update transaction was prepared.");
}

TEST_F(CoreLauncherUpdateSessionNginx, RefusesWhatTheLauncherPolicyForbids) {
  // Builds an adjust step that only sets the release's product version.
  const auto release = [](std::string version) {
    return [version](ReleasePublication& p) { p.ProductVersion = version; };
  };
  const std::string older =
      "InvalidDataException: The signed update manifest is older than the installed product "
      "version.";
  // Each case publishes app/main 1.1.0 and expects Prepare to throw the given text. recorded is an
  // optional install state, written before the run.
  struct Case {
    const char* name;
    std::function<void(ReleasePublication&)> adjust;
    std::string currentVersion;
    // An install state recorded before the run.
    std::string recorded;
    std::string failure;
  } cases[] = {
      {"beta channel", [](ReleasePublication& p) { p.Channel = "beta"; }, "1.0.0", "",
       "InvalidDataException: The signed update manifest is not for the stable channel."},
      {"launcher too old", [](ReleasePublication& p) { p.MinimumLauncherVersion = "1.0.1-rc.1"; },
       "1.0.0", "",
       "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"older than --current-version", release("1.1.0"), "1.2.0", "", older},
      {"older than the recorded state", release("1.1.0"), "1.0.0",
       R"({"productVersion":"1.2.0","components":{},"files":[]})", older},
      {"schema the release cannot take", release("1.1.0"), "1.0.0", "",
       "InvalidDataException: The local schema for 'vorn-memory.json' is not supported by this "
       "release."},
  };
  for (const auto& c : cases) {
    // Clearing the update directory between cases keeps one case's state, log or transactions from
    // affecting the next.
    std::filesystem::remove_all(install + "/update");
    MakeDirectories(install + "/update");
    if (!c.recorded.empty()) WriteFile(InstallStatePath(), c.recorded);
    nginx.ClearUploadRoot();
    Publish({{"app/main/1.1.0", kMain2}}, [&](ReleasePublication& p) {
      // The schema case also sets a data compatibility entry for vorn-memory.json. The fixture's
      // data directory holds no schema document, and the release is expected to refuse that.
      // c.adjust runs after this, so a case's own settings win.
      if (std::string(c.name) == "schema the release cannot take") {
        p.DataCompatibilityJson =
            R"({"vorn-memory.json":{"minimumSchemaVersion":1,"maximumSchemaVersion":2,)"
            R"("targetSchemaVersion":2,"migrations":[]}})";
      }
      c.adjust(p);
    });
    auto session = Session(c.currentVersion);
    EXPECT_EQ(FailureOf([&] { Prepare(*session); }), c.failure) << c.name;
    // Nothing but the log was written.
    EXPECT_EQ(PathExists(InstallStatePath()), !c.recorded.empty()) << c.name;
    EXPECT_FALSE(PathExists(install + "/update/transactions")) << c.name;
  }
}

// The release lists app/main 1.0.0 with an index.js differing from the installed one. The active
// version then fails the manifest's content check and Prepare demands repair.
TEST_F(CoreLauncherUpdateSessionNginx, AModifiedActiveVersionRequiresRepair) {
  Publish({{"app/main/1.0.0", {{"index.js", "main 1, as released"}, {"lib/util.js", "util"}}},
           {"runtime/electron/1.0.0", kElectron}});
  auto session = Session();
  EXPECT_EQ(FailureOf([&] { Prepare(*session); }),
            "ComponentRepairRequiredException: The active 'app/main' component version '1.0.0' is "
            "incomplete or modified and requires repair.");
  EXPECT_FALSE(PathExists(InstallStatePath()));
}

TEST_F(CoreLauncherUpdateSessionNginx, AnUnwritableLogFailsThePrepareStep) {
  // With a directory where the log file belongs, the first log write fails, and Prepare must fail
  // with it rather than carry on unlogged.
  MakeDirectories(install + "/update/launcher.log");  // a directory where the log belongs
  Publish({{"app/main/1.0.0", kMain1}, {"runtime/electron/1.0.0", kElectron}});
  auto session = Session();
  // Only the presence of a failure is checked, not its text.
  EXPECT_NE(FailureOf([&] { Prepare(*session); }), "");
  EXPECT_FALSE(PathExists(InstallStatePath()));
}

// The release changes app/main, adds a launcher component and keeps electron. Prepare stages the
// update, Activate switches to it, and Commit and FinalizeInstallStateAsync record it.
TEST_F(CoreLauncherUpdateSessionNginx, PreparesActivatesCommitsAndRecordsAnAvailableUpdate) {
  const std::string launcherExe = "new launcher";
  Publish(
      {{"app/main/2.0.0", kMain2},
       {"runtime/electron/1.0.0", kElectron},
       {"launcher/2.0.0", {{".vorn-component.json", "{}"}, {"Vorn.Launcher.exe", launcherExe}}}},
      [](ReleasePublication& p) { p.ProductVersion = "2.0.0"; });
  auto session = Session();
  const UpdateCheck check = Prepare(*session);
  ASSERT_EQ(check.State, UpdateCheckState::Available);
  EXPECT_EQ(check.ProductVersion, "2.0.0");
  // The unchanged util.js is copied from the installed version, not downloaded.
  const std::int64_t downloaded =
      std::int64_t(std::string("main 2, somewhat longer").size() + 2 + launcherExe.size());
  EXPECT_EQ(check.DownloadBytes, downloaded);
  ASSERT_TRUE(check.TransactionId.has_value());
  // The transaction ID is 32 characters, and its record is stored as transactions/<id>.json.
  EXPECT_EQ(check.TransactionId->Text().size(), 32u);
  EXPECT_TRUE(
      PathExists(install + "/update/transactions/" + check.TransactionId->Text() + ".json"));

  // Electron is unchanged, so only app/main and launcher get component lines.
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"manifest\tversion=2.0.0;components=3",
                                      "component\tversion=2.0.0;component=app/main",
                                      "component\tversion=2.0.0;component=launcher",
                                      "downloads\tcount=3;bytes=" + std::to_string(downloaded)}));
  // Every report speaks of a planned component and the release's version.
  ASSERT_FALSE(progress.reports.empty());
  bool downloading = false, assembling = false;
  for (const auto& report : progress.reports) {
    EXPECT_EQ(report.Version, "2.0.0");
    EXPECT_TRUE(report.Path == "app/main" || report.Path == "launcher") << report.Path;
    downloading |= report.Phase == "downloading";
    assembling |= report.Phase == "assembling";
  }
  EXPECT_TRUE(downloading);
  EXPECT_TRUE(assembling);

  session->Activate();
  // The requested path contains "bin/../bin". The plan is expected to name the normalized
  // temp/bin/Vorn.Launcher.exe as target, the staged executable as source, plus the transaction
  // and the executable's SHA-256.
  const auto replacement = session->GetLauncherReplacement(temp / "bin/../bin/Vorn.Launcher.exe");
  ASSERT_TRUE(replacement.has_value());
  EXPECT_EQ(*replacement, (LauncherReplacementPlan{install + "/launcher/2.0.0/Vorn.Launcher.exe",
                                                   temp / "bin/Vorn.Launcher.exe",
                                                   *check.TransactionId, Sha256Of(launcherExe)}));
  EXPECT_EQ(ReadFile(replacement->Source), launcherExe);

  // The state is finalized only after Commit, and it names all three components with their new
  // versions.
  session->Commit();
  session->FinalizeInstallStateAsync({});
  const std::string state = ReadFile(InstallStatePath());
  EXPECT_TRUE(state.starts_with(
      R"({"productVersion":"2.0.0","components":{"app/main":"2.0.0","launcher":"2.0.0",)"
      R"("runtime/electron":"1.0.0"},)"))
      << state;
  // The previous set is kept for a rollback; nothing else was there to prune.
  EXPECT_TRUE(PathExists(install + "/app/main/1.0.0/index.js"));
  EXPECT_EQ(ReadFile(install + "/app/main/2.0.0/index.js"), "main 2, somewhat longer");
}

TEST_F(CoreLauncherUpdateSessionNginx, FinalizePrunesVersionsThatNeitherPointerNames) {
  // Version 0.5.0 is named by neither the old pointer (1.0.0) nor the new one (2.0.0), so
  // finalizing is expected to delete it and keep both others.
  WriteComponent(install, "app/main/0.5.0", {{"index.js", "old"}});
  Publish({{"app/main/2.0.0", kMain2}, {"runtime/electron/1.0.0", kElectron}},
          [](ReleasePublication& p) { p.ProductVersion = "2.0.0"; });
  auto session = Session();
  const UpdateCheck check = Prepare(*session);
  ASSERT_EQ(check.State, UpdateCheckState::Available);
  // The release keeps the installed launcher.
  session->Activate();
  // The release has no launcher component, so there is nothing to replace.
  EXPECT_EQ(session->GetLauncherReplacement(temp / "Vorn.Launcher.exe"), std::nullopt);
  session->Commit();
  session->FinalizeInstallStateAsync({});
  EXPECT_FALSE(PathExists(install + "/app/main/0.5.0"));
  EXPECT_TRUE(PathExists(install + "/app/main/1.0.0"));
  EXPECT_TRUE(PathExists(install + "/app/main/2.0.0"));
}

// Activate rewrites current.json. Rollback is expected to remove the staged 2.0.0 and point
// app/main back at 1.0.0, and nothing is finalized, so no install state appears.
TEST_F(CoreLauncherUpdateSessionNginx, RollsTheActivatedUpdateBack) {
  Publish({{"app/main/2.0.0", kMain2}, {"runtime/electron/1.0.0", kElectron}},
          [](ReleasePublication& p) { p.ProductVersion = "2.0.0"; });
  const std::string before = ReadFile(install + "/current.json");
  auto session = Session();
  ASSERT_EQ(Prepare(*session).State, UpdateCheckState::Available);
  session->Activate();
  EXPECT_NE(ReadFile(install + "/current.json"), before);
  session->Rollback();
  EXPECT_FALSE(PathExists(install + "/app/main/2.0.0"));
  EXPECT_NE(ReadFile(install + "/current.json").find("app/main/1.0.0"), std::string::npos);
  EXPECT_FALSE(PathExists(InstallStatePath()));
}
