#include "core/crypto/clock.h"

#include <ctime>

#include "core/crypto/fatal.h"

namespace tessal_core::crypto {

std::int64_t now_unix() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) fatal_internal_error("the system clock failed");
  // tv_sec is already the floor: tv_nsec is never negative, also before 1970.
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace tessal_core::crypto
