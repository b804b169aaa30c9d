#pragma once

// The one owner of a file descriptor in the platform layer: move-only, closed when it goes
// away. Declares no system header, so the public classes that hold a descriptor can keep one.

#include <utility>

namespace Vorn::Platform::Posix {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; afterwards the object is empty.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held, silently, and holds `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace Vorn::Platform::Posix
