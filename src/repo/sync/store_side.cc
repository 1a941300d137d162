#include "repo/sync/store_side.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_set>

#include "core/bytescan.h"
#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/layout.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "sync/ids.h"
#include "sync/payloads.h"

namespace txq::repo {

Result<std::vector<SyncRealmState>> sync_realm_states(const Repository& repo) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  // Read in id order from the index's sorted table: nothing of the log is parsed or sorted here.
  auto by_realm = index->ids_by_realm();
  std::vector<tessal_core::model::RealmManifest> realms = TRY(list_realms(repo));
  std::vector<SyncRealmState> states;
  for (tessal_core::model::RealmManifest& manifest : realms) {
    if (manifest.kind == tessal_core::model::RealmKind::Local) continue;
    SyncRealmState state;
    if (auto it = by_realm.find(manifest.id); it != by_realm.end()) {
      state.record_ids.assign(it->second.begin(), it->second.end());
      by_realm.erase(it);
    }
    state.manifest = std::move(manifest);
    states.push_back(std::move(state));
  }
  return states;
}

struct SyncDigest {
  std::uint64_t count = 0;
  std::string manifest_blake3;
};
TXQ_JSON_STRUCT(SyncDigest, "SyncDigest", TXQ_REQ(count), TXQ_REQ(manifest_blake3));

inline constexpr std::uint32_t kSyncDigestsVersion = 2;

// cache/sync-digests.json: every realm's digest over the log's first `segment_len` bytes, which
// `tail_blake3` recognises.
struct SyncDigestsCache {
  std::uint32_t version = kSyncDigestsVersion;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::map<std::string, SyncDigest> realms;
};
TXQ_JSON_STRUCT(SyncDigestsCache, "SyncDigestsCache", TXQ_REQ(version), TXQ_REQ(segment_len),
                TXQ_REQ(tail_blake3), TXQ_REQ(realms));

Result<std::vector<SyncRealmDigest>> sync_realm_digests(const Repository& repo) {
  SyncSide side = TRY(SyncSide::open(repo));
  return side.digests();
}

Result<SyncSide> SyncSide::open(const Repository& repo) {
  return SyncSide(repo, TRY(repo.log().segment_index()));
}

MappedText::MappedText(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  // Mapped with its pages in place: a copy of a file of tens of megabytes costs more than the
  // lookups that follow.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) return;
  data_ = static_cast<const char*>(map);
  size_ = static_cast<std::size_t>(st.st_size);
}

MappedText::~MappedText() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

namespace {

// The first line of a realm's ids cache: this tag, the log length and tail hash it describes,
// the number of ids, the hash of the lines after it and the hash of the header's words before it,
// separated by spaces. Each later line holds one id, in ascending order. The header's own hash
// lets a sync believe the count without reading the lines. A cache of the older tag (the same
// words without the header's hash) is read as before and written again in this form.
constexpr std::string_view kSyncIdsTag = "txq-sync-ids/2";
constexpr std::string_view kSyncIdsOldTag = "txq-sync-ids/1";
// A header is a few hundred bytes; a longer first line is not one.
constexpr std::size_t kSyncIdsHeaderMax = 1024;

fs::path sync_ids_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kCacheDirName / (std::string(kSyncIdsCachePrefix) + std::string(realm_id));
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// Room for n views in a vector whose pages are asked to be huge ones: the ids of a large realm
// fill tens of megabytes, a fault every few kilobytes in pages of the usual size.
void reserve_large(std::vector<std::string_view>& v, std::size_t n) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  v.reserve(n);
  const auto start = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + n * sizeof(std::string_view)) & ~(kHugePage - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string ids_header_words(std::uint64_t len, std::string_view tail, std::uint64_t count,
                             std::string_view body_blake3) {
  return std::string(kSyncIdsTag) + " " + std::to_string(len) + " " + std::string(tail) + " " +
         std::to_string(count) + " " + std::string(body_blake3);
}

}  // namespace

