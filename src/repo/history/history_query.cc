// The engine's questions to the history and the choice of the cache that answers each.
#include "repo/history/history_query.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_index.h"

namespace txq::repo {

namespace model = tessal_core::model;

Result<FilteredChanges> HistoryQuery::changes(const model::ChangeLogQuery& query) const {
  // The envelopes decide the realm and author filters; the path and time filters take the realm
  // summaries where they answer and the operations table otherwise.
  return reveal_changes_filtered(repo_, query);
}

Result<model::RevealedChange> HistoryQuery::change(std::string_view reference) const {
  return change_details(repo_, reference);
}

Result<model::ChangePlaintext> HistoryQuery::open(const model::ChangeEnvelope& change) const {
  return decrypt_change(repo_, change);
}

Result<model::ChangeEnvelope> HistoryQuery::change_to_amend(
    const std::optional<std::string>& reference) const {
  return resolve_change_for_amendment(repo_, reference);
}

Result<std::uint64_t> HistoryQuery::change_count() const {
  // The index knows how many lines are changes: counting them reads no line and no entry.
  const std::shared_ptr<const SegmentIndex> index = TRY(repo_.log().segment_index());
  return static_cast<std::uint64_t>(index->change_count());
}

Result<SupersessionMap> HistoryQuery::supersessions() const { return change_supersessions(repo_); }

Status HistoryQuery::ensure_not_superseded(const model::ChangeEnvelope& change) const {
  return ensure_change_not_superseded(repo_, change);
}

// The bound is inclusive. With changes recorded at 100, 200, 300, 400 and 500, since 200 gives
// 500, and since 600 visits nothing and gives none, which is a successful answer and not an error.
Result<std::optional<std::int64_t>> HistoryQuery::latest_recorded_since(std::string_view realm_id,
                                                                        std::int64_t since) const {
  const RealmSummaryPtr summary = TRY(realm_summary(repo_, realm_id));
  std::optional<std::int64_t> latest;
  for (std::size_t i : summary->changes_in_time(since, std::nullopt)) {
    // Starting from `since` cannot hide a change, because the visited ones are recorded at or
    // after it.
    latest = std::max(latest.value_or(since), summary->change(i).recorded_at);
  }
  // Asked after the loop because damage can come to light while entries are being read. Without
  // this check a cut-short walk would pass for a complete one, with a time that is too early or
  // none at all.
  if (summary->damaged()) {
    return Error("the summary of realm " + std::string(realm_id) +
                 " turned out damaged while it was read; run the command again");
  }
  return latest;
}

Result<std::vector<std::string>> HistoryQuery::heads(std::string_view realm_id) const {
  // The summary keeps the heads; without one that can tell, the change graph answers.
  Result<RealmSummaryPtr> summary = realm_summary(repo_, realm_id);
  // A failed summary is not returned as an error here; control falls through to the operations.
  if (summary.ok()) {
    // An empty list is still an answer and is returned as it is; only an absent one means that the
    // summary cannot tell.
    if (std::optional<std::vector<std::string>> heads = (*summary)->heads()) return *heads;
  }
  const RealmOpsList changes = TRY(realm_changes(realm_id));
  return analyze_merge(*changes, /*fold_lone_head=*/false).heads;
}

Result<RealmOpsList> HistoryQuery::realm_changes(std::string_view realm_id,
                                                 WithheldChanges* withheld) const {
  RealmOpsStats stats;
  RealmOpsList changes = TRY(realm_ops(repo_, realm_id, &stats));
  // Reached only on success, so after an error the caller's map is unchanged. On success its old
  // contents are replaced, not added to.
  if (withheld != nullptr) *withheld = std::move(stats.withheld);
  return changes;
}

// Goes by the change graph, unlike last_writers. If c1 writes a, c2 writes it again and c3 then
// branches off c1, the file at c3 is still the version of c1, although c2 stands earlier in the
// log than c3.
Result<FileAtChange> HistoryQuery::file_at(std::string_view reference, const fs::path& path) const {
  return file_bytes_at_change(repo_, reference, path);
}

DeltaBaseSource HistoryQuery::last_writers(std::string_view realm_id) const {
  DeltaBaseSource source;
  source.realm_id = std::string(realm_id);
  // The summary answers without the realm's operations; the table is the fallback where it
  // cannot be had.
  if (Result<RealmSummaryPtr> summary = realm_summary(repo_, realm_id); summary.ok()) {
    // The summary is shared, so the source keeps it alive after this call.
    source.paths = PathContents(std::move(summary).value());
  } else {
    Result<RealmOpsList> changes = realm_ops(repo_, realm_id);
    // The source then carries only the realm id. Without keys delta_base finds no base for any
    // path, so the caller needs no error branch.
    if (!changes.ok()) return source;
    source.paths = PathContents(**changes);
  }
  // Failing here leaves `keys` absent, which rules out a base even for paths whose content id is
  // known.
  if (Result<model::RealmKeys> keys = realm_keys(repo_, realm_id); keys.ok()) {
    source.keys = std::move(*keys);
  }
  return source;
}

// One source from last_writers serves many paths, so the realm's state is gathered once and not
// per path.
std::optional<DeltaBase> HistoryQuery::delta_base(const DeltaBaseSource& source,
                                                  std::string_view path) const {
  return delta_base_for(repo_, source, path);
}

// The request holds views, so the strings behind it must live until the call returns.
Result<std::vector<std::uint8_t>> HistoryQuery::content(const ContentRequest& request) const {
  return file_content(repo_, request.realm_id, request.content_id, request.plaintext_blake3,
                      request.byte_len, request.path);
}

Status HistoryQuery::write_content(
    const ContentRequest& request,
    const std::function<Status(tessal_core::crypto::ByteView)>& sink) const {
  return write_file_content(repo_, request.realm_id, request.content_id, request.plaintext_blake3,
                            request.byte_len, request.path, sink);
}

// The caller supplies the record and the keys, so no realm or content id is passed, and a caller
// that needs the bytes verified must compare the hash itself.
Result<std::vector<std::uint8_t>> HistoryQuery::content_of(
    const tessal_core::sealing::ContentRecord& record, const model::RealmKeys& keys,
    std::uint64_t limit) const {
  return decrypt_content(repo_, record, keys, limit);
}

// Called for its side effect on the caches, hence the dropped result.
void HistoryQuery::prepare(std::string_view realm_id) const {
  (void)realm_summary(repo_, realm_id);
}

// Takes no repository, so the choice is not tied to one handle. The three kinds of cache file are
// switched together.
void write_history_caches_beside(bool on) {
  build_index_files_beside(on);
  write_realm_ops_beside(on);
  write_summaries_beside(on);
}

// Nothing is verified here: pass only ids whose signatures have already been checked, since later
// opens rely on it.
void HistoryQuery::note_checked_changes(std::span<const std::string> ids) const {
  note_verified_changes(repo_, ids);
}

}  // namespace txq::repo
