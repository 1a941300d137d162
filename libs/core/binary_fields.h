// Fixed-width little-endian integers of the private binary files (core/table/format.h). The byte
// order is fixed rather than the host's, so a file copied to another machine reads as damaged (and
// is rebuilt) instead of being misread.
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

}  // namespace tessal_core::binary
