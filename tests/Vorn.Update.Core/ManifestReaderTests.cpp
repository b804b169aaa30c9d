/*
 * Tests for ManifestReader::ReadVerified: it must check a detached signature over the exact
 * manifest bytes and then parse the JSON. After that it refuses repeated member names, binds only
 * declared members and validates the header, components, files, size limits, file ownership and
 * data compatibility, reporting the first failure it finds. Doc and FileDoc build the JSON text
 * member by member, and an absent optional member is left out of the text. RunCases starts each
 * case from a valid default Doc, lets the case change it, signs the result with the test key and
 * compares the failure's "Code: Message" text. The last test reads back what PublishRelease writes
 * into a temporary directory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Support/ReleaseFixture.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/ManifestReader.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::Exception;
using Vorn::Testing::Bytes;
using Vorn::Testing::SignWithTestKey;
using Vorn::Testing::TestSigningPublicKey;

namespace {

// hashA is 64 lower-case hex characters. hashB begins with "b", so its URL shard ("b0") differs
// from hashA's ("aa") and a URL built from one hash never matches the other.
const std::string hashA(64, 'a');
const std::string hashB = "b" + std::string(63, '0');

// Q adds quotes but does no escaping, so callers write JSON escapes themselves: Q("stable\\n")
// puts the six characters stable\n into the text, which parse to "stable" and a real line feed.
std::string Q(const std::string& text) { return "\"" + text + "\""; }
// Builds the content-addressed URL the reader expects: the first two hex characters name a shard
// directory. For example, hashA gives "files/sha256/aa/" followed by the full 64-character hash.
std::string UrlOf(const std::string& hash) {
  return "files/sha256/" + hash.substr(0, 2) + "/" + hash;
}

// A raw JSON object of the members that are present, in the order given, followed by
// `extra` (further raw members, each with a leading comma).
using RawMembers = std::vector<std::pair<const char*, std::optional<std::string>>>;
// The separator stays empty until the first present member is written, so no comma comes before
// it. For example, {{"a","1"},{"b",nullopt}} with extra "" gives {"a":1}. `extra` goes in just
// before the closing brace, so it must bring its own leading comma.
std::string RawObject(const RawMembers& members, const std::string& extra) {
  std::string out = "{";
  const char* separator = "";
  for (const auto& [name, value] : members) {
    // An absent member is left out, which is not the same as writing JSON null. The tests rely on
    // this: a missing member fails binding ("unreadable"), while a null one reaches a later
    // validation message.
    if (!value) continue;
    out += separator + Q(name) + ":" + *value;
    separator = ",";
  }
  return out + extra + "}";
}

// One file object as raw JSON members; an absent member is left out of the object.
struct FileDoc {
  // path and component have no default, so a bare FileDoc has neither member; File() is what fills
  // them in.
  std::optional<std::string> path;
  std::optional<std::string> component;
  // size defaults to the raw token 1. sha256 and url both default to hashA, so a FileDoc with path
  // and component set passes the hash and URL checks.
  std::optional<std::string> size = "1";
  std::optional<std::string> sha256 = Q(hashA);
  std::optional<std::string> url = Q(UrlOf(hashA));
  std::string extra;  // further raw members, each with a leading comma

  // Members come out in a fixed order, then `extra`. A test can add a second member of the same
  // name through `extra`, or by inserting before the closing brace, to produce a repeat.
  std::string Json() const {
    return RawObject({{"path", path},
                      {"component", component},
                      {"size", size},
                      {"sha256", sha256},
                      {"url", url}},
                     extra);
  }
};

// sha256 and url are built from the same hash, so they agree. Tests that need them to disagree
// overwrite url after calling this.
FileDoc File(const std::string& path, const std::string& component,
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
  // The defaults give a manifest the reader accepts: schema version 1, three listed components,
  // and files whose paths start with the component name and its listed version. There is also one
  // data-compatibility entry whose target lies between its minimum and maximum.
  std::optional<std::string> schemaVersion = "1";
  std::optional<std::string> productVersion = Q("1.2.0");
  std::optional<std::string> channel = Q("stable");
  std::optional<std::string> minimumLauncherVersion = Q("1.0.0");
  std::optional<std::string> components =
      R"({"app/main":"1.2.0","runtime/electron":"30.1.0","knowledge":"2.0.0"})";
  // Each default path is the component, then its version from `components`, then at least one more
  // segment. The runtime file uses hashB, so the three files do not all share one hash and URL.
  std::vector<std::string> files = {
      File("app/main/1.2.0/resources/app.asar", "app/main").Json(),
      File("runtime/electron/30.1.0/electron.exe", "runtime/electron", hashB).Json(),
      File("knowledge/2.0.0/index.db", "knowledge").Json(),
  };
  // filesRaw gives `files` a value other than an array of the entries, such as "{}" or "null".
  std::optional<std::string> filesRaw;  // replaces `files` when set
  // omitFiles drops the member altogether and takes precedence over filesRaw.
  bool omitFiles = false;
  std::optional<std::string> dataCompatibility =
      R"({"vorn.env":{"minimumSchemaVersion":0,"maximumSchemaVersion":2,"targetSchemaVersion":1,"migrations":["split-keys"]}})";
  std::optional<std::string> releaseNotes = Q("Fixes.");
  std::string extra;

  std::string Json() const {
    std::string filesJson = "[";
    // The entries are joined with commas and no spaces, so the text changes only where a test
    // changes it.
    for (std::size_t i = 0; i < files.size(); ++i) filesJson += (i ? "," : "") + files[i];
    filesJson += "]";
    std::optional<std::string> filesMember;
    // Order of choice: omitted, then filesRaw, then the joined `files` array.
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
std::string Outcome(const std::vector<std::uint8_t>& manifest,
                    const std::vector<std::uint8_t>& signature,
                    const std::vector<std::uint8_t>& key) {
  // Only Exception is caught, so any other exception type escapes and fails the test instead of
  // turning into an outcome string.
  try {
    ManifestReader::ReadVerified(manifest, signature, key);
  } catch (const Exception& e) {
    // The code and message are joined with ": ", the same shape Invalid() and badSignature
    // produce, so expected strings compare directly.
    return std::string(e.Code()) + ": " + e.Message();
  }
  return "";
}

// The text is signed exactly as given, so any failure comes from the content checks and not from
// the signature.
std::string OutcomeOfSigned(const std::string& text) {
  return Outcome(Bytes(text), SignWithTestKey(text), TestSigningPublicKey());
}

ReleaseManifest ReadSigned(const std::string& text) {
  // Returns the parsed record and throws on any failure, for tests that inspect fields rather than
  // outcomes.
  return ManifestReader::ReadVerified(Bytes(text), SignWithTestKey(text), TestSigningPublicKey());
}

std::string Invalid(const std::string& message) { return "InvalidDataException: " + message; }

// Signature failures use a different code from every content failure, so the tests can tell a
// refused signature from a refused document.
const std::string badSignature =
    "CryptographicException: The update manifest signature is invalid.";
// Per the tests below, "unreadable" covers parse failures and binding failures alike: wrong types,
// missing or undeclared members, and integers outside their width.
const std::string unreadable = Invalid("The signed update manifest is invalid.");
const std::string duplicates = Invalid("The signed update manifest contains duplicate properties.");
const std::string header = Invalid("The update manifest header is invalid.");
const std::string componentName = Invalid("The update manifest component name is invalid.");
const std::string componentMap = Invalid("The update manifest contains an invalid component map.");
const std::string noComponent = Invalid("The update manifest must contain a component.");
const std::string nullEntry = Invalid("The update manifest contains a null file entry.");
const std::string nullValue = Invalid("The update manifest contains a null file value.");
const std::string invalidFile = Invalid("The update manifest contains an invalid file.");
const std::string tooLarge = Invalid("The update manifest transaction is too large.");
const std::string incomplete = Invalid("The update manifest component path is incomplete.");
const std::string ownership = Invalid("The update manifest file ownership is invalid.");
const std::string compatibility =
    Invalid("The update manifest data compatibility declaration is invalid.");
const std::string notRelative = Invalid("The update path is not relative.");
const std::string unsafeSegment = Invalid("The update path contains an unsafe segment.");
const std::string protectedData = Invalid("The manifest path overlaps protected user data.");

// `change` edits a fresh default Doc. An `expected` value of "" means the manifest must be
// accepted.
struct Case {
  const char* name;
  std::function<void(Doc&)> change;
  std::string expected;
};

// Each case builds its own Doc, so changes never carry over from one case to the next. The failure
// message prints the case name and the whole JSON text.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Doc doc;
    c.change(doc);
    EXPECT_EQ(OutcomeOfSigned(doc.Json()), c.expected) << c.name << "\n" << doc.Json();
  }
}

// Each argument is inserted as raw JSON, so a caller can pass "null", "[1]" or out-of-range
// numbers. The member order matches the default data-compatibility entry.
std::string Entry(const std::string& minimum, const std::string& maximum, const std::string& target,
                  const std::string& migrations) {
  return R"({"minimumSchemaVersion":)" + minimum + R"(,"maximumSchemaVersion":)" + maximum +
         R"(,"targetSchemaVersion":)" + target + R"(,"migrations":)" + migrations + "}";
}

}  // namespace

// Reads the default Doc and checks that every record holds its value as written.
TEST(ManifestReader, ReadsAValidManifestIntoItsRecordsExactlyAsWritten) {
  const auto manifest = ReadSigned(Doc{}.Json());
  EXPECT_EQ(manifest.SchemaVersion, 1);
  EXPECT_EQ(manifest.ProductVersion, "1.2.0");
  EXPECT_EQ(manifest.Channel, "stable");
  EXPECT_EQ(manifest.MinimumLauncherVersion, "1.0.0");
  // Copying the entries into a vector checks their order as well as their content.
  std::vector<std::pair<std::string, std::string>> components(manifest.Components.begin(),
                                                              manifest.Components.end());
  EXPECT_EQ(components, (std::vector<std::pair<std::string, std::string>>{
                            {"app/main", "1.2.0"},
                            {"runtime/electron", "30.1.0"},
                            {"knowledge", "2.0.0"}}));  // document order, not sorted
  ASSERT_EQ(manifest.Files.size(), 3u);
  // Compares the whole record; the size is the FileDoc default of 1.
  EXPECT_EQ(manifest.Files[1], (ReleaseFile{"runtime/electron/30.1.0/electron.exe",
                                            "runtime/electron", 1, hashB, UrlOf(hashB)}));
  // The map holds "vorn.env", yet a lookup with "VORN.ENV" finds it, so file-name lookup ignores
  // case.
  ASSERT_NE(manifest.DataCompatibility.Files.Find("VORN.ENV"), nullptr);
  EXPECT_EQ(*manifest.DataCompatibility.Files.Find("VORN.ENV"),
            (DataCompatibilityEntry{0, 2, 1, {"split-keys"}}));
  EXPECT_EQ(manifest.ReleaseNotes, "Fixes.");
}

// The map keeps the key's own spelling ("Knowledge") and document order, while Find matches
// without regard to case. The file is renamed too, because a file's path and component must be
// spelled like the key.
TEST(ManifestReader, FindsComponentsWithoutRegardToCaseInDocumentOrder) {
  Doc doc;
  doc.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
  doc.files[2] = File("Knowledge/2.0.0/index.db", "Knowledge").Json();
  const auto manifest = ReadSigned(doc.Json());
  ASSERT_NE(manifest.Components.Find("knowledge"), nullptr);
  EXPECT_EQ(*manifest.Components.Find("knowledge"), "2.0.0");
  EXPECT_EQ(manifest.Components.Entries().front().first, "Knowledge");
}

// The signature covers the exact bytes. Any change, even one that leaves the JSON meaning the
// same, must fail with badSignature, and only a valid signature lets the bytes reach the parser.
TEST(ManifestReader, ChecksTheSignatureBeforeLookingAtTheDocument) {
  const std::string text = Doc{}.Json();
  const auto bytes = Bytes(text);
  const auto signature = SignWithTestKey(text);
  const auto key = TestSigningPublicKey();
  // Pads with zero bytes or truncates, making a signature or key one byte shorter or longer than
  // the one that verifies.
  auto resized = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n, 0);
    return v;
  };
  // XOR with 0x20 toggles one bit of one byte. In the manifest's middle this changes one
  // character, while the length stays the same.
  auto flipped = [](std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 0x20;
    return v;
  };
  // A space after the opening brace leaves the JSON meaning the same but changes the bytes, so
  // verification must fail: it works on bytes, not on parsed content.
  std::vector<std::uint8_t> withSpace = bytes;
  withSpace.insert(withSpace.begin() + 1, ' ');
  std::vector<std::uint8_t> withLineEnd = bytes;
  withLineEnd.push_back('\n');
  const auto garbage = Bytes("not json at all {{{");
  struct SignatureCase {
    const char* name;
    std::vector<std::uint8_t> manifest, signature, key;
    std::string expected;
  } cases[] = {
      {"as signed", bytes, signature, key, ""},
      {"signature 63 bytes", bytes, resized(signature, 63), key, badSignature},
      {"signature 65 bytes", bytes, resized(signature, 65), key, badSignature},
      {"empty signature", bytes, {}, key, badSignature},
      {"key 31 bytes", bytes, signature, resized(key, 31), badSignature},
      {"key 33 bytes", bytes, signature, resized(key, 33), badSignature},
      {"one byte changed", flipped(bytes, bytes.size() / 2), signature, key, badSignature},
      {"white space added", withSpace, signature, key, badSignature},
      {"line end added", withLineEnd, signature, key, badSignature},
      {"one byte removed", std::vector(bytes.begin(), bytes.end() - 1), signature, key,
       badSignature},
      {"signature bit", bytes, flipped(signature, 10), key, badSignature},
      {"another key", bytes, signature, flipped(key, 3), badSignature},
      // Bytes that are not even JSON never reach the parser without a valid signature.
      {"garbage, wrong length", garbage, resized(signature, 63), key, badSignature},
      {"garbage, unsigned", garbage, signature, key, badSignature},
      {"garbage, signed", garbage, SignWithTestKey("not json at all {{{"), key, unreadable},
  };
  // Each case passes its own manifest, signature and key straight to Outcome, so bytes, signature
  // and key vary independently.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.manifest, c.signature, c.key), c.expected) << c.name;
  }
}

// Failures are reported in this order: parse, repeated names, binding, header, components, files
// in document order, then data compatibility.
TEST(ManifestReader, AppliesItsChecksInOrder) {
  // Each document breaks two checks; the earlier one must be reported.
  RunCases({
      {"parse before duplicates",
       [](Doc& d) { d.extra = R"(,"channel":"stable","releaseNotes":)"; }, unreadable},
      {"duplicates before binding", [](Doc& d) { d.extra = R"(,"undeclared":1,"undeclared":2)"; },
       duplicates},
      {"duplicates before binding, deep",
       [](Doc& d) {
         // A quoted schema version would fail binding, but the second "size" inside a file object
         // is reported first. The repeat check therefore reaches nested objects before any
         // binding.
         d.schemaVersion = Q("1");
         d.files[0] = File("app/main/1.2.0/a", "app/main").Json();
         // Inserting just before the file object's closing brace adds a second "size" after the
         // first.
         d.files[0].insert(d.files[0].size() - 1, R"(,"size":2)");
       },
       duplicates},
      {"binding before validation",
       [](Doc& d) {
         // Schema version 2 would fail the header, but the undeclared "mode" member fails binding
         // first.
         d.schemaVersion = "2";
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"mode":"0644")";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"binding of the last file before the header",
       [](Doc& d) {
         // "Stable" fails the header, yet the 1.0 size in the very last file is reported first.
         // Binding covers the whole document before any header check.
         d.channel = Q("Stable");
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.size = "1.0";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"header before components",
       [](Doc& d) {
         // Null release notes fail the header; the empty component map, which would fail later
         // with noComponent, is never reached.
         d.releaseNotes = "null";
         d.components = "{}";
       },
       header},
      {"components before files",
       [](Doc& d) {
         // "app" alone is not a valid component name, and that check runs before the null file
         // entry is seen.
         d.components = R"({"app":"1.0.0"})";
         d.files = {"null"};
       },
       componentName},
      {"files before data compatibility",
       [](Doc& d) {
         // A null file entry is reported before the data-compatibility map, which names a file not
         // allowed there.
         d.files = {"null"};
         d.dataCompatibility = R"({"user-data-schema.json":null})";
       },
       nullEntry},
      {"files in document order",
       [](Doc& d) {
         // The wrongly owned first file is reported before the null second entry. Each file is
         // checked in full, in document order, rather than nulls being checked for all files
         // first.
         d.files = {File("app/main/1.2.0/x", "knowledge").Json(), "null"};
       },
       ownership},
  });
}

// Literal null has its own "empty" message. Everything else that is not exactly one manifest
// object is "unreadable", including comments, a byte-order mark and trailing commas.
TEST(ManifestReader, RefusesDocumentsThatAreNotOneManifestObject) {
  struct TextCase {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"literal null", "null", Invalid("The update manifest is empty.")},
      {"null with white space", " null\n", Invalid("The update manifest is empty.")},
      {"empty", "", unreadable},
      {"array", "[]", unreadable},
      {"string", "\"manifest\"", unreadable},
      {"truncated", Doc{}.Json().substr(0, 40), unreadable},
      {"trailing value", Doc{}.Json() + " {}", unreadable},
      {"trailing comma", Doc{}.Json().insert(Doc{}.Json().size() - 1, ","), unreadable},
      {"comment", "/* c */" + Doc{}.Json(), unreadable},
      {"byte-order mark", "\xEF\xBB\xBF" + Doc{}.Json(), unreadable},
      {"invalid UTF-8 in notes",
       [] {
         // A release-notes string with bytes that are not valid UTF-8 must fail to parse rather
         // than be read.
         Doc d;
         d.releaseNotes = "\"\xC0\xAF\"";
         return d.Json();
       }(),
       unreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeOfSigned(c.text), c.expected) << c.name;
  }
}

