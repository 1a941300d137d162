#include "repo/store/segment_index.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/table/reader.h"
#include "platform/huge_pages.h"
#include "repo/store/helper_thread.h"
#include "repo/store/segment_io.h"
#include "repo/store/segment_sidecar.h"

namespace txq::repo {

namespace {

std::atomic<bool> files_beside = false;

template <typename Entry>
std::string hash_entries(std::uint64_t segment_len, std::span<const Entry> entries) {
  tessal_core::crypto::Blake3Hasher hasher;
  auto put_u64 = [&](std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hasher.update(tessal_core::crypto::ByteView(le, sizeof le));
  };
  auto put_text = [&](std::string_view text) {
    hasher.update(tessal_core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
    hasher.update_byte(0);
  };
  put_u64(segment_len);
  for (const Entry& e : entries) {
    put_text(e.id);
    put_text(e.realm_id);
    put_text(e.kind);
    put_u64(e.offset);
    put_u64(e.len);
  }
  return hasher.finalize_hex();
}

}  // namespace

std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexCacheEntry> entries) {
  return hash_entries(segment_len, entries);
}

std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexEntry> entries) {
  return hash_entries(segment_len, entries);
}

std::vector<SegmentIndexCacheEntry> owned_entries(std::span<const SegmentIndexEntry> entries) {
  std::vector<SegmentIndexCacheEntry> out;
  out.reserve(entries.size());
  for (const SegmentIndexEntry& entry : entries) out.emplace_back(entry);
  return out;
}

void build_index_files_beside(bool on) { files_beside.store(on, std::memory_order_relaxed); }

// ---- The shared index --------------------------------------------------------------------------

namespace {
std::vector<SegmentIndexEntry> views_of(std::span<const SegmentIndexCacheEntry> entries) {
  std::vector<SegmentIndexEntry> out;
  out.reserve(entries.size());
  for (const SegmentIndexCacheEntry& entry : entries) out.push_back(entry.view());
  return out;
}
}  // namespace

SegmentIndex::SegmentIndex(std::span<const SegmentIndexCacheEntry> entries,
                           std::uint64_t covered_len, std::string tail_blake3)
    : base_(segment_sidecar::Image::build(views_of(entries), covered_len, tail_blake3)),
      image_(base_.get()),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)) {}

SegmentIndex::SegmentIndex(std::shared_ptr<const segment_sidecar::Image> base,
                           std::vector<SegmentIndexEntry> appended,
                           std::vector<std::shared_ptr<const void>> arenas,
                           std::uint64_t covered_len, std::string tail_blake3, Repair repair,
                           std::optional<CacheFileState> sidecar_file)
    : base_(std::move(base)),
      repair_(std::move(repair)),
      image_(base_.get()),
      appended_(std::move(appended)),
      arenas_(std::move(arenas)),
      sidecar_file_(std::move(sidecar_file)),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)) {}

SegmentIndex::SegmentIndex(std::vector<SegmentIndexEntry> entries,
                           std::vector<std::shared_ptr<const void>> arenas,
                           std::uint64_t covered_len, std::string tail_blake3, BaseBuilder build)
    : image_(nullptr),
      arenas_(std::move(arenas)),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)),
      all_(std::move(entries)) {
  std::call_once(all_once_, [] {});
  all_ready_.store(true, std::memory_order_release);
  // The entries in log order are all the caller needs to go on; the sorted image and the files
  // that record it take a helper thread.
  auto body = [this, build = std::move(build)] {
    Built built = build(all_);
    base_ = std::move(built.image);
    sidecar_file_ = std::move(built.sidecar_file);
    repair_ = std::move(built.repair);
    image_.store(base_.get(), std::memory_order_release);
    built_.store(true, std::memory_order_release);
  };
  // A short list is built on the calling thread: a thread would cost more than it saves, and the
  // files are then in place when the index is handed out.
  constexpr std::size_t kBuildBesideEntries = 4096;
  built_.store(false, std::memory_order_relaxed);
  if (!files_beside.load(std::memory_order_relaxed) || all_.size() < kBuildBesideEntries ||
      !building_.start([body] {
        // The caller is about to keep every core busy (opening the changes it indexed).
        share_no_cores();
        body();
      })) {
    body();
  }
}

SegmentIndex::~SegmentIndex() { wait_built(); }

std::shared_ptr<const segment_sidecar::Image> SegmentIndex::base() const {
  wait_built();
  std::lock_guard guard(repair_mutex_);
  return repaired_ ? repaired_ : base_;
}

