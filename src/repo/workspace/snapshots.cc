#include "repo/workspace/snapshots.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/json/text.h"
#include "core/json/writer.h"
#include "core/model/change.h"
#include "core_aliases.h"
#include "repo/store/cache_files.h"
#include "repo/store/cache_reader.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

// A view's cache is written a few thousand members at a time, through a rename and without
// flushing: a cache lost in a crash is rebuilt, and a crash leaves the old file, the new one or a
// torn one that no reader takes (a miss). A large tree's text held whole would weigh about as much
// as its snapshot.
constexpr std::size_t kCacheMembersPerPiece = 4096;

// A change recorded after a held snapshot: the view's id of its realm, and its operations.
struct TouchingChange {
  const std::string* realm;
  OpsView ops;
};

// One operation of such a change, on its path.
struct Touch {
  std::string_view path;
  const TouchingChange* change;
  std::size_t op;

  OpView operator*() const { return change->ops[op]; }
};

// The operations of `changes` on the paths the snapshot may show, sorted by path and, for each
// path, in the order they apply. A change of a realm that is not one of the view's is left out,
// as apply_change_to_snapshot leaves it. A recording of everything touches ordinary paths in path
// order already: those are then taken from the changes as they are, and no list of the touches
// is made (32 bytes apiece, and as many again to sort them, for a first recording of a large tree).
class Touches {
 public:
  Touches(const ViewSnapshot& held, std::span<const ChangeAfterSnapshot> changes);

  std::size_t size() const { return in_order_ ? starts_.back() : listed_.size(); }
  Touch at(std::size_t k) const {
    if (!in_order_) return listed_[k];
    const std::size_t c =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), k) -
                                 starts_.begin()) -
        1;
    const std::size_t op = k - starts_[c];
    return Touch{changes_[c].ops[op].path, &changes_[c], op};
  }

 private:
  std::vector<TouchingChange> changes_;
  bool in_order_ = true;
  std::vector<std::size_t> starts_;  // in order: where each change's touches start, then the end
  std::vector<Touch> listed_;        // else every touch, sorted
};

Touches::Touches(const ViewSnapshot& held, std::span<const ChangeAfterSnapshot> changes) {
  // The touches point at the changes' entries, which are not moved once made.
  changes_.reserve(changes.size());
  for (const ChangeAfterSnapshot& change : changes) {
    auto realm = std::lower_bound(held.realms.begin(), held.realms.end(), change.realm_id);
    if (realm == held.realms.end() || *realm != change.realm_id) continue;
    changes_.push_back(TouchingChange{&*realm, change.ops});
  }
  starts_.push_back(0);
  std::string_view last;
  for (const TouchingChange& change : changes_) {
    for (std::size_t i = 0; i < change.ops.size() && in_order_; ++i) {
      const std::string_view path = change.ops[i].path;
      in_order_ = is_ordinary_stored_path(path) && !(path < last);
      last = path;
    }
    starts_.push_back(starts_.back() + change.ops.size());
  }
  if (in_order_) return;
  listed_.reserve(starts_.back());
  starts_ = {};
  for (const TouchingChange& change : changes_) {
    for (std::size_t i = 0; i < change.ops.size(); ++i) {
      const std::string_view path = change.ops[i].path;
      if (is_ordinary_stored_path(path)) listed_.push_back(Touch{path, &change, i});
    }
  }
  std::stable_sort(listed_.begin(), listed_.end(),
                   [](const Touch& a, const Touch& b) { return a.path < b.path; });
}

// A path's file after one more operation on it.
void fold_file(std::optional<SnapshotFile>& file, const Touch& touch) {
  const OpView op = *touch;
  if (op.put) {
    file = SnapshotFile{*touch.change->realm, std::string(op.content_id()),
                        std::string(op.plaintext_blake3()), op.executable};
  } else {
    file.reset();
  }
}

// A path's claiming realms after one more operation on it; none when no realm claims it.
void fold_claims(std::optional<std::set<std::string>>& claims, const Touch& touch) {
  const std::string* realm = touch.change->realm;
  if ((*touch).put) {
    if (!claims) claims.emplace();
    claims->insert(*realm);
  } else if (claims) {
    claims->erase(*realm);
    if (claims->empty()) claims.reset();
  }
}

// The members of one of a held snapshot's maps (files or claims) with changes applied, in path
// order: a path no change touches as held, one that a change touches folded from its held state
// through each operation on it in turn. Only the member last given is held beside the map.
template <typename Map>
class MembersAfter {
 public:
  using Value = typename Map::mapped_type;
  using Fold = void (*)(std::optional<Value>&, const Touch&);

  MembersAfter(const Map& held, const Touches& touches, Fold fold)
      : it_(held.begin()), end_(held.end()), touches_(&touches), fold_(fold) {}