// The reader's failure carries the parser's exception as its inner exception pointer, so callers
// can see why reading failed.
TEST(ManifestReader, WrapsTheReadingFailureAsInnerError) {
  try {
    ReadSigned("[]");
    FAIL() << "an array was read as a manifest";
  } catch (const Vorn::Platform::InvalidDataException& e) {
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), Vorn::Platform::JsonException);
  }
}

// Repeated names are compared after escapes are resolved, at every depth, including inside members
// the reader does not declare.
TEST(ManifestReader, RefusesRepeatedMemberNamesAtAnyDepthAfterUnescaping) {
  RunCases({
      {"root", [](Doc& d) { d.extra = R"(,"channel":"stable")"; }, duplicates},
      {"root, spelled with an escape", [](Doc& d) { d.extra = R"(,"chann\u0065l":"stable")"; },
       duplicates},
      {"components map",
       [](Doc& d) { d.components = R"({"knowledge":"2.0.0","knowledge":"2.0.0"})"; }, duplicates},
      {"components map, escaped",
       [](Doc& d) { d.components = R"({"knowledge":"2.0.0","kn\u006fwledge":"2.0.0"})"; },
       duplicates},
      {"file object",
       [](Doc& d) {
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"url":")" + UrlOf(hashA) + "\"";
         d.files.push_back(f.Json());
       },
       duplicates},
      {"data compatibility map",
       [](Doc& d) {
         // Two entries under the same file name in the data-compatibility map.
         d.dataCompatibility = "{\"vorn.env\":" + Entry("0", "1", "1", "[]") +
                               ",\"vorn.env\":" + Entry("0", "1", "1", "[]") + "}";
       },
       duplicates},
      {"entry object",
       [](Doc& d) {
         // Inserting at index 1 puts "migrations" first in the entry, and Entry writes it again at
         // the end.
         d.dataCompatibility =
             "{\"vorn.env\":" + Entry("0", "1", "1", "[]").insert(1, R"("migrations":[],)") + "}";
       },
       duplicates},
      {"inside an undeclared member", [](Doc& d) { d.extra = R"(,"x":[{"a":1,"a":1}])"; },
       duplicates},
      // Names that differ in case are not repeats; the second one is then undeclared.
      {"differing in case", [](Doc& d) { d.extra = R"(,"Channel":"stable")"; }, unreadable},
      {"components differing in case",
       [](Doc& d) { d.components = R"({"knowledge":"2.0.0","Knowledge":"2.0.0"})"; }, componentMap},
  });
}

