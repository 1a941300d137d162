#include "core/crypto/base64.h"

#include <array>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// A character's six bits already at their place in a group's 24, one table per place, so that a
// group is four loads and three ORs. A character outside the alphabet sets a bit above the 24 in
// every table, and one test of the OR catches it wherever it stands.
constexpr std::uint32_t kOutsideGroup = 0x01000000;
using GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr GroupTables make_group_tables(const DecodeTable& table) {
  GroupTables tables{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      tables[place][c] =
          table[c] == kInvalid ? kOutsideGroup : std::uint32_t{table[c]} << (18 - 6 * place);
    }
  }
  return tables;
}

// What the vector kernels need of an alphabet, besides its group tables. Character c is refused
// when low[c & 15] & high[c >> 4] is not zero: each bit of `high` stands for a set of high
// nibbles, and `low` sets it for the low nibbles refused under every high nibble of that set (the
// 0x10 bit, under every low nibble, refuses the high nibbles no symbol has, so also every byte from
// 0x80 up). A symbol's value is c plus shift[c >> 4], but `odd`, which shares its high nibble
// with symbols of another offset, takes shift[8 | c >> 4].
struct Alphabet {
  const DecodeTable& symbols;
  const GroupTables& groups;
  std::array<std::uint8_t, 16> low;
  std::array<std::uint8_t, 16> high;
  std::array<std::int8_t, 16> shift;
  char odd;
};

// '+' (0x2b) and '/' (0x2f) under high nibble 2 (bit 0x01), digits under 3 (0x02), letters under
// 4 and 6 (0x04: not low nibble 0) and 5 and 7 (0x08: not above 0xa). '/' is odd.
constexpr GroupTables kStandardGroups = make_group_tables(kStandardTable);
constexpr Alphabet kStandardAlphabet = {
    kStandardTable,
    kStandardGroups,
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b,
     0x1a},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
     0x10},
    {0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 63 - '/', 0, 0, 0, 0, 0},
    '/'};

// '-' (0x2d) alone under high nibble 2 (bit 0x01), digits under 3 (0x02), letters under 4 and 6
// (0x04: not low nibble 0), under 7 (0x08: not above 0xa) and, with '_' (0x5f), under 5 (0x20:
// not 0xb to 0xe). '_' is odd.
constexpr GroupTables kUrlSafeGroups = make_group_tables(kUrlSafeTable);
constexpr Alphabet kUrlSafeAlphabet = {
    kUrlSafeTable,
    kUrlSafeGroups,
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3b, 0x3b, 0x3a, 0x3b,
     0x1b},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x20, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
     0x10},
    {0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 63 - '_', 0, 0},
    '_'};

// The kernels decode complete groups from the start of `in` (`n` characters, a multiple of 4)
// while every character of a group is a symbol, write the groups' bytes at `out` (never past
// n / 4 * 3 bytes), and return how many characters they decoded. They stop at the first group
// with a foreign character or a little before it, leaving the fault to be named by the careful
// loop, so that what is reported never depends on the kernel.
std::size_t decode_groups_portable(const std::uint8_t* in, std::size_t n, const GroupTables& t,
                                   std::uint8_t* out) {
  std::size_t i = 0;
  for (; i < n; i += 4, out += 3) {
    const std::uint32_t group = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
    if ((group & kOutsideGroup) != 0) break;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  return i;
}

#if defined(__x86_64__)
// The nibble-lookup decoding: two byte shuffles classify the characters of a block and a third
// finds the offset of each symbol's value; multiply-adds then pack each group's four six-bit
// values into 24 bits (a * 64 + b and c * 64 + d, then the pair's first * 4096 + second), and a
// last shuffle drops each group's spare byte. 16 characters give 12 bytes, but the store writes
// 16: a block is decoded only while the bytes after it leave room for the spare 4.
#define TXQ_B64_SSE __attribute__((target("ssse3,sse4.1")))
#define TXQ_B64_AVX2 __attribute__((target("avx2")))

TXQ_B64_SSE inline __m128i load_lane(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

TXQ_B64_SSE std::size_t decode_groups_sse(const std::uint8_t* in, std::size_t n, const Alphabet& a,
                                          std::uint8_t* out) {
  const __m128i low = load_lane(a.low.data());
  const __m128i high = load_lane(a.high.data());
  const __m128i shift = load_lane(a.shift.data());
  const __m128i odd = _mm_set1_epi8(a.odd);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i pairs = _mm_set1_epi32(0x01400140);
  const __m128i quads = _mm_set1_epi32(0x00011000);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  // 24 characters: the block's 16, and 8 whose 6 bytes take the store's spare 4.
  for (; n - i >= 24; i += 16, out += 12) {
    const __m128i c = load_lane(in + i);
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
    const __m128i lo = _mm_and_si128(c, nibble);
    if (!_mm_testz_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi))) break;
    const __m128i at = _mm_or_si128(hi, _mm_and_si128(_mm_cmpeq_epi8(c, odd), _mm_set1_epi8(8)));
    __m128i v = _mm_add_epi8(c, _mm_shuffle_epi8(shift, at));
    v = _mm_madd_epi16(_mm_maddubs_epi16(v, pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, pack));
  }
  return i;
}