const segment_sidecar::Image* SegmentIndex::repaired() const {
  wait_built();
  std::lock_guard guard(repair_mutex_);
  if (!repaired_) {
    // Without a way back to the log there is no sound answer left: an index that is not built
    // from a file is made whole in memory and never gets here.
    if (repair_) repaired_ = repair_();
    if (!repaired_ || repaired_->damaged() || repaired_->size() != base_->size()) {
      std::fputs(
          "txq: the record-log index cache was found damaged and could not be rebuilt from the "
          "log; delete .txq/cache and run the command again\n",
          stderr);
      std::_Exit(1);
    }
    image_.store(repaired_.get(), std::memory_order_release);
  }
  return repaired_.get();
}

template <typename F>
auto SegmentIndex::checked(F&& lookup) const {
  const segment_sidecar::Image* base = image();
  auto found = lookup(base);
  if (base != nullptr && base->damaged()) found = lookup(repaired());
  return found;
}

std::size_t SegmentIndex::base_size() const {
  wait_built();
  return base_ ? base_->size() : 0;
}

std::size_t SegmentIndex::size() const {
  if (all_ready_.load(std::memory_order_acquire)) return all_.size();
  return base_size() + appended_.size();
}

std::size_t SegmentIndex::change_count() const {
  auto is_change = [](const SegmentIndexEntry& e) { return e.kind == "change"; };
  // Entries just read from the log are at hand; otherwise the base counted its own when written.
  if (all_ready_.load(std::memory_order_acquire)) {
    return static_cast<std::size_t>(std::count_if(all_.begin(), all_.end(), is_change));
  }
  const segment_sidecar::Image* base = image();
  return (base != nullptr ? base->change_count() : 0) +
         static_cast<std::size_t>(std::count_if(appended_.begin(), appended_.end(), is_change));
}

const std::vector<SegmentIndexEntry>& SegmentIndex::entries() const {
  if (all_ready_.load(std::memory_order_acquire)) return all_;
  std::call_once(all_once_, [this] {
    const std::size_t n = base_size();
    all_.reserve(n + appended_.size());
    // A long log's entries are read from the image in parts side by side.
    constexpr std::size_t kMinPart = 16384;
    checked([&](const segment_sidecar::Image* base) {
      all_.assign(n, SegmentIndexEntry{});
      const std::vector<std::pair<std::size_t, std::size_t>> parts = shared_parts(n, kMinPart);
      for_each_part(parts.size(), [&](std::size_t k) {
        for (std::size_t i = parts[k].first; i < parts[k].second; ++i) all_[i] = base->entry(i);
      });
      return 0;
    });
    all_.insert(all_.end(), appended_.begin(), appended_.end());
    all_ready_.store(true, std::memory_order_release);
  });
  return all_;
}

const SegmentIndexEntry* SegmentIndex::stable(const segment_sidecar::Image* base,
                                              std::size_t position) const {
  if (all_ready_.load(std::memory_order_acquire)) return &all_[position];
  const std::size_t n = base_size();
  if (position >= n) return &appended_[position - n];
  std::lock_guard guard(looked_up_mutex_);
  if (auto it = looked_up_.find(position); it != looked_up_.end()) return &it->second;
  const SegmentIndexEntry entry = base->entry(position);
  if (base->damaged()) return nullptr;
  return &looked_up_.emplace(position, entry).first->second;
}

bool SegmentIndex::contains(std::string_view id) const { return first_with_id(id) != nullptr; }

