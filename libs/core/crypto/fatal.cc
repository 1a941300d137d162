/*
 * Ends the process through abort, so destructors and atexit handlers do not run.
 */
#include "core/crypto/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tessal_core::crypto {

void fatal_internal_error(const char* message) {
  std::fprintf(stderr, "fatal internal error: %s\n", message);
  std::abort();
}

}  // namespace tessal_core::crypto
