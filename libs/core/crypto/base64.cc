#include "core/crypto/base64.h"

#include <array>
#include <optional>

namespace tessal_core::crypto {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Writes the encoded_length(in.size()) characters of `in` at `o`.
void encode_to(ByteView in, const char* alphabet, char* o) {
  std::size_t i = 0;
  const std::uint8_t* p = in.data();
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
    *o++ = alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{p[i]} << 16;
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
  }
}

std::string encode_with(ByteView in, const char* alphabet) {
  std::string out;
  out.resize(encoded_length(in.size()));
  encode_to(in, alphabet, out.data());
  return out;
}

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Decodes strictly; on a fault returns the decoder's description of it. The order of the checks
// fixes which fault is reported when a text has several: a foreign last character of a text
// whose length leaves one character over comes first, then the first foreign character (padding
// included) of the complete groups before the final one, then the faults of the final group, then
// the length, padding at the end, and non-zero unused bits last.
std::optional<std::string> decode_with(std::string_view text, const DecodeTable& table,
                                       Bytes& out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  out.clear();
  if (len == 0) return std::nullopt;

  if (rem == 1) {
    std::uint8_t last = in[len - 1];
    if (last != kPad && table[last] == kInvalid) return invalid_symbol(len - 1, last);
  }

  // Complete groups of four before the final group, which may hold padding.
  std::size_t body = len - rem;
  if (rem == 0) body -= 4;
  out.reserve(len / 4 * 3 + 2);
  // The body's bytes are written in place (a sealed payload runs to megabytes): the buffer is
  // sized once, and cut back to what was decoded when a symbol is refused.
  out.resize(body / 4 * 3);
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t v = table[in[i + j]];
      if (v == kInvalid) {
        out.resize(static_cast<std::size_t>(to - out.data()));
        return invalid_symbol(i + j, in[i + j]);
      }
      n = (n << 6) | v;
    }
    to[0] = static_cast<std::uint8_t>(n >> 16);
    to[1] = static_cast<std::uint8_t>(n >> 8);
    to[2] = static_cast<std::uint8_t>(n);
    to += 3;
  }

  // The final group of one to four characters.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    std::uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding may only follow at least two symbols of the group.
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: report the first padding character.
    if (pads > 0) return invalid_symbol(body + first_pad, kPad);
    std::uint8_t v = table[b];
    if (v == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = v;
  }
  if (count < 2) return "Invalid input length: " + std::to_string(body + count);
  if (pads > 0) return std::string("Invalid padding");

  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::size_t produced = count * 6 / 8;
  std::uint32_t unused = ~std::uint32_t{0} >> (produced * 8);
  if ((n & unused) != 0) {
    return "Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
           std::to_string(body + count - 1) + ".";
  }
  for (std::size_t k = 0; k < produced; ++k)
    out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return std::nullopt;
}

Result<Bytes> decode_checked(std::string_view text, const DecodeTable& table) {
  Bytes out;
  if (auto fault = decode_with(text, table, out)) {
    return Error(std::move(*fault)).context("invalid base64 data");
  }
  return out;
}

}  // namespace

std::string encode(ByteView bytes) { return encode_with(bytes, kStandard); }
void encode_append(std::string& out, ByteView bytes) {
  const std::size_t at = out.size();
  out.resize(at + encoded_length(bytes.size()));
  encode_to(bytes, kStandard, out.data() + at);
}
Result<Bytes> decode(std::string_view text) { return decode_checked(text, kStandardTable); }

SecretString encode_secret(ByteView bytes) { return SecretString(encode(bytes)); }

Result<SecretBytes> decode_secret(std::string_view text) {
  Bytes out;
  auto fault = decode_with(text, kStandardTable, out);
  // The output was reserved in full before decoding, so this buffer is the only copy.
  SecretBytes secret(std::move(out));
  if (fault) return Error(std::move(*fault)).context("invalid base64 data");
  return secret;
}
std::string encode_url_safe(ByteView bytes) { return encode_with(bytes, kUrlSafe); }
Result<Bytes> decode_url_safe(std::string_view text) { return decode_checked(text, kUrlSafeTable); }

}  // namespace tessal_core::crypto