// Binding needs every declared member to be present and refuses any undeclared one. Component keys
// are free-form at this stage, and an empty release-notes string is accepted.
TEST(ManifestReader, BindsOnlyDeclaredPresentMembersOfTheRightType) {
  RunCases({
      {"release notes missing", [](Doc& d) { d.releaseNotes.reset(); }, unreadable},
      {"release notes empty", [](Doc& d) { d.releaseNotes = Q(""); }, ""},
      {"undeclared root member", [](Doc& d) { d.extra = R"(,"signature":"x")"; }, unreadable},
      {"Files instead of files",
       [](Doc& d) {
         // Member names bind with case significant, so "Files" is both undeclared and leaves
         // "files" missing.
         d.omitFiles = true;
         d.extra = R"(,"Files":[])";
       },
       unreadable},
      {"files missing", [](Doc& d) { d.omitFiles = true; }, unreadable},
      {"product version missing", [](Doc& d) { d.productVersion.reset(); }, unreadable},
      {"data compatibility missing", [](Doc& d) { d.dataCompatibility.reset(); }, unreadable},
      {"undeclared file member",
       [](Doc& d) {
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"mode":"0644")";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"file member missing",
       [](Doc& d) {
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.url.reset();
         d.files.push_back(f.Json());
       },
       unreadable},
      {"undeclared entry member",
       [](Doc& d) {
         d.dataCompatibility =
             "{\"vorn.env\":" + Entry("0", "1", "1", "[]").insert(1, R"("note":"",)") + "}";
       },
       unreadable},
      {"entry member missing",
       [](Doc& d) {
         // The entry leaves out targetSchemaVersion.
         d.dataCompatibility =
             R"({"vorn.env":{"minimumSchemaVersion":0,"maximumSchemaVersion":1,"migrations":[]}})";
       },
       unreadable},
      {"components may name anything",
       [](Doc& d) {
         d.components =
             R"({"app/main":"1.2.0","runtime/electron":"30.1.0","knowledge":"2.0.0","models/whisper":"1"})";
       },
       ""},
      {"file is not an object", [](Doc& d) { d.files.push_back("\"app/main/1.2.0/a\""); },
       unreadable},
      {"files is an object", [](Doc& d) { d.filesRaw = "{}"; }, unreadable},
      {"component version is a number", [](Doc& d) { d.components = R"({"app/main":1})"; },
       unreadable},
      {"product version is a number", [](Doc& d) { d.productVersion = "1"; }, unreadable},
      {"migration id is a number",
       [](Doc& d) { d.dataCompatibility = "{\"vorn.env\":" + Entry("0", "1", "1", "[1]") + "}"; },
       unreadable},
      {"entry is an array", [](Doc& d) { d.dataCompatibility = R"({"vorn.env":[]})"; }, unreadable},
  });
}

