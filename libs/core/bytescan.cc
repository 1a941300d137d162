#include "core/bytescan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

}  // namespace tessal_core::bytescan