// The same, 32 characters at a time: each 128-bit half as above, then the halves' 12 bytes are
// moved together. The store writes 32 for 24.
TXQ_B64_AVX2 std::size_t decode_groups_avx2(const std::uint8_t* in, std::size_t n,
                                            const Alphabet& a, std::uint8_t* out) {
  const __m256i low = _mm256_broadcastsi128_si256(load_lane(a.low.data()));
  const __m256i high = _mm256_broadcastsi128_si256(load_lane(a.high.data()));
  const __m256i shift = _mm256_broadcastsi128_si256(load_lane(a.shift.data()));
  const __m256i odd = _mm256_set1_epi8(a.odd);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  // 44 characters: the block's 32, and 12 whose 9 bytes take the store's spare 8.
  for (; n - i >= 44; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi))) break;
    const __m256i at =
        _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(c, odd), _mm256_set1_epi8(8)));
    __m256i v = _mm256_add_epi8(c, _mm256_shuffle_epi8(shift, at));
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}
#undef TXQ_B64_SSE
#undef TXQ_B64_AVX2
#endif

// The widest kernel the processor has, asked once.
base64_kernels::Kernel widest_kernel() {
#if defined(__x86_64__)
  static const base64_kernels::Kernel widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return base64_kernels::Kernel::avx2;
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1"))
      return base64_kernels::Kernel::sse41;
    return base64_kernels::Kernel::portable;
  }();
  return widest;
#else
  return base64_kernels::Kernel::portable;
#endif
}

// The body's characters `kernel` decodes, then those the portable kernel decodes after them.
std::size_t decode_groups(base64_kernels::Kernel kernel, const std::uint8_t* in, std::size_t n,
                          const Alphabet& a, std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (kernel == base64_kernels::Kernel::avx2) done = decode_groups_avx2(in, n, a, out);
  if (kernel != base64_kernels::Kernel::portable)
    done += decode_groups_sse(in + done, n - done, a, out + done / 4 * 3);
#else
  (void)kernel;
#endif
  return done + decode_groups_portable(in + done, n - done, a.groups, out + done / 4 * 3);
}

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
std::optional<std::string> decode_with(std::string_view text, const Alphabet& alphabet,
                                       base64_kernels::Kernel kernel, Bytes& out) {
  const DecodeTable& table = alphabet.symbols;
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
  // The kernel decodes the run of groups that holds only symbols; this loop goes on from the first
  // group it refused, to name that group's fault.
  const std::size_t decoded = decode_groups(kernel, in, body, alphabet, out.data());
  std::uint8_t* to = out.data() + decoded / 4 * 3;
  for (std::size_t i = decoded; i < body; i += 4) {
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

Result<Bytes> decode_checked(std::string_view text, const Alphabet& alphabet,
                             base64_kernels::Kernel kernel) {
  Bytes out;
  if (auto fault = decode_with(text, alphabet, kernel, out)) {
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
Result<Bytes> decode(std::string_view text) {
  return decode_checked(text, kStandardAlphabet, widest_kernel());
}

SecretString encode_secret(ByteView bytes) { return SecretString(encode(bytes)); }

Result<SecretBytes> decode_secret(std::string_view text) {
  Bytes out;
  auto fault = decode_with(text, kStandardAlphabet, widest_kernel(), out);
  // The output was reserved in full before decoding, so this buffer is the only copy.
  SecretBytes secret(std::move(out));
  if (fault) return Error(std::move(*fault)).context("invalid base64 data");
  return secret;
}
std::string encode_url_safe(ByteView bytes) { return encode_with(bytes, kUrlSafe); }
Result<Bytes> decode_url_safe(std::string_view text) {
  return decode_checked(text, kUrlSafeAlphabet, widest_kernel());
}

namespace base64_kernels {

bool available(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::sse41:
      return widest_kernel() != Kernel::portable;
    case Kernel::avx2:
      return widest_kernel() == Kernel::avx2;
  }
  return false;
}

namespace {
// A kernel the processor lacks would stop the program at its first instruction.
Kernel runnable(Kernel kernel) { return available(kernel) ? kernel : widest_kernel(); }
}  // namespace

Result<Bytes> decode(Kernel kernel, std::string_view text) {
  return decode_checked(text, kStandardAlphabet, runnable(kernel));
}

Result<Bytes> decode_url_safe(Kernel kernel, std::string_view text) {
  return decode_checked(text, kUrlSafeAlphabet, runnable(kernel));
}

}  // namespace base64_kernels

}  // namespace tessal_core::crypto