const SegmentIndexEntry* SegmentIndex::first_with_id(std::string_view id) const {
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        const std::size_t k = base->lower_bound(id);
        if (k < base->size() && base->id_at(base->sorted_position(k)) == id) {
          return stable(base, base->sorted_position(k));
        }
        return nullptr;
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const SegmentIndexEntry* SegmentIndex::first_content(std::string_view id) const {
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        // Equal ids are sorted in log order, so the first content entry of the run is the first
        // in the log.
        for (std::size_t k = base->lower_bound(id); k < base->size(); ++k) {
          const std::size_t position = base->sorted_position(k);
          if (base->id_at(position) != id || base->damaged()) break;
          if (base->entry(position).is_content()) return stable(base, position);
        }
        return nullptr;
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id && entry.is_content()) return &entry;
  }
  return nullptr;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_with_id(std::string_view id) const {
  std::vector<SegmentIndexEntry> out = checked([&](const segment_sidecar::Image* base) {
    std::vector<SegmentIndexEntry> found;
    if (base == nullptr) return found;
    // Equal ids are sorted in log order.
    for (std::size_t k = base->lower_bound(id); k < base->size(); ++k) {
      const std::size_t position = base->sorted_position(k);
      if (base->id_at(position) != id || base->damaged()) break;
      found.push_back(base->entry(position));
    }
    return found;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id) out.push_back(entry);
  }
  return out;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_with_ids(
    std::span<const std::string_view> ascending) const {
  // Each part of the list marks the positions of its ids; positions are in log order, so the
  // marks read in order give the entries sorted without a sort.
  constexpr std::size_t kMinPart = 16384;
  std::vector<SegmentIndexEntry> out = checked([&](const segment_sidecar::Image* base) {
    std::vector<SegmentIndexEntry> found;
    if (base == nullptr || ascending.empty()) return found;
    const std::size_t n = base->size();
    std::vector<std::uint8_t> marked(n, 0);
    const std::vector<std::pair<std::size_t, std::size_t>> parts =
        shared_parts(ascending.size(), kMinPart);
    for_each_part(parts.size(), [&](std::size_t p) {
      const auto id_of = [&](std::size_t k) { return base->id_at(base->sorted_position(k)); };
      std::size_t k = base->lower_bound(ascending[parts[p].first]);
      for (std::size_t i = parts[p].first; i < parts[p].second && !base->damaged(); ++i) {
        const std::string_view id = ascending[i];
        // Gallop: steps doubling until an id not below this one, then a search inside the step.
        std::size_t step = 1, lo = k;
        while (lo + step <= n && id_of(lo + step - 1) < id && !base->damaged()) {
          lo += step;
          step *= 2;
        }
        std::size_t hi = std::min(n, lo + step - 1);
        while (lo < hi && !base->damaged()) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (id_of(mid) < id) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        for (k = lo; k < n && !base->damaged(); ++k) {
          const std::size_t position = base->sorted_position(k);
          if (base->id_at(position) != id) break;
          marked[position] = 1;
        }
      }
    });
    if (base->damaged()) return found;
    // Each span of positions is counted, then filled in its place of the result.
    const std::vector<std::pair<std::size_t, std::size_t>> spans = shared_parts(n, 4 * kMinPart);
    std::vector<std::size_t> starts(spans.size() + 1, 0);
    for (std::size_t p = 0; p < spans.size(); ++p) {
      starts[p + 1] = starts[p] + static_cast<std::size_t>(std::count(
                                      marked.begin() + static_cast<std::ptrdiff_t>(spans[p].first),
                                      marked.begin() + static_cast<std::ptrdiff_t>(spans[p].second),
                                      std::uint8_t{1}));
    }
    found.resize(starts.back());
    for_each_part(spans.size(), [&](std::size_t p) {
      std::size_t at = starts[p];
      for (std::size_t i = spans[p].first; i < spans[p].second; ++i) {
        if (marked[i] != 0) found[at++] = base->entry(i);
      }
    });
    return found;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (std::binary_search(ascending.begin(), ascending.end(), entry.id)) out.push_back(entry);
  }
  return out;
}

std::map<std::string_view, std::vector<std::string_view>, std::less<>> SegmentIndex::ids_by_realm()
    const {
  auto out = checked([&](const segment_sidecar::Image* base) {
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> by_realm;
    if (base == nullptr) return by_realm;
    // Entries of one realm mostly follow each other in id order only by chance: the realm's list
    // is looked up once per run of the same realm.
    std::vector<std::string_view>* list = nullptr;
    std::string_view realm;
    for (std::size_t k = 0; k < base->size(); ++k) {
      const SegmentIndexEntry entry = base->entry(base->sorted_position(k));
      if (base->damaged()) break;
      if (list == nullptr || entry.realm_id != realm) {
        realm = entry.realm_id;
        list = &by_realm[realm];
      }
      if (list->empty() || list->back() != entry.id) list->push_back(entry.id);
    }
    return by_realm;
  });
  if (appended_.empty()) return out;
  // The entries appended since the base: merged into their realms' lists.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> added;
  for (const SegmentIndexEntry& entry : appended_) added[entry.realm_id].push_back(entry.id);
  for (auto& [realm, ids] : added) {
    std::vector<std::string_view>& list = out[realm];
    std::sort(ids.begin(), ids.end());
    const auto middle = static_cast<std::ptrdiff_t>(list.size());
    list.insert(list.end(), ids.begin(), ids.end());
    std::inplace_merge(list.begin(), list.begin() + middle, list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

std::vector<std::string_view> SegmentIndex::ids_with_prefix(std::string_view prefix,
                                                            std::size_t limit) const {
  std::vector<std::string_view> out = checked([&](const segment_sidecar::Image* base) {
    std::vector<std::string_view> ids;
    if (base == nullptr) return ids;
    for (std::size_t k = base->lower_bound(prefix); k < base->size() && ids.size() < limit; ++k) {
      const std::string_view id = base->id_at(base->sorted_position(k));
      if (!id.starts_with(prefix) || base->damaged()) break;
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
  });
  bool more = false;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id.starts_with(prefix)) {
      out.push_back(entry.id);
      more = true;
    }
  }
  if (more) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

// The position of the base's first entry whose line starts at or after offset (entries are in log
// order, so their offsets grow). Searched from the end: the entries looked up by offset are mostly
// the newest (the changes a log asks for, the tail a cache has not seen).
std::size_t first_from(const segment_sidecar::Image* base, std::size_t n, std::uint64_t offset) {
  return tessal_core::table::first_not_below_from_end(
      n, offset, [&](std::size_t i) { return base->offset_at(i); });
}

}  // namespace

const SegmentIndexEntry* SegmentIndex::at_offset(std::uint64_t offset) const {
  const std::size_t n = base_size();
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        const std::size_t i = first_from(base, n, offset);
        if (i == n || base->offset_at(i) != offset || base->damaged()) return nullptr;
        return stable(base, i);
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.offset == offset) return &entry;
  }
  return nullptr;
}

const SegmentIndexEntry* SegmentIndex::near_before(std::string_view id, std::uint64_t offset,
                                                   std::size_t window) const {
  for (auto it = appended_.rbegin(); it != appended_.rend() && window > 0; ++it) {
    if (it->offset >= offset) continue;
    if (it->id == id) return &*it;
    --window;
  }
  if (window == 0) return nullptr;
  const std::size_t n = base_size();
  return checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
    if (base == nullptr) return nullptr;
    const std::size_t end = first_from(base, n, offset);
    for (std::size_t i = end; i > 0 && end - i < window; --i) {
      if (base->id_at(i - 1) == id) return stable(base, i - 1);
      if (base->damaged()) return nullptr;
    }
    return nullptr;
  });
}

