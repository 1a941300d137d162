// SipHash-1-3 with a zero key, fed incrementally: the daemon's store fingerprint and payload
// hashes, compared only within one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace txq::service {

class SipHasher13 {
 public:
  void write(std::string_view bytes);
  void write_u64(std::uint64_t v);  // little-endian
  void write_u32(std::uint32_t v);  // little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace txq::service
