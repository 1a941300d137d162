/*
 * Hashes a stream of bytes to 64 bits, with one mixing round for each full eight-byte word and
 * three more at the end. Bytes gather in the tail between writes, so how the input is split does
 * not change the result. Finishing works on a copy of the state, so writing may continue
 * afterwards.
 */
#include "services/siphash.h"

#include <bit>

namespace txq::service {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  for (unsigned char c : bytes) {
    tail_ |= std::uint64_t{c} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher13::write_u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(b, 8));
}

void SipHasher13::write_u32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(b, 4));
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The top byte is the length modulo 256; the tail, never full here, fills at most the seven
  // below.
  const std::uint64_t b = (length_ << 56) | tail_;
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace txq::service
