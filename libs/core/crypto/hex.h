// Lower-case hexadecimal text of bytes, and its strict reading.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::crypto {

// Two lower-case hex digits per byte.
std::string hex_encode(ByteView bytes);
// Writes the 2 * bytes.size() digits to `out`, which must have room for them.
void hex_encode_to(ByteView bytes, char* out);
// Reads hex digits (either case); an odd length or a character that is no hex digit is refused.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tessal_core::crypto
