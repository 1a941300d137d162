// Reading a summary: the lookups, each answered from the appended blocks (held in small maps) and
// then from the body (read in place, sorted tables searched where they lie).
#include "repo/history/realm_summary.h"

#include <algorithm>
#include <ranges>

#include "core/binary_fields.h"
#include "core/table/reader.h"
#include "repo/history/realm_summary_format.h"

namespace txq::repo {

using namespace summary_format;
using tessal_core::binary::load_le32;
using tessal_core::binary::load_le64;
using tessal_core::table::find_sorted;
using tessal_core::table::first_not_below;
using tessal_core::table::first_not_below_from_end;
using tessal_core::table::first_not_below_near;

// Row i of section 0 holds the id in kIdLen bytes, then position and time as 8-byte little-endian
// numbers. A row that body_at does not give comes back as a default record, not as an error.
RealmSummaryChange RealmSummary::body_change(std::size_t i) const {
  const char* p = body_at(section(0) + i * kChangeSize, kChangeSize);
  if (p == nullptr) return {};
  return RealmSummaryChange{field(p), load_le64(p + kIdLen),
                            static_cast<std::int64_t>(load_le64(p + kIdLen + 8))};
}

// Body and appended changes share one numbering, body first: with body_changes_ at 10, change(12)
// is tail_changes_[2]. The index is not checked against size() for the tail, so callers must stay
// below it.
RealmSummaryChange RealmSummary::change(std::size_t i) const {
  if (i < body_changes_) return body_change(i);
  const TailChange& c = tail_changes_[i - body_changes_];
  return RealmSummaryChange{c.id, c.position, c.recorded_at};
}

// The tables read here hold 32-bit change numbers, and a number is returned only if it is below
// body_changes_. On failure the result is 0, itself a possible change number, so only damaged()
// tells the two apart.
std::uint32_t RealmSummary::body_rank(std::size_t k, int table) const {
  const char* p = body_at(section(table) + k * kRankSize, kRankSize);
  const std::uint32_t i = p != nullptr ? load_le32(p) : 0;
  if (p == nullptr || i >= body_changes_) {
    mark_damaged();
    return 0;
  }
  return i;
}

std::string_view RealmSummary::body_id_at_rank(std::size_t rank) const {
  const std::uint32_t i = body_rank(rank, kIdOrder);
  return damaged() ? std::string_view() : body_change(i).id;
}

// Both bounds are inclusive and either may be absent. The result is in change number order, not
// time order. If damaged() is set afterwards, the list may be incomplete.
std::vector<std::size_t> RealmSummary::changes_in_time(std::optional<std::int64_t> since,
                                                       std::optional<std::int64_t> until) const {
  std::vector<std::size_t> out;
  auto time_at = [&](std::size_t k) { return body_change(body_rank(k, kTimeOrder)).recorded_at; };
  // A `since` mostly asks for the newest changes: searched from the end, a few pages are read.
  std::size_t k = since ? first_not_below_from_end(body_changes_, *since, time_at) : 0;
  for (; k < body_changes_ && !damaged(); ++k) {
    const std::uint32_t i = body_rank(k, kTimeOrder);
    // The table is in time order, so the first change past `until` ends the walk.
    if (until && body_change(i).recorded_at > *until) break;
    out.push_back(i);
  }
  // Appended changes have no time-ordered table here, so each is tested, and its number is shifted
  // past the body's.
  for (std::size_t i = 0; i < tail_changes_.size(); ++i) {
    const std::int64_t at = tail_changes_[i].recorded_at;
    if ((!since || at >= *since) && (!until || at <= *until)) out.push_back(body_changes_ + i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the first change at or after position, or size() if there is none; positions must rise
// with the change number across body and tail.
std::size_t RealmSummary::lower_bound_position(std::uint64_t position) const {
  // The changes lie across the log about evenly: the search starts where the position's share of
  // the log puts it and widens from there, so that in a large summary it reads a few neighbouring
  // pages instead of one in every part of the table.
  const std::size_t n = size();
  std::size_t guess = n;
  if (segment_len_ > 0 && position < segment_len_) {
    // With a log of 1000 bytes and 200 changes, position 250 starts the search at change 50. The
    // position is below segment_len_ here, so the guess cannot exceed n.
    guess = static_cast<std::size_t>(static_cast<double>(position) /
                                     static_cast<double>(segment_len_) * static_cast<double>(n));
  }
  return first_not_below_near(
      n, position, [&](std::size_t i) { return change(i).position; }, guess);
}

bool RealmSummary::body_has_change(std::string_view id) const {
  auto id_at = [&](std::size_t rank) { return body_id_at_rank(rank); };
  const std::size_t at = first_not_below(body_changes_, id, id_at);
  // The search gives the first id not below the one asked for, which may be a different id, so
  // equality is still tested.
  return at < body_changes_ && id_at(at) == id;
}

// Position and id must both match: another change recorded at the same position gives false.
bool RealmSummary::took_in(std::uint64_t position, std::string_view id) const {
  const std::size_t at = lower_bound_position(position);
  if (at == size()) return false;
  const RealmSummaryChange change = this->change(at);
  return change.position == position && change.id == id;
}

// The source is locked because a const get() may be filling its maps at this moment. The counters
// are copied with the maps they describe, so the copy goes on from where the source stopped and
// takes nothing in twice.
RealmSummary::LazyTailMaps::LazyTailMaps(const LazyTailMaps& other) {
  std::lock_guard guard(other.mutex_);
  puts_ = other.puts_;
  path_ops_ = other.path_ops_;
  puts_forgotten_ = other.puts_forgotten_;
  ids_taken_ = other.ids_taken_;
  puts_taken_ = other.puts_taken_;
  path_ops_taken_ = other.path_ops_taken_;
  maps_ = other.maps_;
  ready_.store(other.ready_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Without this call after an append, get() would keep returning the maps as they were. This and
// the adding methods below take no lock, so they must not run beside get() on the same object.
void RealmSummary::LazyTailMaps::add_block() { ready_.store(false, std::memory_order_relaxed); }

void RealmSummary::LazyTailMaps::add_put(std::string_view hash, std::string_view content) {
  puts_.emplace_back(hash, content);
}

// The map itself is cleared by the next get(), before it takes in puts added after this call.
// Resetting puts_taken_ makes those be counted from the start of the emptied list.
void RealmSummary::LazyTailMaps::forget_puts() {
  puts_.clear();
  puts_taken_ = 0;
  puts_forgotten_ = true;
}

void RealmSummary::LazyTailMaps::add_path_op(std::string_view path,
                                             std::optional<std::string_view> content,
                                             std::uint32_t change) {
  path_ops_.push_back(PathOp{path, content, change});
}

// Builds the maps on first use and then only extends them: with 5 ids taken and 8 changes, it
// inserts numbers 5 to 7.
const RealmSummary::TailMaps& RealmSummary::LazyTailMaps::get(
    std::span<const TailChange> changes) const {
  // This acquire pairs with the release store at the end, so a thread that sees the flag set also
  // sees the finished maps without locking.
  if (ready_.load(std::memory_order_acquire)) return maps_;
  std::lock_guard guard(mutex_);
  // Another thread may have finished the maps while this one waited for the mutex.
  if (ready_.load(std::memory_order_relaxed)) return maps_;
  for (; ids_taken_ < changes.size(); ++ids_taken_) maps_.ids.insert(changes[ids_taken_].id);
  if (puts_forgotten_) {
    maps_.contents.clear();
    puts_forgotten_ = false;
  }
  for (; puts_taken_ < puts_.size(); ++puts_taken_) {
    // Puts are taken in the order added, so the latest content for a hash wins.
    maps_.contents.insert_or_assign(puts_[puts_taken_].first, puts_[puts_taken_].second);
  }
  for (; path_ops_taken_ < path_ops_.size(); ++path_ops_taken_) {
    const PathOp& op = path_ops_[path_ops_taken_];
    TailPath& path = maps_.paths[op.path];
    path.content = op.content;
    // A change that touches a path twice is listed once: operations of changes 12, 12, 15 give 12,
    // 15. Comparing with the last entry is enough if operations arrive in change order, which the
    // search in last_change_on also needs.
    if (path.changes.empty() || path.changes.back() != op.change) path.changes.push_back(op.change);
  }
  ready_.store(true, std::memory_order_release);
  return maps_;
}

const RealmSummary::TailMaps& RealmSummary::tail_maps() const {
  return tail_maps_.get(tail_changes_);
}

bool RealmSummary::has_change(std::string_view id) const {
  return tail_maps().ids.contains(id) || body_has_change(id);
}

// No value means the heads are not known, which differs from a known empty list.
std::optional<std::vector<std::string>> RealmSummary::heads() const {
  if ((flags_ & kHeadsKnown) == 0) return std::nullopt;
  return heads_;
}

std::pair<std::string_view, std::string_view> RealmSummary::body_content(std::size_t i) const {
  const char* p = body_at(section(kContentsSection) + i * kContentSize, kContentSize);
  if (p == nullptr) return {};
  return {field(p), field(p + kIdLen)};
}

// An entry gives the offset and lengths of its text, where the content id directly follows the
// path, and the path's slice of the history table. kDeletedPath in the id length field marks a
// path without content and counts as length 0.
RealmSummary::BodyPath RealmSummary::body_path(std::size_t i) const {
  const char* e = body_at(section(kPathsSection) + i * kPathSize, kPathSize);
  if (e == nullptr) return {};
  const std::uint64_t at = load_le64(e);
  const std::uint64_t path_len = load_le32(e + 8);
  const std::uint32_t id_field = load_le32(e + 12);
  const std::uint64_t id_len = id_field == kDeletedPath ? 0 : id_field;
  BodyPath out;
  out.history_at = load_le64(e + 16);
  out.history_count = load_le32(e + 24);
  // Each length is compared with the room left after its offset, so a huge offset cannot wrap the
  // sum: with 100 bytes of text, offset 90 and lengths 8 and 4, 12 exceeds 10 and the entry is
  // refused.
  if (at > body_blob_ || path_len + id_len > body_blob_ - at || out.history_at > body_history_ ||
      out.history_count > body_history_ - out.history_at) {
    mark_damaged();
    return {};
  }
  const char* text = body_at(section(kTextSection) + at, path_len + id_len);
  if (text == nullptr) return {};
  out.path = std::string_view(text, path_len);
  if (id_field != kDeletedPath) out.content = std::string_view(text + path_len, id_len);
  return out;
}

std::optional<RealmSummary::BodyPath> RealmSummary::find_body_path(std::string_view path) const {
  const std::size_t at =
      first_not_below(body_paths_, path, [&](std::size_t i) { return body_path(i).path; });
  if (at == body_paths_) return std::nullopt;
  BodyPath found = body_path(at);
  // Damage met during the search may have misled it, so even a matching path is not returned then.
  if (found.path != path || damaged()) return std::nullopt;
  return found;
}

std::optional<std::string_view> RealmSummary::body_content_for(std::string_view hash) const {
  return find_sorted(body_contents_, hash, [&](std::size_t i) { return body_content(i); });
}

// No value covers both an unknown table and a hash that is absent; contents_known() tells them
// apart.
std::optional<std::string_view> RealmSummary::content_for(std::string_view hash) const {
  if (!contents_known() || !fits(hash)) return std::nullopt;
  const auto& tail = tail_maps().contents;
  if (auto it = tail.find(hash); it != tail.end()) return it->second;
  return body_content_for(hash);
}

// Merges two sequences sorted by hash: body hashes a, c and tail hashes b, c give a, b, c, with
// the tail's content for c.
std::vector<std::pair<std::string_view, std::string_view>> RealmSummary::contents() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!contents_known()) return out;
  const auto& tail = tail_maps().contents;
  out.reserve(body_contents_ + tail.size());
  auto it = tail.begin();
  std::size_t a = 0;
  while (a < body_contents_ || it != tail.end()) {
    if (it == tail.end() || (a < body_contents_ && body_content(a).first < it->first)) {
      out.push_back(body_content(a++));
    } else {
      // The body's entry for the same hash is skipped, so the hash is listed once.
      if (a < body_contents_ && body_content(a).first == it->first) ++a;
      out.emplace_back(it->first, it->second);
      ++it;
    }
  }
  return out;
}

std::optional<std::string_view> RealmSummary::body_path_content(std::string_view path) const {
  const std::optional<BodyPath> found = find_body_path(path);
  return found ? found->content : std::nullopt;
}

std::optional<std::string_view> RealmSummary::path_content(std::string_view path) const {
  const auto& tail = tail_maps().paths;
  // A path deleted in the tail returns no value here and must not fall through to the body, which
  // may still hold its old content.
  if (auto it = tail.find(path); it != tail.end()) return it->second.content;
  return body_path_content(path);
}

std::vector<std::pair<std::string_view, std::string_view>> RealmSummary::path_contents() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(body_paths_ + tail_maps().paths.size());
  for_each_path([&](std::string_view path, const BodyPath* body, const TailPath* tail) {
    if (tail != nullptr) {
      if (tail->content) out.emplace_back(path, *tail->content);
    } else if (body->content) {
      out.emplace_back(path, *body->content);
    }
  });
  return out;
}

// Gives the latest change numbered i or lower that touched the path. With tail changes 12 and 15,
// i = 14 gives 12, while i = 11 finds none there and goes on to the body's history.
std::optional<std::size_t> RealmSummary::last_change_on(std::string_view path,
                                                        std::size_t i) const {
  const auto& tail = tail_maps().paths;
  if (auto it = tail.find(path); it != tail.end()) {
    const std::vector<std::uint32_t>& changes = it->second.changes;
    auto after = std::upper_bound(changes.begin(), changes.end(), i);
    if (after != changes.begin()) return *(after - 1);
  }
  const std::optional<BodyPath> found = find_body_path(path);
  if (!found) return std::nullopt;
  // The last of the path's changes that is not past i.
  const auto positions = std::views::iota(std::uint64_t{0}, std::uint64_t{found->history_count});
  // With body history 2, 5, 9 and i = 7, the search stops at 9 and the entry before it, 5, is the
  // answer. The history must be ascending for this.
  const auto after = std::ranges::upper_bound(positions, i, {}, [&](std::uint64_t k) {
    return body_rank(found->history_at + k, kHistorySection);
  });
  if (after == positions.begin() || damaged()) return std::nullopt;
  return body_rank(found->history_at + *(after - 1), kHistorySection);
}

std::size_t RealmSummary::run_start(std::size_t i) const {
  if (i >= body_changes_) return tail_changes_[i - body_changes_].run_start;
  const std::uint32_t start = body_rank(i, kRunsSection);
  // A run cannot start after the change it contains: a stored 7 for change 5 marks the summary
  // damaged and gives 5.
  if (start > i) {
    mark_damaged();
    return i;
  }
  return start;
}

}  // namespace txq::repo
