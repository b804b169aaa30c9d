/*
 * Each helper produces raw JSON text rather than a parsed object, so a suite can drop, repeat or
 * mistype a single member and sign the result exactly as written. Doc holds every manifest member
 * as raw text with a valid default. FileDoc does the same for one file entry, and RawObject joins
 * the present members in the order given. RunCases applies each Case's change to a fresh Doc,
 * signs its Json with the test key, and compares the reader's outcome with an expected message
 * string.
 */
#pragma once

// Manifests built member by member as raw JSON, signed with the test key, and the reader's
// outcome for them, shared by the manifest reader's suites.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Support/ReleaseFixture.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"

namespace Vorn::Testing::Manifests {

using Vorn::Platform::Exception;
namespace ManifestReader = Vorn::Update::Core::ManifestReader;
using Vorn::Update::Core::ReleaseManifest;

// Two distinct 64-character hashes, one all 'a' and one starting with 'b'. UrlOf turns a hash into
// files/sha256, then its first two characters, then the whole hash; for example, hashA gives
// files/sha256/aa/ followed by the 64 characters.
inline const std::string hashA(64, 'a');
inline const std::string hashB = "b" + std::string(63, '0');

// Adds quotes without escaping, so it is meant for text that needs none.
inline std::string Q(const std::string& text) { return "\"" + text + "\""; }
inline std::string UrlOf(const std::string& hash) {
  return "files/sha256/" + hash.substr(0, 2) + "/" + hash;
}

// A raw JSON object of the members that are present, in the order given, followed by
// `extra` (further raw members, each with a leading comma).
using RawMembers = std::vector<std::pair<const char*, std::optional<std::string>>>;
inline std::string RawObject(const RawMembers& members, const std::string& extra) {
  std::string out = "{";
  const char* separator = "";
  for (const auto& [name, value] : members) {
    // An absent value is skipped, and the separator becomes a comma only after the first member is
    // written, so no leading comma appears even when the first members are absent. For example,
    // members a absent and b with value 1, plus extra ,"c":2, give {"b":1,"c":2}.
    if (!value) continue;
    out += separator + Q(name) + ":" + *value;
    separator = ",";
  }
  return out + extra + "}";
}

// One file object as raw JSON members; an absent member is left out of the object.
struct FileDoc {
  std::optional<std::string> path;
  std::optional<std::string> component;
  // The defaults make a valid entry apart from path and component, which File fills in.
  std::optional<std::string> size = "1";
  std::optional<std::string> sha256 = Q(hashA);
  std::optional<std::string> url = Q(UrlOf(hashA));
  std::string extra;  // further raw members, each with a leading comma

  std::string Json() const {
    return RawObject({{"path", path},
                      {"component", component},
                      {"size", size},
                      {"sha256", sha256},
                      {"url", url}},
                     extra);
  }
};

// Derives the url from the hash, so the two agree unless a case changes one of them.
inline FileDoc File(const std::string& path, const std::string& component,
                    const std::string& hash = hashA) {
  FileDoc file;
  file.path = Q(path);
  file.component = Q(component);
  file.sha256 = Q(hash);
  file.url = Q(UrlOf(hash));
  return file;
}

// A whole manifest as raw JSON members, valid as built.
struct Doc {
  std::optional<std::string> schemaVersion = "1";
  std::optional<std::string> productVersion = Q("1.2.0");
  std::optional<std::string> channel = Q("stable");
  std::optional<std::string> minimumLauncherVersion = Q("1.0.0");
  std::optional<std::string> components =
      R"({"app/main":"1.2.0","runtime/electron":"30.1.0","knowledge":"2.0.0"})";
  std::vector<std::string> files = {
      File("app/main/1.2.0/resources/app.asar", "app/main").Json(),
      File("runtime/electron/30.1.0/electron.exe", "runtime/electron", hashB).Json(),
      File("knowledge/2.0.0/index.db", "knowledge").Json(),
  };
  std::optional<std::string> filesRaw;  // replaces `files` when set
  // When set, the files member is left out entirely; this wins over filesRaw, and filesRaw in turn
  // wins over the built array.
  bool omitFiles = false;
  std::optional<std::string> dataCompatibility =
      R"({"vorn.env":{"minimumSchemaVersion":0,"maximumSchemaVersion":2,"targetSchemaVersion":1,"migrations":["split-keys"]}})";
  std::optional<std::string> releaseNotes = Q("Fixes.");
  std::string extra;

