#include "core/crypto/random.h"

#include <cerrno>

#if defined(__wasi__)
#include <unistd.h>
#else
#include <sys/random.h>
#endif

#include "core/crypto/fatal.h"

namespace tessal_core::crypto {

#if defined(__wasi__)

// WebAssembly has no system calls: getentropy(3) asks the host through the WASI import
// random_get, which the browser module's script glue answers from crypto.getRandomValues. It
// serves at most 256 bytes a call.
void random_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxCall = 256;
  for (std::size_t done = 0; done < out.size(); done += kMaxCall) {
    const std::size_t n = out.size() - done < kMaxCall ? out.size() - done : kMaxCall;
    if (getentropy(out.data() + done, n) != 0) {
      fatal_internal_error("the host's random source failed");
    }
  }
}

#else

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

#endif

}  // namespace tessal_core::crypto
