/*
 * Pins down how LauncherArguments::Parse turns a command word plus "--name value" pairs into one
 * of three argument records. It also fixes which ArgumentException message each broken input gets.
 * The cases make the order of the rules visible: option syntax is checked before the command word,
 * unknown options before missing ones, and a blank version before paths. ParseError runs Parse
 * with a fixed executable path and returns the message, or "<no error>" when parsing succeeds.
 */
#include <gtest/gtest.h>

#include "Support/TransactionIds.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Platform::ArgumentException;
using Vorn::Testing::TxId;

namespace {

using Args = std::vector<std::string>;

// Only ArgumentException is caught; any other exception escapes and fails the calling test.
std::string ParseError(const Args& args) {
  try {
    LauncherArguments::Parse(args, "/opt/vorn/Vorn.Launcher.exe");
  } catch (const ArgumentException& e) {
    return e.Message();
  }
  return "<no error>";
}

// A complete, valid update command line, to which With appends extra pairs to test one added
// option at a time.
const Args kUpdate = {"update",      "--install-root",    "/opt/vorn",
                      "--user-data", "/home/u/data",      "--wait-pid",
                      "42",          "--current-version", "1.2.3"};

// Takes args by value, so kUpdate itself is never changed.
Args With(Args args, std::initializer_list<std::string> extra) {
  args.insert(args.end(), extra);
  return args;
}

}  // namespace

// Each case breaks one rule ahead of the others, and its message shows which check ran first. For
// example, "update --wait-pid 1 --user-data /u" lacks both --install-root and --current-version
// but reports --install-root, the first in the update list.
TEST(LauncherArguments, RefusesEachRuleWithItsMessageInOrder) {
  struct Case {
    const char* name;
    Args args;
    std::string message;
  } cases[] = {
      {"launch alone", {"launch"}, "Missing launcher option '--install-root'."},
      {"odd option count", {"update", "--install-root"}, "Launcher options require values."},
      {"unknown command after a good pair",
       {"frobnicate", "--xy", "1"},
       "Unknown launcher command 'frobnicate'. (Parameter 'arguments')"},
      {"single-dash option before unknown command",
       {"frobnicate", "-x", "1"},
       "Invalid launcher option '-x'."},
      {"option of one character", {"launch", "-", "1"}, "Invalid launcher option '-'."},
      {"duplicate option",
       {"launch", "--install-root", "/a", "--install-root", "/b"},
       "Invalid launcher option '--install-root'."},
      {"names are case-sensitive",
       {"launch", "--INSTALL-ROOT", "/a"},
       "Unknown launcher option '--INSTALL-ROOT'."},
      {"command word is case-sensitive",
       {"Launch", "--install-root", "/a"},
       "Unknown launcher command 'Launch'. (Parameter 'arguments')"},
      {"unknown option before missing ones", With(kUpdate, {"--target", "/x"}),
       "Unknown launcher option '--target'."},
      {"update missing an option in list order",
       {"update", "--wait-pid", "1", "--user-data", "/u"},
       "Missing launcher option '--install-root'."},
      {"relative install root",
       {"launch", "--install-root", "opt/vorn"},
       "Launcher option '--install-root' must be an absolute path."},
      {"empty install root",
       {"launch", "--install-root", ""},
       "Launcher option '--install-root' must be an absolute path."},
      {"blank current version before paths",
       {"update", "--install-root", "rel", "--user-data", "rel", "--wait-pid", "x",
        "--current-version", "  "},
       "The current version is required."},
      {"relative user data",
       {"update", "--install-root", "/i", "--user-data", "rel", "--wait-pid", "1",
        "--current-version", "1.0.0"},
       "Launcher option '--user-data' must be an absolute path."},
      {"wait pid zero",
       {"update", "--install-root", "/i", "--user-data", "/u", "--wait-pid", "0",
        "--current-version", "1.0.0"},
       "Launcher option '--wait-pid' must be a positive process ID."},
      {"replacement with user data only",
       {"replace-launcher", "--target", "/i/Vorn.Launcher.exe", "--wait-pid", "5", "--resume",
        "abc", "--user-data", "/u"},
       "Launcher replacement completion metadata must be provided together."},
      {"replacement with blank target version",
       {"replace-launcher", "--target", "/i/x", "--wait-pid", "5", "--resume", "abc", "--user-data",
        "/u", "--target-version", " "},
       "The replacement target version is required."},
      {"replacement resume with a slash",
       {"replace-launcher", "--target", "/i/x", "--wait-pid", "5", "--resume", "a/b"},
       "The update transaction ID is invalid."},
      {"replacement resume of 65 characters",
       {"replace-launcher", "--target", "/i/x", "--wait-pid", "5", "--resume",
        std::string(65, 'a')},
       "The update transaction ID is invalid."},
      {"replacement resume missing",
       {"replace-launcher", "--target", "/i/x", "--wait-pid", "5"},
       "Missing launcher option '--resume'."},
      {"replacement without target after resume and metadata rules",
       {"replace-launcher", "--wait-pid", "5", "--resume", "abc"},
       "Missing launcher option '--target'."},
      {"replacement unknown option",
       {"replace-launcher", "--install-root", "/i"},
       "Unknown launcher option '--install-root'."},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.args), c.message) << c.name;
}

