// Writing summaries: a sorted body from its parts, a block appended for new changes, and the
// blocks merged back into a fresh body.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/crypto/blake3.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/huge_pages.h"
#include "repo/history/realm_summary.h"
#include "repo/history/realm_summary_format.h"
#include "repo/store/helper_thread.h"

namespace txq::repo {

using namespace summary_format;

namespace {

// A change id's hash: eight of the bytes after its prefix, which for a derived id are as random as
// any hash of it would be; other texts, as the standard hash has them.
struct IdHash {
  std::size_t operator()(std::string_view id) const noexcept {
    if (id.size() < 12) return std::hash<std::string_view>()(id);
    std::uint64_t v = 0;
    std::memcpy(&v, id.data() + 4, sizeof v);
    return static_cast<std::size_t>(v);
  }
};

// A set of ids probed in place (open addressing, at most half full): a fresh build adds an id per
// change, and allocating a node for each cost more than the rest of the plan.
class IdSet {
 public:
  void reserve(std::size_t n) {
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }
  bool contains(std::string_view id) const {
    if (id.empty()) return has_empty_;
    if (slots_.empty()) return false;
    for (std::size_t at = slot_of(id, slots_.size());; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].empty()) return false;
      if (slots_[at] == id) return true;
    }
  }
  void insert(std::string_view id) {
    if (id.empty()) {
      has_empty_ = true;
      return;
    }
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    if (place(slots_, id)) ++size_;
  }

 private:
  // The first slot to probe for id among `count` (a power of two): the hash's bytes are text, so
  // they are mixed by a multiply and the slot taken from the top bits.
  static std::size_t slot_of(std::string_view id, std::size_t count) {
    const std::uint64_t mixed = static_cast<std::uint64_t>(IdHash()(id)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(count)));
  }
  // Puts id in its slot; false when it was there already.
  static bool place(std::vector<std::string_view>& slots, std::string_view id) {
    for (std::size_t at = slot_of(id, slots.size());; at = (at + 1) & (slots.size() - 1)) {
      if (slots[at].empty()) {
        slots[at] = id;
        return true;
      }
      if (slots[at] == id) return false;
    }
  }
  void rehash(std::size_t count) {
    std::vector<std::string_view> next;
    platform::reserve_huge(next, count);
    next.resize(count);
    for (std::string_view id : slots_) {
      if (!id.empty()) place(next, id);
    }
    slots_ = std::move(next);
  }

  std::vector<std::string_view> slots_;  // empty views are free slots
  std::size_t size_ = 0;
  bool has_empty_ = false;
};

// What appending changes does to the realm's heads, planned before the block is written.
struct HeadsPlan {
  bool heads_known = true;
  bool contents_known = true;
  // Whether add() checks that each put's hashes fit (a fresh build finds that beside the plan).
  bool check_contents = true;
  std::vector<std::string> heads;
  std::set<std::string, std::less<>> dangling;
  IdSet added;  // ids of the changes appended
  // Per change, whether its only parent is the change before it (absent parents name that one;
  // a first change continues nothing).
  std::vector<std::uint8_t> continues;

  // Takes one change with the id of the change before it (empty for the first of the realm).
  void add(const RealmSummary& base, const CachedChangeOps& c, std::string_view previous);
  // Drops every parent of the change from the heads, or keeps it as dangling.
  void take_parents(const RealmSummary& base, const CachedChangeOps& c, std::string_view previous);
};

void HeadsPlan::add(const RealmSummary& base, const CachedChangeOps& c, std::string_view previous) {
  continues.push_back(!previous.empty() &&
                      (!c.parents || (c.parents->size() == 1 && c.parents->front() == previous)));
  for (const OpView op : check_contents ? ops_of(c) : OpsView()) {
    if (op.put && (!fits(op.plaintext_blake3()) || !fits(op.content_id()))) contents_known = false;
  }
  if (!fits(c.id)) heads_known = false;
  if (!heads_known) return;
  if (base.has_change(c.id) || added.contains(c.id)) {
    heads_known = false;  // a repeated id replaces its earlier entry: leave it to the graph
    return;
  }
  added.insert(c.id);
  if (dangling.erase(c.id) == 0) heads.push_back(c.id);
  take_parents(base, c, previous);
}

