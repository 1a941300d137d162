#include "core/crypto/clock.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/crypto/fatal.h"

namespace tessal_core::crypto {

namespace {

// The second TXQ_TEST_CLOCK names, when it is set to a whole number of seconds: a test that replays
// a run from its seed needs every change dated as in the first run, since dates order the fold of
// concurrent changes and break ties between merge bases. Anything else in it is not a time and the
// system clock is read as usual.
bool test_clock(std::int64_t& out) {
  const char* given = ::getenv("TXQ_TEST_CLOCK");
  if (given == nullptr || *given == '\0') return false;
  const char* end = given + std::strlen(given);
  const auto [stop, ec] = std::from_chars(given, end, out);
  return ec == std::errc() && stop == end;
}

}  // namespace

std::int64_t now_unix() {
  if (std::int64_t fixed = 0; test_clock(fixed)) return fixed;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) fatal_internal_error("the system clock failed");
  // tv_sec is already the floor: tv_nsec is never negative, also before 1970.
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace tessal_core::crypto
