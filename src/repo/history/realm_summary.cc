#include "repo/history/realm_summary.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "core/crypto/blake3.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/binary_fields.h"
#include "repo/store/cache_files.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

// The layout, all integers little-endian:
//   header (160 bytes): magic, flags u32, 4 zero bytes, segment_len u64, tail hash (64 hex),
//     change count u64, head count u64, dangling count u64, content count u64,
//     BLAKE3 of the body (32 bytes), 8 zero bytes
//   changes: per change id (64), position u64, recorded_at i64, in log order
//   ranks: per change a u32 index into the changes, sorted by id (then by index)
//   heads: ids (64) in log order
//   dangling: parent ids (64) that name no change of the realm, sorted
//   contents: per plaintext hash the hash (64) and the content id (64), sorted by hash
constexpr std::string_view kMagic("txqrsum\x01", 8);
constexpr std::size_t kHeaderSize = 160;
constexpr std::size_t kIdLen = kSummaryFieldLength;
constexpr std::size_t kTailLen = 64;
constexpr std::size_t kChangeSize = kIdLen + 16;
constexpr std::size_t kRankSize = 4;
constexpr std::size_t kContentSize = 2 * kIdLen;
constexpr std::size_t kFlagsAt = 8;
constexpr std::size_t kSegmentLenAt = 16;
constexpr std::size_t kTailAt = 24;
constexpr std::size_t kCountsAt = 88;
constexpr std::size_t kBodyHashAt = 120;

// Entries scanned past a summary's end before a call rewrites it though nothing of its realm was
// added: the records of other realms would otherwise be walked again by every call.
constexpr std::size_t kRewriteAfterScanned = 4096;

void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  store_le64(bytes, v);
  out.append(bytes, sizeof bytes);
}

void put_u32(std::string& out, std::uint32_t v) {
  char bytes[4];
  store_le32(bytes, v);
  out.append(bytes, sizeof bytes);
}

void store_u64(std::string& out, std::size_t at, std::uint64_t v) {
  store_le64(out.data() + at, v);
}

bool fits(std::string_view id) {
  return id.size() <= kIdLen && id.find('\0') == std::string_view::npos;
}

// A field's text: up to its first zero byte.
std::string_view field(const char* p) { return std::string_view(p, ::strnlen(p, kIdLen)); }

void put_field(std::string& out, std::string_view text) {
  text = text.substr(0, kIdLen);
  out.append(text);
  out.append(kIdLen - text.size(), '\0');
}

