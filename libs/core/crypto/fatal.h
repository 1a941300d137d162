// The end of the program on an internal fault that no caller can handle: a random source or a
// signer that stops working. Ordinary failures travel as Result values instead.
#pragma once

namespace tessal_core::crypto {

// Writes "fatal internal error: {message}" to standard error and aborts.
[[noreturn]] void fatal_internal_error(const char* message);

}  // namespace tessal_core::crypto
