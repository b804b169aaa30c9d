// Reading a signed manifest: the signature first, then one strict JSON document bound to
// its records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ManifestReaderFixture.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;
using namespace Vorn::Testing::Manifests;

// Reads the fixture's default document and checks each record field against what was written; the
// component pairs must come back in the order the document lists them.
TEST(ManifestReader, ReadsAValidManifestIntoItsRecordsExactlyAsWritten) {
  const auto manifest = ReadSigned(Doc{}.Json());
  EXPECT_EQ(manifest.SchemaVersion, 1);
  EXPECT_EQ(manifest.ProductVersion, "1.2.0");
  EXPECT_EQ(manifest.Channel, "stable");
  EXPECT_EQ(manifest.MinimumLauncherVersion, "1.0.0");
  // Copying the component map into a vector of pairs lets one comparison check both the entries
  // and their order.
  std::vector<std::pair<std::string, std::string>> components(manifest.Components.begin(),
                                                              manifest.Components.end());
  EXPECT_EQ(components, (std::vector<std::pair<std::string, std::string>>{
                            {"app/main", "1.2.0"},
                            {"runtime/electron", "30.1.0"},
                            {"knowledge", "2.0.0"}}));  // document order, not sorted
  ASSERT_EQ(manifest.Files.size(), 3u);
  // The second file record is compared whole: path, owning component, size 1, the hash, and the
  // URL built from that same hash.
  EXPECT_EQ(manifest.Files[1], (ReleaseFile{"runtime/electron/30.1.0/electron.exe",
                                            "runtime/electron", 1, hashB, UrlOf(hashB)}));
  // Checking for null first makes a missing entry fail here instead of dereferencing a null
  // pointer on the next line.
  ASSERT_NE(manifest.DataCompatibility.Files.Find("VORN.ENV"), nullptr);
  EXPECT_EQ(*manifest.DataCompatibility.Files.Find("VORN.ENV"),
            (DataCompatibilityEntry{0, 2, 1, {"split-keys"}}));
  EXPECT_EQ(manifest.ReleaseNotes, "Fixes.");
}

// The key "Knowledge" is listed first, so the case-insensitive lookup by "knowledge" finds it
// while Entries still reports the key as written.
TEST(ManifestReader, FindsComponentsWithoutRegardToCaseInDocumentOrder) {
  Doc doc;
  doc.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
  // The third file has to name the component exactly as the key spells it; the ownership tests
  // refuse a file that names "knowledge" when the key is "Knowledge".
  doc.files[2] = File("Knowledge/2.0.0/index.db", "Knowledge").Json();
  const auto manifest = ReadSigned(doc.Json());
  ASSERT_NE(manifest.Components.Find("knowledge"), nullptr);
  EXPECT_EQ(*manifest.Components.Find("knowledge"), "2.0.0");
  EXPECT_EQ(manifest.Components.Entries().front().first, "Knowledge");
}

// The triples vary the manifest bytes, the signature or the key. Only the untouched triple and the
// validly signed garbage get past verification, and the garbage then fails as unreadable. This
// proves parsing starts only after the signature holds.
TEST(ManifestReader, ChecksTheSignatureBeforeLookingAtTheDocument) {
  const std::string text = Doc{}.Json();
  const auto bytes = Bytes(text);
  const auto signature = SignWithTestKey(text);
  const auto key = TestSigningPublicKey();
  // Probes lengths one byte short of and past the real ones: truncation drops bytes and growth
  // pads with zeros.
  auto resized = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n, 0);
    return v;
  };
  // XOR with 0x20 changes exactly one bit of the byte at the given index, so the copy differs from
  // the original in one place.
  auto flipped = [](std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 0x20;
    return v;
  };
  // A space after the first byte is white space a JSON parser would ignore, but it still changes
  // the signed bytes, so the signature must fail.
  std::vector<std::uint8_t> withSpace = bytes;
  withSpace.insert(withSpace.begin() + 1, ' ');
  std::vector<std::uint8_t> withLineEnd = bytes;
  // The same holds for a trailing line feed: the signature covers the exact bytes, not the parsed
  // content.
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
  // The case name streamed after the assertion identifies which triple failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.manifest, c.signature, c.key), c.expected) << c.name;
  }
}