  // The next member; false past the last.
  bool next(std::string_view& path, const Value*& value) {
    for (;;) {
      const bool held_left = it_ != end_;
      if (!held_left && next_touch_ == touches_->size()) return false;
      if (next_touch_ == touches_->size() ||
          (held_left && std::string_view(it_->first) < touches_->at(next_touch_).path)) {
        path = it_->first;
        value = &it_->second;
        ++it_;
        return true;
      }
      path = touches_->at(next_touch_).path;
      state_.reset();
      if (held_left && it_->first == path) {
        state_ = it_->second;
        ++it_;
      }
      for (; next_touch_ < touches_->size(); ++next_touch_) {
        const Touch touch = touches_->at(next_touch_);
        if (touch.path != path) break;
        fold_(state_, touch);
      }
      if (state_) {
        value = &*state_;
        return true;
      }
    }
  }

  // How many members there are, counted on a copy.
  std::size_t count() const {
    if (touches_->size() == 0) return static_cast<std::size_t>(std::distance(it_, end_));
    MembersAfter copy = *this;
    std::size_t n = 0;
    std::string_view path;
    const Value* value = nullptr;
    while (copy.next(path, value)) ++n;
    return n;
  }

 private:
  typename Map::const_iterator it_;
  typename Map::const_iterator end_;
  const Touches* touches_;
  std::size_t next_touch_ = 0;
  Fold fold_;
  std::optional<Value> state_;
};

std::size_t pieces_for(std::size_t members) {
  return (members + kCacheMembersPerPiece - 1) / kCacheMembersPerPiece;
}

// Writes the next piece of members.
template <typename Members>
bool write_members(tessal_core::json::PrettyWriter& w, Members& members) {
  std::string_view path;
  const typename Members::Value* value = nullptr;
  for (std::size_t n = 0; n < kCacheMembersPerPiece && members.next(path, value); ++n) {
    if (!w.key(path) || !tessal_core::json::Traits<typename Members::Value>::write(w, *value)) {
      return false;
    }
  }
  return true;
}

// The cache's text, byte for byte what the general writer makes of the whole ViewSnapshotCache
// of the held snapshot with `changes` applied: the header and the opening of "snapshot", its
// members, the turn to "claims", their members, and the closing brackets.
Status write_snapshot_cache_file(const fs::path& path, const StampedViewSnapshot& held,
                                 std::span<const ChangeAfterSnapshot> changes) {
  using tessal_core::json::PrettyWriter;
  using tessal_core::json::Traits;
  const Touches touches(held.snapshot, changes);
  MembersAfter<Snapshot> files(held.snapshot.files, touches, fold_file);
  MembersAfter<RealmClaims> claims(held.snapshot.claims, touches, fold_claims);
  const std::size_t file_pieces = pieces_for(files.count());
  const std::size_t claim_pieces = pieces_for(claims.count());
  return write_checked_json_cache(
      path, file_pieces + claim_pieces + 3, [&](PrettyWriter& w, std::size_t k) {
        if (k == 0) {
          w.begin_object();
          w.key_trusted("version");
          w.uint(kViewSnapshotCacheVersion);
          w.key_trusted("segment");
          Traits<FileStamp>::write(w, held.segment);
          w.key_trusted("view");
          Traits<std::optional<FileStamp>>::write(w, held.view);
          w.key_trusted("keychain");
          Traits<std::optional<FileStamp>>::write(w, held.keychain);
          w.key_trusted("realms");
          if (!Traits<std::vector<std::string>>::write(w, held.snapshot.realms)) return false;
          w.key_trusted("snapshot");
          w.begin_object();
          return true;
        }
        if (k <= file_pieces) return write_members(w, files);
        if (k == file_pieces + 1) {
          w.end_object();
          w.key_trusted("claims");
          w.begin_object();
          return true;
        }
        if (k <= file_pieces + 1 + claim_pieces) return write_members(w, claims);
        w.end_object();
        w.end_object();
        return true;
      });
}

// The stamps a cache is checked against, taken together.
struct SnapshotStamps {
  FileStamp segment;
  std::optional<FileStamp> view;
  std::optional<FileStamp> keychain;
};

// A cache file's fields before the snapshot.
struct CacheHeader {
  std::uint32_t version = 0;
  FileStamp segment;
  std::optional<FileStamp> view;
  std::optional<FileStamp> keychain;
  std::vector<std::string> realms;
};

// A value read past without being kept.
struct SkippedJson {};

// The cache file as status reads it: the claims, as large as the snapshot, are read past.
using CacheWithoutClaims = BasicViewSnapshotCache<SkippedJson>;
TXQ_JSON_STRUCT(CacheWithoutClaims, "ViewSnapshotCache", TXQ_REQ(version), TXQ_REQ(segment),
                TXQ_REQ(view), TXQ_REQ(keychain), TXQ_REQ(realms), TXQ_REQ(snapshot),
                TXQ_REQ(claims));

