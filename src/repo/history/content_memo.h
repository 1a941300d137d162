// The memo of decrypted content blobs that every handle family shares. The content reader fills it
// in: its entries, their eviction and its bound on memory live here with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace txq::repo {

// The most decrypted content a memo keeps: 128 MiB. A larger blob is never kept.
inline constexpr std::uint64_t kContentMemoCapacity = 134217728;

// Decrypted bytes, shared read-only between the memo and its readers.
using ContentBlob = std::shared_ptr<const std::vector<std::uint8_t>>;

// Decrypted blobs by content record id, least recently used first out. Every lookup and store
// takes a fresh stamp from one counter, so a lookup refreshes an entry as much as a store does.
// Not synchronised: the handle family keeps it behind its own mutex, held only for one lookup or
// one store.
class ContentMemo {
 public:
  ContentMemo() = default;
  // A memo with another bound, for tests.
  explicit ContentMemo(std::uint64_t capacity) : capacity_(capacity) {}

  // The blob stored under id, refreshed; null when there is none.
  ContentBlob lookup(std::string_view id);
  // Stores the blob under id (replacing what was there), then evicts the least recently used
  // entries until the total fits the bound; the entry just stored goes last. A blob longer than
  // the bound is dropped and nothing changes.
  void put(std::string id, ContentBlob blob);

  bool contains(std::string_view id) const { return entries_.contains(std::string(id)); }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct Entry {
    ContentBlob blob;
    std::uint64_t stamp = 0;
  };

  std::uint64_t capacity_ = kContentMemoCapacity;
  std::unordered_map<std::string, Entry> entries_;
  // Last-use stamp to id (keys of entries_, which never move while the entry lives): the first
  // element is the least recently used, so eviction costs no scan.
  std::map<std::uint64_t, const std::string*> by_stamp_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace txq::repo