// Integers bind only from integer tokens within their width. Schema versions take the 32-bit
// signed range and sizes the 64-bit signed range. 1.0, 1e0, strings and null are refused, and -0
// binds as 0. A value that binds can still fail later: schema 0 fails the header, size -1 fails
// the file check.
TEST(ManifestReader, TakesIntegersOnlyAsIntegerTokensWithinTheirWidth) {
  // Each helper returns a change that captures the raw token by value, so it can run after the
  // helper returns.
  auto schema = [](const char* value) { return [=](Doc& d) { d.schemaVersion = value; }; };
  // The sized file is added after the three default files, so only its size can fail.
  auto size = [](const char* value) {
    return [=](Doc& d) {
      FileDoc f = File("app/main/1.2.0/a", "app/main");
      f.size = value;
      d.files.push_back(f.Json());
    };
  };
  auto minimum = [](const char* value) {
    return [=](Doc& d) {
      d.dataCompatibility = "{\"vorn.env\":" + Entry(value, "1", "1", "[]") + "}";
    };
  };
  RunCases({
      {"schema 1", schema("1"), ""},
      {"schema as string", schema("\"1\""), unreadable},
      {"schema 1.0", schema("1.0"), unreadable},
      {"schema 1e0", schema("1e0"), unreadable},
      {"schema null", schema("null"), unreadable},
      {"schema true", schema("true"), unreadable},
      {"schema 2", schema("2"), header},
      {"schema 0", schema("0"), header},
      {"schema -0", schema("-0"), header},
      {"schema 2147483647", schema("2147483647"), header},
      {"schema 2147483648", schema("2147483648"), unreadable},
      {"schema -2147483649", schema("-2147483649"), unreadable},
      {"size 0", size("0"), ""},
      {"size -0", size("-0"), ""},
      {"size as string", size("\"1\""), unreadable},
      {"size 1.0", size("1.0"), unreadable},
      {"size 1e3", size("1e3"), unreadable},
      {"size null", size("null"), unreadable},
      {"size -1", size("-1"), invalidFile},
      {"size 9223372036854775807", size("9223372036854775807"), invalidFile},
      {"size 9223372036854775808", size("9223372036854775808"), unreadable},
      {"size -9223372036854775809", size("-9223372036854775809"), unreadable},
      {"schema minimum 2147483647", minimum("2147483647"), compatibility},
      {"schema minimum 2147483648", minimum("2147483648"), unreadable},
      {"schema minimum 0.0", minimum("0.0"), unreadable},
      {"schema minimum null", minimum("null"), unreadable},
  });
}

