/*
 * Maps each UpdatePhase to its declared member name and its journal spelling through one fixed
 * table, which the two name lookups and the parser all scan in table order.
 */
#include "Vorn.Update.Core/Transaction/UpdatePhase.h"

#include <array>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

namespace {

struct PhaseNames {
  UpdatePhase Phase;
  std::string_view Member;
  std::string_view Written;
};

// The element count is part of the type, so a ninth initializer fails to compile; a phase left out
// of the table would make both name lookups return an empty view and ParseUpdatePhase never
// produce it.
constexpr std::array<PhaseNames, 8> Phases = {{
    {UpdatePhase::Created, "Created", "created"},
    {UpdatePhase::Downloaded, "Downloaded", "downloaded"},
    {UpdatePhase::Assembled, "Assembled", "assembled"},
    {UpdatePhase::DataBackedUp, "DataBackedUp", "data-backed-up"},
    {UpdatePhase::Activated, "Activated", "activated"},
    {UpdatePhase::Healthy, "Healthy", "healthy"},
    {UpdatePhase::CleanupComplete, "CleanupComplete", "cleanup-complete"},
    {UpdatePhase::RolledBack, "RolledBack", "rolled-back"},
}};

const PhaseNames* Find(UpdatePhase phase) noexcept {
  for (const auto& names : Phases) {
    if (names.Phase == phase) return &names;
  }
  return nullptr;
}

}  // namespace

std::string_view MemberName(UpdatePhase phase) noexcept {
  const PhaseNames* names = Find(phase);
  // A value outside the table, such as a phase cast from 9, yields an empty view instead of
  // throwing, which keeps the function noexcept.
  return names != nullptr ? names->Member : std::string_view();
}

std::string_view WrittenName(UpdatePhase phase) noexcept {
  const PhaseNames* names = Find(phase);
  return names != nullptr ? names->Written : std::string_view();
}

std::optional<UpdatePhase> ParseUpdatePhase(std::string_view text) {
  // Trimming first lets " Healthy " parse; each entry then accepts either spelling in any case
  // ("HEALTHY", "data-backed-up", "DataBackedUp"), while "data_backed_up" matches none and gives
  // nullopt.
  const std::string_view trimmed = Platform::Text::Trim(text);
  for (const auto& names : Phases) {
    if (Platform::Text::EqualsIgnoreCase(trimmed, names.Written) ||
        Platform::Text::EqualsIgnoreCase(trimmed, names.Member)) {
      return names.Phase;
    }
  }
  return std::nullopt;
}

}  // namespace Vorn::Update::Core