struct SyncSide::CachedIds {
  fs::path path;
  std::string header;  // the first line, its line feed included
  bool current_form = false;
  std::uint64_t count = 0;  // the lines after the header
  std::string body_blake3;
  // The realm's ids in the log's records appended since, ascending, each once, none of them one
  // the cache holds; and how many records were walked to find them.
  std::vector<std::string_view> added;
  std::size_t walked = 0;
  bool added_looked_up = false;  // those the cache holds already are left out of `added`
  bool rewrite_due = false;      // written again when its ids are next read, whatever the walk
  std::uint64_t len = 0;         // the log length the cache describes
  // Set by the check, which maps the file and finds it to be the one the header was read from,
  // its lines hashing to the header's hash and as many as it says.
  std::unique_ptr<const MappedText> text;
  std::string_view body;
  bool ok = false;
  bool started = false;
  HelperThread checking;

  // The check, on the calling thread: of the file mapped then when `text` is not yet set.
  void check() {
    if (!text) text = std::make_unique<const MappedText>(path);
    if (!text->ok() || !text->view().starts_with(header)) return;
    body = text->view().substr(header.size());
    if (!body.empty() && body.back() != '\n') return;
    // Hashed and counted a piece at a time, each piece read once while it is in the cache.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    tessal_core::crypto::Blake3Hasher hasher;
    std::uint64_t lines = 0;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      const std::string_view piece = body.substr(at, kPiece);
      hasher.update(tessal_core::crypto::ByteView(
          reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      lines += tessal_core::bytescan::count_byte(piece, '\n');
    }
    ok = lines == count && hasher.finalize_hex() == body_blake3;
  }
  // The check on a helper thread, which maps the file there.
  void start() {
    if (started) return;
    started = true;
    if (!checking.start([this] { check(); })) check();
  }
  bool checked() {
    start();
    checking.join();
    return ok;
  }
};

SyncSide::SyncSide(const Repository& repo, std::shared_ptr<const SegmentIndex> index)
    : repo_(&repo), index_(std::move(index)) {}
SyncSide::SyncSide(SyncSide&&) noexcept = default;
SyncSide& SyncSide::operator=(SyncSide&&) noexcept = default;
SyncSide::~SyncSide() = default;

const SyncSide::ByRealm& SyncSide::by_realm() {
  if (!by_realm_) {
    by_realm_ = index_->ids_by_realm();
    // Every realm's ids are in hand: the next sync reads only the realm it needs.
    for (const auto& [realm, ids] : *by_realm_) write_ids_cache(realm, ids);
  }
  return *by_realm_;
}

std::span<const std::string_view> SyncSide::ids(std::string_view realm_id) {
  if (!by_realm_) {
    if (auto it = cached_.find(realm_id); it != cached_.end()) return it->second;
    if (std::optional<std::vector<std::string_view>> ids = cached_ids(realm_id)) {
      return cached_.emplace(std::string(realm_id), std::move(*ids)).first->second;
    }
  }
  const ByRealm& all = by_realm();
  auto it = all.find(realm_id);
  if (it == all.end()) return {};
  return it->second;
}

SyncSide::HeldIds SyncSide::held_ids(std::string_view realm_id) {
  if (!by_realm_ && !cached_.contains(realm_id)) {
    // A cache due to be written again is read whole (below), which writes it.
    if (CachedIds* c = cached_header(realm_id);
        c != nullptr && c->current_form &&
        c->walked < std::max<std::size_t>(kIdsCacheSlack, c->count / 8) && c->checked()) {
      return HeldIds{c->body, c->added};
    }
  }
  return HeldIds{{}, ids(realm_id)};
}

SyncSide::CachedIds* SyncSide::cached_header(std::string_view realm_id, bool look_up_added) {
  if (auto it = headers_.find(realm_id); it != headers_.end()) {
    if (look_up_added) this->look_up_added(realm_id, *it->second);
    return it->second.get();
  }
  // The realm id names a file: only one of the safe form is looked for.
  if (!tessal_sync::valid_id(realm_id, "realm-")) return nullptr;
  auto c = std::make_unique<CachedIds>();
  c->path = sync_ids_path(*repo_, realm_id);
  std::uint64_t body_size = 0;
  {
    platform::UniqueFd fd(::open(c->path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    char head[kSyncIdsHeaderMax];
    const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    if (n <= 0) return nullptr;
    const std::string_view text(head, static_cast<std::size_t>(n));
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos) return nullptr;
    c->header = std::string(text.substr(0, header_end + 1));
    body_size = static_cast<std::uint64_t>(st.st_size) - c->header.size();
  }
  const std::vector<std::string_view> header =
      split_words(std::string_view(c->header).substr(0, c->header.size() - 1));
  if (header.size() == 6 && header[0] == kSyncIdsTag) {
    const std::string_view words(c->header.data(),
                                 static_cast<std::size_t>(header[5].data() - 1 - c->header.data()));
    if (tessal_core::crypto::blake3_hex(words) != header[5]) return nullptr;
    c->current_form = true;
  } else if (header.size() != 5 || header[0] != kSyncIdsOldTag) {
    return nullptr;
  }
  const std::optional<std::uint64_t> len = parse_count(header[1]);
  const std::optional<std::uint64_t> count = parse_count(header[3]);
  if (!len || !count || *len > index_->covered_len() || *count > body_size / 2) return nullptr;
  // The log must still begin with the bytes the cache describes.
  if (Result<bool> describes =
          cache_describes_log(repo_->log(), LogPrefix{*len, header[2]},
                              LogPrefix{index_->covered_len(), index_->tail_blake3()});
      !describes.ok() || !*describes) {
    return nullptr;
  }
  c->count = *count;
  c->body_blake3 = std::string(header[4]);
  // The realm's records appended since, read from the index's tail alone; an id the cache holds
  // is one the realm has a record of before the length it describes.
  if (*len < index_->covered_len()) {
    for (const SegmentIndexEntry& entry : index_->entries_from(*len)) {
      ++c->walked;
      if (entry.realm_id == realm_id) c->added.push_back(entry.id);
    }
  }
  std::sort(c->added.begin(), c->added.end());
  c->added.erase(std::unique(c->added.begin(), c->added.end()), c->added.end());
  c->len = *len;
  if (look_up_added) this->look_up_added(realm_id, *c);
  return headers_.emplace(std::string(realm_id), std::move(c)).first->second.get();
}

void SyncSide::look_up_added(std::string_view realm_id, CachedIds& c) const {
  if (c.added_looked_up) return;
  c.added_looked_up = true;
  // An id the cache holds is one the realm has a record of before the length it describes.
  std::erase_if(c.added, [&](std::string_view id) {
    const SegmentIndexEntry* first = index_->first_with_id(id);
    if (first == nullptr || first->offset >= c.len) return false;
    if (first->realm_id == realm_id) return true;
    for (const SegmentIndexEntry& e : index_->entries_with_id(id)) {
      if (e.offset < c.len && e.realm_id == realm_id) return true;
    }
    return false;
  });
}

std::optional<std::vector<std::string_view>> SyncSide::cached_ids(std::string_view realm_id) {
  CachedIds* c = cached_header(realm_id);
  if (c == nullptr) return std::nullopt;
  if (!c->started) {
    // Mapped here, hashed on a helper thread while the lines are cut here: both read it all.
    c->text = std::make_unique<const MappedText>(c->path);
    c->start();
  } else {
    c->checking.join();
  }
  if (!c->text->ok() || !c->text->view().starts_with(c->header)) {
    c->checking.join();
    return std::nullopt;
  }
  std::vector<std::string_view> ids;
  reserve_large(ids, static_cast<std::size_t>(c->count) + c->added.size());
  for (std::string_view rest = c->text->view().substr(c->header.size()); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos || nl == 0) break;
    const std::string_view id = rest.substr(0, nl);
    if ((!ids.empty() && !(ids.back() < id)) || ids.size() == c->count) break;
    ids.push_back(id);
    rest.remove_prefix(nl + 1);
  }
  if (!c->checked() || ids.size() != c->count) return std::nullopt;
  const bool rewrite = !c->current_form || c->rewrite_due ||
                       c->walked >= std::max<std::size_t>(kIdsCacheSlack, ids.size() / 8);
  // The ids appended since that the cache lacks are merged in place, from the back: the list of
  // a large realm is not copied for the few a new change adds.
  const std::vector<std::string_view>& added = c->added;
  if (!added.empty()) {
    std::size_t i = ids.size(), j = added.size();
    ids.resize(ids.size() + added.size());
    for (std::size_t w = ids.size(); j > 0;) {
      if (i > 0 && added[j - 1] < ids[i - 1]) {
        ids[--w] = ids[--i];
      } else {
        ids[--w] = added[--j];
      }
    }
  }
  if (rewrite) write_ids_cache(realm_id, ids);
  return ids;
}

void SyncSide::write_ids_cache(std::string_view realm_id,
                               std::span<const std::string_view> ids) const {
  if (!tessal_sync::valid_id(realm_id, "realm-")) return;
  std::string body;
  std::size_t size = 0;
  for (std::string_view id : ids) size += id.size() + 1;
  body.reserve(size);
  for (std::string_view id : ids) {
    // An id that cannot stand on a line of its own (a record of an unknown kind may carry any
    // text) leaves the realm without a cache.
    if (id.empty() || id.find('\n') != std::string_view::npos) return;
    body += id;
    body += '\n';
  }
  const std::string words = ids_header_words(index_->covered_len(), index_->tail_blake3(),
                                             ids.size(), tessal_core::crypto::blake3_hex(body));
  const std::string header = words + " " + tessal_core::crypto::blake3_hex(words) + "\n";
  // A cache: losing it, or failing to write it, costs the next sync a walk of the index.
  if (!create_cache_dir(repo_->store()).ok()) return;
  const std::string_view pieces[] = {header, body};
  (void)platform::write_atomic_cache(sync_ids_path(*repo_, realm_id), pieces);
}

std::uint64_t SyncSide::log_len() const { return index_->covered_len(); }

const std::string& SyncSide::log_tail_blake3() const { return index_->tail_blake3(); }

std::vector<std::string> SyncSide::ids_from(std::string_view realm_id, std::uint64_t offset) const {
  std::vector<std::string> out;
  for (const SegmentIndexEntry& entry : index_->entries_from(offset)) {
    if (entry.realm_id == realm_id) out.emplace_back(entry.id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<SyncRealmDigest>> SyncSide::digests() { return realm_digests(true); }

Result<std::vector<SyncRealmDigest>> SyncSide::counts() { return realm_digests(false); }

Result<std::vector<SyncRealmDigest>> SyncSide::counts(
    const std::set<std::string, std::less<>>& marked) {
  return realm_digests(false, &marked);
}

std::string SyncSide::digest(std::string_view realm_id, tessal_sync::ManifestForm form) {
  const std::span<const std::string_view> ids = this->ids(realm_id);
  std::string out = tessal_sync::manifest_digest(form, ids);
  if (form != tessal_sync::ManifestForm::kBuckets) return out;
  if (auto it = unhashed_.find(realm_id); it != unhashed_.end()) {
    hashed_.emplace(std::string(realm_id), std::pair(ids.size(), out));
    unhashed_.erase(it);
    if (unhashed_.empty()) {
      SyncDigestsCache cache;
      cache.segment_len = index_->covered_len();
      cache.tail_blake3 = index_->tail_blake3();
      for (auto& [realm, d] : hashed_) cache.realms.emplace(realm, SyncDigest{d.first, d.second});
      hashed_.clear();
      write_digests_cache(cache);
    }
  }
  return out;
}

void SyncSide::write_digests_cache(const SyncDigestsCache& cache) const {
  // A cache: losing it, or failing to write it, costs the next sync this computation.
  if (!create_cache_dir(repo_->store()).ok()) return;
  if (auto text = tessal_core::json::to_compact(cache); text.ok()) {
    (void)write_checked_cache(repo_->store() / kCacheDirName / kSyncDigestsCacheName, *text);
  }
}

Result<std::vector<SyncRealmDigest>> SyncSide::realm_digests(
    bool hash, const std::set<std::string, std::less<>>* marked) {
  const Repository& repo = *repo_;
  const std::shared_ptr<const SegmentIndex>& index = index_;
  std::vector<tessal_core::model::RealmManifest> realms = TRY(list_realms(repo));
  const fs::path path = repo.store() / kCacheDirName / kSyncDigestsCacheName;
  std::optional<SyncDigestsCache> cache;
  if (auto text = read_checked_cache_file(path); text.ok()) {
    if (auto parsed = tessal_core::json::from_str<SyncDigestsCache>(text->bytes());
        parsed.ok() && parsed->version == kSyncDigestsVersion &&
        parsed->segment_len == index->covered_len() &&
        cache_describes_log(repo.log(), LogPrefix{parsed->segment_len, parsed->tail_blake3},
                            LogPrefix{index->covered_len(), index->tail_blake3()})
            .value_or(false)) {
      cache = std::move(*parsed);
    }
  }
  if (!cache) {
    // Every realm's ids in id order, each list hashed once (or only counted).
    cache.emplace();
    cache->segment_len = index->covered_len();
    cache->tail_blake3 = index->tail_blake3();
    for (const tessal_core::model::RealmManifest& manifest : realms) {
      if (manifest.kind == tessal_core::model::RealmKind::Local) continue;
      std::uint64_t count = 0;
      const bool by_mark = marked != nullptr && marked->contains(manifest.id);
      CachedIds* c = hash || by_realm_ ? nullptr : cached_header(manifest.id, !by_mark);
      // A realm a mark answers has its ids read by few syncs, so its cache is written again as
      // soon as the records walked since it reach the slack: every count walks a bounded tail.
      if (c != nullptr && by_mark && c->walked >= kIdsCacheSlack) c->rewrite_due = true;
      if (c != nullptr && c->current_form && !c->rewrite_due) {
        // Counted from the cache's header and the records appended since, the ids unread. They
        // are needed next (the counts differ from the remote's, or the digest is asked for), so
        // the cache's check starts now, beside the wait for the remote; unless a mark will most
        // likely answer instead.
        count = c->count + c->added.size();
        if (!by_mark) c->start();
      } else {
        count = this->ids(manifest.id).size();
      }
      if (count == 0) continue;
      cache->realms.emplace(manifest.id, SyncDigest{count, hash ? digest(manifest.id) : ""});
    }
    if (hash) {
      write_digests_cache(*cache);
    } else {
      // Written once digest() has computed every realm's, as a push that finds every count
      // equal does: the next sync then reads no id.
      unhashed_.clear();
      hashed_.clear();
      for (const auto& [realm, d] : cache->realms) unhashed_.emplace(realm, d.count);
    }
  }
  const std::string& kNone =
      tessal_sync::empty_manifest_digest(tessal_sync::ManifestForm::kBuckets);
  std::vector<SyncRealmDigest> out;
  for (tessal_core::model::RealmManifest& manifest : realms) {
    if (manifest.kind == tessal_core::model::RealmKind::Local) continue;
    SyncRealmDigest digest;
    if (auto it = cache->realms.find(manifest.id); it != cache->realms.end()) {
      digest.count = it->second.count;
      digest.manifest_blake3 = it->second.manifest_blake3;
    } else {
      digest.manifest_blake3 = kNone;
    }
    digest.manifest = std::move(manifest);
    out.push_back(std::move(digest));
  }
  return out;
}

SyncSideReading::SyncSideReading(const Repository& repo,
                                 std::set<std::string, std::less<>> marked) {
  const auto read = [this, &repo, marked = std::move(marked)] {
    side_.emplace(SyncSide::open(repo));
    if (side_->ok()) digests_.emplace((*side_)->counts(marked));
  };
  if (!thread_.start(read)) read();
}

Result<std::pair<SyncSide*, std::vector<SyncRealmDigest>>> SyncSideReading::take() {
  thread_.join();
  if (!side_->ok()) return side_->error();
  if (!digests_->ok()) return digests_->error();
  return std::pair(&**side_, std::move(**digests_));
}

Result<RealmRecordEntries> realm_record_entries(const Repository& repo, std::string_view realm_id,
                                                std::span<const std::string> ids) {
  RealmRecordEntries out;
  out.index = TRY(repo.log().segment_index());
  std::vector<std::string_view> ascending(ids.begin(), ids.end());
  if (!std::is_sorted(ascending.begin(), ascending.end())) {
    std::sort(ascending.begin(), ascending.end());
  }
  ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
  // A push of a few records looks each up; a long one walks the index beside its list.
  if (ascending.size() * 16 < out.index->size()) {
    for (const std::string_view id : ascending) {
      for (const SegmentIndexEntry& entry : out.index->entries_with_id(id)) {
        if (entry.realm_id == realm_id) out.entries.push_back(entry);
      }
    }
    std::sort(
        out.entries.begin(), out.entries.end(),
        [](const SegmentIndexEntry& a, const SegmentIndexEntry& b) { return a.offset < b.offset; });
    return out;
  }
  out.entries = out.index->entries_with_ids(ascending);
  std::erase_if(out.entries, [&](const SegmentIndexEntry& e) { return e.realm_id != realm_id; });
  return out;
}

Result<std::vector<std::string>> realm_record_lines(const Repository& repo,
                                                    std::string_view realm_id,
                                                    const std::set<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  const std::vector<std::string> wanted(ids.begin(), ids.end());
  RealmRecordEntries found = TRY(realm_record_entries(repo, realm_id, wanted));
  return repo.log().read_segment_lines_at(std::span<const SegmentIndexEntry>(found.entries));
}

Result<std::uint64_t> apply_remote_records(const Repository& repo, std::string_view realm_id,
                                           std::span<const std::string> lines) {
  std::vector<CheckedLine> checked;
  checked.reserve(lines.size());
  for (const std::string& line : lines) {
    tessal_core::model::SegmentRecord record = TRY(tessal_core::model::parse_segment_line(line));
    if (record.realm_id() != realm_id) {
      return Error(ErrorCode::Verification,
                   "record " + std::string(record.id()) + " belongs to realm " +
                       std::string(record.realm_id()) + ", not the realm being applied");
    }
    checked.push_back(CheckedLine{std::string(record.id()), line});
  }
  return apply_checked_records(repo, std::move(checked));
}

Result<std::vector<std::string>> ids_not_held(const Repository& repo,
                                              std::vector<std::string> ids) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(ids, [&](const std::string& id) { return index->contains(id); });
  return ids;
}

Result<std::uint64_t> apply_checked_records(const Repository& repo,
                                            std::vector<CheckedLine> records) {
  CheckedRecordsAppend append = TRY(CheckedRecordsAppend::begin(repo));
  TRY(append.add(std::move(records)));
  return append.commit();
}

Result<CheckedRecordsAppend> CheckedRecordsAppend::begin(const Repository& repo) {
  StoreLock lock = TRY(repo.lock_store());
  RecordLog log = repo.log();
  std::shared_ptr<const SegmentIndex> index = TRY(log.segment_index());
  return CheckedRecordsAppend(std::move(lock), std::move(log), std::move(index));
}

Status CheckedRecordsAppend::add(std::vector<CheckedLine> records) {
  // The ids the log held are looked up in its index; only the append's own are gathered here.
  std::vector<std::string> kept;
  kept.reserve(records.size());
  for (CheckedLine& record : records) {
    if (index_->contains(record.id) || !added_.insert(std::move(record.id)).second) continue;
    kept.push_back(std::move(record.line));
  }
  if (kept.empty()) return {};
  // One buffer of every line and its line feed, filled on every core (a clone's lines are
  // hundreds of megabytes), each line freed once copied.
  std::vector<std::size_t> ends(kept.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) ends[i] = total += kept[i].size() + 1;
  std::unique_ptr<char[]> buffer(new char[total]);
  const auto parts = shared_parts(kept.size(), 256);
  std::vector<char> feeds(parts.size(), 0);
  for_each_part(parts.size(), [&](std::size_t k) {
    for (std::size_t i = parts[k].first; i < parts[k].second; ++i) {
      std::string& line = kept[i];
      if (line.find('\n') != std::string::npos) feeds[k] = 1;
      char* at = buffer.get() + ends[i] - line.size() - 1;
      std::memcpy(at, line.data(), line.size());
      at[line.size()] = '\n';
      std::string().swap(line);
    }
  });
  if (std::find(feeds.begin(), feeds.end(), 1) != feeds.end()) {
    append_.reset();
    return Error("refusing to append a record line that holds a line feed to " +
                 display_path(log_.segment_path()));
  }
  // The store's durable append: the parts written as they come, one flush at commit, and on any
  // failure the log cut back to its length at the first part.
  if (!append_) append_.emplace(TRY(log_.begin_append(lock_)));
  Status wrote = append_->write(std::string_view(buffer.get(), total));
  if (!wrote.ok()) {
    append_.reset();
    return wrote;
  }
  appended_ += kept.size();
  return {};
}

Result<std::uint64_t> CheckedRecordsAppend::commit() {
  if (append_) {
    Status done = append_->commit();
    append_.reset();
    TRY(std::move(done));
  }
  return appended_;
}

}  // namespace txq::repo