void HeadsPlan::take_parents(const RealmSummary& base, const CachedChangeOps& c,
                             std::string_view previous) {
  const auto take = [&](std::string_view parent) {
    if (!fits(parent)) {
      heads_known = false;
      return false;
    }
    if (base.has_change(parent) || added.contains(parent)) {
      std::erase(heads, parent);
    } else {
      dangling.emplace(parent);
    }
    return true;
  };
  if (c.parents) {
    for (const std::string& parent : *c.parents) {
      if (!take(parent)) return;
    }
  } else if (!previous.empty()) {
    take(previous);
  }
}

// The first 16 bytes of a text as two big-endian numbers, zeros past its end: comparing keys
// compares those bytes as unsigned characters, as comparing the texts does.
struct TextKey {
  std::uint64_t high = 0, low = 0;

  TextKey() = default;
  explicit TextKey(std::string_view text) {
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint64_t byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
      (i < 8 ? high : low) |= byte << (8 * (7 - i % 8));
    }
  }
  auto operator<=>(const TextKey&) const = default;
};

// An index with the key of its text.
struct Keyed {
  TextKey key;
  std::uint32_t index;
};

// The indexes of `keyed` (each with its text's key) in ascending order of text(index), equal texts
// in index order (a stable sort of the texts). The texts are compared whole only where their first
// 16 bytes are equal: ids and hashes are long and share their first bytes, which made the compares
// most of the sort.
template <typename Text>
std::vector<std::uint32_t> keyed_order(std::vector<Keyed> keyed, Text text) {
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    const int whole = text(a.index).compare(text(b.index));
    return whole != 0 ? whole < 0 : a.index < b.index;
  });
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.index);
  return out;
}

// The indexes below n in ascending order of text(i), as keyed_order puts them.
template <typename Text>
std::vector<std::uint32_t> text_order(std::size_t n, Text text) {
  std::vector<Keyed> keyed;
  platform::reserve_huge(keyed, n);
  for (std::size_t i = 0; i < n; ++i) {
    keyed.push_back(Keyed{TextKey(text(i)), static_cast<std::uint32_t>(i)});
  }
  return keyed_order(std::move(keyed), text);
}

// An operation of the changes a body is built from, with the key of the text it is sorted by.
struct KeyedOp {
  TextKey key;
  BodyParts::OpRef ref;
};

// Sorts `keyed` by the texts compare(a, b) compares as a string's compare() does, equal texts in
// log order, as keyed_order does.
template <typename Compare>
void sort_keyed_ops(std::vector<KeyedOp>& keyed, Compare compare) {
  std::sort(keyed.begin(), keyed.end(), [&](const KeyedOp& a, const KeyedOp& b) {
    if (a.key != b.key) return a.key < b.key;
    const int whole = compare(a.ref, b.ref);
    return whole != 0 ? whole < 0 : a.ref < b.ref;
  });
}

