// What a well-formed manifest must also satisfy: its header, its components, every file
// and its owner, the size bounds and the data compatibility rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ManifestReaderFixture.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;
using namespace Vorn::Testing::Manifests;

// A null in any header member is a header error, and the version strings must not be empty or
// blank, including Unicode white space. The channel accepts "beta-2" and "9" but refuses upper
// case, a leading hyphen, a blank, an underscore and a carriage return. In the Q arguments the
// backslash is doubled, so the JSON text carries the escape, not the raw character.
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
  // The single final line feed that passes the header check stays in the bound channel value.
  Doc doc;
  doc.channel = Q("stable\\n");
  EXPECT_EQ(ReadSigned(doc.Json()).Channel, "stable\n");
}

// Component names are accepted as a single name or as two segments. The cases also refuse a third
// segment, upper case in the first segment, protected data names, device names, dot segments,
// backslashes, leading slashes, and versions that are null or blank.
TEST(ManifestReader, ValidatesComponentNamesAndTheirVersions) {
  // Clearing the files keeps the file ownership checks out of the way, so only the component map
  // is judged.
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

// Null, empty or blank paths and components count as null values, but a blank hash or URL is
// judged by its form. Paths must be relative, safe, unique without regard to case and deeper than
// the component version. Hashes must be 64 lower-case hex digits.
TEST(ManifestReader, ValidatesEveryFile) {
  auto with = [](FileDoc file) { return [=](Doc& d) { d.files.push_back(file.Json()); }; };
  // The pointer to member lets one helper replace any optional string field of a fresh valid file.
  auto field = [](std::optional<std::string> FileDoc::*member, std::optional<std::string> value) {
    FileDoc f = File("app/main/1.2.0/a", "app/main");
    f.*member = std::move(value);
    return f;
  };
  // 64 upper-case hex digits: the right length but the wrong case.
  const std::string hashUpper(64, 'A');
  // The bound value holds a real line feed, while the lines below write the JSON escape \n into
  // the document.
  const std::string hashLineFeed = hashA + "\n";
  FileDoc lineFeed = File("app/main/1.2.0/a", "app/main");
  lineFeed.sha256 = Q(hashA + "\\n");
  lineFeed.url = Q(UrlOf(hashA) + "\\n");
  FileDoc lineFeedUrlWithout = lineFeed;
  lineFeedUrlWithout.url = Q(UrlOf(hashA));
  // File's third argument sets the hash, and the URL is presumably derived from it, so only the
  // hash's length or characters are wrong.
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
  // Reading the accepted line-feed variant shows the hash is stored with its line feed, not
  // trimmed.
  Doc doc;
  doc.files.push_back(lineFeed.Json());
  EXPECT_EQ(ReadSigned(doc.Json()).Files.back().Sha256, hashLineFeed);
}

// Each file may hold at most 8 GiB and the release 64 GiB in total. The total is checked file by
// file in order, so it is reported at the first file that crosses it.
TEST(ManifestReader, BoundsEachFileAndTheWholeRelease) {
  auto sized = [](const std::string& path, const std::string& size) {
    FileDoc f = File("app/main/1.2.0/" + path, "app/main");
    f.size = size;
    return f.Json();
  };
  auto release = [&](std::vector<std::string> sizes) {
    return [=](Doc& d) {
      d.files.clear();
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        d.files.push_back(sized("f" + std::to_string(i), sizes[i]));
      }
    };
  };
  // 8 × 1024³ = 8589934592; eight such files total exactly 64 GiB, the largest allowed release.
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
         // After 64 GiB, the added file both crosses the total and names the wrong owner; the
         // total is reported.
         release(sixtyFourGiB)(d);
         FileDoc f = File("app/main/1.2.0/x", "knowledge");
         d.files.push_back(f.Json());
       },
       tooLarge},
      {"wrongly owned file before the crossing one",
       [&](Doc& d) {
         release(sixtyFourGiB)(d);
         // The wrongly owned file sits at index 3, before the total is crossed by the final file
         // of size 1, so ownership is reported first.
         d.files.insert(d.files.begin() + 3, File("app/main/1.2.0/x", "knowledge").Json());
         d.files.push_back(sized("last", "1"));
       },
       ownership},
  });
}

