// BLAKE3 in its default (unkeyed) hashing mode, 32-byte output: content hashes, record ids and
// every other hash that is shown as text.
#pragma once

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

// A Blake3Hasher for text that arrives in pieces of any length (ids, lines): every update it
// passes on but the last starts and ends where the input so far is a whole number of 16 KiB.
// BLAKE3 hashes a run that starts at such a boundary sixteen chunks at a time, while one that
// starts or ends elsewhere is taken a chunk or a few at a time up to and from the nearest
// boundary; the bytes around the boundaries are gathered in a small buffer instead. The digest
// is the same as a Blake3Hasher's of the same input.
class Blake3AlignedHasher {
 public:
  void update(std::string_view bytes) {
    if (!stage_.empty()) {
      const std::size_t n = std::min(bytes.size(), kAlign - stage_.size());
      stage_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (stage_.size() < kAlign) return;
      hasher_.update(stage_);
      stage_.clear();
    }
    const std::size_t whole = bytes.size() / kAlign * kAlign;
    if (whole > 0) hasher_.update(bytes.substr(0, whole));
    stage_.append(bytes.substr(whole));
  }
  // The digest of everything fed so far; the hasher is then empty again.
  std::string finalize_hex() {
    hasher_.update(stage_);
    stage_.clear();
    std::string out = hasher_.finalize_hex();
    hasher_.reset();
    return out;
  }
  // The same digest as raw bytes.
  Blake3Digest finalize() {
    hasher_.update(stage_);
    stage_.clear();
    const Blake3Digest out = hasher_.finalize();
    hasher_.reset();
    return out;
  }

 private:
  static constexpr std::size_t kAlign = std::size_t{16} << 10;
  Blake3Hasher hasher_;
  std::string stage_;
};

Blake3Digest blake3(ByteView bytes);
// The content hash text: 64 lower-case hex digits of the BLAKE3 hash of exactly these bytes.
std::string blake3_hex(ByteView bytes);

}  // namespace tessal_core::crypto
