/*
 * Converts bytes to hex text through a digit table, and back through digit_value, whose -1 marks a
 * character that is no digit.
 */
#include "core/crypto/hex.h"

namespace tessal_core::crypto {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void hex_encode_to(ByteView bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 15];
  }
}

std::string hex_encode(ByteView bytes) {
  // Sized in full beforehand, because hex_encode_to writes through a bare pointer without a bounds
  // check.
  std::string out(bytes.size() * 2, '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Error("invalid hex text: odd length " + std::to_string(text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: \"zz\" reports offset 0, \"0g\" offset 1.
      std::size_t at = hi < 0 ? i : i + 1;
      return Error("invalid hex text: character " +
                   std::to_string(static_cast<unsigned char>(text[at])) + " at offset " +
                   std::to_string(at) + " is no hex digit");
    }
    // For \"a7\" this is 10 << 4 | 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tessal_core::crypto
