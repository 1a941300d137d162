// BLAKE3 in its default (unkeyed) hashing mode, 32-byte output: content hashes, record ids and
// every other hash that is shown as text.
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/crypto/bytes.h"

namespace tessal_core::crypto {

inline constexpr std::size_t kBlake3Length = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3Length>;

// Incremental hashing: feed any number of pieces, then finish. Finishing does not change the
// state, so more input may follow and a later finish covers everything fed so far.
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }

  Blake3Hasher& update(ByteView bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  Blake3Hasher& update_byte(std::uint8_t byte) {
    blake3_hasher_update(&state_, &byte, 1);
    return *this;
  }
  Blake3Digest finalize() const;
  // The 64 lower-case hex digits of finalize().
  std::string finalize_hex() const;
  void reset() { blake3_hasher_reset(&state_); }

 private:
  blake3_hasher state_;
};

Blake3Digest blake3(ByteView bytes);
// The content hash text: 64 lower-case hex digits of the BLAKE3 hash of exactly these bytes.
std::string blake3_hex(ByteView bytes);

}  // namespace tessal_core::crypto