// The latest put of each hash into parts.content_puts, in hash order; false (and nothing listed)
// when a put's hashes do not fit the table.
bool gather_contents(std::span<const CachedChangeOps> changes, BodyParts& parts) {
  const std::size_t n = changes.size();
  // A hash held as its bytes is spelled out into its view, so both views are kept for the compare.
  const auto compare_hashes = [&](BodyParts::OpRef a, BodyParts::OpRef b) {
    const OpView x = parts.op_at(a);
    const OpView y = parts.op_at(b);
    return x.plaintext_blake3().compare(y.plaintext_blake3());
  };
  // Each run of changes keys its puts on a thread of its own, into its share of one list (as many
  // places as the run has operations): reading each hash, a text of its own, is most of the work.
  const std::vector<std::pair<std::size_t, std::size_t>> runs = shared_parts(n, 8192);
  std::vector<std::size_t> run_at(runs.size() + 1, 0);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    run_at[k + 1] = run_at[k];
    for (std::size_t i = runs[k].first; i < runs[k].second; ++i) {
      run_at[k + 1] += ops_of(changes[i]).size();
    }
  }
  // Hundreds of thousands of puts: the list is asked for once, on huge pages (faulting in small
  // pages, and copying as a list grows, cost more than the sort).
  std::vector<KeyedOp> keyed;
  platform::reserve_huge(keyed, run_at.back());
  keyed.resize(run_at.back());
  std::vector<std::size_t> run_puts(runs.size(), 0);
  std::vector<std::uint8_t> fit(runs.size(), 1);
  for_each_part(runs.size(), [&](std::size_t k) {
    KeyedOp* out = keyed.data() + run_at[k];
    for (std::size_t i = runs[k].first; i < runs[k].second; ++i) {
      const OpsView ops = ops_of(changes[i]);
      for (std::size_t j = 0; j < ops.size(); ++j) {
        const OpView op = ops[j];
        if (!op.put) continue;
        if (!fits(op.plaintext_blake3()) || !fits(op.content_id())) {
          fit[k] = 0;
          return;
        }
        *out++ = KeyedOp{TextKey(op.plaintext_blake3()),
                         {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)}};
      }
    }
    run_puts[k] = static_cast<std::size_t>(out - (keyed.data() + run_at[k]));
  });
  if (std::find(fit.begin(), fit.end(), 0) != fit.end()) return false;
  // The runs' puts closed up behind each other, in log order.
  std::size_t puts = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    std::copy(keyed.begin() + static_cast<std::ptrdiff_t>(run_at[k]),
              keyed.begin() + static_cast<std::ptrdiff_t>(run_at[k] + run_puts[k]),
              keyed.begin() + static_cast<std::ptrdiff_t>(puts));
    puts += run_puts[k];
  }
  keyed.resize(puts);
  // By hash, each hash's puts in log order: its last one stands.
  sort_keyed_ops(keyed, compare_hashes);
  platform::reserve_huge(parts.content_puts, keyed.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    if (k + 1 == keyed.size() || keyed[k + 1].key != keyed[k].key ||
        compare_hashes(keyed[k + 1].ref, keyed[k].ref) != 0) {
      parts.content_puts.push_back(keyed[k].ref);
    }
  }
  return true;
}

// Each path ever operated on, in path order, with its last operation (whose content id it lists,
// none where it deletes) and the changes that operated on it, ascending, into parts.op_paths;
// `history` holds those changes. The operations are sorted by path rather than gathered into a map
// by path: a first recording of a large tree names each path once, and a node per path cost more
// than the summary's own row for it.
void gather_paths(std::span<const CachedChangeOps> changes, BodyParts& parts,
                  std::vector<std::uint32_t>& history) {
  const auto path_of = [&](BodyParts::OpRef at) { return parts.op_at(at).path; };
  std::size_t total = 0;
  for (const CachedChangeOps& c : changes) total += ops_of(c).size();
  std::vector<KeyedOp> keyed;
  platform::reserve_huge(keyed, total);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const OpsView ops = ops_of(changes[i]);
    for (std::size_t j = 0; j < ops.size(); ++j) {
      keyed.push_back(KeyedOp{TextKey(ops[j].path),
                              {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)}});
    }
  }
  // By path, each path's operations in log order: its last one stands.
  sort_keyed_ops(keyed, [&](BodyParts::OpRef a, BodyParts::OpRef b) {
    return path_of(a).compare(path_of(b));
  });
  // Room for a change per operation, the most there can be; as many paths at most. Room never
  // written costs nothing.
  platform::reserve_huge(history, keyed.size());
  platform::reserve_huge(parts.op_paths, keyed.size());
  for (std::size_t k = 0; k < keyed.size();) {
    const std::size_t first = k;
    const std::string_view path = path_of(keyed[first].ref);
    const std::size_t from = history.size();
    for (; k < keyed.size() && keyed[k].key == keyed[first].key && path_of(keyed[k].ref) == path;
         ++k) {
      const std::uint32_t change = keyed[k].ref.change;
      if (history.size() == from || history.back() != change) history.push_back(change);
    }
    parts.op_paths.push_back(BodyParts::OpPath{keyed[k - 1].ref, static_cast<std::uint32_t>(from),
                                               static_cast<std::uint32_t>(history.size() - from)});
  }
  parts.op_history = history;
}

}  // namespace

RealmSummaryPtr RealmSummary::from_parts(const BodyParts& parts) {
  auto body = std::make_shared<const BodyBytes>(write_body(parts));
  std::shared_ptr<RealmSummary> out(new RealmSummary());
  out->read_body(body->view(), /*written_here=*/true);
  out->body_owner_ = std::move(body);
  return out;
}

