#pragma once

// The text form of a SHA-256 digest as manifests, plans and backups carry it, and the one
// comparison of such a text with a digest that was computed.

#include <string_view>

#include "Vorn.Platform/Crypto.h"

namespace Vorn::Update::Core::Sha256Text {

enum class Letters { EitherCase, LowerCase };

// 64 hex digits; with LowerCase, the letters a-f only in lower case.
bool IsValid(std::string_view text, Letters letters = Letters::EitherCase) noexcept;

// Whether `text` spells `digest`, its letters compared without regard to case.
bool Matches(const Platform::Crypto::Sha256Digest& digest, std::string_view text);

}  // namespace Vorn::Update::Core::Sha256Text
