// The operating system's random source.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os_error.h"

namespace txq::platform {

// Fills len bytes at out from getrandom(2).
Status fill_random(void* out, std::size_t len);

// A fresh random version-4 UUID in hyphenated lower-case form (36 characters).
Result<std::string> random_uuid_v4();

}  // namespace txq::platform
