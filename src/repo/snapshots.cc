#include "repo/snapshots.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/json.h"
#include "repo/cache_files.h"
#include "repo/cache_reader.h"
#include "repo/repository.h"

namespace txq::repo {

using tessal_core::model::ChangeOp;
using tessal_core::model::DeleteFile;
using tessal_core::model::PutFile;

namespace {

// The stamps a cache is checked against, taken together.
struct SnapshotStamps {
  FileStamp segment;
  std::optional<FileStamp> view;
  std::optional<FileStamp> keychain;
};

// A value read past without being kept.
struct SkippedJson {};

// The cache file as status reads it: the claims, as large as the snapshot, are read past.
using CacheWithoutClaims = BasicViewSnapshotCache<SkippedJson>;
TXQ_JSON_STRUCT(CacheWithoutClaims, "ViewSnapshotCache", TXQ_REQ(version), TXQ_REQ(segment),
                TXQ_REQ(view), TXQ_REQ(keychain), TXQ_REQ(realms), TXQ_REQ(snapshot),
                TXQ_REQ(claims));

// The cache in the form its writer gives it, read without the general JSON reader; none when the
// text is in any other form. The claims are read (and checked) either way, and kept only when the
// cache type has room for them.
template <typename Cache>
std::optional<Cache> read_canonical_cache(std::string_view text) {
  constexpr bool kKeepClaims = std::is_same_v<Cache, ViewSnapshotCache>;
  CanonicalCacheReader r(text);
  Cache cache;
  std::uint64_t version = 0;
  if (!r.punct('{') || !r.key("version") || !r.uint64(version) || version > UINT32_MAX ||
      !r.punct(',') || !r.key("segment") || !r.stamp(cache.segment) || !r.punct(',') ||
      !r.key("view") || !r.stamp_or_null(cache.view) || !r.punct(',') || !r.key("keychain") ||
      !r.stamp_or_null(cache.keychain) || !r.punct(',') || !r.key("realms")) {
    return std::nullopt;
  }
  cache.version = static_cast<std::uint32_t>(version);
  const bool realms_read = r.array([&] {
    std::string_view id;
    if (!r.string(id)) return false;
    cache.realms.emplace_back(id);
    return true;
  });
  if (!realms_read || !r.punct(',') || !r.key("snapshot")) return std::nullopt;
  const bool files_read = r.sorted_object([&](std::string_view path) {
    SnapshotFile file;
    std::string_view realm_id, content_id, hash;
    if (!r.punct('{') || !r.key("realm_id") || !r.string(realm_id) || !r.punct(',') ||
        !r.key("content_id") || !r.string(content_id) || !r.punct(',') ||
        !r.key("plaintext_blake3") || !r.string(hash) || !r.punct(',') || !r.key("executable") ||
        !r.boolean(file.executable) || !r.punct('}')) {
      return false;
    }
    file.realm_id = realm_id;
    file.content_id = content_id;
    file.plaintext_blake3 = hash;
    cache.snapshot.emplace_hint(cache.snapshot.end(), path, std::move(file));
    return true;
  });
  if (!files_read || !r.punct(',') || !r.key("claims")) return std::nullopt;
  const bool claims_read = r.sorted_object([&](std::string_view path) {
    std::set<std::string>* ids = nullptr;
    if constexpr (kKeepClaims) {
      ids = &cache.claims.emplace_hint(cache.claims.end(), std::string(path), std::set<std::string>())
                 ->second;
    }
    std::string_view previous;
    return r.array([&] {
      std::string_view id;
      if (!r.string(id) || (!previous.empty() && !(previous < id))) return false;
      if (ids != nullptr) ids->emplace_hint(ids->end(), id);
      previous = id;
      return true;
    });
  });
  if (!claims_read || !r.punct('}') || !r.at_end()) return std::nullopt;
  return cache;
}

// The cache file of a view, parsed as Cache, when it is current; none on a miss. Only a stamp (or
// the view's realm set) that cannot be read is an error.
template <typename Cache>
Result<std::optional<Cache>> read_current_cache(const Repository& repo, std::string_view view) {
  // Absent, unreadable or unparsable: a miss either way.
  Result<CacheFileBytes> file = read_cache_file(repo.view_snapshot_cache_path(view));
  if (!file.ok()) return std::optional<Cache>();
  std::optional<Cache> quick = read_canonical_cache<Cache>(file->bytes());
  Result<Cache> cache =
      quick ? Result<Cache>(std::move(*quick)) : tessal_core::json::from_str<Cache>(file->bytes());
  file->data.reset();
  if (!cache.ok()) return std::optional<Cache>();

  bool source_matches;
  if (view == kReachViewName) {
    const FileStamp now = TRY(repo.keychain_stamp());
    source_matches = cache->keychain && *cache->keychain == now;
  } else {
    const FileStamp now = TRY(repo.view_stamp(view));
    source_matches = cache->view && *cache->view == now;
  }
  if (cache->version != kViewSnapshotCacheVersion) return std::optional<Cache>();
  const FileStamp segment = TRY(Repository::segment_stamp(repo.store()));
  if (!source_matches || segment != cache->segment) return std::optional<Cache>();
  if (view != kReachViewName) {
    // A stamp is length and modification time, and a file rewritten within one tick of the file
    // system's clock keeps its time: two views sharing a cache name (their names differ only in
    // replaced characters, so their files tend to have equal lengths) written in quick succession,
    // or one view rewritten so, have equal stamps. The snapshot depends on the realm set alone, so
    // a cache folded over another set is a miss.
    const std::set<std::string> realms = TRY(repo.observer_realms(view));
    if (!std::equal(realms.begin(), realms.end(), cache->realms.begin(), cache->realms.end())) {
      return std::optional<Cache>();
    }
  }
  return std::optional<Cache>(std::move(cache).value());
}

}  // namespace

ViewSnapshot fold_view_snapshot(const InterleavedOps& ops) {
  ViewSnapshot out;
  out.realms = ops.realms;
  for (const InterleavedOps::Change& item : ops.changes) {
    const std::string& realm = ops.realms[item.realm];
    for (const ChangeOp& op : item.change->ops) {
      if (const auto* put = std::get_if<PutFile>(&op)) {
        out.claims[put->path].insert(realm);
        out.files.insert_or_assign(put->path, SnapshotFile{realm, put->content_id,
                                                           put->plaintext_blake3, put->executable});
      } else {
        const std::string& path = std::get<DeleteFile>(op).path;
        if (auto it = out.claims.find(path); it != out.claims.end()) {
          it->second.erase(realm);
          if (it->second.empty()) out.claims.erase(it);
        }
        out.files.erase(path);
      }
    }
  }
  return out;
}

std::string view_snapshot_cache_file_name(std::string_view view) {
  return "view-" + cache_name_form(view) + ".json";
}

fs::path Repository::view_snapshot_cache_path(std::string_view view) const {
  return store_ / kCacheDirName / view_snapshot_cache_file_name(view);
}

Result<FileStamp> Repository::view_stamp(std::string_view view) const {
  TRY(check_view_name(view));
  return platform::file_stamp(view_path(view));
}

Result<FileStamp> Repository::keychain_stamp() const {
  return platform::file_stamp(store_ / kKeychainFileName);
}

Result<InterleavedOps> Repository::interleaved_ops(const std::set<std::string>& realm_ids) const {
  InterleavedOps out;
  out.realms.assign(realm_ids.begin(), realm_ids.end());
  out.lists.reserve(out.realms.size());
  std::size_t total = 0;
  for (const std::string& realm : out.realms) {
    out.lists.push_back(TRY(realm_ops(realm)));
    total += out.lists.back()->size();
  }
  out.changes.reserve(total);
  for (std::size_t r = 0; r < out.lists.size(); ++r) {
    for (const CachedChangeOps& change : *out.lists[r]) out.changes.push_back({r, &change});
  }
  std::stable_sort(out.changes.begin(), out.changes.end(),
                   [](const InterleavedOps::Change& a, const InterleavedOps::Change& b) {
                     return a.change->position < b.change->position;
                   });
  return out;
}

Result<ViewSnapshot> Repository::build_view_snapshot(std::string_view view) const {
  const std::set<std::string> realms = TRY(observer_realms(view));
  const InterleavedOps ops = TRY(interleaved_ops(realms));
  return fold_view_snapshot(ops);
}

Result<std::optional<ViewSnapshot>> Repository::read_view_snapshot_cache(std::string_view view,
                                                                         bool with_claims) const {
  if (with_claims) {
    std::optional<ViewSnapshotCache> cache =
        TRY(read_current_cache<ViewSnapshotCache>(*this, view));
    if (!cache) return std::optional<ViewSnapshot>();
    return std::optional<ViewSnapshot>(ViewSnapshot{
        std::move(cache->snapshot), std::move(cache->claims), std::move(cache->realms)});
  }
  std::optional<CacheWithoutClaims> cache =
      TRY(read_current_cache<CacheWithoutClaims>(*this, view));
  if (!cache) return std::optional<ViewSnapshot>();
  return std::optional<ViewSnapshot>(
      ViewSnapshot{std::move(cache->snapshot), {}, std::move(cache->realms)});
}

Result<ViewSnapshot> Repository::view_snapshot_with_realms(std::string_view view,
                                                           bool with_claims) const {
  if (std::optional<ViewSnapshot> cached = TRY(read_view_snapshot_cache(view, with_claims))) {
    return std::move(*cached);
  }
  // The stamps are taken before the fold, so that the cache never claims a newer log, view file or
  // keychain than the fold read (a record appended meanwhile only makes the cache stale). Their
  // errors come after the fold's, which name the actual problem (an unknown view, say).
  auto take_stamps = [&]() -> Result<SnapshotStamps> {
    SnapshotStamps stamps;
    stamps.segment = TRY(segment_stamp(store_));
    if (view == kReachViewName) {
      stamps.keychain = TRY(keychain_stamp());
    } else {
      stamps.view = TRY(view_stamp(view));
    }
    return stamps;
  };
  Result<SnapshotStamps> stamps = take_stamps();
  ViewSnapshot snapshot = TRY(build_view_snapshot(view));
  if (!stamps.ok()) return std::move(stamps).error();

  const fs::path dir = store_ / kCacheDirName;
  TRY(platform::create_dir_all(dir));
  ViewSnapshotCache cache{kViewSnapshotCacheVersion, stamps->segment, stamps->view,
                          stamps->keychain,          snapshot.realms, std::move(snapshot.files),
                          std::move(snapshot.claims)};
  Status written = write_json(view_snapshot_cache_path(view), cache);
  snapshot.files = std::move(cache.snapshot);
  if (with_claims) snapshot.claims = std::move(cache.claims);
  TRY(std::move(written));
  return snapshot;
}

Result<Snapshot> Repository::view_snapshot(std::string_view view) const {
  ViewSnapshot snapshot = TRY(view_snapshot_with_realms(view, /*with_claims=*/false));
  return std::move(snapshot.files);
}

}  // namespace txq::repo

// Read past: any value is accepted and nothing is kept. Never written.
template <>
struct tessal_core::json::Traits<txq::repo::SkippedJson> {
  static std::string expecting() { return "any value"; }
  static bool read_text(Cursor& c, txq::repo::SkippedJson&) { return c.ignore_value(); }
  static bool read_buf(Fail&, Value&&, txq::repo::SkippedJson&) { return true; }
  template <typename W>
  static bool write(W& w, const txq::repo::SkippedJson&) {
    w.null();
    return true;
  }
  static bool is_empty(const txq::repo::SkippedJson&) { return true; }
};
