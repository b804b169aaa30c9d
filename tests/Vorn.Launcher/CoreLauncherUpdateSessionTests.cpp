/*
 * Tests CoreLauncherUpdateSession without a server: the launcher version check, reading
 * user-data-schema.json, and ComponentProgress mapping file paths to component names. It also
 * tests validation of the launcher component, engine steps called before Prepare, and the Program
 * factory. Static helpers are called directly with built inputs. FailureOf turns a thrown
 * exception into "Type: message" text, and an empty string means nothing was thrown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/RecordingSink.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/BuildSettings.h"
#include "Vorn.Launcher/CoreLauncherUpdateSession.h"
#include "Vorn.Launcher/FileLauncherLog.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/Program.h"
#include "Vorn.Launcher/UpdateDefaults.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::PlannedComponent;
using Vorn::Update::Core::ReleaseFile;
using Vorn::Update::Core::UpdatePlan;
using Vorn::Update::Core::UpdateProgress;

namespace {

// Only path and component matter to the helpers tested here, so size, hash and URL are fixed
// placeholders.
ReleaseFile File(const std::string& path, const std::string& component) {
  return ReleaseFile{.Path = path, .Component = component, .Size = 1, .Sha256 = "", .Url = ""};
}

// A planned component named "launcher" at version 2.0.0 holding the given files.
PlannedComponent Launcher(std::vector<ReleaseFile> files) {
  return PlannedComponent{"launcher", "2.0.0", std::move(files), {}};
}

}  // namespace

TEST(CoreLauncherUpdateSession, ChecksTheMinimumLauncherVersionAgainstOnePointZero) {
  struct Case {
    const char* minimum;
    const char* failure;
  } cases[] = {
      {"1.0", ""},
      {"1.0.0", ""},
      {"1.0.0.0", ""},
      {"0.9.5", ""},
      {"1.0.0-rc.1", ""},
      {" +1 . 0 ", ""},
      {"1.0.0.1", "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"1.0.1", "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"1.1", "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"2.0", "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"1.0.1-rc.1",
       "InvalidDataException: This launcher is too old for the signed update manifest."},
      {"1", "InvalidDataException: The signed manifest minimum launcher version is invalid."},
      {"1.0.0.0.0",
       "InvalidDataException: The signed manifest minimum launcher version is invalid."},
      {"1..0", "InvalidDataException: The signed manifest minimum launcher version is invalid."},
      {"v1.0", "InvalidDataException: The signed manifest minimum launcher version is invalid."},
      {"1.2147483648",
       "InvalidDataException: The signed manifest minimum launcher version is invalid."},
      {"-1.0", "InvalidDataException: The signed manifest minimum launcher version is invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] { CoreLauncherUpdateSession::EnsureLauncherCompatibility(c.minimum); }),
              c.failure)
        << c.minimum;
  }
}

// A missing data directory yields an empty set rather than a failure.
TEST(CoreLauncherUpdateSession, ReadsTheSchemaDocumentWithOrWithoutItsFilesWrapper) {
  TempDirectory temp;
  const std::string data = temp / "data";
  EXPECT_TRUE(CoreLauncherUpdateSession::ReadUserDataSchemas(data).Files.empty());

  MakeDirectories(data);
  // The map may sit under a "files" property or stand alone. Unknown properties such as "other"
  // are ignored.
  for (const char* json : {R"({"files":{"vorn-memory.json":{"schemaVersion":2}}})",
                           R"({"vorn-memory.json":{"schemaVersion":2,"other":true}})"}) {
    WriteFile(data + "/user-data-schema.json", json);
    const auto state = CoreLauncherUpdateSession::ReadUserDataSchemas(data);
    ASSERT_EQ(state.Files.size(), 1u) << json;
    // The upper-case lookup finds the lower-case entry, so file names are matched regardless of
    // letter case.
    const auto* entry = state.Files.Find("VORN-MEMORY.JSON");
    ASSERT_NE(entry, nullptr) << json;
    EXPECT_EQ(entry->SchemaVersion, 2);
    EXPECT_TRUE(entry->Migrations.empty());
  }
  // A negative schema version and an empty migration ID are both accepted as read.
  WriteFile(data + "/user-data-schema.json",
            R"({"vorn.env":{"schemaVersion":-3,"migrations":["","split-keys"]}})");
  const auto state = CoreLauncherUpdateSession::ReadUserDataSchemas(data);
  EXPECT_EQ(state.Files.Find("vorn.env")->SchemaVersion, -3);
  EXPECT_EQ(state.Files.Find("vorn.env")->Migrations, (std::vector<std::string>{"", "split-keys"}));
}

TEST(CoreLauncherUpdateSession, RefusesSchemaDocumentsItCannotTake) {
  TempDirectory temp;
  const std::string data = temp / "data";
  MakeDirectories(data);
  // Failures are expected per level. A non-object document, a "files" that is not an object, or
  // broken JSON gives "state". A bad entry or version gives "entry". A non-array migrations gives
  // "migration state", and a null element gives "migration ID".
  const std::string state = "InvalidDataException: The user-data schema state is invalid.";
  const std::string entry = "InvalidDataException: The user-data schema entry is invalid.";
  struct Case {
    const char* json;
    std::string failure;
  } cases[] = {
      {R"([])", state},
      {R"({"files":[]})", state},
      {R"({"files":null})", state},
      {R"({"a.json":{"schemaVersion":1},})", state},
      {R"({"a.json":{"schemaVersion":"2"}})", entry},
      {R"({"a.json":{"schemaVersion":2.5}})", entry},
      {R"({"a.json":{"schemaVersion":2147483648}})", entry},
      {R"({"a.json":{"SchemaVersion":2}})", entry},
      {R"({"a.json":3})", entry},
      {R"({"a.json":{"schemaVersion":1,"migrations":"x"}})",
       "InvalidDataException: The user-data migration state is invalid."},
      {R"({"a.json":{"schemaVersion":1,"migrations":null}})",
       "InvalidDataException: The user-data migration state is invalid."},
      {R"({"a.json":{"schemaVersion":1,"migrations":[null]}})",
       "InvalidDataException: The user-data migration ID is invalid."},
      {R"({"a.json":{"schemaVersion":1},"A.JSON":{"schemaVersion":1}})",
       "ArgumentException: An item with the same key has already been added. Key: A.JSON"},
  };
  for (const auto& c : cases) {
    WriteFile(data + "/user-data-schema.json", c.json);
    EXPECT_EQ(FailureOf([&] { CoreLauncherUpdateSession::ReadUserDataSchemas(data); }), c.failure)
        << c.json;
  }
  // Something other than a regular file is read, and refused, rather than taken as absent.
  std::filesystem::remove(data + "/user-data-schema.json");
  // The link points at a valid "{}" document. The IOException shows a non-regular file is refused
  // outright, neither followed nor treated as absent.
  MakeSymlink(temp / "elsewhere.json", data + "/user-data-schema.json");
  WriteFile(temp / "elsewhere.json", "{}");
  EXPECT_TRUE(FailureOf([&] {
                CoreLauncherUpdateSession::ReadUserDataSchemas(data);
              }).starts_with("IOException"));
}

// Each report's path is mapped to its owning planned component. A file path that is not planned
// becomes "unknown", and the lookup is case-sensitive, so APP/MAIN/... is unknown. A path equal to
// a component name, as in the assembling report, is kept.
TEST(CoreLauncherUpdateSession, ComponentProgressNamesComponentsAndTheProductVersion) {
  UpdatePlan plan{"2.0.0", {}, {}, 0};
  plan.Components.push_back(
      PlannedComponent{"app/main", "2.0.0", {File("app/main/2.0.0/index.js", "app/main")}, {}});
  plan.Components.push_back(PlannedComponent{
      "knowledge",
      "3",
      {File("knowledge/3/a.db", "knowledge"), File("knowledge/3/b.db", "knowledge")},
      {}});
  RecordingSink<UpdateProgress> inner;
  CoreLauncherUpdateSession::ComponentProgress progress(inner, plan);
  progress.Report(UpdateProgress{"downloading", "knowledge/3/b.db", 5, 10, std::nullopt});
  progress.Report(UpdateProgress{"downloading", "elsewhere/1/x", 6, 10, "9.9.9"});
  progress.Report(UpdateProgress{"downloading", "APP/MAIN/2.0.0/index.js", 7, 10, std::nullopt});
  progress.Report(UpdateProgress{"assembling", "app/main", 1, 2, std::nullopt});
  // Every forwarded report carries the plan's version 2.0.0, which replaces both an empty version
  // and the report's own 9.9.9.
  EXPECT_EQ(inner.reports, (std::vector<UpdateProgress>{
                               {"downloading", "knowledge", 5, 10, "2.0.0"},
                               {"downloading", "unknown", 6, 10, "2.0.0"},
                               {"downloading", "unknown", 7, 10, "2.0.0"},
                               {"assembling", "app/main", 1, 2, "2.0.0"},
                           }));

  // The constructor indexes every file path in the plan, so one path listed under two components
  // makes it throw.
  plan.Components[1].Files[1].Path = "app/main/2.0.0/index.js";
  EXPECT_EQ(FailureOf([&] { CoreLauncherUpdateSession::ComponentProgress(inner, plan); }),
            "ArgumentException: An item with the same key has already been added. Key: "
            "app/main/2.0.0/index.js");
}

// The launcher component is valid only if named exactly "launcher" and holding exactly two files
// it owns. These are the descriptor and Vorn.Launcher.exe, both under launcher/2.0.0. The
// executable is returned.
TEST(CoreLauncherUpdateSession, AcceptsOnlyTheTwoFileLauncherComponent) {
  const ReleaseFile descriptor = File("launcher/2.0.0/.vorn-component.json", "launcher");
  const ReleaseFile executable = File("launcher/2.0.0/Vorn.Launcher.exe", "launcher");
  const PlannedComponent valid = Launcher({descriptor, executable});
  EXPECT_EQ(CoreLauncherUpdateSession::ValidateLauncherReplacementComponent(&valid), executable);

  const std::string invalid =
      "InvalidDataException: The signed launcher component must hold exactly its descriptor and "
      "one launcher executable.";
  PlannedComponent renamed = valid;
  renamed.Name = "Launcher";
  PlannedComponent otherOwner = valid;
  otherOwner.Files[1].Component = "app/main";
  struct Case {
    const char* name;
    PlannedComponent component;
  } cases[] = {
      {"third file", Launcher({descriptor, executable, File("launcher/2.0.0/x.dll", "launcher")})},
      {"executable twice", Launcher({executable, executable})},
      {"no descriptor", Launcher({executable, File("launcher/2.0.0/x.dll", "launcher")})},
      {"other version",
       Launcher({descriptor, File("launcher/1.0.0/Vorn.Launcher.exe", "launcher")})},
      {"letter case", Launcher({descriptor, File("launcher/2.0.0/vorn.launcher.exe", "launcher")})},
      {"renamed", renamed},
      {"other owner", otherOwner},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] {
                CoreLauncherUpdateSession::ValidateLauncherReplacementComponent(&c.component);
              }),
              invalid)
        << c.name;
  }
  EXPECT_EQ(
      FailureOf([] { CoreLauncherUpdateSession::ValidateLauncherReplacementComponent(nullptr); }),
      "ArgumentNullException: Value cannot be null. (Parameter 'launcher')");
}

// Built with no HTTP client and an empty key, which these steps never use.
TEST(CoreLauncherUpdateSession, RefusesEngineStepsBeforeAnythingWasPrepared) {
  TempDirectory temp;
  const auto fileSystem = std::make_shared<PhysicalLauncherFileSystem>();
  CoreLauncherUpdateSession session(
      UpdateArguments(temp / "install", temp / "data", 1, "1.0.0"), nullptr,
      "https://127.0.0.1:1/upload/", {}, fileSystem,
      std::make_shared<FileLauncherLog>(temp / "install/update/launcher.log"));
  const std::string noTransaction =
      "InvalidOperationException: No update transaction was prepared.";
  // Activate, Commit and Rollback need a transaction from Prepare, and finalizing needs its
  // manifest.
  EXPECT_EQ(FailureOf([&] { session.Activate(); }), noTransaction);
  EXPECT_EQ(FailureOf([&] { session.Commit(); }), noTransaction);
  EXPECT_EQ(FailureOf([&] { session.Rollback(); }), noTransaction);
  EXPECT_EQ(FailureOf([&] { session.FinalizeInstallStateAsync({}); }),
            "InvalidOperationException: No update manifest was prepared.");
  EXPECT_EQ(session.GetLauncherReplacement("/x/Vorn.Launcher.exe"), std::nullopt);
  // The constructor touched nothing.
  EXPECT_FALSE(PathExists(temp / "install"));

  // Reject needs no Prepare. It creates install/update and writes the version with cause
  // health-supervision-failed. It also appends a rejected line to the log.
  session.Reject("1.1.0");
  EXPECT_EQ(ReadFile(temp / "install/update/rejected-versions.json"),
            "{\"versions\":{\"1.1.0\":\"health-supervision-failed\"}}");
  const std::string log = ReadFile(temp / "install/update/launcher.log");
  EXPECT_TRUE(log.ends_with("\trejected\tversion=1.1.0;cause=health-supervision-failed\r\n"))
      << log;
}

// Making the factory reads no key. Each call reads it again and builds a separate session. A build
// without the key resource fails only when a session is requested.
TEST(CoreLauncherUpdateSession, TheRunsFactoryBuildsANewSessionAndReadsTheKeyEachTime) {
  TempDirectory temp;
  // Making the factory reads nothing: a build without a key must still start.
  const auto factory = Program::CreateUpdateSessionFactory(
      std::shared_ptr<Vorn::Platform::IHttpClient>(Vorn::Platform::CreateHttpClient()),
      std::make_shared<PhysicalLauncherFileSystem>(),
      std::make_shared<FileLauncherLog>(temp / "install/update/launcher.log"));
  const UpdateArguments arguments(temp / "install", temp / "data", 1, "1.0.0");
  if (!BuildSettings::FindResource(UpdateDefaults::PublicKeyResourceName)) {
    // This build has no key: the request for a session is what fails.
    EXPECT_EQ(FailureOf([&] { factory(arguments); }),
              "InvalidOperationException: The update signing public key is missing.");
    return;
  }
  const auto first = factory(arguments);
  const auto second = factory(arguments);
  EXPECT_NE(dynamic_cast<CoreLauncherUpdateSession*>(first.get()), nullptr);
  EXPECT_NE(first.get(), second.get());
  // Neither building the factory nor building sessions writes to the install directory.
  EXPECT_FALSE(PathExists(temp / "install"));
}
