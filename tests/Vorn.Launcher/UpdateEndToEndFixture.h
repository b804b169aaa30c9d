#pragma once

// What the end-to-end suites of the "update" command share: the user data they start from,
// the release they publish over the sample installation, and the events they read.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/SampleInstallation.h"
#include "Vorn.Platform/Json/JsonDocument.h"

namespace Vorn::Testing::EndToEnd {

// The user data the application keeps; every file is one the update backs up.
inline const std::map<std::string, std::string>& SampleUserData() {
  static const std::map<std::string, std::string> files = {
      {"vorn.env", "VORN_THEME=dark\n"},
      {"conversation-history.json", "[{\"said\":\"hello\"}]"},
      {"vorn-memory.json", "{\"facts\":[1,2,3]}"},
  };
  return files;
}

// The application's update session while it downloads 1.1.0 from 1.0.0.
inline const std::string kSessionDocument =
    "{\"sessionId\":\"session-7\",\"phase\":\"downloading\",\"currentVersion\":\"1.0.0\","
    "\"targetVersion\":\"1.1.0\",\"retryable\":false,\"updatedAt\":1765800000000}";

// Writes to `source` the components of the sample installation at `installRoot`, with app/main
// at `version` carrying the candidate's `behaviour` (so that its one changed file is the
// release's one download); with version "1.0.0", the installed release itself.
inline void LayOutSampleRelease(const std::string& installRoot, const std::string& source,
                                const std::string& version,
                                const std::vector<std::string>& behaviour) {
  namespace fs = std::filesystem;
  for (const auto& [name, componentRoot] : SampleComponents()) {
    fs::create_directories(source + "/" + componentRoot);
    fs::copy(installRoot + "/" + componentRoot, source + "/" + componentRoot,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  if (version != "1.0.0") {
    fs::rename(source + "/app/main/1.0.0", source + "/app/main/" + version);
    WriteFakeElectronBehaviour(source + "/app/main/" + version, behaviour);
  }
}

inline std::string EventName(const std::string& line) {
  try {
    const auto document = Vorn::Platform::Json::JsonDocument::Parse(line);
    if (const auto* name = document.Root().Find("event")) return name->GetString();
  } catch (...) {
  }
  return "(not an event: " + line + ")";
}

// The lines without "progress" and "preparing", whose number follows the download.
inline std::vector<std::string> Milestones(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& line : events) {
    const std::string name = EventName(line);
    if (name != "progress" && name != "preparing") kept.push_back(line);
  }
  return kept;
}

inline std::string Event(const std::string& name) { return "{\"event\":\"" + name + "\"}"; }
inline std::string Event(const std::string& name, const std::string& version) {
  return "{\"event\":\"" + name + "\",\"version\":\"" + version + "\"}";
}
inline std::string Error(const std::string& version, const std::string& code,
                         const std::string& message) {
  return "{\"event\":\"error\",\"version\":\"" + version + "\",\"code\":\"" + code +
         "\",\"message\":\"" + message + "\"}";
}
// A failure that no step of the flow handles, as the shell reports it: without a version.
inline std::string Error(const std::string& code, const std::string& message) {
  return "{\"event\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message + "\"}";
}

}  // namespace Vorn::Testing::EndToEnd