// Null object members and null or blank strings fail the header rather than binding. Product
// versions accept any non-blank text. Channels accept lower-case letters, digits and inner
// hyphens, as "beta-2" and "9" show.
TEST(ManifestReader, ValidatesTheHeader) {
  RunCases({
      {"components null", [](Doc& d) { d.components = "null"; }, header},
      {"files null", [](Doc& d) { d.filesRaw = "null"; }, header},
      {"data compatibility null", [](Doc& d) { d.dataCompatibility = "null"; }, header},
      {"release notes null", [](Doc& d) { d.releaseNotes = "null"; }, header},
      {"product version null", [](Doc& d) { d.productVersion = "null"; }, header},
      {"product version empty", [](Doc& d) { d.productVersion = Q(""); }, header},
      {"product version blank", [](Doc& d) { d.productVersion = Q(" \\t"); }, header},
      {"product version Unicode blank", [](Doc& d) { d.productVersion = Q("\\u2003"); }, header},
      {"product version of any other form", [](Doc& d) { d.productVersion = Q("next"); }, ""},
      {"minimum launcher version blank", [](Doc& d) { d.minimumLauncherVersion = Q(" "); }, header},
      {"minimum launcher version null", [](Doc& d) { d.minimumLauncherVersion = "null"; }, header},
      {"channel null", [](Doc& d) { d.channel = "null"; }, header},
      {"channel empty", [](Doc& d) { d.channel = Q(""); }, header},
      {"channel beta-2", [](Doc& d) { d.channel = Q("beta-2"); }, ""},
      {"channel 9", [](Doc& d) { d.channel = Q("9"); }, ""},
      {"channel Stable", [](Doc& d) { d.channel = Q("Stable"); }, header},
      {"channel -beta", [](Doc& d) { d.channel = Q("-beta"); }, header},
      {"channel with a blank", [](Doc& d) { d.channel = Q("stable "); }, header},
      {"channel with an underscore", [](Doc& d) { d.channel = Q("sta_ble"); }, header},
      // The end of the form also matches before one final line feed; the launcher's channel
      // test is what refuses it.
      {"channel with one line feed", [](Doc& d) { d.channel = Q("stable\\n"); }, ""},
      {"channel with two line feeds", [](Doc& d) { d.channel = Q("stable\\n\\n"); }, header},
      {"channel with CR LF", [](Doc& d) { d.channel = Q("stable\\r\\n"); }, header},
      {"channel line feed first", [](Doc& d) { d.channel = Q("\\nstable"); }, header},
  });
  // An accepted channel keeps its final line feed.
  Doc doc;
  doc.channel = Q("stable\\n");
  EXPECT_EQ(ReadSigned(doc.Json()).Channel, "stable\n");
}

// Component names go through the same relative-path, unsafe-segment and protected-data checks as
// file paths and get the same messages. The name is checked before its version.
TEST(ManifestReader, ValidatesComponentNamesAndTheirVersions) {
  // Clearing the files means only the component map is judged; an empty file list is accepted.
  auto only = [](std::string components) {
    return [=](Doc& d) {
      d.components = components;
      d.files.clear();
    };
  };
  RunCases({
      {"launcher", only(R"({"launcher":"1.0.0"})"), ""},
      {"knowledge", only(R"({"knowledge":"1.0.0"})"), ""},
      {"app/main", only(R"({"app/main":"1.0.0"})"), ""},
      {"runtime/electron", only(R"({"runtime/electron":"1.0.0"})"), ""},
      {"models/whisper", only(R"({"models/whisper":"1.0.0"})"), ""},
      {"components/ui", only(R"({"components/ui":"1.0.0"})"), ""},
      {"app alone", only(R"({"app":"1.0.0"})"), componentName},
      {"app/main/x", only(R"({"app/main/x":"1.0.0"})"), componentName},
      {"App/main", only(R"({"App/main":"1.0.0"})"), componentName},
      {"launcher/x", only(R"({"launcher/x":"1.0.0"})"), componentName},
      {"settings", only(R"({"settings":"1.0.0"})"), protectedData},
      {"Profiles/x", only(R"({"Profiles/x":"1.0.0"})"), protectedData},
      {"protected file name", only(R"({"vorn.env":"1.0.0"})"), unsafeSegment},
      {"device name", only(R"({"app/con":"1.0.0"})"), unsafeSegment},
      {"empty name", only(R"({"":"1.0.0"})"), notRelative},
      {"backslash", only(R"({"app\\main":"1.0.0"})"), notRelative},
      {"leading slash", only(R"({"/launcher":"1.0.0"})"), notRelative},
      {"dot dot", only(R"({"app/..":"1.0.0"})"), unsafeSegment},
      {"version null", only(R"({"launcher":null})"), componentMap},
      {"version empty", only(R"({"launcher":""})"), componentMap},
      {"version blank", only(R"({"launcher":"  "})"), componentMap},
      {"repeated without regard to case", only(R"({"knowledge":"1","KNOWLEDGE":"1"})"),
       componentMap},
      {"name checked before version", only(R"({"app":null})"), componentName},
      {"empty map", only("{}"), noComponent},
  });
}