// A realm id safe to put in a file name.
bool file_name_safe(std::string_view realm_id) {
  if (realm_id.empty() || realm_id.size() > 128) return false;
  return std::all_of(realm_id.begin(), realm_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

RealmSummaryPtr RealmSummary::empty(std::uint64_t segment_len, std::string_view tail_blake3) {
  std::string bytes(kMagic);
  put_u32(bytes, kHeadsKnown | kContentsKnown);
  put_u32(bytes, 0);
  put_u64(bytes, segment_len);
  std::string tail(tail_blake3.substr(0, kTailLen));
  tail.resize(kTailLen, '\0');
  bytes += tail;
  for (int i = 0; i < 4; ++i) put_u64(bytes, 0);
  const tessal_core::crypto::Blake3Digest body = tessal_core::crypto::blake3(std::string_view());
  bytes.append(reinterpret_cast<const char*>(body.data()), body.size());
  put_u64(bytes, 0);
  std::shared_ptr<RealmSummary> out(new RealmSummary(std::move(bytes)));
  out->read_header();
  return out;
}

bool RealmSummary::read_header() {
  if (bytes_.size() < kHeaderSize || std::string_view(bytes_).substr(0, 8) != kMagic) return false;
  const char* p = bytes_.data();
  flags_ = load_le32(p + kFlagsAt);
  segment_len_ = load_le64(p + kSegmentLenAt);
  const std::uint64_t counts[4] = {load_le64(p + kCountsAt), load_le64(p + kCountsAt + 8),
                                   load_le64(p + kCountsAt + 16), load_le64(p + kCountsAt + 24)};
  // Every count is bounded by the file's size before any product is formed.
  for (std::uint64_t count : counts) {
    if (count > bytes_.size()) return false;
  }
  change_count_ = counts[0];
  head_count_ = counts[1];
  dangling_count_ = counts[2];
  content_count_ = counts[3];
  const std::uint64_t size = kHeaderSize + change_count_ * (kChangeSize + kRankSize) +
                             (head_count_ + dangling_count_) * kIdLen +
                             content_count_ * kContentSize;
  return size == bytes_.size();
}

RealmSummaryPtr RealmSummary::parse(std::string bytes) {
  std::shared_ptr<RealmSummary> out(new RealmSummary(std::move(bytes)));
  if (!out->read_header()) return nullptr;
  const std::string_view body = std::string_view(out->bytes_).substr(kHeaderSize);
  const tessal_core::crypto::Blake3Digest hash = tessal_core::crypto::blake3(body);
  if (std::memcmp(hash.data(), out->bytes_.data() + kBodyHashAt, hash.size()) != 0) return nullptr;
  // The ranks must name every change once; positions must rise (lookups rely on both).
  const std::size_t n = out->change_count_;
  std::vector<bool> seen(n, false);
  const char* ranks = out->bytes_.data() + kHeaderSize + n * kChangeSize;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = load_le32(ranks + k * kRankSize);
    if (i >= n || seen[i]) return nullptr;
    seen[i] = true;
    if (k > 0 && out->id_at_rank(k - 1) > out->id_at_rank(k)) return nullptr;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (out->change(i - 1).position >= out->change(i).position) return nullptr;
  }
  return out;
}

std::string_view RealmSummary::tail_blake3() const {
  std::string_view tail = std::string_view(bytes_).substr(kTailAt, kTailLen);
  return tail.substr(0, std::min(tail.find('\0'), tail.size()));
}

RealmSummaryChange RealmSummary::change(std::size_t i) const {
  const char* p = bytes_.data() + kHeaderSize + i * kChangeSize;
  return RealmSummaryChange{field(p), load_le64(p + kIdLen),
                            static_cast<std::int64_t>(load_le64(p + kIdLen + 8))};
}

std::string_view RealmSummary::id_at_rank(std::size_t rank) const {
  const char* ranks = bytes_.data() + kHeaderSize + change_count_ * kChangeSize;
  return change(load_le32(ranks + rank * kRankSize)).id;
}

std::size_t RealmSummary::lower_bound_position(std::uint64_t position) const {
  std::size_t lo = 0;
  std::size_t hi = change_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (change(mid).position < position) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool RealmSummary::has_change(std::string_view id) const {
  std::size_t lo = 0;
  std::size_t hi = change_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = id_at_rank(mid).compare(id);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> RealmSummary::heads() const {
  if ((flags_ & kHeadsKnown) == 0) return std::nullopt;
  const char* p = bytes_.data() + kHeaderSize + change_count_ * (kChangeSize + kRankSize);
  std::vector<std::string> out;
  out.reserve(head_count_);
  for (std::size_t i = 0; i < head_count_; ++i) out.emplace_back(field(p + i * kIdLen));
  return out;
}

std::pair<std::string_view, std::string_view> RealmSummary::content(std::size_t i) const {
  const char* p = bytes_.data() + kHeaderSize + change_count_ * (kChangeSize + kRankSize) +
                  (head_count_ + dangling_count_) * kIdLen + i * kContentSize;
  return {field(p), field(p + kIdLen)};
}

std::optional<std::string_view> RealmSummary::content_for(std::string_view hash) const {
  if (!contents_known() || !fits(hash)) return std::nullopt;
  std::size_t lo = 0;
  std::size_t hi = content_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto [key, value] = content(mid);
    const int c = key.compare(hash);
    if (c == 0) return value;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// The heads follow the graph's rule: a change is a head while no change names it as a parent
// (its given parents, else the change before it). `dangling` keeps the parent ids named before
// any change had them, so that a change arriving after its child is not taken for a head.
RealmSummaryPtr RealmSummary::extended(std::span<const CachedChangeOps> changes,
                                       std::uint64_t segment_len,
                                       std::string_view tail_blake3) const {
  std::uint32_t flags = flags_;
  std::vector<std::string> heads;
  if (auto known = this->heads()) heads = std::move(*known);
  std::set<std::string> dangling;
  {
    const char* p = bytes_.data() + kHeaderSize + change_count_ * (kChangeSize + kRankSize) +
                    head_count_ * kIdLen;
    for (std::size_t i = 0; i < dangling_count_; ++i) dangling.emplace(field(p + i * kIdLen));
  }
  std::set<std::string_view> added;  // ids of `changes`
  std::map<std::string_view, std::string_view> puts;
  std::string_view previous = change_count_ > 0 ? change(change_count_ - 1).id : std::string_view();
  for (const CachedChangeOps& c : changes) {
    for (const ChangeOp& op : c.ops) {
      const auto* put = std::get_if<PutFile>(&op);
      if (put == nullptr) continue;
      if (!fits(put->plaintext_blake3) || !fits(put->content_id)) flags &= ~kContentsKnown;
      if (flags & kContentsKnown) puts.insert_or_assign(put->plaintext_blake3, put->content_id);
    }
    if (!fits(c.id)) flags &= ~kHeadsKnown;
    if (flags & kHeadsKnown) {
      if (has_change(c.id) || added.contains(c.id)) {
        flags &= ~kHeadsKnown;  // a repeated id replaces its earlier entry: leave it to the graph
      } else {
        added.insert(c.id);
        if (dangling.erase(c.id) == 0) heads.push_back(c.id);
        std::vector<std::string_view> parents;
        if (c.parents) {
          parents.assign(c.parents->begin(), c.parents->end());
        } else if (!previous.empty()) {
          parents.push_back(previous);
        }
        for (std::string_view parent : parents) {
          if (!fits(parent)) {
            flags &= ~kHeadsKnown;
            break;
          }
          if (has_change(parent) || added.contains(parent)) {
            std::erase(heads, parent);
          } else {
            dangling.emplace(parent);
          }
        }
      }
    }
    previous = c.id;
  }
  if ((flags & kHeadsKnown) == 0) {
    heads.clear();
    dangling.clear();
  }
  if ((flags & kContentsKnown) == 0) puts.clear();

  const std::size_t old_n = change_count_;
  const std::size_t n = old_n + changes.size();
  std::size_t content_n = 0;
  std::string body;
  // Changes: the old ones as they are, then the new.
  body.reserve(n * (kChangeSize + kRankSize) + (heads.size() + dangling.size()) * kIdLen +
               (content_count_ + puts.size()) * kContentSize);
  body.append(bytes_, kHeaderSize, old_n * kChangeSize);
  for (const CachedChangeOps& c : changes) {
    put_field(body, c.id);
    put_u64(body, c.position);
    put_u64(body, static_cast<std::uint64_t>(c.recorded_at));
  }
  auto id_of = [&](std::uint32_t i) { return field(body.data() + i * kChangeSize); };
  // Ranks: the old order merged with the new changes' order.
  {
    std::vector<std::uint32_t> fresh(changes.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<std::uint32_t>(old_n + i);
    std::stable_sort(fresh.begin(), fresh.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return id_of(a) < id_of(b); });
    const char* old_ranks = bytes_.data() + kHeaderSize + old_n * kChangeSize;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < old_n || b < fresh.size()) {
      const bool take_old =
          b == fresh.size() ||
          (a < old_n && id_of(load_le32(old_ranks + a * kRankSize)) <= id_of(fresh[b]));
      put_u32(body, take_old ? load_le32(old_ranks + (a++) * kRankSize) : fresh[b++]);
    }
  }
  for (const std::string& head : heads) put_field(body, head);
  for (const std::string& parent : dangling) put_field(body, parent);
  if (flags & kContentsKnown) {
    // Contents: the old table merged with the new puts, a new put of a hash replacing the old.
    auto it = puts.begin();
    std::size_t a = 0;
    while (a < content_count_ || it != puts.end()) {
      if (it == puts.end() || (a < content_count_ && content(a).first < it->first)) {
        const auto [hash, id] = content(a++);
        put_field(body, hash);
        put_field(body, id);
      } else {
        if (a < content_count_ && content(a).first == it->first) ++a;
        put_field(body, it->first);
        put_field(body, it->second);
        ++it;
      }
      ++content_n;
    }
  }

  std::shared_ptr<const RealmSummary> head = empty(segment_len, tail_blake3);
  std::string bytes = head->bytes_;
  store_u64(bytes, kFlagsAt, 0);
  bytes[kFlagsAt] = static_cast<char>(flags);
  store_u64(bytes, kCountsAt, n);
  store_u64(bytes, kCountsAt + 8, heads.size());
  store_u64(bytes, kCountsAt + 16, dangling.size());
  store_u64(bytes, kCountsAt + 24, content_n);
  const tessal_core::crypto::Blake3Digest hash = tessal_core::crypto::blake3(body);
  std::memcpy(bytes.data() + kBodyHashAt, hash.data(), hash.size());
  bytes += body;
  std::shared_ptr<RealmSummary> out(new RealmSummary(std::move(bytes)));
  out->read_header();
  return out;
}

fs::path realm_summary_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kCacheDirName /
         (std::string(kRealmSummaryCachePrefix) + std::string(realm_id) + ".bin");
}

Result<RealmSummaryPtr> realm_summary(const Repository& repo, std::string_view realm_id,
                                      RealmSummaryPtr known, RealmSummaryStats* stats) {
  RealmSummaryStats unused;
  RealmSummaryStats& stat = stats != nullptr ? *stats : unused;
  stat = {};
  const bool on_disk = file_name_safe(realm_id);
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const std::uint64_t cut = index->covered_len();

  // A summary is used only while it describes a prefix of the log as it is now.
  auto describes_log = [&](const RealmSummaryPtr& s) -> Result<bool> {
    if (s == nullptr || s->segment_len() > cut) return false;
    if (s->segment_len() == cut) return s->tail_blake3() == index->tail_blake3();
    return TRY(repo.log().segment_tail_blake3(s->segment_len())) == s->tail_blake3();
  };
  RealmSummaryPtr base = std::move(known);
  if (!TRY(describes_log(base))) base = nullptr;
  if (base == nullptr && on_disk) {
    if (Result<CacheFileBytes> file = read_cache_file(realm_summary_path(repo, realm_id));
        file.ok()) {
      base = RealmSummary::parse(std::string(file->bytes()));
      if (!TRY(describes_log(base))) base = nullptr;
      stat.loaded = base != nullptr;
    }
  }
  bool changed = false;
  if (base == nullptr) {
    // Built from the operations table, which has its own cache and opens what it lacks.
    RealmOpsStats ops_stats;
    const RealmOpsList ops = TRY(realm_ops(repo, realm_id, &ops_stats));
    stat.opened += ops_stats.opened;
    if (ops_stats.covered_len <= cut) {
      base = RealmSummary::empty(0, tessal_core::crypto::blake3_hex(std::string_view()))
                 ->extended(*ops, ops_stats.covered_len, ops_stats.tail_blake3);
    } else {
      auto end = std::partition_point(ops->begin(), ops->end(),
                                      [&](const CachedChangeOps& c) { return c.position < cut; });
      base = RealmSummary::empty(0, tessal_core::crypto::blake3_hex(std::string_view()))
                 ->extended(std::span(ops->begin(), end), cut, index->tail_blake3());
    }
    stat.rebuilt = true;
    changed = true;
  }

  if (base->segment_len() < cut) {
    std::vector<CachedChangeOps> appended;
    const std::vector<SegmentIndexEntry>& entries = index->entries();
    auto first = std::partition_point(entries.begin(), entries.end(), [&](const auto& e) {
      return e.offset < base->segment_len();
    });
    std::vector<const SegmentIndexEntry*> selected;
    for (auto it = first; it != entries.end(); ++it) {
      if (it->kind == "change" && it->realm_id == realm_id) selected.push_back(&*it);
    }
    if (!selected.empty()) {
      const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo, realm_id));
      std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(selected));
      std::vector<ChangeEnvelope> envelopes;
      envelopes.reserve(selected.size());
      for (std::size_t i = 0; i < selected.size(); ++i) {
        StoreRecord record = TRY(RecordLog::parse_known_record(*selected[i], lines[i]));
        if (record.index() != StoreRecord::kChange) {
          return Error(ErrorCode::Corrupt,
                       "record " + std::string(selected[i]->id) +
                           " is indexed as a change but parses as another kind");
        }
        envelopes.push_back(std::get<StoreRecord::kChange>(std::move(record)));
      }
      std::vector<const tessal_core::model::RealmKeys*> key_of(envelopes.size(), &keys);
      std::vector<std::optional<Result<ChangePlaintext>>> opened =
          open_change_envelopes(envelopes, key_of);
      appended.reserve(selected.size());
      for (std::size_t i = 0; i < selected.size(); ++i) {
        ChangePlaintext plaintext = TRY(std::move(*opened[i]));
        appended.push_back(CachedChangeOps{std::string(selected[i]->id), selected[i]->offset,
                                           std::move(plaintext.parents), plaintext.recorded_at,
                                           std::move(plaintext.ops)});
      }
      stat.opened += appended.size();
    }
    // Records of other realms alone leave the summary true for the longer log; it is carried
    // forward only when it is written anyway or the walk past its end grows long.
    if (changed || !selected.empty() ||
        static_cast<std::size_t>(entries.end() - first) >= kRewriteAfterScanned) {
      base = base->extended(appended, cut, index->tail_blake3());
      changed = true;
    }
  }
  if (changed && on_disk) {
    // A summary that cannot be written only costs a later call the same work again.
    if (create_cache_dir(repo.store()).ok()) {
      stat.file_written =
          platform::write_atomic_cache(realm_summary_path(repo, realm_id), base->bytes()).ok();
    }
  }
  return base;
}

}  // namespace txq::repo
