#include "repo/sync/store_side.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/model/records.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"

namespace txq::repo {

Result<std::vector<SyncRealmState>> sync_realm_states(const Repository& repo) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  std::map<std::string_view, std::vector<std::string>> by_realm;
  for (const SegmentIndexEntry& entry : index->entries()) {
    by_realm[entry.realm_id].emplace_back(entry.id);
  }
  std::vector<tessal_core::model::RealmManifest> realms = TRY(list_realms(repo));
  std::vector<SyncRealmState> states;
  for (tessal_core::model::RealmManifest& manifest : realms) {
    if (manifest.kind == tessal_core::model::RealmKind::Local) continue;
    SyncRealmState state;
    if (auto it = by_realm.find(manifest.id); it != by_realm.end()) {
      state.record_ids = std::move(it->second);
      by_realm.erase(it);
      std::sort(state.record_ids.begin(), state.record_ids.end());
      state.record_ids.erase(std::unique(state.record_ids.begin(), state.record_ids.end()),
                             state.record_ids.end());
    }
    state.manifest = std::move(manifest);
    states.push_back(std::move(state));
  }
  return states;
}

Result<std::vector<std::string>> realm_record_lines(const Repository& repo,
                                                    std::string_view realm_id,
                                                    const std::set<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  RecordLog log = repo.log();
  std::shared_ptr<const SegmentIndex> index = TRY(log.segment_index());
  std::vector<const SegmentIndexEntry*> selected;
  for (const SegmentIndexEntry& entry : index->entries()) {
    if (entry.realm_id == realm_id && ids.contains(std::string(entry.id)))
      selected.push_back(&entry);
  }
  return log.read_segment_lines_at(selected);
}

Result<std::uint64_t> apply_remote_records(const Repository& repo, std::string_view realm_id,
                                           std::span<const std::string> lines) {
  StoreLock lock = TRY(repo.lock_store());
  RecordLog log = repo.log();
  std::shared_ptr<const SegmentIndex> index = TRY(log.segment_index());
  std::unordered_set<std::string> held;
  held.reserve(index->size() + lines.size());
  for (const SegmentIndexEntry& entry : index->entries()) held.emplace(entry.id);
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    tessal_core::model::SegmentRecord record = TRY(tessal_core::model::parse_segment_line(line));
    if (record.realm_id() != realm_id) {
      return Error(ErrorCode::Verification,
                   "record " + std::string(record.id()) + " belongs to realm " +
                       std::string(record.realm_id()) + ", not the realm being applied");
    }
    if (!held.insert(std::string(record.id())).second) continue;
    kept.push_back(line);
  }
  if (kept.empty()) return std::uint64_t{0};
  // The store's durable append: one write of every line, a flush, and on any failure the log cut
  // back to its length before the call.
  TRY(log.append_segment_lines(lock, kept));
  return static_cast<std::uint64_t>(kept.size());
}

}  // namespace txq::repo