std::size_t SegmentIndex::count_from(std::uint64_t offset) const {
  const std::size_t n = base_size();
  // Every entry of the base starts before the length the base covers, so from there on (a cache
  // written as far as the base reaches, the usual case) only appended entries count, and from the
  // start all of them do: neither needs a search that reads and checks blocks of the base.
  std::size_t count = 0;
  if (offset == 0) {
    count = n;
  } else if (n > 0 && offset < base_->covered_len()) {
    count = checked(
        [&](const segment_sidecar::Image* base) { return n - first_from(base, n, offset); });
  }
  for (const SegmentIndexEntry& entry : appended_) count += entry.offset >= offset ? 1 : 0;
  return count;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_from(std::uint64_t offset) const {
  const std::size_t n = base_size();
  std::vector<SegmentIndexEntry> out;
  checked([&](const segment_sidecar::Image* base) {
    out.clear();
    const std::size_t first = first_from(base, n, offset);
    out.reserve(n - std::min(first, n) + appended_.size());
    for (std::size_t i = first; i < n; ++i) out.push_back(base->entry(i));
    return 0;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.offset >= offset) out.push_back(entry);
  }
  return out;
}

std::vector<SegmentIndexEntry> SegmentIndex::changes_from(std::uint64_t offset) const {
  auto is_change = [](std::string_view kind) { return kind == "change"; };
  std::vector<SegmentIndexEntry> out;
  if (all_ready_.load(std::memory_order_acquire)) {
    auto first = std::partition_point(
        all_.begin(), all_.end(), [&](const SegmentIndexEntry& e) { return e.offset < offset; });
    for (; first != all_.end(); ++first) {
      if (is_change(first->kind)) out.push_back(*first);
    }
    return out;
  }
  const std::size_t n = base_size();
  checked([&](const segment_sidecar::Image* base) {
    out.clear();
    if (base == nullptr || n == 0) return 0;
    const std::size_t first = first_from(base, n, offset);
    std::size_t left = base->change_count();
    for (std::size_t i = n; i > first && left > 0 && !base->damaged(); --i) {
      if (!is_change(base->kind_at(i - 1))) continue;
      --left;
      out.push_back(base->entry(i - 1));
    }
    std::reverse(out.begin(), out.end());
    return 0;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.offset >= offset && is_change(entry.kind)) out.push_back(entry);
  }
  return out;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_of_kind(std::string_view kind) const {
  std::vector<SegmentIndexEntry> out;
  // While the base is still being built the entries are in memory already: looking through them
  // costs less than waiting for the image's own short list.
  if (!segment_sidecar::listed_apart(kind) || !built_.load(std::memory_order_acquire)) {
    for (const SegmentIndexEntry& entry : entries()) {
      if (entry.kind == kind) out.push_back(entry);
    }
    return out;
  }
  checked([&](const segment_sidecar::Image* base) {
    out.clear();
    if (base == nullptr) return 0;
    for (std::size_t k = 0; k < base->apart_count(); ++k) {
      const SegmentIndexEntry entry = base->entry(base->apart_position(k));
      if (base->damaged()) break;
      if (entry.kind == kind) out.push_back(entry);
    }
    return 0;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.kind == kind) out.push_back(entry);
  }
  return out;
}

// ---- Building and caching ----------------------------------------------------------------------

}  // namespace txq::repo