// One file's value (the path is its key) in the writer's form.
bool read_snapshot_file(CanonicalCacheReader& r, SnapshotFileView& file,
                        std::string_view& content_id) {
  return r.punct('{') && r.key("realm_id") && r.string(file.realm_id) && r.punct(',') &&
         r.key("content_id") && r.string(content_id) && r.punct(',') && r.key("plaintext_blake3") &&
         r.string(file.plaintext_blake3) && r.punct(',') && r.key("executable") &&
         r.boolean(file.executable) && r.punct('}');
}

// One path's claiming realms, ascending, each through realm(id).
template <typename OnRealm>
bool read_claiming_realms(CanonicalCacheReader& r, OnRealm&& realm) {
  std::string_view previous;
  bool first = true;
  return r.array([&] {
    std::string_view id;
    if (!r.string(id) || (!first && !(previous < id))) return false;
    realm(id);
    previous = id;
    first = false;
    return true;
  });
}

// The header of a cache file in its writer's form, up to the end of "realms".
template <typename Header>
bool read_cache_header(CanonicalCacheReader& r, Header& header) {
  std::uint64_t version = 0;
  if (!r.punct('{') || !r.key("version") || !r.uint64(version) || version > UINT32_MAX ||
      !r.punct(',') || !r.key("segment") || !r.stamp(header.segment) || !r.punct(',') ||
      !r.key("view") || !r.stamp_or_null(header.view) || !r.punct(',') || !r.key("keychain") ||
      !r.stamp_or_null(header.keychain) || !r.punct(',') || !r.key("realms")) {
    return false;
  }
  header.version = static_cast<std::uint32_t>(version);
  const bool realms_read = r.array([&] {
    std::string_view id;
    if (!r.string(id)) return false;
    header.realms.emplace_back(id);
    return true;
  });
  return realms_read;
}

// Reads a cache file in the form its writer gives it: the header into `header`, then each file
// through files(path, file) and each claim through claims.path(path) and claims.realm(id). False
// for any other form, which the general JSON reader then reads.
template <typename Header, typename OnFile, typename Claims>
bool read_canonical_cache_text(std::string_view text, Header& header, OnFile&& files,
                               Claims&& claims) {
  CanonicalCacheReader r(text);
  if (!read_cache_header(r, header) || !r.punct(',') || !r.key("snapshot")) return false;
  const bool files_read = r.sorted_object([&](std::string_view path) {
    SnapshotFileView file;
    file.path = path;
    std::string_view content_id;
    if (!read_snapshot_file(r, file, content_id)) return false;
    files(file, content_id);
    return true;
  });
  if (!files_read || !r.punct(',') || !r.key("claims")) return false;
  const bool claims_read = r.sorted_object([&](std::string_view path) {
    claims.path(path);
    return read_claiming_realms(r, [&](std::string_view id) { claims.realm(id); });
  });
  return claims_read && r.punct('}') && r.at_end();
}

// Claims read past.
struct NoClaims {
  void path(std::string_view) {}
  void realm(std::string_view) {}
};

// Claims kept in a map.
struct ClaimsInto {
  RealmClaims& claims;
  std::set<std::string>* last = nullptr;
  void path(std::string_view path) {
    last = &claims.emplace_hint(claims.end(), std::string(path), std::set<std::string>())->second;
  }
  void realm(std::string_view id) { last->emplace_hint(last->end(), id); }
};

// The cache read quickly when it is in its writer's form; none otherwise.
template <typename Cache>
std::optional<Cache> read_canonical_cache(std::string_view text) {
  Cache cache;
  auto keep_file = [&](const SnapshotFileView& file, std::string_view content_id) {
    cache.snapshot.emplace_hint(cache.snapshot.end(), file.path,
                                SnapshotFile{std::string(file.realm_id), std::string(content_id),
                                             std::string(file.plaintext_blake3), file.executable});
  };
  bool read;
  if constexpr (std::is_same_v<Cache, ViewSnapshotCache>) {
    read = read_canonical_cache_text(text, cache, keep_file, ClaimsInto{cache.claims});
  } else {
    read = read_canonical_cache_text(text, cache, keep_file, NoClaims{});
  }
  if (!read) return std::nullopt;
  return cache;
}

// Whether a cache with this header describes the view as it is now. Only a stamp (or the view's
// realm set) that cannot be read is an error.
template <typename Header>
Result<bool> cache_is_current(const Repository& repo, std::string_view view, const Header& cache) {
  bool source_matches;
  if (view == kReachViewName) {
    const FileStamp now = TRY(keychain_stamp(repo));
    source_matches = cache.keychain && *cache.keychain == now;
  } else {
    const FileStamp now = TRY(view_stamp(repo, view));
    source_matches = cache.view && *cache.view == now;
  }
  if (cache.version != kViewSnapshotCacheVersion) return false;
  const FileStamp segment = TRY(repo.log().segment_stamp());
  if (!source_matches || segment != cache.segment) return false;
  if (view != kReachViewName) {
    // A stamp is length and modification time, and a file rewritten within one tick of the file
    // system's clock keeps its time: two views sharing a cache name (their names differ only in
    // replaced characters, so their files tend to have equal lengths) written in quick succession,
    // or one view rewritten so, have equal stamps. The snapshot depends on the realm set alone, so
    // a cache folded over another set is a miss.
    const std::set<std::string> realms = TRY(observer_realms(repo, view));
    if (!std::equal(realms.begin(), realms.end(), cache.realms.begin(), cache.realms.end())) {
      return false;
    }
  }
  return true;
}

