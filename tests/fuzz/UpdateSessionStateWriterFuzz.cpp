// The update-session document "user/update-session.json", as the application leaves it for
// the launcher. An accepted document is written by the launcher's own writer and read back
// unchanged; then the launcher's transitions run over it for the version it names (bind
// and complete, or else fail), and every document a transition writes must be the one it
// read with only that transition's members changed, as the writer's exact bytes.

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
namespace Platform = Vorn::Platform;

namespace {

const TransactionId transaction =
    LauncherArguments::ValidateTransactionId("0123456789abcdef0123456789abcdef");

// The document the last transition wrote, which must be its own writer's bytes and must
// have advanced the time.
UpdateSessionDocument Written(const std::string& path, std::int64_t previousUpdatedAt) {
  const auto bytes = Platform::FileSystem::ReadAllBytes(path);
  const auto written = UpdateSessionStateWriter::Parse(bytes);
  Expect(written.has_value(), "a transition wrote a null document");
  Expect(UpdateSessionStateWriter::Serialize(*written) == bytes,
         "a transition wrote a document its writer would write otherwise");
  Expect(written->UpdatedAt > previousUpdatedAt, "a transition did not advance the time");
  return *written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static UpdateSessionStateWriter writer(std::make_shared<PhysicalLauncherFileSystem>());
  static const std::string path = UpdateSessionStateWriter::StatePath("user");
  Vorn::Fuzzing::WriteInput(path, {data, size});

  std::optional<UpdateSessionDocument> document;
  if (!Vorn::Fuzzing::Accepts<Platform::JsonException>([&] {
        document = UpdateSessionStateWriter::Parse({data, size});
      })) {
    return 0;
  }
  if (!document) return 0;
  Vorn::Fuzzing::MustSucceed("writing the accepted document and reading it back", [&] {
    const auto bytes = UpdateSessionStateWriter::Serialize(*document);
    Expect(UpdateSessionStateWriter::Parse(bytes) == document,
           "the written document reads back changed");
  });

  // The launcher refuses a session that is not the one it reports on, or not in a phase
  // that transition may leave, and a time it can no longer advance.
  const std::string target = document->TargetVersion.value_or("2.0.0");
  if (Vorn::Fuzzing::Accepts<Platform::InvalidDataException, Platform::InvalidOperationException,
                             Platform::OverflowException>([&] {
        writer.PrepareCompletion("user", target, UpdateCompletionOwner::Launcher, transaction);
      })) {
    Vorn::Fuzzing::MustSucceed("completing the bound session", [&] {
      UpdateSessionDocument bound = *document;
      if (!document->CompletionOwner) {
        bound = Written(path, document->UpdatedAt);
        UpdateSessionDocument expected = *document;
        expected.CompletionOwner = "launcher";
        expected.CompletionSessionId = document->SessionId;
        expected.CompletionTransactionId = transaction.Text();
        expected.UpdatedAt = bound.UpdatedAt;
        Expect(bound == expected, "the binding changed more than the binding");
      }
      if (bound.UpdatedAt == std::numeric_limits<std::int64_t>::max()) return;
      writer.Complete("user", target, UpdateCompletionOwner::Launcher);
      const UpdateSessionDocument completed = Written(path, bound.UpdatedAt);
      UpdateSessionDocument expected = bound;
      expected.Phase = "complete";
      expected.BytesCompleted.reset();
      expected.BytesTotal.reset();
      expected.CompletionOwner.reset();
      expected.CompletionSessionId.reset();
      expected.CompletionTransactionId.reset();
      expected.Code.reset();
      expected.Retryable = false;
      expected.UpdatedAt = completed.UpdatedAt;
      Expect(completed == expected, "the completion changed more than the outcome");
    });
    return 0;
  }
  if (Vorn::Fuzzing::Accepts<Platform::InvalidDataException, Platform::InvalidOperationException,
                             Platform::OverflowException>(
          [&] { writer.Fail("user", target, "download-failed"); })) {
    Vorn::Fuzzing::MustSucceed("reading the failed session", [&] {
      const UpdateSessionDocument failed = Written(path, document->UpdatedAt);
      UpdateSessionDocument expected = *document;
      expected.Phase = "error";
      expected.CompletionOwner.reset();
      expected.CompletionSessionId.reset();
      expected.CompletionTransactionId.reset();
      expected.Code = "download-failed";
      expected.Retryable = true;
      expected.UpdatedAt = failed.UpdatedAt;
      Expect(failed == expected, "the failure changed more than the outcome");
    });
  }
  return 0;
}
