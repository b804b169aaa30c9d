/*
 * Tests how LauncherApplication turns an activated component map into a ProcessLaunch, made up of
 * the executable path, the argument list and an environment built from the active components. Most
 * tests first activate a map under a temporary install root with ActivateComponents, then call
 * BuildCurrentLaunch or one of its static helpers and compare the result. Other tests cover
 * relative paths, the default user-data root, name encoding, refused maps, linked paths and
 * health-file naming. The last test starts a fake Electron through SystemProcessRunner and checks
 * what the child received and what it wrote to its health file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/SystemProcessRunner.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::ComponentDictionary;

namespace {

// A 64-character launch token that is passed into the argument list unchanged, so each expected
// list can contain it verbatim.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sets or removes one environment variable for the lifetime of the object and puts back what was
// there before.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is read before it is overwritten; if the variable was unset, old_ stays empty.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // A null value removes the variable rather than setting it to an empty string.
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedVariable() {
    // Restores the saved value, or removes the variable again if it was unset at construction, so
    // later tests see the process environment unchanged.
    old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs the action and returns the message of a thrown Failure; exceptions of any other type
// propagate and fail the test. If nothing is thrown, the returned text matches no expected
// message, so EXPECT_EQ prints a readable mismatch.
template <typename Failure>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& e) {
    return e.Message();
  }
  return "(no failure)";
}

}  // namespace

TEST(ApplicationStart, BuildsArgumentsAndEnvironmentFromTheActiveComponents) {
  TempDirectory temp;
  const std::string root = temp / "install";
  const std::string health = root + "/update/health/tx-1.json";
  // Every component that has a dedicated root variable, plus the electron runtime and the
  // launcher, which get only their VORN_COMPONENT_ variable.
  const ComponentDictionary all = {
      {"runtime/electron", "runtime/electron/30.0.1"},
      {"app/main", "app/main/1.4.0"},
      {"app/ui", "app/ui/1.4.0"},
      {"app/vendor", "app/vendor/1.3.9"},
      {"components/audio", "components/audio/2.0.0"},
      {"models/whisper", "models/whisper/5"},
      {"knowledge", "knowledge/2026.1"},
      {"launcher", "launcher/1.4.0"},
  };
  // The variables that every case here expects: the install root, the user data folder and the two
  // required components, with app/main also getting VORN_APP_MAIN_ROOT.
  const std::map<std::string, std::string> common = {
      {"VORN_INSTALL_ROOT", root},
      {"VORN_USER_DATA", temp / "user data"},
      {"VORN_COMPONENT_RUNTIME_ELECTRON", root + "/runtime/electron/30.0.1"},
      {"VORN_COMPONENT_APP_MAIN", root + "/app/main/1.4.0"},
      {"VORN_APP_MAIN_ROOT", root + "/app/main/1.4.0"},
  };
  std::map<std::string, std::string> full = common;
  // Each named component adds its VORN_COMPONENT_ variable and a root alias, and app/vendor also
  // adds NODE_PATH pointing at its node_modules folder.
  full.insert({
      {"VORN_COMPONENT_APP_UI", root + "/app/ui/1.4.0"},
      {"VORN_UI_ROOT", root + "/app/ui/1.4.0"},
      {"VORN_COMPONENT_APP_VENDOR", root + "/app/vendor/1.3.9"},
      {"VORN_VENDOR_ROOT", root + "/app/vendor/1.3.9"},
      {"NODE_PATH", root + "/app/vendor/1.3.9/node_modules"},
      {"VORN_COMPONENT_COMPONENTS_AUDIO", root + "/components/audio/2.0.0"},
      {"VORN_AUDIO_ROOT", root + "/components/audio/2.0.0"},
      {"VORN_COMPONENT_MODELS_WHISPER", root + "/models/whisper/5"},
      {"VORN_WHISPER_ROOT", root + "/models/whisper/5"},
      {"VORN_COMPONENT_KNOWLEDGE", root + "/knowledge/2026.1"},
      {"VORN_KNOWLEDGE_ROOT", root + "/knowledge/2026.1"},
      {"VORN_COMPONENT_LAUNCHER", root + "/launcher/1.4.0"},
  });

  struct Case {
    std::string name;
    ComponentDictionary components;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {"every named component", all, full},
      {"only the required ones",
       {{"app/main", "app/main/1.4.0"}, {"runtime/electron", "runtime/electron/30.0.1"}},
       common},
      // A name that merely resembles a named one gets only its component variable.
      {"look-alike names",
       {{"runtime/electron", "runtime/electron/30.0.1"},
        {"app/main", "app/main/1.4.0"},
        {"App/vendor", "App/vendor/1"},
        {"models/Whisper", "models/Whisper/1"}},
       [&] {
         // Root aliases need the exact lower-case name, but the component variable is upper-cased.
         // So "App/vendor" still yields VORN_COMPONENT_APP_VENDOR but no VORN_VENDOR_ROOT or
         // NODE_PATH.
         auto expected = common;
         expected["VORN_COMPONENT_APP_VENDOR"] = root + "/App/vendor/1";
         expected["VORN_COMPONENT_MODELS_WHISPER"] = root + "/models/Whisper/1";
         return expected;
       }()},
  };
  for (const auto& c : cases) {
    // All cases share one root, and the second case expects only the common variables, so each
    // activation must replace the previous map rather than add to it.
    ActivateComponents(root, c.components);
    // With no transaction id, the argument list ends with the health-file pair.
    const ProcessLaunch launch = LauncherApplication::BuildCurrentLaunch(
        root, kToken, health, temp / "user data", std::nullopt);
    // In each case the executable is electron.exe inside the active runtime/electron directory,
    // whatever else is active.
    EXPECT_EQ(launch.FileName, root + "/runtime/electron/30.0.1/electron.exe") << c.name;
    EXPECT_EQ(launch.Arguments,
              (std::vector<std::string>{root + "/app/main/1.4.0", "--vorn-launch-token", kToken,
                                        "--vorn-health-file", health}))
        << c.name;
    // Comparing whole maps means an extra variable fails the case just as a missing one does.
    EXPECT_EQ(launch.Environment, c.environment) << c.name;
  }
}

TEST(ApplicationStart, AddsTheTransactionAndMakesPathsFull) {
  TempDirectory temp;
  const std::string root = temp / "install";
  ActivateComponents(root,
                     {{"runtime/electron", "runtime/electron/1"}, {"app/main", "app/main/1"}});
  // Relative inputs are resolved against the current directory, so the test moves there and must
  // move back even if the call throws; the catch-and-rethrow does that without a guard object.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.Path());
  ProcessLaunch launch;
  try {
    // "install/." resolves to the root, "install/../health.json" to temp/health.json and "data" to
    // temp/data, and the transaction id adds a trailing "--vorn-update-transaction" pair.
    launch = LauncherApplication::BuildCurrentLaunch("install/.", kToken, "install/../health.json",
                                                     "data", "0123abcd");
  } catch (...) {
    std::filesystem::current_path(previous);
    throw;
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(launch.Arguments,
            (std::vector<std::string>{root + "/app/main/1", "--vorn-launch-token", kToken,
                                      "--vorn-health-file", temp / "health.json",
                                      "--vorn-update-transaction", "0123abcd"}));
  EXPECT_EQ(launch.Environment.at("VORN_INSTALL_ROOT"), root);
  EXPECT_EQ(launch.Environment.at("VORN_USER_DATA"), temp / "data");
}

TEST(ApplicationStart, TakesTheDefaultUserDataRootFromTheRoamingFolder) {
  TempDirectory temp;
  const std::string root = temp / "install";
  ActivateComponents(root,
                     {{"runtime/electron", "runtime/electron/1"}, {"app/main", "app/main/1"}});
  // The trailing "./" stays in the variable to show where normalization does and does not happen.
  ScopedVariable configHome("XDG_CONFIG_HOME", (temp / "config/./").c_str());
  // ResolveDefaultUserDataRoot appends "Vorn" to XDG_CONFIG_HOME as written, with the dot segment
  // kept.
  EXPECT_EQ(LauncherApplication::ResolveDefaultUserDataRoot(), temp / "config/./Vorn");
  const ProcessLaunch launch = LauncherApplication::BuildCurrentLaunch(
      root, kToken, temp / "h.json", std::nullopt, std::nullopt);
  // With no user-data argument, BuildCurrentLaunch falls back to the default root and passes it on
  // in normalized form.
  EXPECT_EQ(launch.Environment.at("VORN_USER_DATA"), temp / "config/Vorn");
  // Five arguments: the app directory plus the token and health pairs, with no transaction pair
  // because none was given.
  EXPECT_EQ(launch.Arguments.size(), 5u);
}

TEST(ApplicationStart, EncodesComponentNamesAndLetTheLaterOfTwoEqualEncodingsWin) {
  // Encoding upper-cases letters, keeps digits and turns each other character into '_', so
  // "tool-kit.x_y" becomes TOOL_KIT_X_Y.
  struct Case {
    std::string name;
    std::string encoded;
  } cases[] = {
      {"runtime/electron", "RUNTIME_ELECTRON"},
      {"app/main", "APP_MAIN"},
      {"Models/Whisper2", "MODELS_WHISPER2"},
      {"tool-kit.x_y", "TOOL_KIT_X_Y"},
      {"app/\xC3\xBC"
       "ber",
       "APP__BER"},  // one '_' per character, not per byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LauncherApplication::EncodeComponentName(c.name), c.encoded) << c.name;
  }

  TempDirectory temp;
  const std::string root = temp / "install";
  // "app-x" and "app/x" both encode to APP_X, so only one VORN_COMPONENT_APP_X can survive, and
  // the later entry, app/x, must win.
  ActivateComponents(root, {{"runtime/electron", "runtime/electron/1"},
                            {"app/main", "app/main/1"},
                            {"app-x", "app-x/1"},
                            {"app/x", "app/x/2"}});
  const ProcessLaunch launch = LauncherApplication::BuildCurrentLaunch(
      root, kToken, temp / "h.json", temp / "d", std::nullopt);
  EXPECT_EQ(launch.Environment.at("VORN_COMPONENT_APP_X"), root + "/app/x/2");
  // Six variables: install root, user data, the two required component variables,
  // VORN_APP_MAIN_ROOT and a single VORN_COMPONENT_APP_X. This shows the collision did not add a
  // second entry.
  EXPECT_EQ(launch.Environment.size(), 6u);
}

TEST(ApplicationStart, RefusesAMapThatCannotLaunch) {
  TempDirectory temp;
  const std::string root = temp / "install";
  const auto build = [&] {
    LauncherApplication::BuildCurrentLaunch(root, kToken, temp / "h.json", temp / "d",
                                            std::nullopt);
  };
  // An install root with no activated map fails with FileNotFoundException, a different error from
  // the refused maps below.
  MakeDirectories(root);
  EXPECT_THROW(build(), Vorn::Platform::FileNotFoundException);

  // Missing electron, missing app/main, electron named with the wrong case, and an empty map: each
  // lacks a required component under its exact name.
  const ComponentDictionary maps[] = {
      {{"app/main", "app/main/1"}},
      {{"runtime/electron", "runtime/electron/1"}},
      {{"Runtime/Electron", "Runtime/Electron/1"}, {"app/main", "app/main/1"}},
      {},
  };
  for (const auto& components : maps) {
    ActivateComponents(root, components);
    EXPECT_EQ(MessageOf<Vorn::Platform::InvalidDataException>(build),
              "The current component map cannot launch Vorn.")
        << components.size();
  }
}

TEST(ApplicationStart, RefusesALinkAsTheExecutableOrInAnyActiveComponent) {
  struct Case {
    std::string name;
    std::string link;    // relative to the install root
    std::string target;  // relative to the temporary directory
  } cases[] = {
      {"linked electron.exe", "runtime/electron/1/electron.exe", "real/electron.exe"},
      {"linked app directory", "app/main/1", "real"},
      {"linked knowledge directory", "knowledge/3", "real"},
  };
  // Each case uses a fresh temporary directory so that a link from one case cannot affect the
  // next.
  for (const auto& c : cases) {
    TempDirectory temp;
    const std::string root = temp / "install";
    // The link targets exist and hold an electron.exe, so each link points at something real.
    MakeDirectories(temp / "real");
    Vorn::Testing::WriteFile(temp / "real/electron.exe", "");
    ActivateComponents(root, {{"runtime/electron", "runtime/electron/1"},
                              {"app/main", "app/main/1"},
                              {"knowledge", "knowledge/3"}});
    const std::string link = root + "/" + c.link;
    // The parent directory must exist before the link can be created inside it.
    MakeDirectories(std::filesystem::path(link).parent_path());
    MakeSymlink(temp / c.target, link);
    // The knowledge case shows the check covers every active component, not only the executable
    // and app/main.
    EXPECT_EQ(MessageOf<Vorn::Platform::InvalidDataException>([&] {
                LauncherApplication::BuildCurrentLaunch(root, kToken, temp / "h.json", temp / "d",
                                                        std::nullopt);
              }),
              "Update paths cannot cross reparse points.")
        << c.name;
  }
}

TEST(ApplicationStart, CreatesHealthPathsOnlyForValidIds) {
  TempDirectory temp;
  const std::string id = "launch-0123456789abcdef0123456789abcdef";
  // The root is normalized, so "install/../install" gives the same result as "install", and the
  // file is update/health/<id>.json under it.
  EXPECT_EQ(LauncherApplication::CreateHealthPath(temp / "install/../install", TxId(id)),
            temp / "install/update/health/" + id + ".json");
  EXPECT_EQ(LauncherApplication::CreateHealthPath(temp / "install", TxId("tx_1-rollback")),
            temp / "install/update/health/tx_1-rollback.json");
  // Building the path creates nothing on disk; the caller must create update/health, as the last
  // test does.
  EXPECT_FALSE(Vorn::Testing::PathExists(temp / "install"));

  // A backslash, 65 characters, the empty string, a parent-directory segment and a dot are each
  // refused by ValidateTransactionId, so CreateHealthPath is never reached for them.
  for (const std::string& bad : {std::string("a\\b"), std::string(65, 'a'), std::string(),
                                 std::string("../x"), std::string("a.b")}) {
    // A health file is named by an id that was judged where it was made.
    EXPECT_EQ(MessageOf<Vorn::Platform::ArgumentException>([&] {
                LauncherApplication::CreateHealthPath(
                    temp / "install", LauncherArguments::ValidateTransactionId(bad));
              }),
              "The update transaction ID is invalid.")
        << bad;
  }
  // 64 characters are accepted, which together with the 65-character case puts the length limit at
  // 64.
  EXPECT_NO_THROW(
      LauncherApplication::CreateHealthPath(temp / "install", TxId(std::string(64, 'a'))));
}

TEST(ApplicationStart, TheFakeApplicationStartsFromABuiltLaunchAndAnswersItsHealthCheck) {
  TempDirectory temp;
  const std::string root = temp / "install";
  ActivateComponents(root,
                     {{"runtime/electron", "runtime/electron/1"}, {"app/main", "app/main/1"}});
  // The fake program is placed exactly where BuildCurrentLaunch expects electron.exe in the active
  // runtime.
  Vorn::Testing::InstallFakeElectron(VORN_FAKE_ELECTRON, root + "/runtime/electron/1/electron.exe");
  // The behaviour file in the app directory tells the fake to answer the health check with JSON.
  Vorn::Testing::WriteFakeElectronBehaviour(root + "/app/main/1", {"health json"});
  const std::string health = LauncherApplication::CreateHealthPath(root, TxId("tx1"));
  // CreateHealthPath creates no directories, so the health folder is made here for the fake to
  // write into.
  MakeDirectories(root + "/update/health");

  ProcessLaunch launch =
      LauncherApplication::BuildCurrentLaunch(root, kToken, health, temp / "data", "tx1");
  // The record variable is added after building, so the fake writes down what it received without
  // changing the launch under test.
  launch.Environment[Vorn::Testing::FakeElectronProtocol::RecordVariable] = temp / "record";
  SystemProcessRunner runner;
  auto process = runner.Start(launch);
  // The wait is bounded at 20 seconds so a hung child cannot stall the suite.
  process->WaitForExitAsync(
      Vorn::Platform::CancellationToken::None().WithTimeout(std::chrono::seconds(20)));

  const auto record = Vorn::Testing::ReadFakeElectronRecord(temp / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Arguments, launch.Arguments);
  // The child runs with the runtime directory as its working directory.
  EXPECT_EQ(record->WorkingDirectory, root + "/runtime/electron/1");
  // Only the launch's own variables are checked, because the child may also inherit others from
  // the test process.
  for (const auto& [name, value] : launch.Environment) {
    ASSERT_TRUE(record->Environment.contains(name)) << name;
    EXPECT_EQ(record->Environment.at(name), value) << name;
  }
  // The fake answers the health check by writing a JSON object that holds the token it was given.
  EXPECT_EQ(Vorn::Testing::ReadFile(health), std::string("{\"token\":\"") + kToken + "\"}");
}