// The cache file of a view, parsed as Cache, when it is current; none on a miss.
template <typename Cache>
Result<std::optional<Cache>> read_current_cache(const Repository& repo, std::string_view view) {
  // Absent, unreadable or unparsable: a miss either way.
  Result<CacheFileBytes> file = read_checked_cache_file(view_snapshot_cache_path(repo, view));
  if (!file.ok()) return std::optional<Cache>();
  std::optional<Cache> quick = read_canonical_cache<Cache>(file->bytes());
  Result<Cache> cache =
      quick ? Result<Cache>(std::move(*quick)) : tessal_core::json::from_str<Cache>(file->bytes());
  file->data.reset();
  if (!cache.ok()) return std::optional<Cache>();
  if (!TRY(cache_is_current(repo, view, *cache))) return std::optional<Cache>();
  return std::optional<Cache>(std::move(cache).value());
}

// A member of the cache's "snapshot" or "claims" object as its writer puts it: from the line break
// before the key to the end of the value. Empty when the key is not valid UTF-8.
template <typename T>
std::string cache_member_text(std::string_view key, const T& value) {
  std::string out;
  tessal_core::json::PrettyWriter w(out);
  w.begin_object();
  w.key_trusted("snapshot");
  w.begin_object();
  const std::size_t begin = out.size();
  if (!w.key(key) || !tessal_core::json::Traits<T>::write(w, value)) return {};
  return out.substr(begin);
}

}  // namespace

// A view's cache read at a few paths only: where its header ends and where each path's file and
// claims stand in its text, for putting the paths' new state in their place.
struct PartialSnapshotCache {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Members {
    Span file;
    Span claims;
  };
  CacheFileBytes file;
  std::size_t header_end = 0;  // where the line break before "snapshot" stands
  std::map<std::string, Members, std::less<>> paths;
};

namespace {

// A view's current cache, mapped for reading at a few paths: its header, and where its
// "snapshot" and "claims" objects begin in its text. None for a cache that is not current, or not
// in its writer's form around those objects.
struct CacheText {
  std::shared_ptr<PartialSnapshotCache> partial;
  CacheHeader header;
  std::size_t files_begin = 0;
  std::size_t claims_begin = 0;

