/*
 * Keeps decrypted blobs within a byte bound by pairing a map of entries with an ordered index of
 * their last-use stamps. Both lookup and put move an entry to a fresh, unique stamp, and put then
 * evicts from the low end.
 */
#include "repo/history/content_memo.h"

#include <utility>

#include "repo/store/memos.h"

namespace txq::repo {

ContentBlob ContentMemo::lookup(std::string_view id) {
  ++counter_;
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return nullptr;
  by_stamp_.erase(it->second.stamp);
  it->second.stamp = counter_;
  by_stamp_.emplace(counter_, &it->first);
  return it->second.blob;
}

void ContentMemo::put(std::string id, ContentBlob blob) {
  if (!blob || blob->size() > capacity_) return;
  ++counter_;
  const std::uint64_t len = blob->size();
  auto [it, inserted] = entries_.try_emplace(std::move(id));
  // Takes the replaced blob out of the total and the index first, or its length would count twice.
  if (!inserted) {
    total_bytes_ -= it->second.blob->size();
    by_stamp_.erase(it->second.stamp);
  }
  it->second.blob = std::move(blob);
  it->second.stamp = counter_;
  by_stamp_.emplace(counter_, &it->first);
  total_bytes_ += len;
  // With a bound of 10, storing 5 bytes beside an older 6 gives 11, so the 6 go and 5 remain.
  while (total_bytes_ > capacity_ && !by_stamp_.empty()) {
    auto oldest = by_stamp_.begin();
    auto victim = entries_.find(*oldest->second);
    total_bytes_ -= victim->second.blob->size();
    by_stamp_.erase(oldest);
    entries_.erase(victim);
  }
}

// The content memo is the one whose type lives above the store, so the family of
// memos is made here.
Memos Memos::fresh() {
  return Memos{std::make_shared<WritesMemo>(),    std::make_shared<KeychainMemo>(),
               std::make_shared<LockStateCell>(), std::make_shared<IndexMemo>(),
               std::make_shared<OpsMemo>(),       std::make_shared<ContentMemoCell>(),
               std::make_shared<WarningsMemo>(),  std::make_shared<VerifiedMemo>()};
}

}  // namespace txq::repo