// Blank or empty paths and components count as null. A blank hash, however, is an invalid file,
// and a blank URL fails only at ownership. Hashes must be exactly 64 lower-case hex characters,
// and paths may not repeat, with case ignored.
TEST(ManifestReader, ValidatesEveryFile) {
  auto with = [](FileDoc file) { return [=](Doc& d) { d.files.push_back(file.Json()); }; };
  // Replaces one member through a pointer to member, leaving the rest of a valid file object as
  // File() built it.
  auto field = [](std::optional<std::string> FileDoc::*member, std::optional<std::string> value) {
    FileDoc f = File("app/main/1.2.0/a", "app/main");
    f.*member = std::move(value);
    return f;
  };
  const std::string hashUpper(64, 'A');
  const std::string hashLineFeed = hashA + "\n";
  FileDoc lineFeed = File("app/main/1.2.0/a", "app/main");
  // "\\n" inside Q becomes a JSON escape, so after parsing the hash ends in a real line feed.
  lineFeed.sha256 = Q(hashA + "\\n");
  lineFeed.url = Q(UrlOf(hashA) + "\\n");
  // Same hash with the line feed, but its URL without one, so the two no longer match.
  FileDoc lineFeedUrlWithout = lineFeed;
  lineFeedUrlWithout.url = Q(UrlOf(hashA));
  FileDoc shortHash = File("app/main/1.2.0/a", "app/main", std::string(63, 'a'));
  FileDoc longHash = File("app/main/1.2.0/a", "app/main", std::string(65, 'a'));
  FileDoc hexUpper = File("app/main/1.2.0/a", "app/main", hashUpper);
  FileDoc notHex = File("app/main/1.2.0/a", "app/main", std::string(63, 'a') + "g");
  RunCases({
      {"null entry", [](Doc& d) { d.files.insert(d.files.begin() + 1, "null"); }, nullEntry},
      {"path null", with(field(&FileDoc::path, "null")), nullValue},
      {"path empty", with(field(&FileDoc::path, Q(""))), nullValue},
      {"path blank", with(field(&FileDoc::path, Q(" "))), nullValue},
      {"component null", with(field(&FileDoc::component, "null")), nullValue},
      {"component blank", with(field(&FileDoc::component, Q("\\t"))), nullValue},
      {"hash null", with(field(&FileDoc::sha256, "null")), nullValue},
      {"hash empty", with(field(&FileDoc::sha256, Q(""))), nullValue},
      {"hash blank is not null", with(field(&FileDoc::sha256, Q(" "))), invalidFile},
      {"url null", with(field(&FileDoc::url, "null")), nullValue},
      {"url empty", with(field(&FileDoc::url, Q(""))), nullValue},
      {"url blank is not null", with(field(&FileDoc::url, Q(" "))), ownership},
      {"path not relative", with(File("/app/main/1.2.0/a", "app/main")), notRelative},
      {"path with backslash", with(File("app\\\\main/1.2.0/a", "app/main")), notRelative},
      {"path unsafe", with(File("app/main/1.2.0/../a", "app/main")), unsafeSegment},
      {"path with trailing dot", with(File("app/main/1.2.0/a.", "app/main")), unsafeSegment},
      {"path names a protected file", with(File("app/main/1.2.0/VORN.ENV", "app/main")),
       unsafeSegment},
      {"path under protected data", with(File("Settings/1.0.0/theme.json", "Settings")),
       protectedData},
      {"settings deeper down is fine", with(File("app/main/1.2.0/settings/theme.json", "app/main")),
       ""},
      {"path repeated without regard to case",
       with(File("APP/main/1.2.0/resources/app.asar", "APP")), invalidFile},
      {"path repeated exactly", with(File("knowledge/2.0.0/index.db", "knowledge")), invalidFile},
      {"hash short", with(shortHash), invalidFile},
      {"hash long", with(longHash), invalidFile},
      {"hash upper case", with(hexUpper), invalidFile},
      {"hash not hex", with(notHex), invalidFile},
      // The hash's form also ends before one final line feed; the URL must then end the same.
      {"hash with one line feed", with(lineFeed), ""},
      {"hash with one line feed, URL without", with(lineFeedUrlWithout), ownership},
      {"no file below the version", with(File("app/main/1.2.0", "app/main")), incomplete},
      {"no file below a one-segment version", with(File("knowledge/2.0.0", "knowledge")),
       incomplete},
      {"path of a component only", with(File("launcher", "launcher")), incomplete},
  });
  // An accepted hash keeps its final line feed as read.
  Doc doc;
  doc.files.push_back(lineFeed.Json());
  EXPECT_EQ(ReadSigned(doc.Json()).Files.back().Sha256, hashLineFeed);
}