  std::string_view text() const { return partial->file.bytes(); }
};

Result<std::optional<CacheText>> open_cache_text(const Repository& repo, std::string_view view) {
  using Out = std::optional<CacheText>;
  // Replaced whole by a rename, never cut in place: safe to map.
  constexpr std::size_t kMapAtLeast = 1u << 20;
  Result<CacheFileBytes> read =
      map_checked_cache_file(view_snapshot_cache_path(repo, view), kMapAtLeast);
  if (!read.ok()) return Out();
  CacheText out;
  out.partial = std::make_shared<PartialSnapshotCache>();
  out.partial->file = std::move(read).value();
  const std::string_view text = out.text();
  CanonicalCacheReader r(text);
  if (!read_cache_header(r, out.header)) return Out();
  constexpr std::string_view kSnapshotKey = ",\n  \"snapshot\": {";
  constexpr std::string_view kClaimsKey = "\n  \"claims\": {";
  if (text.substr(r.position(), kSnapshotKey.size()) != kSnapshotKey) return Out();
  out.partial->header_end = r.position() + 1;
  out.files_begin = out.partial->header_end;
  const std::optional<std::size_t> claims_begin =
      find_once(text, out.files_begin, text.size(), kClaimsKey);
  if (!claims_begin) return Out();
  out.claims_begin = *claims_begin;
  if (!TRY(cache_is_current(repo, view, out.header))) return Out();
  return Out(std::move(out));
}

// The key of a path's member in either object as the writer puts it, up to the space after its
// colon; empty for a key the writer escapes, which is not one the quick reader reads.
std::string member_key(const std::string& path) {
  std::string key("\n    ");
  tessal_core::json::append_quoted(key, path);
  if (key.size() != path.size() + 7) return {};
  key.append(": ");
  return key;
}

// A path's member in the "snapshot" object: where it stands and the file it holds.
struct FileMember {
  PartialSnapshotCache::Span span;
  SnapshotFile file;
};

// The member of `key` (member_key, then '{') in the "snapshot" object; none when the object does
// not hold it once in the writer's form.
std::optional<FileMember> file_member(const CacheText& cache, const std::string& path,
                                      const std::string& key) {
  const std::string_view text = cache.text();
  const std::optional<std::size_t> at = find_once(text, cache.files_begin, cache.claims_begin, key);
  if (!at) return std::nullopt;
  CanonicalCacheReader reader(text.substr(*at + key.size() - 1));
  SnapshotFileView view_of;
  std::string_view content_id;
  if (!read_snapshot_file(reader, view_of, content_id)) return std::nullopt;
  SnapshotFile file{std::string(view_of.realm_id), std::string(content_id),
                    std::string(view_of.plaintext_blake3), view_of.executable};
  const std::string file_text = cache_member_text(path, file);
  if (text.substr(*at, file_text.size()) != file_text) return std::nullopt;
  return FileMember{{*at, *at + file_text.size()}, std::move(file)};
}

// The cache read at `paths` when it is in its writer's form at each of them and holds each as a
// file (a line break stands only between tokens, so a member's line is found by its text alone):
// the snapshot holds just those paths. None otherwise (a path new to the view, say, or one whose
// key the writer escapes), and for a cache that is not current.
Result<std::optional<StampedViewSnapshot>> read_cache_at(const Repository& repo,
                                                         std::string_view view,
                                                         std::span<const std::string> paths) {
  using Out = std::optional<StampedViewSnapshot>;
  std::optional<CacheText> cache = TRY(open_cache_text(repo, view));
  if (!cache) return Out();
  const std::string_view text = cache->text();
  PartialSnapshotCache& partial = *cache->partial;
  StampedViewSnapshot out{ViewSnapshot{{}, {}, std::move(cache->header.realms), {}},
                          cache->header.segment, cache->header.view, cache->header.keychain,
                          cache->partial};
  for (const std::string& path : paths) {
    if (partial.paths.contains(path)) continue;
    std::string key = member_key(path);
    if (key.empty()) return Out();
    key.push_back('{');
    std::optional<FileMember> file = file_member(*cache, path, key);
    if (!file) return Out();

    key.back() = '[';
    const std::optional<std::size_t> claims_at =
        find_once(text, cache->claims_begin, text.size(), key);
    if (!claims_at) return Out();
    CanonicalCacheReader claims_reader(text.substr(*claims_at + key.size() - 1));
    std::set<std::string> realms;
    if (!read_claiming_realms(claims_reader, [&](std::string_view id) { realms.emplace(id); })) {
      return Out();
    }
    const std::string claims_text = cache_member_text(path, realms);
    if (text.substr(*claims_at, claims_text.size()) != claims_text) return Out();

    partial.paths.emplace(path, PartialSnapshotCache::Members{
                                    file->span, {*claims_at, *claims_at + claims_text.size()}});
    out.snapshot.files.emplace(path, std::move(file->file));
    out.snapshot.claims.emplace(path, std::move(realms));
  }
  return Out(std::move(out));
}

// The view's state at `paths` from the cache's text alone; none when the cache is not current or
// a path cannot be told from its text (a key the writer escapes, an object in another form).
Result<std::optional<std::map<std::string, std::optional<SnapshotFile>>>> read_cache_files_at(
    const Repository& repo, std::string_view view, const std::set<std::string>& paths) {
  using Files = std::map<std::string, std::optional<SnapshotFile>>;
  std::optional<CacheText> cache = TRY(open_cache_text(repo, view));
  if (!cache) return std::optional<Files>();
  const std::string_view files =
      cache->text().substr(cache->files_begin, cache->claims_begin - cache->files_begin);
  Files out;
  std::string quoted;
  for (const std::string& path : paths) {
    std::string key = member_key(path);
    if (key.empty()) return std::optional<Files>();
    key.push_back('{');
    if (std::optional<FileMember> file = file_member(*cache, path, key)) {
      out.emplace(path, std::move(file->file));
      continue;
    }
    // Absent only where the path's quoted text stands nowhere among the files: a member of it in
    // any other form holds that text as its key.
    quoted.clear();
    tessal_core::json::append_quoted(quoted, path);
    if (files.find(quoted) != std::string_view::npos) return std::optional<Files>();
    out.emplace(path, std::nullopt);
  }
  return std::optional<Files>(std::move(out));
}

// The edits that put the snapshot's state of the paths read into the cache's text, and its
// stamps into the header; none when that cannot be done in place (a path the snapshot holds that
// was not read, every member of an object removed), which leaves the old cache for the log to
// make stale.
std::optional<std::vector<TextEdit>> cache_edits_at(const PartialSnapshotCache& partial,
                                                    const StampedViewSnapshot& held) {
  for (const auto& [path, file] : held.snapshot.files) {
    if (!partial.paths.contains(path)) return std::nullopt;
  }
  for (const auto& [path, realms] : held.snapshot.claims) {
    if (!partial.paths.contains(path)) return std::nullopt;
  }
  const std::string_view text = partial.file.bytes();
  std::vector<TextEdit> edits;
  {
    // The header as the writer puts it before an empty snapshot.
    ViewSnapshotCache header{kViewSnapshotCacheVersion, held.segment, held.view, held.keychain,
                             held.snapshot.realms,      {},           {}};
    std::string header_text;
    tessal_core::json::PrettyWriter w(header_text);
    if (!tessal_core::json::Traits<ViewSnapshotCache>::write(w, header)) return std::nullopt;
    const std::size_t end = header_text.find("\n  \"snapshot\": ");
    if (end == std::string::npos) return std::nullopt;
    header_text.resize(end);
    edits.push_back(TextEdit{0, partial.header_end, std::move(header_text)});
  }
  // A member is put in place of its old text, or removed with the comma before it; one that
  // comes first in its object (or after members removed so), with the comma after it. The paths
  // are taken in the order their members stand in (both objects are sorted by path); `start_end`
  // is where the last member removed from the start of its object ended.
  auto put = [&](const PartialSnapshotCache::Span& span, std::string value,
                 std::size_t& start_end) {
    if (!value.empty()) {
      edits.push_back(TextEdit{span.begin, span.end, std::move(value)});
      return true;
    }
    if (text[span.begin - 1] != '{' && span.begin - 1 != start_end) {
      edits.push_back(TextEdit{span.begin - 1, span.end, {}});
      return true;
    }
    // The object would be left empty, which the writer puts on one line.
    if (text[span.end] != ',') return false;
    edits.push_back(TextEdit{span.begin, span.end + 1, {}});
    start_end = span.end;
    return true;
  };
  std::size_t files_start_end = std::string_view::npos;
  std::size_t claims_start_end = std::string_view::npos;
  for (const auto& [path, members] : partial.paths) {
    std::string file_text;
    std::string claims_text;
    if (auto file = held.snapshot.files.find(path); file != held.snapshot.files.end()) {
      file_text = cache_member_text(path, file->second);
      if (file_text.empty()) return std::nullopt;
    }
    if (auto claims = held.snapshot.claims.find(path); claims != held.snapshot.claims.end()) {
      claims_text = cache_member_text(path, claims->second);
      if (claims_text.empty()) return std::nullopt;
    }
    if (!put(members.file, std::move(file_text), files_start_end) ||
        !put(members.claims, std::move(claims_text), claims_start_end)) {
      return std::nullopt;
    }
  }
  return edits;
}

// Folds the view and rewrites its cache.
Result<StampedViewSnapshot> fold_and_cache_stamped(const Repository& repo, std::string_view view) {
  // The stamps are taken before the fold, so that the cache never claims a newer log, view file or
  // keychain than the fold read (a record appended meanwhile only makes the cache stale). Their
  // errors come after the fold's, which name the actual problem (an unknown view, say).
  auto take_stamps = [&]() -> Result<SnapshotStamps> {
    SnapshotStamps stamps;
    stamps.segment = TRY(repo.log().segment_stamp());
    if (view == kReachViewName) {
      stamps.keychain = TRY(keychain_stamp(repo));
    } else {
      stamps.view = TRY(view_stamp(repo, view));
    }
    return stamps;
  };
  Result<SnapshotStamps> stamps = take_stamps();
  ViewSnapshot snapshot = TRY(build_view_snapshot(repo, view));
  if (!stamps.ok()) return std::move(stamps).error();
  // The cache keeps the snapshot without the paths left out, so these are told once, when the
  // fold meets them.
  for (std::string& warning : snapshot.warnings) repo.add_warning(std::move(warning));
  snapshot.warnings.clear();

  const bool withheld = snapshot.withheld;
  StampedViewSnapshot out{std::move(snapshot), stamps->segment, stamps->view, stamps->keychain,
                          nullptr};
  // A fold that lacks changes for want of their key would outlive the key's arrival in a cache
  // stamped by the log.
  if (!withheld) TRY(write_view_snapshot_cache(repo, view, out));
  return out;
}

Result<ViewSnapshot> fold_and_cache(const Repository& repo, std::string_view view,
                                    bool with_claims) {
  ViewSnapshot snapshot = TRY(fold_and_cache_stamped(repo, view)).snapshot;
  if (!with_claims) snapshot.claims.clear();
  return snapshot;
}

// Applies one change's operations of realm to the fold so far: a put sets the path's file,
// whoever held it, and adds the realm to the path's claims; a delete removes the path's file,
// whoever held it, and the realm from its claims.
void apply_ops(ViewSnapshot& out, const std::string& realm, std::string_view change_id,
               OpsView ops) {
  for (const OpView op : ops) {
    std::string path(op.path);
    if (!is_ordinary_stored_path(path)) {
      out.warnings.push_back("warning: change " + std::string(change_id) + " holds the path " +
                             tessal_core::json::escape_controls(path) +
                             ", which no recording makes; it is left out of the snapshot\n");
      continue;
    }
    if (op.put) {
      out.claims[path].insert(realm);
      out.files.insert_or_assign(std::move(path),
                                 SnapshotFile{realm, std::string(op.content_id()),
                                              std::string(op.plaintext_blake3()), op.executable});
    } else {
      if (auto it = out.claims.find(path); it != out.claims.end()) {
        it->second.erase(realm);
        if (it->second.empty()) out.claims.erase(it);
      }
      out.files.erase(path);
    }
  }
}

}  // namespace