// From first to last, the cases show this order of checks: parsing, repeated names, binding,
// header, components, files in array order, then data compatibility.
TEST(ManifestReader, AppliesItsChecksInOrder) {
  // Each document breaks two checks; the earlier one must be reported.
  RunCases({
      {"parse before duplicates",
       [](Doc& d) { d.extra = R"(,"channel":"stable","releaseNotes":)"; }, unreadable},
      {"duplicates before binding", [](Doc& d) { d.extra = R"(,"undeclared":1,"undeclared":2)"; },
       duplicates},
      {"duplicates before binding, deep",
       [](Doc& d) {
         // Q("1") makes the schema version a JSON string, which is a binding error. The file below
         // also gets a second "size" member inside the files array, and that nested repeat is
         // still reported first.
         d.schemaVersion = Q("1");
         d.files[0] = File("app/main/1.2.0/a", "app/main").Json();
         // Inserting before the last character puts the member just inside the file object's
         // closing brace, next to the "size" the fixture already writes.
         d.files[0].insert(d.files[0].size() - 1, R"(,"size":2)");
       },
       duplicates},
      {"binding before validation",
       [](Doc& d) {
         // A schema version of 2 binds and fails only the header check, while the undeclared
         // "mode" in the added file fails binding, so unreadable is expected.
         d.schemaVersion = "2";
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"mode":"0644")";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"binding of the last file before the header",
       [](Doc& d) {
         // "Stable" fails the channel form. The last file's size 1.0 is not an integer token, so
         // it fails binding, which covers the whole document before any header check.
         d.channel = Q("Stable");
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.size = "1.0";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"header before components",
       [](Doc& d) {
         // Null release notes break the header, and an empty component map breaks the components
         // check; the header is reported.
         d.releaseNotes = "null";
         d.components = "{}";
       },
       header},
      {"components before files",
       [](Doc& d) {
         // "app" alone is not a valid component name, and the null file entry is never reached.
         d.components = R"({"app":"1.0.0"})";
         d.files = {"null"};
       },
       componentName},
      {"files before data compatibility",
       [](Doc& d) {
         // A null file entry is reported before the refused data compatibility name
         // "user-data-schema.json".
         d.files = {"null"};
         d.dataCompatibility = R"({"user-data-schema.json":null})";
       },
       nullEntry},
      {"files in document order",
       [](Doc& d) {
         // The first file's owner does not match its path, and the second entry is null; files are
         // checked in array order, so ownership is reported rather than nullEntry.
         d.files = {File("app/main/1.2.0/x", "knowledge").Json(), "null"};
       },
       ownership},
  });
}

// Only a single JSON object is accepted. A literal null, even with white space around it, gets its
// own empty-manifest message, and every other shape or malformed text is unreadable.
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
         Doc d;
         // The two bytes inside the quotes are not valid UTF-8, so the text must be refused even
         // though its JSON quoting is intact.
         d.releaseNotes = "\"\xC0\xAF\"";
         return d.Json();
       }(),
       unreadable},
  };
  // Each text goes through the signed path, so these failures come from reading the document, not
  // from verifying it.
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeOfSigned(c.text), c.expected) << c.name;
  }
}

