#pragma once

// The text form of a SHA-256 digest as manifests, plans, backups and the launcher's hand-off
// carry it. A value of this type has passed the form check of the boundary that read it, or
// was written from a computed digest, so it never needs judging again.
//
// Several records keep the hash as plain text on purpose: the release manifest's form also
// lets one final line feed through (refused later by the transaction's plan check), a plan is
// a caller's input that the transaction judges itself, and the launcher's install state takes
// its file entries as they stand. Those texts are judged with IsValid where they are used.

#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Platform/Crypto.h"

namespace Vorn::Update::Core {

class Sha256Text {
 public:
  enum class Letters { EitherCase, LowerCase };

  // 64 hex digits; with LowerCase, the letters a-f only in lower case. The one rule for the
  // text's form.
  static bool IsValid(std::string_view text, Letters letters = Letters::EitherCase) noexcept;
  // The text as it stands (its letter case kept), or nothing when it is absent or breaks the
  // rule; each boundary raises its own message for nothing.
  static std::optional<Sha256Text> TryParse(std::optional<std::string_view> text,
                                            Letters letters = Letters::EitherCase);
  // The digest in lower-case hex: the form the system writes.
  static Sha256Text FromDigest(const Platform::Crypto::Sha256Digest& digest);

  // Whether `text` spells `digest`, its letters compared without regard to case: how a file
  // is verified against the hash it should have.
  static bool Matches(const Platform::Crypto::Sha256Digest& digest, std::string_view text);

  const std::string& Text() const noexcept { return text_; }
  bool Matches(const Platform::Crypto::Sha256Digest& digest) const {
    return Matches(digest, text_);
  }

  // Exact, letter case included: where two hashes are compared as values (the launcher's
  // hand-off), an upper-case text is another hash.
  friend bool operator==(const Sha256Text&, const Sha256Text&) = default;

 private:
  explicit Sha256Text(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace Vorn::Update::Core