std::optional<ViewSnapshotCache> read_canonical_view_snapshot_cache(std::string_view text) {
  return read_canonical_cache<ViewSnapshotCache>(text);
}

ViewSnapshot fold_view_snapshot(const InterleavedOps& ops) {
  ViewSnapshot out;
  out.realms = ops.realms;
  for (const InterleavedOps::Change& item : ops.changes) {
    apply_ops(out, ops.realms[item.realm], item.change->id, item.change->ops);
  }
  return out;
}

void apply_change_to_snapshot(ViewSnapshot& snapshot, std::string_view realm_id,
                              std::string_view change_id, OpsView ops) {
  auto realm = std::lower_bound(snapshot.realms.begin(), snapshot.realms.end(), realm_id);
  if (realm == snapshot.realms.end() || *realm != realm_id) return;
  apply_ops(snapshot, *realm, change_id, ops);
}

std::string view_snapshot_cache_file_name(std::string_view view) {
  return std::string(kViewCachePrefix) + cache_name_form(view) + ".json";
}

fs::path view_snapshot_cache_path(const Repository& repo, std::string_view view) {
  return repo.store() / kCacheDirName / view_snapshot_cache_file_name(view);
}

Result<FileStamp> view_stamp(const Repository& repo, std::string_view view) {
  TRY(check_view_name(view));
  return platform::file_stamp(view_path(repo, view));
}