// The reader's InvalidDataException must carry the parser's JsonException as its inner exception.
TEST(ManifestReader, WrapsTheReadingFailureAsInnerError) {
  try {
    ReadSigned("[]");
    // Reached only if reading an array returns normally instead of throwing.
    FAIL() << "an array was read as a manifest";
  } catch (const Vorn::Platform::InvalidDataException& e) {
    // The null check comes first because rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), Vorn::Platform::JsonException);
  }
}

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
         // The fixture file already carries a url, so the extra member repeats it inside one file
         // object.
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"url":")" + UrlOf(hashA) + "\"";
         d.files.push_back(f.Json());
       },
       duplicates},
      {"data compatibility map",
       [](Doc& d) {
         // The same key written twice in the data compatibility map is a repeat, even with
         // identical values.
         d.dataCompatibility = "{\"vorn.env\":" + Entry("0", "1", "1", "[]") +
                               ",\"vorn.env\":" + Entry("0", "1", "1", "[]") + "}";
       },
       duplicates},
      {"entry object",
       [](Doc& d) {
         // Inserting after the opening character puts a "migrations" member first, while Entry's
         // fourth argument already writes one.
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

// Binding refuses a declared member that is missing, any undeclared member, and a value of the
// wrong JSON type. An empty release-notes string still binds, and the component map accepts any
// valid keys.
TEST(ManifestReader, BindsOnlyDeclaredPresentMembersOfTheRightType) {
  RunCases({
      {"release notes missing", [](Doc& d) { d.releaseNotes.reset(); }, unreadable},
      {"release notes empty", [](Doc& d) { d.releaseNotes = Q(""); }, ""},
      {"undeclared root member", [](Doc& d) { d.extra = R"(,"signature":"x")"; }, unreadable},
      {"Files instead of files",
       [](Doc& d) {
         // With the real "files" omitted, "Files" is only an undeclared member, because member
         // names match case-sensitively.
         d.omitFiles = true;
         d.extra = R"(,"Files":[])";
       },
       unreadable},
      {"files missing", [](Doc& d) { d.omitFiles = true; }, unreadable},
      {"product version missing", [](Doc& d) { d.productVersion.reset(); }, unreadable},
      {"data compatibility missing", [](Doc& d) { d.dataCompatibility.reset(); }, unreadable},
      {"undeclared file member",
       [](Doc& d) {
         // "mode" is not a declared file member, so the whole document is unreadable.
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.extra = R"(,"mode":"0644")";
         d.files.push_back(f.Json());
       },
       unreadable},
      {"file member missing",
       [](Doc& d) {
         // Resetting the optional leaves "url" out of the file object entirely, which differs from
         // writing a null.
         FileDoc f = File("app/main/1.2.0/a", "app/main");
         f.url.reset();
         d.files.push_back(f.Json());
       },
       unreadable},
      {"undeclared entry member",
       [](Doc& d) {
         // An extra "note" member inside a compatibility entry is refused like an undeclared root
         // member.
         d.dataCompatibility =
             "{\"vorn.env\":" + Entry("0", "1", "1", "[]").insert(1, R"("note":"",)") + "}";
       },
       unreadable},
      {"entry member missing",
       [](Doc& d) {
         // This entry omits the member that Entry's third argument fills, so binding fails.
         d.dataCompatibility =
             R"({"vorn.env":{"minimumSchemaVersion":0,"maximumSchemaVersion":1,"migrations":[]}})";
       },
       unreadable},
      {"components may name anything",
       [](Doc& d) {
         // A fourth, valid component name with no files binds and validates.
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

// Integers bind only from plain integer tokens. The schema version takes the 32-bit signed range
// and the file size the 64-bit signed range; one past either end is unreadable. Values in range
// that break a rule, such as a schema of 2 or a size of -1, fail later checks instead.
TEST(ManifestReader, TakesIntegersOnlyAsIntegerTokensWithinTheirWidth) {
  // Each helper returns a mutation that writes one raw token into a single integer slot.
  auto schema = [](const char* value) { return [=](Doc& d) { d.schemaVersion = value; }; };
  auto size = [](const char* value) {
    return [=](Doc& d) {
      FileDoc f = File("app/main/1.2.0/a", "app/main");
      f.size = value;
      d.files.push_back(f.Json());
    };
  };
  // A minimum of 2147483647 binds but exceeds the maximum of 1, so the compatibility check refuses
  // it.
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

// Publishes a small release to a temporary directory and reads back the manifest, the signature
// and the stored files the publisher wrote.
TEST(ManifestReader, ReadsWhatTheReleasePublisherWrites) {
  using namespace Vorn::Testing;
  TempDirectory dir;
  // Three component trees; index.db is written empty so that a zero-size file is covered.
  MakeDirectories(dir / "source/app/main/1.4.0/resources");
  MakeDirectories(dir / "source/runtime/electron/30.1.0");
  MakeDirectories(dir / "source/knowledge/2.0.0");
  WriteFile(dir / "source/app/main/1.4.0/resources/app.asar", "asar");
  WriteFile(dir / "source/runtime/electron/30.1.0/electron.exe", "electron");
  WriteFile(dir / "source/knowledge/2.0.0/index.db", "");
  ReleasePublication publication;
  publication.Source = dir / "source";
  publication.Output = dir / "out";
  publication.ProductVersion = "1.4.0";
  publication.MinimumLauncherVersion = "1.1.0";
  // A line feed, quotes and two non-ASCII bytes must survive JSON escaping and return unchanged.
  publication.ReleaseNotes = "Line one\n\"quoted\" \xC3\xA4";
  publication.DataCompatibilityJson = "{\"vorn.env\":" + Entry("0", "2", "2", R"(["m1"])") + "}";
  // The launcher has no directory under source, yet it must appear in the manifest, giving four
  // components.
  publication.ExtraComponents = {{"launcher", "1.4.0"}};
  PublishRelease(publication);

  const std::string manifestText = ReadFile(dir / "out/stable/manifest.json");
  const std::string signatureText = ReadFile(dir / "out/stable/manifest.sig");
  // The signature file holds exactly 64 raw bytes, with no encoding and no line end.
  ASSERT_EQ(signatureText.size(), 64u);
  // The key as the launcher's resource holds it: 44 Base64 characters and a line feed.
  const std::string keyText = ReadFile(TestSigningPublicKeyFile());
  ASSERT_EQ(keyText.size(), 45u);
  // Trim removes the final line feed before decoding, so the 44 characters decode to the same key
  // the other tests use.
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
  // Each URL is relative to the output root, and each file is checked against its stored bytes.
  for (const auto& file : manifest.Files) {
    // Each file is stored under its URL, with the content its size and hash describe.
    const std::string stored = ReadFile(dir / ("out/" + file.Url));
    // The cast gives both sides the signed 64-bit type of the Size field.
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), file.Size) << file.Path;
    EXPECT_EQ(Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::Sha256(Bytes(stored))),
              file.Sha256)
        << file.Path;
  }
  // The first file is the one under app/main, with its owning component set to that prefix.
  EXPECT_EQ(manifest.Files[0].Path, "app/main/1.4.0/resources/app.asar");
  EXPECT_EQ(manifest.Files[0].Component, "app/main");
}