  std::string Json() const {
    std::string filesJson = "[";
    for (std::size_t i = 0; i < files.size(); ++i) filesJson += (i ? "," : "") + files[i];
    filesJson += "]";
    std::optional<std::string> filesMember;
    if (!omitFiles) filesMember = filesRaw ? filesRaw : std::optional(filesJson);
    return RawObject({{"schemaVersion", schemaVersion},
                      {"productVersion", productVersion},
                      {"channel", channel},
                      {"minimumLauncherVersion", minimumLauncherVersion},
                      {"components", components},
                      {"files", filesMember},
                      {"dataCompatibility", dataCompatibility},
                      {"releaseNotes", releaseNotes}},
                     extra);
  }
};

// "" when the manifest reads, else the failure's kind and message.
inline std::string Outcome(const std::vector<std::uint8_t>& manifest,
                           const std::vector<std::uint8_t>& signature,
                           const std::vector<std::uint8_t>& key) {
  // Only Vorn::Platform::Exception is caught, so any other exception escapes and fails the test by
  // itself. A read that succeeds yields the empty string.
  try {
    ManifestReader::ReadVerified(manifest, signature, key);
  } catch (const Exception& e) {
    // The result is the code, a colon and a space, then the message; a bad signature, for example,
    // gives the badSignature text.
    return std::string(e.Code()) + ": " + e.Message();
  }
  return "";
}

// Signs the exact bytes given, so the reader's later checks run once the signature verifies.
inline std::string OutcomeOfSigned(const std::string& text) {
  return Outcome(Bytes(text), SignWithTestKey(text), TestSigningPublicKey());
}

inline ReleaseManifest ReadSigned(const std::string& text) {
  return ManifestReader::ReadVerified(Bytes(text), SignWithTestKey(text), TestSigningPublicKey());
}

inline std::string Invalid(const std::string& message) {
  return "InvalidDataException: " + message;
}

// Expected outcomes, in the same code-colon-message form that Outcome returns. All except
// badSignature are InvalidDataException.
inline const std::string badSignature =
    "CryptographicException: The update manifest signature is invalid.";
inline const std::string unreadable = Invalid("The signed update manifest is invalid.");
inline const std::string duplicates =
    Invalid("The signed update manifest contains duplicate properties.");
inline const std::string header = Invalid("The update manifest header is invalid.");
inline const std::string componentName = Invalid("The update manifest component name is invalid.");
inline const std::string componentMap =
    Invalid("The update manifest contains an invalid component map.");
inline const std::string noComponent = Invalid("The update manifest must contain a component.");
inline const std::string nullEntry = Invalid("The update manifest contains a null file entry.");
inline const std::string nullValue = Invalid("The update manifest contains a null file value.");
inline const std::string invalidFile = Invalid("The update manifest contains an invalid file.");
inline const std::string tooLarge = Invalid("The update manifest transaction is too large.");
inline const std::string incomplete = Invalid("The update manifest component path is incomplete.");
inline const std::string ownership = Invalid("The update manifest file ownership is invalid.");
inline const std::string compatibility =
    Invalid("The update manifest data compatibility declaration is invalid.");
inline const std::string notRelative = Invalid("The update path is not relative.");
inline const std::string unsafeSegment = Invalid("The update path contains an unsafe segment.");
inline const std::string protectedData = Invalid("The manifest path overlaps protected user data.");

struct Case {
  const char* name;
  std::function<void(Doc&)> change;
  std::string expected;
};

// A fresh Doc for each case keeps every change on its own. A failure prints the case name and the
// JSON that was signed.
inline void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Doc doc;
    c.change(doc);
    EXPECT_EQ(OutcomeOfSigned(doc.Json()), c.expected) << c.name << "\n" << doc.Json();
  }
}

// Joins raw member texts into one compatibility entry, so a case can give minimum, maximum, target
// or migrations out of range or as the wrong JSON type.
inline std::string Entry(const std::string& minimum, const std::string& maximum,
                         const std::string& target, const std::string& migrations) {
  return R"({"minimumSchemaVersion":)" + minimum + R"(,"maximumSchemaVersion":)" + maximum +
         R"(,"targetSchemaVersion":)" + target + R"(,"migrations":)" + migrations + "}";
}

}  // namespace Vorn::Testing::Manifests