Result<FileStamp> keychain_stamp(const Repository& repo) {
  return platform::file_stamp(repo.store() / kKeychainFileName);
}

Result<InterleavedOps> interleaved_ops(const Repository& repo,
                                       const std::set<std::string>& realm_ids) {
  InterleavedOps out;
  out.realms.assign(realm_ids.begin(), realm_ids.end());
  out.lists.reserve(out.realms.size());
  std::size_t total = 0;
  const HistoryQuery history(repo);
  for (const std::string& realm : out.realms) {
    WithheldChanges withheld;
    out.lists.push_back(TRY(history.realm_changes(realm, &withheld)));
    out.withheld = out.withheld || !withheld.empty();
    total += out.lists.back()->size();
  }
  // Each realm's changes go in its fold order; the realms' sequences are merged by taking, of
  // the changes next in each, the one recorded earliest (then the smallest id, then the realm
  // first by id). The result depends on the history alone, never on the order a clone received
  // the records in.
  std::vector<std::vector<std::size_t>> orders;
  orders.reserve(out.lists.size());
  for (const RealmOpsList& list : out.lists) orders.push_back(realm_fold_order(*list));
  out.changes.reserve(total);
  const auto key = [&](std::size_t r, std::size_t k) {
    const CachedChangeOps& c = (*out.lists[r])[orders[r][k]];
    return std::tie(c.recorded_at, c.id);
  };
  std::vector<std::size_t> next(orders.size(), 0);
  for (;;) {
    std::optional<std::size_t> pick;
    for (std::size_t r = 0; r < orders.size(); ++r) {
      if (next[r] == orders[r].size()) continue;
      if (!pick || key(r, next[r]) < key(*pick, next[*pick])) pick = r;
    }
    if (!pick) break;
    out.changes.push_back({*pick, &(*out.lists[*pick])[orders[*pick][next[*pick]++]]});
  }
  return out;
}

Result<ViewSnapshot> build_view_snapshot(const Repository& repo, std::string_view view) {
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  const InterleavedOps ops = TRY(interleaved_ops(repo, realms));
  ViewSnapshot snapshot = fold_view_snapshot(ops);
  snapshot.withheld = ops.withheld;
  return snapshot;
}

Result<std::optional<ViewSnapshot>> read_view_snapshot_cache(const Repository& repo,
                                                             std::string_view view,
                                                             bool with_claims) {
  if (with_claims) {
    std::optional<ViewSnapshotCache> cache = TRY(read_current_cache<ViewSnapshotCache>(repo, view));
    if (!cache) return std::optional<ViewSnapshot>();
    return std::optional<ViewSnapshot>(ViewSnapshot{
        std::move(cache->snapshot), std::move(cache->claims), std::move(cache->realms), {}});
  }
  std::optional<CacheWithoutClaims> cache = TRY(read_current_cache<CacheWithoutClaims>(repo, view));
  if (!cache) return std::optional<ViewSnapshot>();
  return std::optional<ViewSnapshot>(
      ViewSnapshot{std::move(cache->snapshot), {}, std::move(cache->realms), {}});
}

