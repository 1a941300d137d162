#include "core/table/format.h"

#include <zlib.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/binary_fields.h"

namespace tessal_core::table {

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

std::uint32_t crc(std::string_view bytes, std::uint32_t seed) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && carryless_multiply()) {
    const std::size_t whole = bytes.size() & ~std::size_t{15};
    const std::uint32_t sum = ~crc_clmul(~seed, bytes.data(), whole);
    return crc_zlib(sum, bytes.data() + whole, bytes.size() - whole);
  }
#endif
  return crc_zlib(seed, bytes.data(), bytes.size());
}

std::uint32_t block_sum(std::uint64_t block, std::string_view bytes) {
  char place[8];
  binary::store_le64(place, block);
  return crc(bytes, crc(std::string_view(place, sizeof place)));
}

std::uint32_t header_sum(std::string_view header, std::size_t sum_at, std::string_view checks) {
  const char zero[kSumSize] = {};
  std::uint32_t sum = crc(header.substr(0, sum_at));
  sum = crc(std::string_view(zero, kSumSize), sum);
  sum = crc(header.substr(sum_at + kSumSize), sum);
  return crc(checks, sum);
}

std::string frame(std::string_view magic, std::string_view payload) {
  std::string out;
  out.reserve(kFrameOverhead + payload.size());
  out.append(magic.substr(0, kFrameMagicSize));
  binary::put_u64(out, payload.size());
  out.append(payload);
  binary::put_u32(out, crc(out));
  return out;
}

std::optional<std::string_view> next_frame(std::string_view magic, std::string_view rest) {
  if (rest.size() < kFrameOverhead || rest.substr(0, kFrameMagicSize) != magic) return std::nullopt;
  const std::uint64_t len = binary::load_le64(rest.data() + kFrameMagicSize);
  if (len > rest.size() - kFrameOverhead) return std::nullopt;
  const auto whole = static_cast<std::size_t>(kFrameHead + len);
  if (crc(rest.substr(0, whole)) != binary::load_le32(rest.data() + whole)) return std::nullopt;
  return rest.substr(0, whole + 4);
}

}  // namespace tessal_core::table