// Each file may hold at most 8 GiB (8589934592 bytes) and the release at most 64 GiB in total
// (eight such files, 68719476736 bytes). One more byte on either limit is refused.
TEST(ManifestReader, BoundsEachFileAndTheWholeRelease) {
  auto sized = [](const std::string& path, const std::string& size) {
    FileDoc f = File("app/main/1.2.0/" + path, "app/main");
    f.size = size;
    return f.Json();
  };
  // Paths "f0", "f1" and so on keep the files distinct, so only the sizes decide the outcome.
  auto release = [&](std::vector<std::string> sizes) {
    return [=](Doc& d) {
      d.files.clear();
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        d.files.push_back(sized("f" + std::to_string(i), sizes[i]));
      }
    };
  };
  const std::string eightGiB = "8589934592";
  const std::vector<std::string> sixtyFourGiB(8, eightGiB);
  auto plus = [](std::vector<std::string> sizes, std::string more) {
    sizes.push_back(more);
    return sizes;
  };
  RunCases({
      {"8 GiB", release({eightGiB}), ""},
      {"8 GiB and a byte", release({"8589934593"}), invalidFile},
      {"64 GiB in total", release(sixtyFourGiB), ""},
      {"64 GiB and a byte", release(plus(sixtyFourGiB, "1")), tooLarge},
      {"64 GiB and a byte, then a zero-byte file", release(plus(plus(sixtyFourGiB, "1"), "0")),
       tooLarge},
      // The total is checked at the file that crosses it, before that file's ownership.
      {"crossing file also wrongly owned",
       [&](Doc& d) {
         // The ninth file crosses 64 GiB and is also owned by the wrong component; tooLarge is
         // reported, so the total is checked first.
         release(sixtyFourGiB)(d);
         FileDoc f = File("app/main/1.2.0/x", "knowledge");
         d.files.push_back(f.Json());
       },
       tooLarge},
      {"wrongly owned file before the crossing one",
       [&](Doc& d) {
         release(sixtyFourGiB)(d);
         // The wrongly owned one-byte file sits at index 3, well before the running total crosses
         // the limit at the last 8 GiB file. Ownership is reported because that file comes first.
         d.files.insert(d.files.begin() + 3, File("app/main/1.2.0/x", "knowledge").Json());
         d.files.push_back(sized("last", "1"));
       },
       ownership},
  });
}

// A path must start with its component's exact name and then that component's listed version, with
// case significant. The component must be spelled like its map key. The URL must equal
// UrlOf(sha256) exactly: lower-case shard, relative, same hash.
TEST(ManifestReader, RequiresEveryFileToBelongToAListedComponentVersion) {
  auto with = [](FileDoc file) { return [=](Doc& d) { d.files.push_back(file.Json()); }; };
  FileDoc upperUrl = File("app/main/1.2.0/a", "app/main", hashB);
  upperUrl.url = Q("files/sha256/B0/" + hashB);
  FileDoc leadingSlash = File("app/main/1.2.0/a", "app/main");
  leadingSlash.url = Q("/" + UrlOf(hashA));
  FileDoc otherHash = File("app/main/1.2.0/a", "app/main");
  otherHash.url = Q(UrlOf(hashB));
  FileDoc absoluteUrl = File("app/main/1.2.0/a", "app/main");
  absoluteUrl.url = Q("https://updates.vorn.invalid/upload/" + UrlOf(hashA));
  RunCases({
      {"component differs from the path's owner",
       with(File("app/main/1.2.0/a", "runtime/electron")), ownership},
      {"component differs from the owner in case", with(File("app/main/1.2.0/a", "App/main")),
       ownership},
      {"component not listed", with(File("launcher/1.0.0/Vorn.Launcher.exe", "launcher")),
       ownership},
      {"version differs", with(File("app/main/1.3.0/a", "app/main")), ownership},
      {"version differs in case",
       [](Doc& d) {
         // Listed "1.2.0-RC" against path "1.2.0-rc": the version segment compares with case
         // significant.
         d.components =
             R"({"app/main":"1.2.0-RC","runtime/electron":"30.1.0","knowledge":"2.0.0"})";
         d.files = {File("app/main/1.2.0-rc/a", "app/main").Json()};
       },
       ownership},
      // The map lookup ignores case, but the file's component must be spelled as the key is:
      // files are grouped by exact name later, and a differently spelled one would be lost.
      {"component spelled differently from its key",
       [](Doc& d) {
         d.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
         d.files = {File("knowledge/2.0.0/index.db", "knowledge").Json()};
       },
       ownership},
      {"owner spelled like the key, path not",
       [](Doc& d) {
         d.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
         d.files = {File("knowledge/2.0.0/index.db", "Knowledge").Json()};
       },
       ownership},
      {"spelled like the key throughout",
       [](Doc& d) {
         d.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
         d.files = {File("Knowledge/2.0.0/index.db", "Knowledge").Json()};
       },
       ""},
      {"URL with upper-case hex", with(upperUrl), ownership},
      {"URL with a leading slash", with(leadingSlash), ownership},
      {"URL of another hash", with(otherHash), ownership},
      {"absolute URL", with(absoluteUrl), ownership},
      {"a listed component without files", [](Doc& d) { d.files.pop_back(); }, ""},
  });
}

