// Byte kernels of the hot text scans: id lists of megabytes, caches of tens of megabytes, JSON
// strings that are mostly plain ASCII. Each kernel has a portable path, which looks at a 64-bit
// word at a time with plain integer arithmetic and builds for every target (WebAssembly included),
// and an accelerated path, which looks at sixteen bytes at a time with SSE2 where the probe says
// the build has it (every x86-64 does). The two give the same answers; the tests hold them to that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessal_core::bytescan {

// A class of bytes a scan stops at: every byte outside the ASCII range [low, high] (so every byte
// from 0x80 up, `high` being at most 0x7f), and the two marks. A mark of 0x80 marks nothing more.
struct Stops {
  unsigned char low = 0x00;
  unsigned char high = 0x7f;
  unsigned char mark_a = 0x80;
  unsigned char mark_b = 0x80;
};

// Whether the scans stop at byte c.
constexpr bool stops_at(const Stops& stops, unsigned char c) {
  return c < stops.low || c > stops.high || c == stops.mark_a || c == stops.mark_b;
}

// The probe: whether this build has the accelerated path. Decided when the program is compiled,
// since SSE2 is part of the x86-64 baseline and nothing is gained by asking the processor.
constexpr bool accelerated() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

// Both paths, for the tests that hold them to each other; callers use the functions below them.
namespace portable {
std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops);
std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b);
std::size_t count_byte(std::string_view s, char b);
}  // namespace portable

// Where accelerated() is false these are the portable path.
namespace fast {
std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops);
std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b);
std::size_t count_byte(std::string_view s, char b);
}  // namespace fast

// The first position from `at` on whose byte is in the class; s.size() when there is none.
inline std::size_t find_stop(std::string_view s, std::size_t at, const Stops& stops) {
  return fast::find_stop(s, at, stops);
}

// The first position from `at` on whose byte is not ASCII; s.size() when there is none.
inline std::size_t find_non_ascii(std::string_view s, std::size_t at) {
  return fast::find_stop(s, at, Stops{});
}

// The first position from `at` on whose byte is neither a nor b; s.size() when there is none.
inline std::size_t skip_pair(std::string_view s, std::size_t at, char a, char b) {
  return fast::skip_pair(s, at, a, b);
}

// How many bytes of s are b.
inline std::size_t count_byte(std::string_view s, char b) { return fast::count_byte(s, b); }

// The CRC-32 of bytes (zlib's: the ISO-HDLC polynomial, bit-reflected), continuing `seed` (the
// CRC of the bytes before them). Where the processor multiplies without carries (PCLMULQDQ, asked
// once at run time) a long run is folded sixteen bytes at a time; elsewhere, and for the tail,
// zlib's table loop. Both give zlib's answer; the tests hold them to it.
std::uint32_t crc32(std::string_view bytes, std::uint32_t seed = 0);

}  // namespace tessal_core::bytescan
