#include <sys/random.h>

#include <cerrno>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform::Crypto {

// The kernel's generator rather than OpenSSL's: seeding OpenSSL's generator reads its
// configuration file, which costs the launcher milliseconds before every application start
// for sixteen bytes of a token.
void FillRandom(std::span<std::uint8_t> out) {
  std::size_t offset = 0;
  while (offset < out.size()) {
    // Without flags the call blocks until the pool is initialised once after boot, and never
    // returns fewer bytes than asked below 256 unless a signal interrupts it.
    const ssize_t count = ::getrandom(out.data() + offset, out.size() - offset, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw CryptographicException("The secure random number generator failed.");
    }
    offset += static_cast<std::size_t>(count);
  }
}

std::vector<std::uint8_t> RandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  FillRandom(bytes);
  return bytes;
}

}  // namespace Vorn::Platform::Crypto
