#include "core/bytescan.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessal_core::bytescan {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;

// Eight bytes with the first in the lowest bits whatever the host's byte order, so that the
// lowest marked bit is the first marked byte.
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Each word function below marks a byte by its high bit and marks exactly the bytes it names: no
// carry or borrow runs from one byte into the next, so every mark (not only the lowest) holds.

// The bytes of w that are zero.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & kLows) + kLows) | w | kLows); }

// The bytes of w that are b.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  return zero_bytes(w ^ (kOnes * b));
}

// The bytes of w the scans stop at.
std::uint64_t stop_bytes(std::uint64_t w, const Stops& stops) {
  // On the low seven bits of each byte a sum stays inside its byte: x < low exactly when
  // x + (0x80 - low) stays below 0x80, and x > high exactly when x + (0x7f - high) reaches it.
  const std::uint64_t x = w & kLows;
  const std::uint64_t below = ~(x + kOnes * (0x80u - stops.low)) & kHighs;
  const std::uint64_t above = (x + kOnes * (0x7fu - stops.high)) & kHighs;
  return (w & kHighs) | below | above | bytes_equal(w, stops.mark_a) | bytes_equal(w, stops.mark_b);
}

std::size_t first_marked(std::size_t at, std::uint64_t marks) {
  return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace

namespace portable {

std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops) {
  for (; at + 8 <= s.size(); at += 8) {
    if (const std::uint64_t marks = stop_bytes(load_word(s.data() + at), stops); marks != 0) {
      return first_marked(at, marks);
    }
  }
  for (; at < s.size(); ++at) {
    if (stops_at(stops, static_cast<unsigned char>(s[at]))) return at;
  }
  return s.size();
}

std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b) {
  const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
  for (; at + 8 <= s.size(); at += 8) {
    const std::uint64_t w = load_word(s.data() + at);
    if (const std::uint64_t others = ~(bytes_equal(w, ua) | bytes_equal(w, ub)) & kHighs;
        others != 0) {
      return first_marked(at, others);
    }
  }
  for (; at < s.size(); ++at) {
    if (s[at] != a && s[at] != b) return at;
  }
  return s.size();
}

std::size_t count_byte(std::string_view s, char b) {
  const auto ub = static_cast<unsigned char>(b);
  std::size_t n = 0, at = 0;
  for (; at + 8 <= s.size(); at += 8) {
    n += static_cast<std::size_t>(std::popcount(bytes_equal(load_word(s.data() + at), ub)));
  }
  for (; at < s.size(); ++at) n += s[at] == b ? 1 : 0;
  return n;
}

}  // namespace portable

namespace fast {

#if defined(__SSE2__)

namespace {

__m128i load_block(std::string_view s, std::size_t at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
}

unsigned lanes(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

}  // namespace

std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops) {
  // Shifted down by `low`, a byte of the range lies in [0, high - low] compared without sign, and
  // every byte outside it (those below `low` wrap round to the top) lies above.
  const __m128i low = _mm_set1_epi8(static_cast<char>(stops.low));
  const __m128i span = _mm_set1_epi8(static_cast<char>(stops.high - stops.low));
  const __m128i mark_a = _mm_set1_epi8(static_cast<char>(stops.mark_a));
  const __m128i mark_b = _mm_set1_epi8(static_cast<char>(stops.mark_b));
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = load_block(s, at);
    const __m128i x = _mm_sub_epi8(v, low);
    const __m128i inside = _mm_cmpeq_epi8(_mm_min_epu8(x, span), x);
    const __m128i marked = _mm_or_si128(_mm_cmpeq_epi8(v, mark_a), _mm_cmpeq_epi8(v, mark_b));
    if (const unsigned mask = (~lanes(inside) | lanes(marked)) & 0xffffu; mask != 0) {
      return at + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  return portable::find_stop(s, at, stops);
}

std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b) {
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = load_block(s, at);
    const unsigned pair = lanes(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (pair != 0xffffu) return at + static_cast<std::size_t>(std::countr_zero(~pair));
  }
  return portable::skip_pair(s, at, a, b);
}

std::size_t count_byte(std::string_view s, char b) {
  // Each byte lane counts its matches (a match compares as -1) for up to 255 blocks, then the
  // lanes are summed.
  const __m128i vb = _mm_set1_epi8(b), zero = _mm_setzero_si128();
  std::size_t n = 0, at = 0;
  while (at + 16 <= s.size()) {
    const std::size_t blocks = std::min<std::size_t>((s.size() - at) / 16, 255);
    __m128i counts = zero;
    for (std::size_t k = 0; k < blocks; ++k, at += 16) {
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(load_block(s, at), vb));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  return n + portable::count_byte(s.substr(at), b);
}

#else

std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops) {
  return portable::find_stop(s, at, stops);
}

std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b) {
  return portable::skip_pair(s, at, a, b);
}

std::size_t count_byte(std::string_view s, char b) { return portable::count_byte(s, b); }

#endif

}  // namespace fast

namespace {

std::uint32_t crc_zlib(std::uint32_t seed, const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(seed, reinterpret_cast<const Bytef*>(p), n));
}

#if defined(__x86_64__)
// CRC-32 (the ISO-HDLC polynomial zlib computes, bit-reflected) by carry-less multiplication, as
// in Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ": four 128-bit lanes
// are folded forward 512 bits at a time, folded into one, and the remainder reduced with a
// Barrett step. The constants are the powers of x modulo the polynomial that each step folds by
// (bit-reflected, as the paper gives them), and the polynomial with floor(x^64 / P) for the
// Barrett step. Checking a table block (4 KiB) costs a fraction of the byte-table loop's work.
#define TXQ_CLMUL __attribute__((target("pclmul,sse4.1")))

TXQ_CLMUL inline __m128i load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The lane times the constant's two halves, folded onto the bytes that far ahead.
TXQ_CLMUL inline __m128i fold(__m128i lane, __m128i k, __m128i ahead) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      ahead);
}

// `state` is the register as the polynomial division leaves it (not inverted); `n` is a multiple
// of 16 and at least 64.
TXQ_CLMUL std::uint32_t crc_clmul(std::uint32_t state, const char* p, std::size_t n) {
  const __m128i wide = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i narrow = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i x64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i a = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i b = load16(p + 16);
  __m128i c = load16(p + 32);
  __m128i d = load16(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a = fold(a, wide, load16(p));
    b = fold(b, wide, load16(p + 16));
    c = fold(c, wide, load16(p + 32));
    d = fold(d, wide, load16(p + 48));
  }
  a = fold(a, narrow, b);
  a = fold(a, narrow, c);
  a = fold(a, narrow, d);
  for (; n >= 16; p += 16, n -= 16) a = fold(a, narrow, load16(p));
  // 128 bits to 96, then to 64.
  a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, narrow, 0x10));
  a = _mm_xor_si128(_mm_srli_si128(a, 4), _mm_clmulepi64_si128(_mm_and_si128(a, low32), x64, 0x00));
  // Barrett reduction to the 32-bit remainder.
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, q), 1));
}
#undef TXQ_CLMUL

bool carryless_multiply() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}
#endif

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t seed) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && carryless_multiply()) {
    const std::size_t whole = bytes.size() & ~std::size_t{15};
    const std::uint32_t sum = ~crc_clmul(~seed, bytes.data(), whole);
    return crc_zlib(sum, bytes.data() + whole, bytes.size() - whole);
  }
#endif
  return crc_zlib(seed, bytes.data(), bytes.size());
}

}  // namespace tessal_core::bytescan
