/*
 * Exercises the hand-off that replaces the launcher, against a real installation in a temporary
 * directory. Authorize checks a staged launcher against the active component map and a lower-case
 * hex hash, then writes "<id>.json" under update/launcher-replacement. MarkRetry adds
 * "<id>.retry.json", and FindPendingRetryLaunch turns that pair back into a replace-launcher
 * command line. Refused retries must leave every file untouched. SettleInterruptedHandOff keeps or
 * drops an authorization depending on whether its launcher is still the active one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Support/Failure.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::ComponentDictionary;

namespace {

// Every fixture call uses this ID, so the hand-off files are always "tx-1.json" and
// "tx-1.retry.json".
const TransactionId kId = TxId("tx-1");

// Hashes the bytes of text with LauncherReplacement::Hash; HashOf("new launcher") matches the
// staged source, while any other text gives a mismatching but well-formed hash.
std::string HashOf(const std::string& text) {
  return LauncherReplacement::Hash(std::vector<std::uint8_t>(text.begin(), text.end()));
}

class HandOffTest : public ::testing::Test {
 protected:
  // Versions 2.0.0 and 1.0.0 hold the same bytes, so a refusal of 1.0.0 can come only from the
  // component map naming 2.0.0 as the launcher.
  HandOffTest() {
    MakeDirectories(root + "/launcher/2.0.0");
    MakeDirectories(root + "/launcher/1.0.0");
    WriteFile(source, "new launcher");
    WriteFile(root + "/launcher/1.0.0/Vorn.Launcher.exe", "new launcher");
    ActivateComponents(
        root, {{"runtime/electron", "runtime/electron/1.0.0"}, {"launcher", "launcher/2.0.0"}});
  }

  std::string HandOff(const std::string& name) const {
    return root + "/update/launcher-replacement/" + name;
  }
  // By default the completion metadata is left out; user data and target version must be given
  // together or not at all.
  void Authorize(std::optional<std::string_view> userData = std::nullopt,
                 std::optional<std::string_view> version = std::nullopt) {
    LauncherReplacement::Authorize(root, source, target, kId, sha, fileSystem, userData, version);
  }
  // Asks for the retry on behalf of process 4242. value() throws std::bad_optional_access when
  // nothing is pending.
  ProcessLaunch Retry() {
    return LauncherReplacement::FindPendingRetryLaunch(root, 4242, fileSystem).value();
  }

  TempDirectory temp;
  std::string root = temp / "install";
  // The source is the executable of the active launcher component, and the target is the entry
  // point at the install root.
  std::string source = root + "/launcher/2.0.0/Vorn.Launcher.exe";
  std::string target = root + "/Vorn.Launcher.exe";
  std::string sha = HashOf("new launcher");
  PhysicalLauncherFileSystem fileSystem;
};

}  // namespace

TEST_F(HandOffTest, AuthorizesTheActiveLauncherAndRebuildsItsRetryLaunch) {
  EXPECT_EQ(LauncherReplacement::FindPendingRetryLaunch(root, 4242, fileSystem), std::nullopt);

  // The "x/.." in the source, the "." in the target and the ".." in the user data are normalised
  // before being checked and stored. So the file holds the plain source, target and "/u".
  LauncherReplacement::Authorize(root, root + "/launcher/x/../2.0.0/Vorn.Launcher.exe",
                                 root + "/./Vorn.Launcher.exe", kId, sha, fileSystem, "/data/../u",
                                 "2.0.0");
  EXPECT_EQ(ReadFile(HandOff("tx-1.json")),
            "{\"source\":\"" + source + "\",\"target\":\"" + target +
                "\",\"transactionId\":\"tx-1\",\"sha256\":\"" + sha +
                "\",\"userData\":\"/u\",\"targetVersion\":\"2.0.0\"}");
  // Nothing is pending until a retry marker exists.
  EXPECT_EQ(LauncherReplacement::FindPendingRetryLaunch(root, 4242, fileSystem), std::nullopt);

  // The cause is stored as given, and a retry later requires a cause that is not blank.
  LauncherReplacement::MarkRetry(root, kId, "IOException", fileSystem);
  EXPECT_EQ(ReadFile(HandOff("tx-1.retry.json")),
            "{\"transactionId\":\"tx-1\",\"cause\":\"IOException\"}");
  // The retry runs the staged source itself, waits for the given process ID, and adds --user-data
  // and --target-version only because the authorization holds both.
  EXPECT_EQ(Retry(), (ProcessLaunch{.FileName = source,
                                    .Arguments = {"replace-launcher", "--target", target,
                                                  "--wait-pid", "4242", "--resume", "tx-1",
                                                  "--user-data", "/u", "--target-version", "2.0.0"},
                                    .Environment = {}}));

  // Replaced for the same transaction: now without completion metadata.
  Authorize();
  // A second Authorize for the same ID overwrites the file; without metadata, the JSON ends after
  // sha256.
  EXPECT_EQ(ReadFile(HandOff("tx-1.json")),
            "{\"source\":\"" + source + "\",\"target\":\"" + target +
                "\",\"transactionId\":\"tx-1\",\"sha256\":\"" + sha + "\"}");
  const std::vector<std::string> bare = {
      "replace-launcher", "--target", target, "--wait-pid", "4242", "--resume", "tx-1"};
  EXPECT_EQ(Retry().Arguments, bare);

  // Half the metadata carries neither option.
  WriteFile(HandOff("tx-1.json"), "{\"source\":\"" + source + "\",\"target\":\"" + target +
                                      "\",\"transactionId\":\"tx-1\",\"sha256\":\"" + sha +
                                      "\",\"userData\":\"/u\",\"extra\":1}");
  // userData without targetVersion, plus an unknown "extra" key, is read without error but still
  // yields the bare command, because the metadata is passed on only as a pair.
  EXPECT_EQ(Retry().Arguments, bare);
}

// Each case breaks one check, and afterwards the handoff directory must not exist, so every check
// runs before anything is written.
TEST_F(HandOffTest, AuthorizeWritesNothingUnlessEveryCheckPasses) {
  // An upper-case copy of the valid hash; the format check accepts lower-case hex only.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string failure;
  } cases[] = {
      {"another file name",
       [&] {
         LauncherReplacement::Authorize(root, source, root + "/other.exe", kId, sha, fileSystem, {},
                                        {});
       },
       "InvalidDataException: The launcher replacement target is not the installed entry point."},
      // Paths compare exactly here: another letter case names another file.
      {"another letter case",
       [&] {
         LauncherReplacement::Authorize(root, source, root + "/vorn.launcher.exe", kId, sha,
                                        fileSystem, {}, {});
       },
       "InvalidDataException: The launcher replacement target is not the installed entry point."},
      {"an older launcher version",
       [&] {
         // Same bytes and a valid hash, yet refused, because the source must be the launcher that
         // the active component map names.
         LauncherReplacement::Authorize(root, root + "/launcher/1.0.0/Vorn.Launcher.exe", target,
                                        kId, sha, fileSystem, {}, {});
       },
       "CryptographicException: The replacement process is not the signed active launcher "
       "component."},
      {"upper-case hash",
       [&] {
         LauncherReplacement::Authorize(root, source, target, kId, upper, fileSystem, {}, {});
       },
       "InvalidDataException: The launcher hash is invalid."},
      {"short hash",
       [&] {
         LauncherReplacement::Authorize(root, source, target, kId, "abc", fileSystem, {}, {});
       },
       "InvalidDataException: The launcher hash is invalid."},
      {"user data alone", [&] { Authorize("/u", std::nullopt); },
       "ArgumentException: Launcher replacement completion metadata is invalid."},
      {"blank version", [&] { Authorize(" ", " "); },
       "ArgumentException: Launcher replacement completion metadata is invalid."},
      {"another hash",
       [&] {
         // A well-formed hash of other content passes the format check but fails against the
         // staged file's bytes.
         LauncherReplacement::Authorize(root, source, target, kId, HashOf("old"), fileSystem, {},
                                        {});
       },
       "CryptographicException: The staged launcher does not match the signed update plan."},
      {"bad transaction id",
       [&] {
         // ValidateTransactionId throws while the argument is built, so Authorize never runs; the
         // case still confirms nothing was written.
         LauncherReplacement::Authorize(root, source, target,
                                        LauncherArguments::ValidateTransactionId("a/b"), sha,
                                        fileSystem, {}, {});
       },
       "ArgumentException: The update transaction ID is invalid."},
      {"missing source", [&] { std::filesystem::remove(source), Authorize(); },
       "CryptographicException: The staged launcher does not match the signed update plan."},
      {"no launcher component",
       [&] {
         // Rewrites the component map without a launcher entry and then authorizes; the comma
         // operator runs the two calls in that order.
         ActivateComponents(root, {{"runtime/electron", "runtime/electron/1.0.0"}}), Authorize();
       },
       "InvalidDataException: The active component map does not contain a launcher."},
  };
  // The cases share one fixture and run in table order, so the removed source and the rewritten
  // map stay changed after their own cases.
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf(c.call), c.failure) << c.name;
    EXPECT_FALSE(PathExists(root + "/update/launcher-replacement")) << c.name;
  }
}

// Each case rebuilds the handoff directory from its file list and asks for the pending retry. It
// then requires every file to hold its old bytes, so a refused retry deletes and rewrites nothing.
TEST_F(HandOffTest, ARetryThatFailsAnyCheckIsRefusedAndLeftInPlace) {
  // The authorization for most cases carries full metadata; single fields are then swapped out by
  // string replacement.
  Authorize("/u", "2.0.0");
  const std::string authorization = ReadFile(HandOff("tx-1.json"));
  const std::string marker = "{\"transactionId\":\"tx-1\",\"cause\":\"IOException\"}";
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    // Each pair gives a file name and its content; every listed file is written, and all of them
    // are compared afterwards.
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("" = absent)
    // Compared as a prefix of "Type: message". A suffix in any letter case counts as a marker, so
    // "tx-2.Retry.Json" makes two markers, yet a lone marker must end in lower-case ".retry.json".
    // Marker and authorization must both name tx-1, and the cause must not be blank.
    std::string failure;
  } cases[] = {
      {"two markers",
       {{"tx-1.json", authorization}, {"tx-1.retry.json", marker}, {"tx-2.Retry.Json", marker}},
       "InvalidDataException: Multiple deferred launcher replacements require manual recovery."},
      {"an upper-case suffix",
       {{"tx-1.json", authorization}, {"tx-1.RETRY.json", marker}},
       "InvalidDataException: The launcher replacement retry path is invalid."},
      {"no id",
       {{".retry.json", marker}},
       "ArgumentException: The update transaction ID is invalid."},
      {"no authorization",
       {{"tx-1.retry.json", marker}},
       "FileNotFoundException: The launcher replacement handoff file is missing."},
      {"a null marker",
       {{"tx-1.json", authorization}, {"tx-1.retry.json", "null"}},
       "InvalidDataException: The launcher replacement retry marker is empty."},
      {"a null authorization",
       {{"tx-1.json", "null"}, {"tx-1.retry.json", marker}},
       "InvalidDataException: The launcher replacement authorization is empty."},
      {"a marker that is not JSON",
       {{"tx-1.json", authorization}, {"tx-1.retry.json", "{"}},
       "JsonException"},
      {"another id in the marker",
       {{"tx-1.json", authorization},
        {"tx-1.retry.json", "{\"transactionId\":\"tx-2\",\"cause\":\"IOException\"}"}},
       "CryptographicException: The launcher replacement retry marker is not authorized."},
      {"a blank cause",
       {{"tx-1.json", authorization},
        {"tx-1.retry.json", "{\"transactionId\":\"tx-1\",\"cause\":\" \"}"}},
       "CryptographicException: The launcher replacement retry marker is not authorized."},
      {"no cause",
       {{"tx-1.json", authorization}, {"tx-1.retry.json", "{\"transactionId\":\"tx-1\"}"}},
       "CryptographicException: The launcher replacement retry marker is not authorized."},
      {"another id in the authorization",
       {{"tx-1.json", std::string(authorization).replace(authorization.find("tx-1"), 4, "tx-9")},
        {"tx-1.retry.json", marker}},
       "CryptographicException: The launcher replacement retry marker is not authorized."},
      {"another target",
       {{"tx-1.json", std::string(authorization)
                          .replace(authorization.find(target), target.size(), root + "/other.exe")},
        {"tx-1.retry.json", marker}},
       "InvalidDataException: The launcher replacement target is not the installed entry point."},
      // The stored hash is judged as the signed plan's was: lower case only, and present.
      {"an upper-case hash",
       {{"tx-1.json",
         std::string(authorization).replace(authorization.find(sha), sha.size(), upper)},
        {"tx-1.retry.json", marker}},
       "InvalidDataException: The launcher hash is invalid."},
      {"no hash",
       {{"tx-1.json", std::string(authorization)
                          .replace(authorization.find(",\"sha256\""), sha.size() + 12, "")},
        {"tx-1.retry.json", marker}},
       "InvalidDataException: The launcher hash is invalid."},
  };
  for (const auto& c : cases) {
    // Cleared before every case, so one case's files do not reach the next.
    std::filesystem::remove_all(root + "/update/launcher-replacement");
    MakeDirectories(root + "/update/launcher-replacement");
    for (const auto& [name, content] : c.files) WriteFile(HandOff(name), content);
    // Only the start is compared because a JSON parse error's message runs past its type name; the
    // full text is printed when the prefix differs.
    EXPECT_TRUE(FailureOf([&] { Retry(); }).starts_with(c.failure))
        << c.name << ": " << FailureOf([&] { Retry(); });
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(ReadFile(HandOff(name)), content) << c.name;
    }
  }
}

// The hash was recorded at authorization, so rewriting the source after MarkRetry makes the retry
// fail verification; the good bytes are then put back.
TEST_F(HandOffTest, ARetryIsRefusedWhenTheSourceChangedOrAFileIsALink) {
  Authorize();
  LauncherReplacement::MarkRetry(root, kId, "IOException", fileSystem);
  WriteFile(source, "tampered");
  EXPECT_EQ(FailureOf([&] { Retry(); }),
            "CryptographicException: The deferred launcher replacement source failed "
            "verification.");
  WriteFile(source, "new launcher");

  // The marker keeps its exact content but becomes a symbolic link to a copy outside the
  // directory; even so, it is refused.
  const std::string marker = ReadFile(HandOff("tx-1.retry.json"));
  WriteFile(temp / "marker", marker);
  std::filesystem::remove(HandOff("tx-1.retry.json"));
  MakeSymlink(temp / "marker", HandOff("tx-1.retry.json"));
  EXPECT_EQ(FailureOf([&] { Retry(); }),
            "InvalidDataException: Launcher replacement handoff files cannot be reparse points.");

  // Process ID 0 is refused by BuildRetryLaunch, which names currentProcessId as the bad
  // parameter.
  EXPECT_EQ(FailureOf([&] { LauncherReplacement::BuildRetryLaunch(root, kId, 0, fileSystem); }),
            "ArgumentOutOfRangeException: Specified argument was out of the range of valid "
            "values. (Parameter 'currentProcessId')");
}

// Settling decides by the active component map. If the authorized source is still the active
// launcher, the transaction stood and a marker with cause "launcher-hand-off-interrupted" is
// written. Otherwise the authorization is removed, unless a marker already exists, in which case
// both files stay. Another transaction's file is never touched.
TEST_F(HandOffTest, AnInterruptedHandOffIsSettledByWhetherItsTransactionStood) {
  const std::string retried =
      "{\"transactionId\":\"tx-1\",\"cause\":\"launcher-hand-off-interrupted\"}";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // The files of tx-1 afterwards: the authorization, and the retry marker's content ("" for
    // none).
    bool authorization;
    std::string retry;
  } cases[] = {
      {"committed: the source is the active launcher", [&] { Authorize("/u", "2.0.0"); }, true,
       retried},
      {"rolled back to an older launcher",
       [&] {
         Authorize("/u", "2.0.0");
         ActivateComponents(root, {{"launcher", "launcher/1.0.0"}});
       },
       false, ""},
      {"rolled back to a map without a launcher",
       [&] {
         Authorize("/u", "2.0.0");
         ActivateComponents(root, {{"runtime/electron", "runtime/electron/1.0.0"}});
       },
       false, ""},
      {"a retry marker is already there",
       [&] {
         Authorize("/u", "2.0.0");
         LauncherReplacement::MarkRetry(root, kId, "IOException", fileSystem);
         ActivateComponents(root, {{"launcher", "launcher/1.0.0"}});
       },
       true, "{\"transactionId\":\"tx-1\",\"cause\":\"IOException\"}"},
      {"no authorization", [] {}, false, ""},
      {"only another transaction's authorization",
       [&] {
         LauncherReplacement::Authorize(root, source, target, TxId("tx-2"), sha, fileSystem, {},
                                        {});
       },
       false, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty update directory and the 2.0.0 map, because earlier cases
    // roll the map back.
    std::filesystem::remove_all(root + "/update");
    ActivateComponents(
        root, {{"runtime/electron", "runtime/electron/1.0.0"}, {"launcher", "launcher/2.0.0"}});
    c.arrange();
    // Records tx-2's authorization, if any, so the check below can confirm that settling tx-1
    // leaves it byte for byte.
    const std::string other =
        PathExists(HandOff("tx-2.json")) ? ReadFile(HandOff("tx-2.json")) : "";
    LauncherReplacement::SettleInterruptedHandOff(root, kId, fileSystem);
    EXPECT_EQ(PathExists(HandOff("tx-1.json")), c.authorization) << c.name;
    EXPECT_EQ(PathExists(HandOff("tx-1.retry.json")) ? ReadFile(HandOff("tx-1.retry.json")) : "",
              c.retry)
        << c.name;
    EXPECT_EQ(PathExists(HandOff("tx-2.json")) ? ReadFile(HandOff("tx-2.json")) : "", other)
        << c.name;
  }

  // A committed hand-off settles into the retry that the launch starts.
  std::filesystem::remove_all(root + "/update");
  Authorize("/u", "2.0.0");
  LauncherReplacement::SettleInterruptedHandOff(root, kId, fileSystem);
  // The settled marker is picked up like one from MarkRetry, so the retry carries the stored user
  // data and target version.
  EXPECT_EQ(Retry().Arguments,
            (std::vector<std::string>{"replace-launcher", "--target", target, "--wait-pid", "4242",
                                      "--resume", "tx-1", "--user-data", "/u", "--target-version",
                                      "2.0.0"}));
}

// An authorization that is "null", or that lacks source and hash, cannot be judged; settling
// throws, keeps the file and writes no marker.
TEST_F(HandOffTest, AnAuthorizationThatCannotBeSettledFailsAndIsLeftInPlace) {
  struct Case {
    std::string content;
    std::string failure;
  } cases[] = {
      {"null", "InvalidDataException: The launcher replacement authorization is empty."},
      {"{\"target\":\"/t\",\"transactionId\":\"tx-1\"}",
       "InvalidDataException: The launcher replacement authorization is incomplete."},
  };
  for (const auto& c : cases) {
    MakeDirectories(root + "/update/launcher-replacement");
    WriteFile(HandOff("tx-1.json"), c.content);
    EXPECT_EQ(
        FailureOf([&] { LauncherReplacement::SettleInterruptedHandOff(root, kId, fileSystem); }),
        c.failure)
        << c.content;
    EXPECT_EQ(ReadFile(HandOff("tx-1.json")), c.content);
    EXPECT_FALSE(PathExists(HandOff("tx-1.retry.json")));
  }
  // Which transaction stood is read from "current.json"; without it nothing can be decided.
  Authorize();
  // The authorization was written while the map was present, so only this removal makes settling
  // fail, and the authorization must survive that failure.
  std::filesystem::remove(root + "/current.json");
  EXPECT_TRUE(FailureOf([&] {
                LauncherReplacement::SettleInterruptedHandOff(root, kId, fileSystem);
              }).starts_with("FileNotFoundException"));
  EXPECT_TRUE(PathExists(HandOff("tx-1.json")));
}

// Absent equals only absent; present paths are compared after lexical normalisation with letter
// case kept, so "/a/b/../c" equals "/a/c" but "/A/c" does not.
TEST(LauncherReplacement, OptionalPathsAreEqualWhenBothAreAbsentOrNameTheSamePath) {
  EXPECT_TRUE(LauncherReplacement::OptionalPathEquals(std::nullopt, std::nullopt));
  EXPECT_FALSE(LauncherReplacement::OptionalPathEquals("/a", std::nullopt));
  EXPECT_FALSE(LauncherReplacement::OptionalPathEquals(std::nullopt, "/a"));
  EXPECT_TRUE(LauncherReplacement::OptionalPathEquals("/a/b/../c", "/a/c"));
  EXPECT_FALSE(LauncherReplacement::OptionalPathEquals("/a/c", "/A/c"));
}