// Entries are allowed only for certain file names, matched without regard to case. Each entry
// needs 0 <= minimum <= target <= maximum and non-null migrations. Migration ids must be non-blank
// and unique, with case significant, and two spellings of one file name are refused.
TEST(ManifestReader, ValidatesTheDataCompatibilityRules) {
  auto rules = [](std::string map) { return [=](Doc& d) { d.dataCompatibility = map; }; };
  auto one = [](std::string name, std::string entry) {
    return [=](Doc& d) { d.dataCompatibility = "{" + Q(name) + ":" + entry + "}"; };
  };
  RunCases({
      {"empty", rules("{}"), ""},
      {"upper-case managed name", one("VORN.ENV", Entry("0", "1", "1", "[]")), ""},
      {"schema document", one("user-data-schema.json", Entry("0", "1", "1", "[]")), compatibility},
      {"unmanaged name", one("vorn.env.bak", Entry("0", "1", "1", "[]")), compatibility},
      {"name with a directory", one("app/vorn.env", Entry("0", "1", "1", "[]")), compatibility},
      {"entry null", one("vorn.env", "null"), compatibility},
      {"migrations null", one("vorn.env", Entry("0", "1", "1", "null")), compatibility},
      {"all zero", one("vorn.env", Entry("0", "0", "0", "[]")), ""},
      {"minimum below 0", one("vorn.env", Entry("-1", "1", "1", "[]")), compatibility},
      {"maximum below minimum", one("vorn.env", Entry("2", "1", "1", "[]")), compatibility},
      {"target below minimum", one("vorn.env", Entry("1", "3", "0", "[]")), compatibility},
      {"target above maximum", one("vorn.env", Entry("1", "3", "4", "[]")), compatibility},
      {"target at both ends", one("vorn.env", Entry("1", "3", "3", "[]")), ""},
      {"migration null", one("vorn.env", Entry("0", "1", "1", R"(["a",null])")), compatibility},
      {"migration empty", one("vorn.env", Entry("0", "1", "1", R"([""])")), compatibility},
      {"migration blank", one("vorn.env", Entry("0", "1", "1", R"([" "])")), compatibility},
      {"migrations differing in case", one("vorn.env", Entry("0", "1", "1", R"(["a","A"])")), ""},
      {"migration twice", one("vorn.env", Entry("0", "1", "1", R"(["a","b","a"])")), compatibility},
      {"same file in two spellings",
       rules("{\"vorn.env\":" + Entry("0", "1", "1", "[]") +
             ",\"VORN.ENV\":" + Entry("0", "1", "1", "[]") + "}"),
       compatibility},
  });
  // The map keeps the key's spelling and document order, and migrations keep their order, with "a"
  // and "A" as separate ids.
  Doc doc;
  doc.dataCompatibility = "{\"VORN.ENV\":" + Entry("1", "3", "2", R"(["b","a","A"])") +
                          ",\"activity-preferences.json\":" + Entry("0", "0", "0", "[]") + "}";
  const auto manifest = ReadSigned(doc.Json());
  ASSERT_EQ(manifest.DataCompatibility.Files.size(), 2u);
  EXPECT_EQ(manifest.DataCompatibility.Files.Entries()[0].first, "VORN.ENV");
  EXPECT_EQ(*manifest.DataCompatibility.Files.Find("vorn.env"),
            (DataCompatibilityEntry{1, 3, 2, {"b", "a", "A"}}));
}

// Publishes a small release from a source tree into out/stable and reads it back with the key as
// stored in its file. This checks that the publisher's output passes every reader check.
TEST(ManifestReader, ReadsWhatTheReleasePublisherWrites) {
  using namespace Vorn::Testing;
  TempDirectory dir;
  MakeDirectories(dir / "source/app/main/1.4.0/resources");
  MakeDirectories(dir / "source/runtime/electron/30.1.0");
  MakeDirectories(dir / "source/knowledge/2.0.0");
  WriteFile(dir / "source/app/main/1.4.0/resources/app.asar", "asar");
  WriteFile(dir / "source/runtime/electron/30.1.0/electron.exe", "electron");
  // An empty file, so a zero size and the hash of empty content are read back.
  WriteFile(dir / "source/knowledge/2.0.0/index.db", "");
  ReleasePublication publication;
  publication.Source = dir / "source";
  publication.Output = dir / "out";
  publication.ProductVersion = "1.4.0";
  publication.MinimumLauncherVersion = "1.1.0";
  publication.ReleaseNotes = "Line one\n\"quoted\" \xC3\xA4";
  publication.DataCompatibilityJson = "{\"vorn.env\":" + Entry("0", "2", "2", R"(["m1"])") + "}";
  // Three components come from the source directories and this adds a fourth with no files, which
  // the reader accepts.
  publication.ExtraComponents = {{"launcher", "1.4.0"}};
  PublishRelease(publication);

  const std::string manifestText = ReadFile(dir / "out/stable/manifest.json");
  const std::string signatureText = ReadFile(dir / "out/stable/manifest.sig");
  // The signature file holds 64 raw bytes, used as is without decoding.
  ASSERT_EQ(signatureText.size(), 64u);
  // The key as the launcher's resource holds it: 44 Base64 characters and a line feed.
  const std::string keyText = ReadFile(TestSigningPublicKeyFile());
  ASSERT_EQ(keyText.size(), 45u);
  // Trim drops the final line feed so the 44 Base64 characters decode to the key bytes.
  const auto key = Vorn::Platform::Crypto::DecodeBase64(Vorn::Platform::Text::Trim(keyText));
  ASSERT_EQ(key, TestSigningPublicKey());

  const auto manifest =
      ManifestReader::ReadVerified(Bytes(manifestText), Bytes(signatureText), key);
  EXPECT_EQ(manifest.ProductVersion, "1.4.0");
  EXPECT_EQ(manifest.Channel, "stable");
  EXPECT_EQ(manifest.MinimumLauncherVersion, "1.1.0");
  EXPECT_EQ(manifest.ReleaseNotes, publication.ReleaseNotes);
  ASSERT_NE(manifest.Components.Find("launcher"), nullptr);
  EXPECT_EQ(manifest.Components.size(), 4u);
  EXPECT_EQ(manifest.DataCompatibility.Files.Find("vorn.env")->Migrations,
            std::vector<std::string>{"m1"});
  ASSERT_EQ(manifest.Files.size(), 3u);
  for (const auto& file : manifest.Files) {
    // Each file is stored under its URL, with the content its size and hash describe.
    const std::string stored = ReadFile(dir / ("out/" + file.Url));
    // The cast is needed because the stored size is a std::size_t while file.Size compares as a
    // signed 64-bit value.
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), file.Size) << file.Path;
    // The manifest's hash is the lower-case hex SHA-256 of the stored content.
    EXPECT_EQ(Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::Sha256(Bytes(stored))),
              file.Sha256)
        << file.Path;
  }
  EXPECT_EQ(manifest.Files[0].Path, "app/main/1.4.0/resources/app.asar");
  EXPECT_EQ(manifest.Files[0].Component, "app/main");
}