// Process IDs are read as a 32-bit signed integer that may have surrounding whitespace and one
// leading plus sign. So " +42 " gives 42 and 2147483647 is the largest accepted, while 2147483648,
// decimals, hex, inner spaces and doubled signs fail. Zero and negatives fail the positive check.
TEST(LauncherArguments, AcceptsProcessIdsAsIntegerParsingDoes) {
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {{" +42 ", true}, {"42", true},
               {"\t7\n", true}, {"2147483647", true},
               {"0", false},    {"-3", false},
               {"4.0", false},  {"2147483648", false},
               {"", false},     {"+", false},
               {"4 2", false},  {"0x10", false},
               {"++1", false},  {"99999999999999999999", false}};
  for (const auto& c : cases) {
    const Args args = {"update", "--install-root",    "/i",   "--user-data", "/u", "--wait-pid",
                       c.value,  "--current-version", "1.0.0"};
    EXPECT_EQ(ParseError(args) == "<no error>", c.accepted) << "'" << c.value << "'";
  }
  // Whitespace around the PID is dropped, but the version " 1.0.0 " is kept exactly as given; only
  // an all-blank version is refused.
  const auto parsed =
      LauncherArguments::Parse({"update", "--install-root", "/i", "--user-data", "/u", "--wait-pid",
                                " +42 ", "--current-version", " 1.0.0 "},
                               "/x/y");
  EXPECT_EQ(std::get<UpdateArguments>(parsed), UpdateArguments("/i", "/u", 42, " 1.0.0 "));
}

// Paths are normalised lexically: "/opt//vorn/./x/../" loses the doubled slash, the "." and the
// "x/.." to give "/opt/vorn/", keeping the trailing slash.
TEST(LauncherArguments, BuildsEachRecordWithNormalisedPaths) {
  auto launch =
      LauncherArguments::Parse({"launch", "--install-root", "/opt//vorn/./x/../"}, "/ignored/exe");
  EXPECT_EQ(std::get<LaunchArguments>(launch), LaunchArguments("/opt/vorn/"));

  auto replacement =
      LauncherArguments::Parse({"replace-launcher", "--resume", std::string(64, 'Z'), "--target",
                                "/i/Vorn.Launcher.exe", "--wait-pid", "9"},
                               "/ignored/exe");
  EXPECT_EQ(std::get<ReplaceLauncherArguments>(replacement),
            ReplaceLauncherArguments("/i/Vorn.Launcher.exe", 9, TxId(std::string(64, 'Z')),
                                     std::nullopt, std::nullopt));

  auto complete = LauncherArguments::Parse(
      {"replace-launcher", "--target", "/i/Vorn.Launcher.exe", "--wait-pid", "9", "--resume",
       "a-b_C9", "--user-data", "/u/../data", "--target-version", "2.0.0"},
      "/ignored/exe");
  // "/u/../data" normalises to "/data", and an ID may mix letters, digits, "-" and "_".
  EXPECT_EQ(std::get<ReplaceLauncherArguments>(complete),
            ReplaceLauncherArguments("/i/Vorn.Launcher.exe", 9, TxId("a-b_C9"), "/data", "2.0.0"));
}

// With no arguments the install root is the executable's directory; an executable at the top of
// the tree gives "/".
TEST(LauncherArguments, NoArgumentsLaunchFromTheExecutableDirectory) {
  struct Case {
    const char* executable;
    const char* root;
  } cases[] = {{"/opt/vorn/Vorn.Launcher.exe", "/opt/vorn"}, {"/Vorn.Launcher.exe", "/"}};
  for (const auto& c : cases) {
    auto parsed = LauncherArguments::Parse({}, c.executable);
    EXPECT_EQ(std::get<LaunchArguments>(parsed), LaunchArguments(c.root)) << c.executable;
  }
}

// IDs of 1 to 64 characters drawn from letters, digits, "-" and "_" pass. Empty, space, dot, bytes
// outside ASCII, 65 characters and a trailing newline all throw.
TEST(LauncherArguments, ValidatesTransactionIds) {
  for (const std::string& id : std::vector<std::string>{"a", "0123456789abcdef0123456789abcdef",
                                                        "A-z_9", std::string(64, '_')}) {
    EXPECT_NO_THROW(LauncherArguments::ValidateTransactionId(id)) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"", " ", "a b", "a.b", "\xC3\xA4", std::string(65, 'a'), "a\n"}) {
    EXPECT_THROW(LauncherArguments::ValidateTransactionId(id), ArgumentException) << id;
  }
}