Result<StampedViewSnapshot> stamped_view_snapshot(const Repository& repo, std::string_view view) {
  if (std::optional<ViewSnapshotCache> cache =
          TRY(read_current_cache<ViewSnapshotCache>(repo, view))) {
    return StampedViewSnapshot{
        ViewSnapshot{
            std::move(cache->snapshot), std::move(cache->claims), std::move(cache->realms), {}},
        cache->segment, cache->view, cache->keychain, nullptr};
  }
  return fold_and_cache_stamped(repo, view);
}

Result<StampedViewSnapshot> stamped_view_snapshot_at(const Repository& repo, std::string_view view,
                                                     std::span<const std::string> paths) {
  if (!paths.empty() && paths.size() <= kMostPathsReadAt) {
    if (std::optional<StampedViewSnapshot> held = TRY(read_cache_at(repo, view, paths))) {
      return std::move(*held);
    }
  }
  return stamped_view_snapshot(repo, view);
}

Result<std::map<std::string, std::optional<SnapshotFile>>> view_files_at(
    const Repository& repo, std::string_view view, const std::set<std::string>& paths) {
  if (paths.empty()) return std::map<std::string, std::optional<SnapshotFile>>();
  if (paths.size() <= kMostPathsReadAt) {
    if (auto files = TRY(read_cache_files_at(repo, view, paths))) return std::move(*files);
  }
  const Snapshot all = TRY(view_snapshot(repo, view));
  std::map<std::string, std::optional<SnapshotFile>> out;
  for (const std::string& path : paths) {
    auto it = all.find(path);
    out.emplace(path, it == all.end() ? std::nullopt : std::optional<SnapshotFile>(it->second));
  }
  return out;
}

Status write_view_snapshot_cache(const Repository& repo, std::string_view view,
                                 StampedViewSnapshot& snapshot) {
  return write_view_snapshot_cache_after(repo, view, snapshot, {});
}

Status write_view_snapshot_cache_after(const Repository& repo, std::string_view view,
                                       StampedViewSnapshot& snapshot,
                                       std::span<const ChangeAfterSnapshot> changes) {
  TRY(create_cache_dir(repo.store()));
  if (snapshot.partial) {
    // A few paths, held in maps: the edits in place are made from those maps.
    for (const ChangeAfterSnapshot& change : changes) {
      apply_change_to_snapshot(snapshot.snapshot, change.realm_id, change.change_id, change.ops);
    }
    std::optional<std::vector<TextEdit>> edits = cache_edits_at(*snapshot.partial, snapshot);
    if (!edits) return {};
    const std::optional<std::vector<std::string_view>> pieces =
        edited_text(snapshot.partial->file.bytes(), *edits);
    if (!pieces) return {};
    return write_checked_cache(view_snapshot_cache_path(repo, view), *pieces);
  }
  return write_snapshot_cache_file(view_snapshot_cache_path(repo, view), snapshot, changes);
}

Result<ViewSnapshot> view_snapshot_with_realms(const Repository& repo, std::string_view view,
                                               bool with_claims) {
  if (std::optional<ViewSnapshot> cached = TRY(read_view_snapshot_cache(repo, view, with_claims))) {
    return std::move(*cached);
  }
  return fold_and_cache(repo, view, with_claims);
}

Result<FlatSnapshot> flat_view_snapshot(const Repository& repo, std::string_view view) {
  FlatSnapshot flat;
  if (Result<CacheFileBytes> file = read_checked_cache_file(view_snapshot_cache_path(repo, view));
      file.ok()) {
    CacheHeader header;
    std::vector<SnapshotFileView> files;
    // Room for every file at once (a file takes well over 200 bytes of text); pages never written
    // cost nothing.
    files.reserve(file->size / 200);
    auto keep = [&](const SnapshotFileView& f, std::string_view) { files.push_back(f); };
    if (read_canonical_cache_text(file->bytes(), header, keep, NoClaims{})) {
      if (!TRY(cache_is_current(repo, view, header))) {
        flat.owned_ = TRY(fold_and_cache(repo, view, /*with_claims=*/false));
        flat.point_into_owned();
        return flat;
      }
      flat.files = std::move(files);
      flat.realms = std::move(header.realms);
      flat.text_ = std::move(file).value();
      return flat;
    }
  }
  // Another form: read the usual way (which folds on a miss).
  flat.owned_ = TRY(view_snapshot_with_realms(repo, view, /*with_claims=*/false));
  flat.point_into_owned();
  return flat;
}

void FlatSnapshot::point_into_owned() {
  files.clear();
  files.reserve(owned_.files.size());
  for (const auto& [path, file] : owned_.files) {
    files.push_back(SnapshotFileView{path, file.realm_id, file.plaintext_blake3, file.executable});
  }
  realms = owned_.realms;
}

Result<Snapshot> view_snapshot(const Repository& repo, std::string_view view) {
  ViewSnapshot snapshot = TRY(view_snapshot_with_realms(repo, view, /*with_claims=*/false));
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