RealmSummaryPtr RealmSummary::empty(std::uint64_t segment_len, std::string_view tail_blake3) {
  BodyParts parts;
  parts.flags = kHeadsKnown | kContentsKnown;
  parts.segment_len = segment_len;
  parts.tail_blake3 = trimmed_tail(tail_blake3);
  return from_parts(parts);
}

// The heads follow the graph's rule: a change is a head while no change names it as a parent
// (its given parents, else the change before it). `dangling` keeps the parent ids named before
// any change had them, so that a change arriving after its child is not taken for a head.
RealmSummaryPtr RealmSummary::extended(std::span<const CachedChangeOps> changes,
                                       std::uint64_t segment_len,
                                       std::string_view tail_blake3) const {
  HeadsPlan plan;
  plan.heads_known = (flags_ & kHeadsKnown) != 0;
  plan.heads = heads_;
  plan.dangling.insert(dangling_.begin(), dangling_.end());
  plan.continues.reserve(changes.size());
  std::string_view previous = size() > 0 ? change(size() - 1).id : std::string_view();
  for (const CachedChangeOps& c : changes) {
    plan.add(*this, c, previous);
    previous = c.id;
  }
  if (!plan.heads_known) {
    plan.heads.clear();
    plan.dangling.clear();
  }
  const std::uint32_t flags =
      flags_ & ~(plan.heads_known ? 0 : kHeadsKnown) & ~(plan.contents_known ? 0 : kContentsKnown);
  const std::vector<std::string> dangling(plan.dangling.begin(), plan.dangling.end());
  // Kept by every summary extended from this one: what the block adds views its bytes.
  auto block = std::make_shared<const std::string>(
      encode_block(BlockSource{segment_len_, tail_blake3_, segment_len, tail_blake3, flags, changes,
                               plan.continues, plan.heads, dangling}));

  std::shared_ptr<RealmSummary> out(new RealmSummary(*this));
  const bool applied = out->apply_block(tessal_core::table::frame_payload(*block));
  (void)applied;  // the block was just made from a summary it continues
  out->last_block_ = *block;
  out->tail_.push_back(*block);
  out->tail_size_ += block->size();
  out->tail_owners_.push_back(std::move(block));
  ++out->block_count_;
  return out;
}

void RealmSummary::with_built_parts(std::span<const CachedChangeOps> changes,
                                    std::uint64_t segment_len, std::string_view tail_blake3,
                                    const std::function<void(const BodyParts&)>& use) {
  BodyParts parts;
  parts.segment_len = segment_len;
  parts.tail_blake3 = trimmed_tail(tail_blake3);
  parts.built_from = changes;
  const std::size_t n = changes.size();
  parts.changes.reserve(n);
  for (const CachedChangeOps& c : changes) {
    parts.changes.push_back(RealmSummaryChange{c.id, c.position, c.recorded_at});
  }
  // The heads as extending an empty summary finds them.
  const RealmSummaryPtr none = empty(0, std::string_view());
  HeadsPlan plan;
  plan.check_contents = false;
  std::vector<std::string> dangling;
  auto heads_and_runs = [&] {
    plan.continues.reserve(n);
    plan.added.reserve(n);
    std::string_view previous;
    for (const CachedChangeOps& c : changes) {
      plan.add(*none, c, previous);
      previous = c.id;
    }
    parts.runs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      parts.runs.push_back(plan.continues[i] != 0 ? parts.runs.back()
                                                  : static_cast<std::uint32_t>(i));
    }
    dangling.assign(plan.dangling.begin(), plan.dangling.end());
  };
  // Whether every put's hashes fit, so that the contents can be listed.
  bool contents_known = true;
  // Kept past the parts: the body's path histories view it.
  std::vector<std::uint32_t> history;
  // The two orders, the heads, the contents and the paths side by side: each fills parts of its
  // own.
  for_each_part(5, [&](std::size_t k) {
    if (k == 0) {
      parts.ranks = text_order(n, [&](std::size_t i) { return parts.changes[i].id; });
    } else if (k == 1) {
      parts.times.resize(n);
      for (std::size_t i = 0; i < n; ++i) parts.times[i] = static_cast<std::uint32_t>(i);
      std::stable_sort(parts.times.begin(), parts.times.end(),
                       [&](std::uint32_t a, std::uint32_t b) {
                         return parts.changes[a].recorded_at < parts.changes[b].recorded_at;
                       });
    } else if (k == 2) {
      heads_and_runs();
    } else if (k == 3) {
      contents_known = gather_contents(changes, parts);
    } else {
      gather_paths(changes, parts, history);
    }
  });
  parts.flags = (plan.heads_known ? kHeadsKnown : 0) | (contents_known ? kContentsKnown : 0);
  if (plan.heads_known) {
    parts.heads = plan.heads;
    parts.dangling = dangling;
  }
  use(parts);
}

