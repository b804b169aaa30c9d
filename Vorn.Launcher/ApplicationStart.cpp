/*
 * Builds the process launch for the installed application from the component map that the install
 * root's current pointer names. The runtime component supplies the executable, the main component
 * supplies the app directory, and every active component adds an environment variable holding its
 * resolved directory. Component names become variable suffixes through EncodeComponentName, and
 * the components listed in kNamedRoots also get a fixed variable. The user-data root defaults to a
 * "Vorn" folder under the roaming application-data directory, and each transaction gets its own
 * health file in the update area.
 */
#include <array>

#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

namespace Vorn::Launcher {

namespace SafeUpdatePath = Vorn::Update::Core::SafeUpdatePath;

namespace {

// Pairs a component name, matched exactly against map keys, with the extra variable that receives
// its directory.
struct NamedRoot {
  std::string_view Component;
  std::string_view Variable;
};

// Components whose directory the application also finds under a name of its own.
constexpr std::array<NamedRoot, 6> kNamedRoots = {{
    {"app/main", "VORN_APP_MAIN_ROOT"},
    {"app/ui", "VORN_UI_ROOT"},
    {"app/vendor", "VORN_VENDOR_ROOT"},
    {"components/audio", "VORN_AUDIO_ROOT"},
    {"models/whisper", "VORN_WHISPER_ROOT"},
    {"knowledge", "VORN_KNOWLEDGE_ROOT"},
}};

}  // namespace

// Maps each decoded code point to exactly one output character, so "models/whisper" gives
// "MODELS_WHISPER" and an empty name gives an empty string. Every character other than an ASCII
// letter or digit, including '/', '-' and all non-ASCII code points, becomes '_'.
std::string LauncherApplication::EncodeComponentName(std::string_view name) {
  std::string encoded;
  for (const char32_t c : Text::DecodeUtf8(name)) {
    // The c < 0x80 test comes before the cast, so a wider code point cannot truncate into an ASCII
    // letter or digit.
    if (c < 0x80 && Text::IsAsciiLetter(static_cast<char>(c))) {
      encoded += Text::AsciiToUpper(static_cast<char>(c));
    } else if (c < 0x80 && Text::IsAsciiDigit(static_cast<char>(c))) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '_';
    }
  }
  return encoded;
}

ProcessLaunch LauncherApplication::BuildCurrentLaunch(
    std::string_view installRoot, std::string_view token, std::string_view healthPath,
    std::optional<std::string_view> userDataRoot, std::optional<std::string_view> transactionId) {
  const Vorn::Update::Core::ComponentPointerStore store(installRoot);
  const Vorn::Update::Core::ComponentMap map = store.Read(store.CurrentPath());
  const std::string* electronRoot = map.Components.Find("runtime/electron");
  const std::string* mainRoot = map.Components.Find("app/main");
  // A map missing either the runtime or the main app component cannot start anything, so no launch
  // is built.
  if (electronRoot == nullptr || mainRoot == nullptr) {
    throw Vorn::Platform::InvalidDataException("The current component map cannot launch Vorn.");
  }

  const std::string executable =
      SafeUpdatePath::ResolveComponentFile(installRoot, *electronRoot, "electron.exe");
  const std::string appDirectory = SafeUpdatePath::ResolveComponentDirectory(
      installRoot, *mainRoot, SafeUpdatePath::ProbeLeaf::App);

  std::map<std::string, std::string> environment;
  // Both roots are passed as full paths, so a relative root given to the launcher still names the
  // same directory in the child.
  environment["VORN_INSTALL_ROOT"] = FileSystem::GetFullPath(installRoot);
  environment["VORN_USER_DATA"] = FileSystem::GetFullPath(
      userDataRoot ? std::string(*userDataRoot) : ResolveDefaultUserDataRoot());
  // Every active directory passes the path rules, so a link in any of them stops the start.
  for (const auto& [name, root] : map.Components) {
    const std::string directory = SafeUpdatePath::ResolveComponentDirectory(
        installRoot, root, SafeUpdatePath::ProbeLeaf::Env);
    // Two names may encode alike; the later entry of the map wins.
    environment["VORN_COMPONENT_" + EncodeComponentName(name)] = directory;
    // The kNamedRoots components are distinct, so one map entry matches at most one row. Only
    // "app/vendor" also sets NODE_PATH, to its node_modules folder.
    for (const auto& named : kNamedRoots) {
      if (name != named.Component) continue;
      environment[std::string(named.Variable)] = directory;
      if (named.Component == "app/vendor") {
        environment["NODE_PATH"] = FileSystem::CombinePath(directory, "node_modules");
      }
    }
  }

  // The app directory comes first, followed by flag/value pairs. Without a transaction ID the list
  // has five entries; with one it has seven.
  std::vector<std::string> arguments = {appDirectory, "--vorn-launch-token", std::string(token),
                                        "--vorn-health-file", FileSystem::GetFullPath(healthPath)};
  if (transactionId) {
    arguments.emplace_back("--vorn-update-transaction");
    arguments.emplace_back(*transactionId);
  }
  return ProcessLaunch{executable, std::move(arguments), std::move(environment)};
}

std::string LauncherApplication::ResolveDefaultUserDataRoot() {
  const std::string folder = Vorn::Platform::RoamingApplicationDataDirectory();
  // The call fails when the platform gives no folder, or only white space, instead of falling back
  // to a relative path.
  if (Text::IsNullOrWhiteSpace(folder)) {
    throw Vorn::Platform::InvalidOperationException(
        "The Windows application-data directory is unavailable.");
  }
  return FileSystem::CombinePath(folder, "Vorn");
}

std::string LauncherApplication::CreateHealthPath(std::string_view installRoot,
                                                  const TransactionId& id) {
  // For a transaction ID whose text is T, the result is "<update area>/health/T.json".
  const std::string health = UpdateArea::Path(installRoot, "health");
  return FileSystem::CombinePath(health, id.Text() + ".json");
}

}  // namespace Vorn::Launcher
