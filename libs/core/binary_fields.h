// Fixed-width little-endian integers of the private binary caches (the client's store caches and
// the server's realm indexes), and the checksum their blocks are checked by. The byte order is
// fixed rather than the host's, so a cache copied to another machine reads as damaged (and is
// rebuilt) instead of being misread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessal_core::binary {

// Whole-word copies, swapped only on a big-endian host: the compiler makes each one a single
// load or store, which a loop over the bytes does not become at every optimisation level.
inline std::uint64_t load_le64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline std::uint32_t load_le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le64(char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

inline void store_le32(char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// Appends fixed-width fields to a byte string.
inline void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  store_le64(bytes, v);
  out.append(bytes, sizeof bytes);
}

inline void put_u32(std::string& out, std::uint32_t v) {
  char bytes[4];
  store_le32(bytes, v);
  out.append(bytes, sizeof bytes);
}

// A text as its u32 length and its bytes.
inline void put_str(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads fields off the front of a byte string; every read is bounded by what is left, and a read
// that does not fit fails and leaves the reader failed.
class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return fail();
    v = load_le64(in_.data());
    in_.remove_prefix(8);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() < 4) return fail();
    v = load_le32(in_.data());
    in_.remove_prefix(4);
    return true;
  }
  bool byte(std::uint8_t& v) {
    if (in_.empty()) return fail();
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  // A text written by put_str.
  bool str(std::string_view& v) {
    std::uint32_t n = 0;
    if (!u32(n) || in_.size() < n) return fail();
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // Exactly n bytes.
  bool bytes(std::size_t n, std::string_view& v) {
    if (in_.size() < n) return fail();
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // A count of items each at least `min_size` bytes long, bounded by what is left.
  bool count(std::uint32_t& n, std::size_t min_size) {
    return u32(n) && static_cast<std::uint64_t>(n) * min_size <= in_.size() ? true : fail();
  }
  // Whether every read succeeded and nothing is left.
  bool done() const { return ok_ && in_.empty(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::string_view in_;
  bool ok_ = true;
};

// A fast checksum: it only has to notice damage (a cut, a flipped byte), not resist forgery, and
// it runs on every block a process reads, so it goes at memory speed. Four independent lanes
// of multiply-rotate over 8-byte words, folded with the length at the end.
class Checksum {
 public:
  // Bytes fed in pieces whose sizes are multiples of 8, except the last.
  void update(const char* p, std::size_t n) {
    total_ += n;
    std::size_t i = 0;
    if (n >= 32) {
      // The lanes are kept in registers: stored back after every word, as the char pointer may
      // alias them, they would run at a fraction of memory speed.
      std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
      for (; i + 32 <= n; i += 32) {
        a = round(a, load_le64(p + i));
        b = round(b, load_le64(p + i + 8));
        c = round(c, load_le64(p + i + 16));
        d = round(d, load_le64(p + i + 24));
      }
      lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
    }
    for (; i + 8 <= n; i += 8) mix(next_lane_++ & 3, load_le64(p + i));
    if (i < n) {
      char last[8] = {};
      std::memcpy(last, p + i, n - i);
      mix(next_lane_++ & 3, load_le64(last) ^ 0x80);
    }
  }
  std::uint64_t finish() const {
    std::uint64_t h = total_ * kPrime1;
    for (std::uint64_t lane : lanes_) h = (h ^ rotl(lane, 27)) * kPrime2 + kPrime3;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
  static std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
  static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
    return rotl(lane + word * kPrime2, 31) * kPrime1;
  }
  void mix(int lane, std::uint64_t word) { lanes_[lane] = round(lanes_[lane], word); }

  std::uint64_t lanes_[4] = {kPrime1, kPrime2, kPrime3, kPrime1 ^ kPrime2};
  std::uint64_t total_ = 0;
  int next_lane_ = 0;
};

// The checksum of one block, which names its place: blocks swapped with each other do not pass.
inline std::uint64_t block_checksum(std::size_t block, const char* bytes, std::size_t n) {
  char place[8];
  store_le64(place, block);
  Checksum sum;
  sum.update(place, 8);
  sum.update(bytes, n);
  return sum.finish();
}

}  // namespace tessal_core::binary
