/*
 * Exercises UpdateSessionStateWriter on an update-session.json in a temporary data directory. Each
 * test writes a document, runs one writer operation through FailureOf, which yields an empty
 * string on success or "Type: message", and reads the file back through Parse. The transition
 * rules come out of the table: PrepareCompletion binds an owner, session and transaction only in
 * health-checking; Complete succeeds only for the bound owner; Fail moves to error from any phase
 * except the successful ones. Every refusal must leave the file byte for byte, and every write
 * advances updatedAt and drops members the writer does not know.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;

namespace {

// A 32-character hexadecimal ID; the leftover tests reuse the same string as the middle of the
// writer's temporary file name.
constexpr const char* kTransaction = "0123456789abcdef0123456789abcdef";

// A session already bound in the given phase: the completion session ID equals sessionId "s1",
// retryable is false, progress is 5 of 9 and updatedAt is 100.
std::string Bound(const std::string& phase, const std::string& owner,
                  const std::string& transaction = kTransaction) {
  return "{\"sessionId\":\"s1\",\"phase\":\"" + phase +
         "\",\"currentVersion\":\"1.0.0\",\"targetVersion\":\"2.0.0\",\"component\":\"app/main\","
         "\"bytesCompleted\":5,\"bytesTotal\":9,\"completionOwner\":\"" +
         owner + "\",\"completionSessionId\":\"s1\",\"completionTransactionId\":\"" + transaction +
         "\",\"retryable\":false,\"updatedAt\":100}";
}

// An unbound session carrying an earlier code "old"; `extra` is spliced in before updatedAt, so it
// must start with a comma.
std::string Unbound(const std::string& phase, const std::string& extra = "") {
  return "{\"sessionId\":\"s1\",\"phase\":\"" + phase +
         "\",\"currentVersion\":\"1.0.0\",\"targetVersion\":\"2.0.0\",\"component\":\"app/main\","
         "\"bytesCompleted\":5,\"bytesTotal\":9,\"code\":\"old\"" +
         extra + ",\"updatedAt\":100}";
}

// Wall-clock milliseconds since the epoch, the scale on which updatedAt is compared.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class UpdateSessionStateWriterTest : public ::testing::Test {
 protected:
  std::string Path() const { return temp / "data/update-session.json"; }
  void WriteSession(const std::string& json) const {
    MakeDirectories(temp / "data");
    WriteFile(Path(), json);
  }
  // Assumes the stored file parses; dereferencing an empty result would end the test rather than
  // report a mismatch.
  UpdateSessionDocument Stored() const {
    const std::string text = ReadFile(Path());
    return *UpdateSessionStateWriter::Parse(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Binds the launcher as owner with kTransaction for the 2.0.0 target and returns the failure
  // text, empty on success.
  std::string PrepareLauncher() {
    return FailureOf([&] {
      writer.PrepareCompletion(temp / "data", "2.0.0", UpdateCompletionOwner::Launcher,
                               TxId(kTransaction));
    });
  }

  TempDirectory temp;
  // Uses the constructor's remaining defaults; the last test passes nullptr and Leftovers::Kept
  // instead.
  UpdateSessionStateWriter writer{std::make_shared<PhysicalLauncherFileSystem>()};
};

}  // namespace

TEST_F(UpdateSessionStateWriterTest, FollowsTheTransitionTable) {
  const std::string data = temp / "data";
  using Operation = std::function<void(UpdateSessionStateWriter&)>;
  const Operation prepareLauncher = [&](UpdateSessionStateWriter& w) {
    w.PrepareCompletion(data, "2.0.0", UpdateCompletionOwner::Launcher, TxId(kTransaction));
  };
  const Operation prepareOtherTransaction = [&](UpdateSessionStateWriter& w) {
    w.PrepareCompletion(data, "2.0.0", UpdateCompletionOwner::Launcher, TxId("other"));
  };
  const Operation completeLauncher = [&](UpdateSessionStateWriter& w) {
    w.Complete(data, "2.0.0", UpdateCompletionOwner::Launcher);
  };
  const Operation fail = [&](UpdateSessionStateWriter& w) {
    w.Fail(data, "2.0.0", "activation-failed");
  };
  const std::string noBinding = "Only an initialized pending update can bind completion ownership.";
  const std::string otherBinding =
      "The update completion owner does not match the bound session transaction.";
  const std::string notOwner = "Only the bound completion owner can complete this update session.";
  // `failure` holds the exact expected text; the optional members are compared only after a
  // success, and absent means the member must be missing from the stored document.
  struct Case {
    const char* name;
    std::string before;
    Operation operation;
    // Empty when the operation succeeds.
    std::string failure;
    // Expected members after a success.
    std::optional<std::string> phase;
    std::optional<std::string> owner;
    std::optional<std::string> code;
    bool retryable;
  } cases[] = {
      {"bind unbound", Unbound("health-checking"), prepareLauncher, "", "health-checking",
       "launcher", "old", false},
      {"bind elsewhere bound",
       Bound("health-checking", "replacement"),
       prepareLauncher,
       "InvalidOperationException: " + otherBinding,
       {},
       {},
       {},
       false},
      {"bind other transaction",
       Bound("health-checking", "launcher"),
       prepareOtherTransaction,
       "InvalidOperationException: " + otherBinding,
       {},
       {},
       {},
       false},
      {"bind outside health-checking",
       Unbound("downloading"),
       prepareLauncher,
       "InvalidOperationException: " + noBinding,
       {},
       {},
       {},
       false},
      {"complete bound", Bound("health-checking", "launcher"), completeLauncher, "", "complete",
       std::nullopt, std::nullopt, false},
      {"complete other owner",
       Bound("health-checking", "replacement"),
       completeLauncher,
       "InvalidOperationException: " + notOwner,
       {},
       {},
       {},
       false},
      {"complete unbound",
       Unbound("health-checking"),
       completeLauncher,
       "InvalidOperationException: " + notOwner,
       {},
       {},
       {},
       false},
      {"fail bound", Bound("health-checking", "replacement"), fail, "", "error", std::nullopt,
       "activation-failed", true},
      {"fail error", Unbound("error"), fail, "", "error", std::nullopt, "activation-failed", true},
      {"fail complete",
       Unbound("complete"),
       fail,
       "InvalidOperationException: A successful update session cannot become an error.",
       {},
       {},
       {},
       false},
      {"fail up-to-date",
       Unbound("up-to-date"),
       fail,
       "InvalidOperationException: A successful update session cannot become an error.",
       {},
       {},
       {},
       false},
  };
  // Each case rewrites the document first, so no case depends on the one before it.
  for (const auto& c : cases) {
    WriteSession(c.before);
    EXPECT_EQ(FailureOf([&] { c.operation(writer); }), c.failure) << c.name;
    if (!c.failure.empty()) {
      // A refused operation must not touch the file at all.
      EXPECT_EQ(ReadFile(Path()), c.before) << c.name;
      continue;
    }
    const UpdateSessionDocument after = Stored();
    EXPECT_EQ(after.Phase, c.phase) << c.name;
    EXPECT_EQ(after.CompletionOwner, c.owner) << c.name;
    // A completion session ID is expected exactly when an owner is, and then it is the session's
    // own "s1"; after "fail bound", for example, both are gone.
    EXPECT_EQ(after.CompletionSessionId, c.owner ? std::optional<std::string>("s1") : std::nullopt)
        << c.name;
    EXPECT_EQ(after.Code, c.code) << c.name;
    EXPECT_EQ(after.Retryable, c.retryable) << c.name;
    EXPECT_EQ(after.SessionId, "s1");
    EXPECT_EQ(after.TargetVersion, "2.0.0");
    EXPECT_EQ(after.Component, "app/main") << c.name;
    // Only Complete drops the progress counters.
    const bool completed = c.phase == "complete";
    // The Fail rows keep 5 and 9 as well, so only the "complete bound" row checks their removal.
    EXPECT_EQ(after.BytesCompleted, completed ? std::nullopt : std::optional<std::int64_t>(5))
        << c.name;
    EXPECT_EQ(after.BytesTotal, completed ? std::nullopt : std::optional<std::int64_t>(9));
  }
}

// Repeating the same binding with the same owner and transaction leaves the file alone, including
// updatedAt.
TEST_F(UpdateSessionStateWriterTest, BindingTwiceWritesOnceAndLeavesTheFileByteForByte) {
  WriteSession(Unbound("health-checking"));
  ASSERT_EQ(PrepareLauncher(), "");
  const std::string first = ReadFile(Path());
  EXPECT_NE(first, Unbound("health-checking"));
  ASSERT_EQ(PrepareLauncher(), "");
  EXPECT_EQ(ReadFile(Path()), first);
}

// The written updatedAt is the later of the current time and the stored value plus one. With a
// stored value one hour ahead (3,600,000 ms), the result is future+1, then future+2. From the
// stored 100 the clock's time wins.
TEST_F(UpdateSessionStateWriterTest, UpdatedAtAdvancesByOneWhenTheClockLags) {
  const std::int64_t future = NowMilliseconds() + 3'600'000;
  WriteSession(
      "{\"sessionId\":\"s1\",\"phase\":\"health-checking\",\"currentVersion\":\"1.0.0\","
      "\"targetVersion\":\"2.0.0\",\"updatedAt\":" +
      std::to_string(future) + "}");
  ASSERT_EQ(PrepareLauncher(), "");
  EXPECT_EQ(Stored().UpdatedAt, future + 1);
  ASSERT_EQ(FailureOf([&] { writer.Fail(temp / "data", "2.0.0", "x"); }), "");
  EXPECT_EQ(Stored().UpdatedAt, future + 2);

  // From a past value the clock's own time is written.
  WriteSession(Unbound("error"));
  const std::int64_t before = NowMilliseconds();
  ASSERT_EQ(FailureOf([&] { writer.Fail(temp / "data", "2.0.0", "x"); }), "");
  EXPECT_GE(Stored().UpdatedAt, before);

  // Adding one to the largest int64 must raise OverflowException rather than wrap.
  EXPECT_EQ(FailureOf([] {
              UpdateSessionStateWriter::NextUpdatedAt(std::numeric_limits<std::int64_t>::max());
            }),
            "OverflowException: Arithmetic operation resulted in an overflow.");
}

// Binding is refused in downloading, so the file keeps the unknown "note"; the later Fail rewrites
// it with known members only.
TEST_F(UpdateSessionStateWriterTest, AWriteDropsUnknownMembersAndARefusalKeepsThem) {
  const std::string withExtra = Unbound("downloading", ",\"note\":\"keep?\"");
  WriteSession(withExtra);
  EXPECT_NE(PrepareLauncher(), "");
  EXPECT_EQ(ReadFile(Path()), withExtra);
  ASSERT_EQ(FailureOf([&] { writer.Fail(temp / "data", "2.0.0", "activation-failed"); }), "");
  const std::string after = ReadFile(Path());
  EXPECT_EQ(after.find("note"), std::string::npos);
  // Members come out in a fixed order, with "old" replaced by the new code and retryable set to
  // true.
  EXPECT_EQ(after,
            "{\"sessionId\":\"s1\",\"phase\":\"error\",\"currentVersion\":\"1.0.0\","
            "\"targetVersion\":\"2.0.0\",\"component\":\"app/main\",\"bytesCompleted\":5,"
            "\"bytesTotal\":9,\"code\":\"activation-failed\",\"retryable\":true,\"updatedAt\":" +
                std::to_string(Stored().UpdatedAt) + "}");
}

// Every document or argument fault must raise before the file is rewritten: a missing file,
// literal null, an owner without a transaction, a binding outside health-checking, a negative
// updatedAt or a blank session ID, an absent or different target, a blank code, a rejected
// transaction ID, or an owner value outside the enumeration.
TEST_F(UpdateSessionStateWriterTest, RefusesInvalidDocumentsAndArgumentsBeforeWriting) {
  const std::string data = temp / "data";
  struct Case {
    const char* name;
    std::optional<std::string> document;
    std::function<void()> operation;
    std::string failure;
  } cases[] = {
      {"missing", std::nullopt, [&] { writer.Fail(data, "2.0.0", "x"); },
       "FileNotFoundException: The update session snapshot is missing."},
      {"null", "null", [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidDataException: The update session snapshot is empty."},
      {"owner without transaction",
       "{\"sessionId\":\"s1\",\"phase\":\"health-checking\",\"currentVersion\":\"1\","
       "\"targetVersion\":\"2.0.0\",\"completionOwner\":\"launcher\",\"completionSessionId\":"
       "\"s1\"}",
       [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidDataException: The update session snapshot is invalid."},
      {"bound outside health-checking", Bound("error", "launcher"),
       [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidDataException: The update session snapshot is invalid."},
      {"negative updatedAt",
       "{\"sessionId\":\"s1\",\"phase\":\"error\",\"currentVersion\":\"1\",\"targetVersion\":"
       "\"2.0.0\",\"updatedAt\":-1}",
       [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidDataException: The update session snapshot is invalid."},
      {"blank session", "{\"sessionId\":\" \",\"phase\":\"error\",\"currentVersion\":\"1\"}",
       [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidDataException: The update session snapshot is invalid."},
      {"target differs in case", Unbound("error"), [&] { writer.Fail(data, "2.0.0-RC", "x"); },
       "InvalidOperationException: The update session target does not match the launcher "
       "outcome."},
      {"no target", "{\"sessionId\":\"s1\",\"phase\":\"error\",\"currentVersion\":\"1\"}",
       [&] { writer.Fail(data, "2.0.0", "x"); },
       "InvalidOperationException: The update session target does not match the launcher "
       "outcome."},
      {"blank code", Unbound("error"), [&] { writer.Fail(data, "2.0.0", " "); },
       "ArgumentException: The update failure code is required. (Parameter 'code')"},
      {"bad transaction", Unbound("health-checking"),
       [&] {
         writer.PrepareCompletion(data, "2.0.0", UpdateCompletionOwner::Launcher,
                                  LauncherArguments::ValidateTransactionId("a/b"));
       },
       "ArgumentException: The update transaction ID is invalid."},
      {"owner out of range", Unbound("health-checking"),
       [&] {
         writer.PrepareCompletion(data, "2.0.0", static_cast<UpdateCompletionOwner>(7),
                                  TxId(kTransaction));
       },
       "ArgumentOutOfRangeException: Specified argument was out of the range of valid values. "
       "(Parameter 'owner')"},
  };
  for (const auto& c : cases) {
    if (c.document) {
      WriteSession(*c.document);
    } else if (PathExists(Path())) {
      // The "missing" case needs the file gone, which an earlier case may have created.
      std::remove(Path().c_str());
    }
    EXPECT_EQ(FailureOf(c.operation), c.failure) << c.name;
    if (c.document) {
      EXPECT_EQ(ReadFile(Path()), *c.document) << c.name;
    }
  }
  // Members of the wrong JSON type, or empty text, fail in the JSON layer, so only the exception's
  // type prefix is checked.
  for (const char* json : {"{\"sessionId\":\"s1\",\"retryable\":null}",
                           "{\"sessionId\":\"s1\",\"updatedAt\":\"5\"}", ""}) {
    WriteSession(json);
    EXPECT_TRUE(FailureOf([&] { writer.Fail(data, "2.0.0", "x"); }).starts_with("JsonException"))
        << json;
  }
}

// No operation of the null writer creates anything; even the data directory stays absent.
TEST(NullUpdateSessionStateWriter, TouchesNoFile) {
  TempDirectory temp;
  NullUpdateSessionStateWriter writer;
  writer.PrepareCompletion(temp / "data", "2.0.0", UpdateCompletionOwner::Launcher,
                           TxId(kTransaction));
  writer.Complete(temp / "data", "2.0.0", UpdateCompletionOwner::Replacement);
  writer.Fail(temp / "data", "2.0.0", "activation-failed");
  EXPECT_FALSE(PathExists(temp / "data"));
}

// Only the leftover in the writer's own form, a leading dot and a 32-character hexadecimal middle,
// is removed; the other temporary is kept.
TEST_F(UpdateSessionStateWriterTest, AWriteFirstRemovesTheTemporariesOfEarlierWritesCutShort) {
  WriteSession(Unbound("downloading"));
  WriteFile(temp / "data/.update-session.json.0123456789abcdef0123456789abcdef.tmp", "{\"sess");
  // The application's own temporary is not the launcher's to remove.
  WriteFile(temp / "data/update-session.json.4242.tmp", "{\"sess");
  writer.Fail(temp / "data", "2.0.0", "activation-failed");
  EXPECT_EQ(Names(temp / "data"),
            (std::vector<std::string>{"update-session.json", "update-session.json.4242.tmp"}));
  EXPECT_EQ(Stored().Phase, "error");
}

// Constructed with nullptr and Leftovers::Kept, the writer keeps the earlier temporary but still
// writes the session.
TEST_F(UpdateSessionStateWriterTest, AWriterWithoutTheLeaseKeepsEveryTemporary) {
  WriteSession(Unbound("downloading"));
  const std::string leftover =
      temp / "data/.update-session.json.0123456789abcdef0123456789abcdef.tmp";
  WriteFile(leftover, "{\"sess");
  UpdateSessionStateWriter unleased(std::make_shared<PhysicalLauncherFileSystem>(), nullptr,
                                    UpdateSessionStateWriter::Leftovers::Kept);
  unleased.Fail(temp / "data", "2.0.0", "activation-failed");
  EXPECT_EQ(ReadFile(leftover), "{\"sess");
  EXPECT_EQ(Stored().Phase, "error");
}
