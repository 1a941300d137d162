// Reading a table: its body checked lazily, a block the first time a read touches it, so that
// opening a file costs the same for any history and a read pays for the blocks it reads; and
// lookups in sorted fixed-width tables read in place.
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
#include "core/table/format.h"

namespace tessal_core::table {

// Which blocks of a body, and which chunks of its check table, checked out. A block's checksum is
// used only once its chunk checked out against its chunk sum, which the header checksum covers.
// Safe to share between threads: a block or chunk checked twice at once is checked twice, never
// trusted unchecked.
class BlockChecks {
 public:
  BlockChecks() = default;
  BlockChecks(const BlockChecks&) = delete;
  BlockChecks& operator=(const BlockChecks&) = delete;

  // The body's bytes and its checks (the check table, then the chunk sums); with `all_checked`,
  // the body was just written from what it holds and needs no checking.
  void reset(std::string_view body, const char* checks, bool all_checked) {
    body_ = body;
    checks_ = checks;
    chunk_sums_ = checks + chunk_sums_at(body.size());
    blocks_.reset(static_cast<std::size_t>(block_count(body.size())), all_checked);
    chunks_.reset(static_cast<std::size_t>(chunk_count(body.size())), all_checked);
  }

  std::uint64_t body_len() const { return body_.size(); }

  // Whether block b checks out, checking it the first time.
  bool block_ok(std::size_t b) const {
    if (blocks_.test(b)) return true;
    return take(b, body_.substr(b * kBlockSize, kBlockSize));
  }

  // Whether the bytes [at, at + n) lie in the body and every block they touch checks out.
  bool range_ok(std::uint64_t at, std::uint64_t n) const {
    if (at > body_.size() || n > body_.size() - at) return false;
    if (n == 0) return true;
    for (std::uint64_t b = at / kBlockSize; b <= (at + n - 1) / kBlockSize; ++b) {
      if (!block_ok(static_cast<std::size_t>(b))) return false;
    }
    return true;
  }

  // Whether `copy`, the body's bytes from the start of block `first` read into memory of the
  // caller's (whole blocks, the last one cut where the body ends), checks out; the copy is
  // checked, not the body's bytes, so a file read through its descriptor is checked as read.
  bool copy_ok(std::size_t first, std::string_view copy) const {
    for (std::size_t b = first; !copy.empty(); ++b) {
      const std::string_view block = copy.substr(0, kBlockSize);
      copy.remove_prefix(block.size());
      if (b >= block_count(body_.size()) ||
          block.size() != std::min<std::uint64_t>(kBlockSize, body_.size() - b * kBlockSize)) {
        return false;
      }
      if (!blocks_.test(b) && !take(b, block)) return false;
    }
    return true;
  }

 private:
  // One bit per block or chunk, set once it checked out.
  class Bits {
   public:
    void reset(std::size_t n, bool all_set) {
      const std::size_t words = (n + 63) / 64;
      words_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
      for (std::size_t w = 0; w < words; ++w) {
        words_[w].store(all_set ? ~std::uint64_t{0} : 0, std::memory_order_relaxed);
      }
    }
    bool test(std::size_t i) const {
      return (words_[i / 64].load(std::memory_order_acquire) & (std::uint64_t{1} << (i % 64))) != 0;
    }
    void set(std::size_t i) const {
      words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_acq_rel);
    }

   private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  };

  // Checks the block's bytes against its sum, once the sum's chunk checked out, and remembers the
  // block when they pass.
  bool take(std::size_t b, std::string_view bytes) const {
    if (!chunk_ok(b / kChunkBlocks)) return false;
    if (block_sum(b, bytes) != binary::load_le32(checks_ + kSumSize * b)) return false;
    blocks_.set(b);
    return true;
  }
  // Whether chunk c of the check table checks out against its chunk sum, checking it the first
  // time.
  bool chunk_ok(std::size_t c) const {
    if (chunks_.test(c)) return true;
    const std::uint64_t blocks = block_count(body_.size());
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunkBlocks, blocks - std::uint64_t{c} * kChunkBlocks));
    const std::string_view chunk(checks_ + c * kBlockSize, n * kSumSize);
    if (block_sum(c, chunk) != binary::load_le32(chunk_sums_ + kSumSize * c)) return false;
    chunks_.set(c);
    return true;
  }

  std::string_view body_;
  const char* checks_ = nullptr;
  const char* chunk_sums_ = nullptr;
  Bits blocks_;
  Bits chunks_;
};

// The first of n positions whose key (read by key_at, ascending) is not below `key`.
template <typename Key, typename KeyAt>
std::size_t first_not_below(std::size_t n, const Key& key, KeyAt key_at) {
  const auto positions = std::views::iota(std::size_t{0}, n);
  return static_cast<std::size_t>(std::ranges::lower_bound(positions, key, {}, key_at) -
                                  positions.begin());
}

// The same answer, found by probing back from the last position at doubling distances before
// narrowing down: where it lies near the end (the newest entries of a table in time or log order,
// what most lookups ask for) the search reads a few neighbouring positions instead of one in
// every part of the table, and so touches a few pages of a large file instead of one per step.
// Elsewhere it takes at most about twice the reads of the plain search.
template <typename Key, typename KeyAt>
std::size_t first_not_below_from_end(std::size_t n, const Key& key, KeyAt key_at) {
  std::size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
  for (std::size_t step = 1; hi > lo; step *= 2) {
    const std::size_t probe = hi - std::min(step, hi - lo);
    if (key_at(probe) < key) {
      lo = probe + 1;
      break;
    }
    hi = probe;
  }
  return lo + first_not_below(hi - lo, key, [&](std::size_t i) { return key_at(lo + i); });
}

// The same answer, found by probing outward from `guess` at doubling distances before narrowing
// down: where the caller can tell about where the answer lies (a position in the log, in a table
// of changes spread over it about evenly), the search reads positions near it instead of one in
// every part of the table. A guess far off takes at most about twice the reads of the plain search.
template <typename Key, typename KeyAt>
std::size_t first_not_below_near(std::size_t n, const Key& key, KeyAt key_at, std::size_t guess) {
  if (n == 0) return 0;
  guess = std::min(guess, n - 1);
  std::size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
  if (key_at(guess) < key) {
    lo = guess + 1;
    for (std::size_t step = 1; lo < n; step *= 2) {
      const std::size_t probe = lo + std::min(step, n - lo) - 1;
      if (!(key_at(probe) < key)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = guess;
    for (std::size_t step = 1; hi > 0; step *= 2) {
      const std::size_t probe = hi - std::min(step, hi);
      if (key_at(probe) < key) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  return lo + first_not_below(hi - lo, key, [&](std::size_t i) { return key_at(lo + i); });
}

// The value paired with `key` in n (key, value) pairs sorted by key and read by pair_at.
template <typename PairAt>
std::optional<std::string_view> find_sorted(std::size_t n, std::string_view key, PairAt pair_at) {
  const std::size_t at = first_not_below(n, key, [&](std::size_t i) { return pair_at(i).first; });
  if (at == n || pair_at(at).first != key) return std::nullopt;
  return pair_at(at).second;
}

}  // namespace tessal_core::table
