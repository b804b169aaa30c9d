// The journal of the transaction "abc". The input is its file; an accepted journal is
// written over it by the journal's own writer and must read back unchanged.

#include <optional>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Update::Core;
using Vorn::Fuzzing::Expect;
using Vorn::Platform::InvalidDataException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UpdateLayout layout("install", "user");
  static const TransactionId id = UpdateLayout::ValidateTransactionId("abc");
  Vorn::Fuzzing::WriteInput(layout.GetJournalPath(id), {data, size});

  std::optional<UpdateJournal> journal;
  if (!Vorn::Fuzzing::Accepts<InvalidDataException>(
          [&] { journal = UpdateJournal::ReadJournal(layout, id); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("writing the accepted journal and reading it back", [&] {
    UpdateJournal::WriteJournal(layout, *journal);
    Expect(UpdateJournal::ReadJournal(layout, id) == *journal, "the journal reads back changed");
    Expect(Vorn::Platform::FileSystem::ReadAllBytes(layout.GetJournalPath(id)) ==
               UpdateJournal::Serialize(*journal),
           "the written journal is not the journal's document");
  });
  return 0;
}
