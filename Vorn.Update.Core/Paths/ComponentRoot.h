#pragma once

// The directory of one component version below the install root, as a relative path:
// the component's name, '/', and its version ("app/main/1.4.0"). A value of this type has
// passed the manifest path rules where it entered, so whoever holds one need not judge it
// again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Vorn::Update::Core {

class ComponentRoot {
 public:
  // The root of a planned component: the manifest path rules on the name, on the version
  // and on both joined, in that order; their failures propagate as they are.
  static ComponentRoot Of(std::string_view name, std::string_view version);
  // A root that a document maps `name` to: the manifest path rules on `root` (absent is
  // "The update path is not relative."), then it must be `name`, '/' and one version
  // segment, else an InvalidDataException with `ownershipFailure`, since each document
  // reports that in its own words.
  static ComponentRoot Parse(std::string_view name, std::optional<std::string_view> root,
                             std::string_view ownershipFailure);

  const std::string& Text() const noexcept { return text_; }
  // Everything after the name and its '/'.
  std::string_view Version() const noexcept {
    return std::string_view(text_).substr(nameLength_ + 1);
  }

  friend bool operator==(const ComponentRoot&, const ComponentRoot&) = default;

 private:
  ComponentRoot(std::string text, std::size_t nameLength)
      : text_(std::move(text)), nameLength_(nameLength) {}

  std::string text_;
  std::size_t nameLength_ = 0;
};

}  // namespace Vorn::Update::Core