RealmSummaryPtr RealmSummary::built(std::span<const CachedChangeOps> changes,
                                    std::uint64_t segment_len, std::string_view tail_blake3) {
  RealmSummaryPtr out;
  with_built_parts(changes, segment_len, tail_blake3,
                   [&](const BodyParts& parts) { out = from_parts(parts); });
  return out;
}

Status RealmSummary::write_built(const fs::path& path, std::span<const CachedChangeOps> changes,
                                 std::uint64_t segment_len, std::string_view tail_blake3) {
  Status written;
  with_built_parts(changes, segment_len, tail_blake3, [&](const BodyParts& parts) {
    written = platform::write_atomic_cache(
        path, [&](const platform::AtomicSink& sink) { return stream_body(parts, sink); });
  });
  return written;
}

bool RealmSummary::wants_compaction() const {
  return kRewrite.due(body_changes_, tail_changes_.size()) ||
         tail_size_ > std::max(kMinTailBytes, body_.size() / 4);
}

RealmSummaryPtr RealmSummary::compacted() const {
  BodyParts parts;
  parts.flags = flags_;
  parts.segment_len = segment_len_;
  parts.tail_blake3 = tail_blake3_;
  const std::size_t n = size();
  parts.changes.reserve(n);
  parts.runs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    parts.changes.push_back(change(i));
    parts.runs.push_back(static_cast<std::uint32_t>(run_start(i)));
  }
  // Ranks: the body's order merged with the appended changes' order.
  // Both orders: the body's merged with the appended changes'.
  auto merged = [&](int table, auto before) {
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::size_t k = 0; k < body_changes_; ++k) order.push_back(body_rank(k, table));
    for (std::size_t i = body_changes_; i < n; ++i) order.push_back(static_cast<std::uint32_t>(i));
    const auto middle = order.begin() + static_cast<std::ptrdiff_t>(body_changes_);
    std::stable_sort(middle, order.end(), before);
    std::inplace_merge(order.begin(), middle, order.end(), before);
    return order;
  };
  if (damaged()) return nullptr;
  parts.ranks = merged(kIdOrder, [&](std::uint32_t a, std::uint32_t b) {
    return parts.changes[a].id < parts.changes[b].id;
  });
  parts.times = merged(kTimeOrder, [&](std::uint32_t a, std::uint32_t b) {
    return parts.changes[a].recorded_at < parts.changes[b].recorded_at;
  });
  if (damaged()) return nullptr;
  if (flags_ & kHeadsKnown) {
    parts.heads = heads_;
    parts.dangling = dangling_;
  }
  parts.contents = contents();
  // Each path's changes: the body's, then the appended ones (all later).
  std::vector<std::uint32_t> history;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for_each_path([&](std::string_view path, const BodyPath* body, const TailPath* tail) {
    const std::size_t from = history.size();
    if (body != nullptr) {
      for (std::uint32_t k = 0; k < body->history_count; ++k) {
        history.push_back(body_rank(body->history_at + k, kHistorySection));
      }
    }
    if (tail != nullptr) history.insert(history.end(), tail->changes.begin(), tail->changes.end());
    std::optional<std::string_view> content = body != nullptr ? body->content : std::nullopt;
    if (tail != nullptr) {
      content = tail->content;
    }
    parts.paths.push_back(BodyParts::Path{path, content, {}});
    spans.emplace_back(from, history.size() - from);
  });
  for (std::size_t k = 0; k < parts.paths.size(); ++k) {
    parts.paths[k].history = std::span(history).subspan(spans[k].first, spans[k].second);
  }
  if (damaged()) return nullptr;
  return from_parts(parts);
}

}  // namespace txq::repo
