/*
 * Builds UUID text from 16 random bytes: two are masked to carry the version and variant, then
 * each becomes two hex digits.
 */
#include "platform/random.h"

#include <cstdint>

#include "core/crypto/random.h"

namespace txq::platform {

std::string random_uuid_v4() {
  std::uint8_t b[16];
  tessal_core::crypto::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes group the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace txq::platform
