/*
 * Converts bytes to Bech32 text and back by regrouping 8-bit bytes into 5-bit values, one
 * character each. The encoder appends a six-character checksum over the expanded prefix and the
 * values; the decoder refuses bad characters, case and layout first, then verifies that checksum,
 * and only then rebuilds the bytes. Both directions share polymod and hrp_expand, so a change to
 * either helper must suit both.
 */
#include "core/age/bech32.h"

#include <cstdint>
#include <vector>

namespace tessal_core::age {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

// A character's position is its 5-bit value, from 'q' for 0 to 'l' for 31, so the order is part of
// the format.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum state is 30 bits wide: each step shifts in one 5-bit value, and the five bits
// pushed out at the top choose which constants are mixed back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static const std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// High bits of every character, a zero, then the low five bits: "age" becomes 3 3 3 0 1 7 5.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string bech32_encode(std::string_view hrp, cc::ByteView data) {
  std::vector<std::uint8_t> values;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    // The byte 0xff yields 31 and leaves three bits, which the padding step below turns into 28.
    // Old bits in `acc` do no harm, as the mask drops them.
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
  std::vector<std::uint8_t> check = hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zeros hold the checksum's place; the final XOR with 1 makes polymod of the finished text
  // equal 1, which bech32_decode tests.
  check.insert(check.end(), 6, 0);
  std::uint32_t mod = polymod(check) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

core::Result<Bech32Data> bech32_decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return core::Error("bech32 text holds a character outside 33 to 126");
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return core::Error("bech32 text mixes upper and lower case");
  // '1' is not in the data alphabet, so the last one is the separator even if the prefix contains
  // others.
  std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) {
    return core::Error("bech32 text has no separator, no prefix or a short checksum");
  }
  Bech32Data out;
  out.hrp = std::string(text.substr(0, sep));
  std::string hrp_lower;
  for (char c : out.hrp) hrp_lower.push_back(lower(c));
  std::vector<std::uint8_t> values;
  for (char c : text.substr(sep + 1)) {
    const char* at = nullptr;
    for (const char* k = kCharset; *k; ++k) {
      if (*k == lower(c)) at = k;
    }
    if (at == nullptr) return core::Error("bech32 text holds an invalid character");
    values.push_back(static_cast<std::uint8_t>(at - kCharset));
  }
  std::vector<std::uint8_t> check = hrp_expand(hrp_lower);
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return core::Error("bech32 checksum does not match");
  values.resize(values.size() - 6);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Fewer than five bits may be left, all zero. A 32-byte key takes 52 characters, 260 bits,
  // leaving four.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return core::Error("bech32 data has invalid padding");
  }
  return out;
}

}  // namespace tessal_core::age
