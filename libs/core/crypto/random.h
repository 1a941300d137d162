// The operating system's cryptographically secure random source (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

namespace tessal_core::crypto {

// Fills `out` with fresh random bytes. A random source that fails is a fatal internal error.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tessal_core::crypto
