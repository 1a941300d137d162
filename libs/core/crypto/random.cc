#include "core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/crypto/fatal.h"

namespace tessal_core::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Without GRND_NONBLOCK the call waits until the pool is initialised, then never fails for
    // short requests; larger ones may return less, and a signal may interrupt it.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal_internal_error("the operating system's random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tessal_core::crypto