// A file must name the component its path starts with, spelled exactly as the map key. That
// component's listed version must be the next segment, with the same case, and the URL must equal
// the relative form derived from the file's own hash.
TEST(ManifestReader, RequiresEveryFileToBelongToAListedComponentVersion) {
  auto with = [](FileDoc file) { return [=](Doc& d) { d.files.push_back(file.Json()); }; };
  FileDoc upperUrl = File("app/main/1.2.0/a", "app/main", hashB);
  // Same hash, but written in upper-case hex in the URL, which no longer equals the expected form.
  upperUrl.url = Q("files/sha256/B0/" + hashB);
  FileDoc leadingSlash = File("app/main/1.2.0/a", "app/main");
  leadingSlash.url = Q("/" + UrlOf(hashA));
  FileDoc otherHash = File("app/main/1.2.0/a", "app/main");
  otherHash.url = Q(UrlOf(hashB));
  FileDoc absoluteUrl = File("app/main/1.2.0/a", "app/main");
  // A full URL is refused even though it ends with the correct relative form.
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
         // The lookup that tolerates case in component names does not extend to versions:
         // "1.2.0-rc" does not match "1.2.0-RC".
         d.components =
             R"({"app/main":"1.2.0-RC","runtime/electron":"30.1.0","knowledge":"2.0.0"})";
         d.files = {File("app/main/1.2.0-rc/a", "app/main").Json()};
       },
       ownership},
      // The map lookup ignores case, but the file's component must be spelled as the key is:
      // files are grouped by exact name later, and a differently spelled one would be lost.
      {"component spelled differently from its key",
       [](Doc& d) {
         // Key "Knowledge", while the file's component and path both use the lower-case spelling.
         d.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
         d.files = {File("knowledge/2.0.0/index.db", "knowledge").Json()};
       },
       ownership},
      {"owner spelled like the key, path not",
       [](Doc& d) {
         // The component matches the key, but the path prefix is still lower case.
         d.components = R"({"Knowledge":"2.0.0","app/main":"1.2.0","runtime/electron":"30.1.0"})";
         d.files = {File("knowledge/2.0.0/index.db", "Knowledge").Json()};
       },
       ownership},
      {"spelled like the key throughout",
       [](Doc& d) {
         // The file is accepted only when both the component field and the path prefix use the
         // key's exact spelling.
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

TEST(ManifestReader, ValidatesTheDataCompatibilityRules) {
  // rules replaces the whole map, and one builds a map with a single quoted name and a raw entry.
  auto rules = [](std::string map) { return [=](Doc& d) { d.dataCompatibility = map; }; };
  auto one = [](std::string name, std::string entry) {
    return [=](Doc& d) { d.dataCompatibility = "{" + Q(name) + ":" + entry + "}"; };
  };
  // Only known managed file names, matched without regard to case, are accepted. Each entry needs
  // 0 ≤ minimum ≤ target ≤ maximum and migration ids that are non-empty and not repeated exactly.
  // Ids that differ only in case count as distinct.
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
  // Reads two valid entries and checks that the map keeps its keys as written and finds them
  // without regard to case. Migration ids keep their order and case.
  Doc doc;
  doc.dataCompatibility = "{\"VORN.ENV\":" + Entry("1", "3", "2", R"(["b","a","A"])") +
                          ",\"activity-preferences.json\":" + Entry("0", "0", "0", "[]") + "}";
  const auto manifest = ReadSigned(doc.Json());
  ASSERT_EQ(manifest.DataCompatibility.Files.size(), 2u);
  EXPECT_EQ(manifest.DataCompatibility.Files.Entries()[0].first, "VORN.ENV");
  EXPECT_EQ(*manifest.DataCompatibility.Files.Find("vorn.env"),
            (DataCompatibilityEntry{1, 3, 2, {"b", "a", "A"}}));
}
