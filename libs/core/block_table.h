// The table code the private binary caches share: a body cut into fixed-size blocks, each with a
// checksum in a table after it, checked the first time a read touches the block, so that opening a
// cache costs the same for any history and a read pays for the blocks it touches; and lookups in
// sorted fixed-width tables read in place.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>

#include "core/binary_fields.h"

namespace tessal_core::binary {

// How many blocks of block_size bytes a body of body_len bytes is cut into (the last may be
// shorter).
inline std::uint64_t block_count(std::uint64_t body_len, std::size_t block_size) {
  return (body_len + block_size - 1) / block_size;
}

// Writes the checksums of blocks [first, last) of the body into the table, 8 bytes each.
inline void write_block_table(const char* body, std::uint64_t body_len, std::size_t block_size,
                              char* table, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    const std::uint64_t at = std::uint64_t{b} * block_size;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, body_len - at));
    store_le64(table + 8 * b, block_checksum(b, body + at, len));
  }
}

// Which blocks of a body checked out against their table. Safe to share between threads: a block
// checked twice at once is checked twice, never trusted unchecked.
class BlockChecks {
 public:
  BlockChecks() = default;
  BlockChecks(const BlockChecks&) = delete;
  BlockChecks& operator=(const BlockChecks&) = delete;

  // The body's bytes and its table; with `all_checked`, the body was just written from what it
  // holds and needs no checking.
  void reset(const char* body, std::uint64_t body_len, const char* table, std::size_t block_size,
             bool all_checked) {
    body_ = body;
    body_len_ = body_len;
    table_ = table;
    block_size_ = block_size;
    const auto words = static_cast<std::size_t>((block_count(body_len, block_size) + 63) / 64);
    bits_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
    for (std::size_t w = 0; w < words; ++w) bits_[w].store(0, std::memory_order_relaxed);
    if (all_checked) set_all_checked();
  }

  std::uint64_t body_len() const { return body_len_; }
  // Takes every block as checked: the body was just built from what it holds.
  void set_all_checked() {
    const auto words = static_cast<std::size_t>((block_count(body_len_, block_size_) + 63) / 64);
    for (std::size_t w = 0; w < words; ++w) {
      bits_[w].store(~std::uint64_t{0}, std::memory_order_relaxed);
    }
  }

  // Whether block b checks out, checking it the first time.
  bool block_ok(std::size_t b) const {
    std::atomic<std::uint64_t>& word = bits_[b / 64];
    const std::uint64_t bit = std::uint64_t{1} << (b % 64);
    if ((word.load(std::memory_order_acquire) & bit) != 0) return true;
    const std::uint64_t at = std::uint64_t{b} * block_size_;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, body_len_ - at));
    if (block_checksum(b, body_ + at, n) != load_le64(table_ + 8 * b)) return false;
    word.fetch_or(bit, std::memory_order_acq_rel);
    return true;
  }

  // Whether the bytes [at, at + n) lie in the body and every block they touch checks out.
  bool range_ok(std::uint64_t at, std::uint64_t n) const {
    if (at > body_len_ || n > body_len_ - at) return false;
    if (n == 0) return true;
    for (std::uint64_t b = at / block_size_; b <= (at + n - 1) / block_size_; ++b) {
      if (!block_ok(static_cast<std::size_t>(b))) return false;
    }
    return true;
  }

 private:
  const char* body_ = nullptr;
  std::uint64_t body_len_ = 0;
  const char* table_ = nullptr;
  std::size_t block_size_ = 1;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
};

// The first of n positions whose key (read by key_at, ascending) is not below `key`.
template <typename Key, typename KeyAt>
std::size_t first_not_below(std::size_t n, const Key& key, KeyAt key_at) {
  const auto positions = std::views::iota(std::size_t{0}, n);
  return static_cast<std::size_t>(std::ranges::lower_bound(positions, key, {}, key_at) -
                                  positions.begin());
}

// The value paired with `key` in n (key, value) pairs sorted by key and read by pair_at.
template <typename PairAt>
std::optional<std::string_view> find_sorted(std::size_t n, std::string_view key, PairAt pair_at) {
  const std::size_t at = first_not_below(n, key, [&](std::size_t i) { return pair_at(i).first; });
  if (at == n || pair_at(at).first != key) return std::nullopt;
  return pair_at(at).second;
}

}  // namespace tessal_core::binary
