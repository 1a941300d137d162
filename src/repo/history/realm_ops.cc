#include "repo/history/realm_ops.h"

#include <algorithm>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/read/open.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

RealmOpsCache empty_table() {
  RealmOpsCache table;
  table.tail_blake3 = tessal_core::crypto::blake3_hex(std::string_view());
  return table;
}

// The cache file when it describes a prefix of the log up to `cut`, else an empty table. Only a
// failure to hash the log is an error; anything wrong with the file itself is silent.
Result<RealmOpsCache> read_cache_or_empty(const fs::path& store, const fs::path& path,
                                          std::uint64_t cut) {
  Result<CacheFileBytes> file = read_cache_file(path);
  if (!file.ok()) return empty_table();
  Result<RealmOpsCache> cache = tessal_core::json::from_str<RealmOpsCache>(file->bytes());
  if (!cache.ok() || cache->version != kRealmOpsCacheVersion || cache->segment_len > cut) {
    return empty_table();
  }
  const std::string tail = TRY(RecordLog(store).segment_tail_blake3(cache->segment_len));
  if (tail != cache->tail_blake3) return empty_table();
  return std::move(cache).value();
}

}  // namespace

Status write_json_cache(const fs::path& path, const RealmOpsCache& cache) {
  std::string bytes;
  bytes.reserve(128);
  TRY(tessal_core::json::append_compact(bytes, cache));
  return platform::write_atomic_cache(path, bytes);
}

std::vector<std::optional<Result<ChangePlaintext>>> open_change_envelopes(
    std::span<const ChangeEnvelope> envelopes,
    std::span<const tessal_core::model::RealmKeys* const> keys) {
  std::vector<std::optional<Result<ChangePlaintext>>> out(envelopes.size());
  for_each_shared(envelopes.size(), [&](std::size_t i) {
    Result<ChangePlaintext> opened = tessal_core::read::open_change(envelopes[i], *keys[i]);
    if (!opened.ok()) {
      opened = std::move(opened).error().context("failed to open change " + envelopes[i].id);
    }
    out[i].emplace(std::move(opened));
  });
  return out;
}

fs::path realm_ops_cache_path(const Repository& repo) {
  return repo.store() / kCacheDirName / kRealmOpsCacheName;
}

Result<RealmOpsList> realm_ops(const Repository& repo, std::string_view realm_id,
                               RealmOpsStats* stats) {
  RealmOpsStats unused;
  RealmOpsStats& stat = stats != nullptr ? *stats : unused;
  stat = {};
  const std::string realm(realm_id);
  OpsMemo& memo = *repo.memos().ops;

  std::optional<FileStamp> stamp;
  if (Result<FileStamp> now = repo.log().segment_stamp(); now.ok()) {
    stamp = *now;
    std::lock_guard guard(memo.mutex);
    if (memo.value && memo.value->stamp == *stamp) {
      auto it = memo.value->table->realms.find(realm);
      if (it != memo.value->table->realms.end()) {
        stat.memo_hit = true;
        stat.covered_len = memo.value->table->segment_len;
        stat.tail_blake3 = memo.value->table->tail_blake3;
        return RealmOpsList(memo.value->table, &it->second);
      }
    }
  }

  // The index's cut is where this table ends: it always closes a complete line and was read in
  // one piece, so records appended meanwhile are neither counted twice nor skipped.
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const std::uint64_t cut = index->covered_len();
  RealmOpsCache table = TRY(read_cache_or_empty(repo.store(), realm_ops_cache_path(repo), cut));

  const std::uint64_t scan_start = table.realms.contains(realm) ? table.segment_len : 0;
  const std::vector<SegmentIndexEntry> tail = index->entries_from(scan_start);
  std::vector<const SegmentIndexEntry*> selected;
  for (const SegmentIndexEntry& entry : tail) {
    if (entry.kind == "change" && entry.realm_id == realm) selected.push_back(&entry);
  }

  std::vector<CachedChangeOps>& list = table.realms[realm];
  std::size_t opened_ops = 0;
  if (!selected.empty()) {
    const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo, realm));
    std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(selected));
    std::vector<ChangeEnvelope> envelopes;
    envelopes.reserve(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const SegmentIndexEntry& entry = *selected[i];
      StoreRecord record = TRY(RecordLog::parse_known_record(entry, lines[i]));
      if (record.index() != StoreRecord::kChange) {
        return Error(ErrorCode::Corrupt, "record " + std::string(entry.id) +
                                             " is indexed as a change but parses as another kind");
      }
      envelopes.push_back(std::get<StoreRecord::kChange>(std::move(record)));
    }
    lines.clear();
    const std::vector<const tessal_core::model::RealmKeys*> key_of(envelopes.size(), &keys);
    std::vector<std::optional<Result<ChangePlaintext>>> opened =
        open_change_envelopes(envelopes, key_of);
    list.reserve(list.size() + selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
      // The first failure in log order is the one reported, as if opened one by one.
      ChangePlaintext plaintext = TRY(std::move(*opened[i]));
      opened_ops += plaintext.ops.size();
      list.push_back(CachedChangeOps{std::string(selected[i]->id), selected[i]->offset,
                                     std::move(plaintext.parents), plaintext.recorded_at,
                                     std::move(plaintext.ops)});
    }
    stat.opened = selected.size();
  }

  if (table.segment_len != cut) {
    // The other realms' lists end at the old length: drop them rather than extend them.
    std::erase_if(table.realms, [&](const auto& item) { return item.first != realm; });
    table.segment_len = cut;
    table.tail_blake3 = index->tail_blake3();
  }

  auto shared = std::make_shared<const RealmOpsCache>(std::move(table));
  RealmOpsList result(shared, &shared->realms.at(realm));
  stat.covered_len = shared->segment_len;
  stat.tail_blake3 = shared->tail_blake3;
  if (selected.size() >= kRealmOpsRewriteThreshold || opened_ops >= kRealmOpsRewriteOpsThreshold) {
    // A cache that cannot be written only costs a later call some decryption.
    if (create_cache_dir(repo.store()).ok()) {
      stat.cache_written = write_json_cache(realm_ops_cache_path(repo), *shared).ok();
    }
  }
  if (stamp) {
    std::lock_guard guard(memo.mutex);
    memo.value = OpsMemoEntry{*stamp, std::move(shared)};
  }
  return result;
}

}  // namespace txq::repo
