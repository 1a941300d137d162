#include "repo/sync/store_side.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/json/schema.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"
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

namespace {

struct SyncDigest {
  std::uint64_t count = 0;
  std::string manifest_blake3;
};
TXQ_JSON_STRUCT(SyncDigest, "SyncDigest", TXQ_REQ(count), TXQ_REQ(manifest_blake3));

inline constexpr std::uint32_t kSyncDigestsVersion = 1;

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

}  // namespace

Result<std::vector<SyncRealmDigest>> sync_realm_digests(const Repository& repo) {
  SyncSide side = TRY(SyncSide::open(repo));
  return side.digests();
}

Result<SyncSide> SyncSide::open(const Repository& repo) {
  return SyncSide(repo, TRY(repo.log().segment_index()));
}

const SyncSide::ByRealm& SyncSide::by_realm() {
  if (!by_realm_) by_realm_ = index_->ids_by_realm();
  return *by_realm_;
}

std::span<const std::string_view> SyncSide::ids(std::string_view realm_id) {
  const ByRealm& all = by_realm();
  auto it = all.find(realm_id);
  if (it == all.end()) return {};
  return it->second;
}

Result<std::vector<SyncRealmDigest>> SyncSide::digests() {
  const Repository& repo = *repo_;
  const std::shared_ptr<const SegmentIndex>& index = index_;
  const fs::path path = repo.store() / kCacheDirName / kSyncDigestsCacheName;
  std::optional<SyncDigestsCache> cache;
  if (auto text = platform::read_file(path); text.ok()) {
    if (auto parsed = tessal_core::json::from_str<SyncDigestsCache>(*text);
        parsed.ok() && parsed->version == kSyncDigestsVersion &&
        parsed->segment_len == index->covered_len() &&
        parsed->tail_blake3 == index->tail_blake3()) {
      cache = std::move(*parsed);
    }
  }
  if (!cache) {
    // Every realm's ids, in id order from the index, each list hashed once.
    cache.emplace();
    cache->segment_len = index->covered_len();
    cache->tail_blake3 = index->tail_blake3();
    for (const auto& [realm, ids] : by_realm()) {
      cache->realms.emplace(std::string(realm),
                            SyncDigest{ids.size(), tessal_sync::manifest_blake3(ids)});
    }
    // A cache: losing it, or failing to write it, costs the next sync this computation.
    if (create_cache_dir(repo.store()).ok()) {
      if (auto text = tessal_core::json::to_compact(*cache); text.ok()) {
        (void)platform::write_atomic_cache(path, *text);
      }
    }
  }
  static const std::string kNone = tessal_sync::manifest_blake3(std::span<const std::string>());
  std::vector<SyncRealmDigest> out;
  for (tessal_core::model::RealmManifest& manifest : TRY(list_realms(repo))) {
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

Result<std::vector<std::string>> realm_record_lines(const Repository& repo,
                                                    std::string_view realm_id,
                                                    const std::set<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  RecordLog log = repo.log();
  std::shared_ptr<const SegmentIndex> index = TRY(log.segment_index());
  // Each id looked up in the index: a push of a few records reads a few lines.
  std::vector<SegmentIndexEntry> selected;
  for (const std::string& id : ids) {
    for (const SegmentIndexEntry& entry : index->entries_with_id(id)) {
      if (entry.realm_id == realm_id) selected.push_back(entry);
    }
  }
  std::sort(
      selected.begin(), selected.end(),
      [](const SegmentIndexEntry& a, const SegmentIndexEntry& b) { return a.offset < b.offset; });
  return log.read_segment_lines_at(std::span<const SegmentIndexEntry>(selected));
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

Result<std::uint64_t> apply_checked_records(const Repository& repo,
                                            std::vector<CheckedLine> records) {
  StoreLock lock = TRY(repo.lock_store());
  RecordLog log = repo.log();
  std::shared_ptr<const SegmentIndex> index = TRY(log.segment_index());
  // The ids the log holds are looked up in its index; only the batch's own are gathered here.
  std::unordered_set<std::string_view> added;
  std::vector<std::string> kept;
  for (CheckedLine& record : records) {
    if (index->contains(record.id) || !added.insert(record.id).second) continue;
    kept.push_back(std::move(record.line));
  }
  if (kept.empty()) return std::uint64_t{0};
  // The store's durable append: one write of every line, a flush, and on any failure the log cut
  // back to its length before the call.
  TRY(log.append_segment_lines(lock, kept));
  return static_cast<std::uint64_t>(kept.size());
}

}  // namespace txq::repo
