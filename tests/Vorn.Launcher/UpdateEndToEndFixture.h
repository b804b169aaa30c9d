#pragma once

// The event lines the end-to-end suites of the "update" command expect, as the launcher
// writes them.

#include <string>

namespace Vorn::Testing::EndToEnd {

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
