// The change log, show and cat: changes are opened only where their plaintext is shown; the
// decisions of the filters come from the envelopes and the realm operations table.
#include "repo/history/history_log.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/review.h"
#include "core/read/graph.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "repo/history/change_stream.h"
#include "repo/history/content.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using model::ChangeEnvelope;
using model::ChangeLogQuery;
using model::ChangePlaintext;
using model::RealmKeys;
using model::RealmManifest;
using model::RevealedChange;
using model::StoreRecord;

// Each realm's keys, fetched once per call however many of its records are opened (the keychain
// behind them is read afresh on every fetch).
class KeyCache {
 public:
  explicit KeyCache(const Repository& repo) : repo_(repo) {}

  Result<const RealmKeys*> get(const std::string& realm_id) {
    auto it = keys_.find(realm_id);
    if (it == keys_.end()) it = keys_.emplace(realm_id, TRY(realm_keys(repo_, realm_id))).first;
    return &it->second;
  }

 private:
  const Repository& repo_;
  std::map<std::string, RealmKeys> keys_;
};

// The realm's operations by the offset of each change's line.
struct RealmTable {
  RealmOpsList ops;
  std::unordered_map<std::uint64_t, const CachedChangeOps*> by_offset;
};

// The changes of the realms in scope whose recorded time passes the query's bounds, in log order,
// picked from the realms' summaries: only the changes kept are looked up in the index, never all
// of its entries. None when a summary turned out damaged on the way (its file is gone, and the
// caller goes by the index instead).
Result<std::optional<std::vector<const SegmentIndexEntry*>>> changes_in_time(
    const Repository& repo, const SegmentIndex& index, std::span<const std::string> scope,
    const ChangeLogQuery& query, KeyCache& keys) {
  std::vector<std::pair<std::uint64_t, std::string>> picked;
  for (const std::string& realm_id : scope) {
    TRY(keys.get(realm_id));
    const RealmSummaryPtr summary = TRY(realm_summary(repo, realm_id));
    for (const std::size_t i : summary->changes_in_time(query.since, query.until)) {
      const RealmSummaryChange c = summary->change(i);
      if (c.position < index.covered_len()) picked.emplace_back(c.position, std::string(c.id));
    }
    if (summary->damaged()) return std::optional<std::vector<const SegmentIndexEntry*>>();
  }
  std::sort(picked.begin(), picked.end());
  std::vector<const SegmentIndexEntry*> out;
  out.reserve(picked.size());
  std::unordered_map<std::uint64_t, const SegmentIndexEntry*> by_offset;
  for (const auto& [position, id] : picked) {
    const SegmentIndexEntry* entry = index.at_offset(position);
    if (entry == nullptr || entry->id != id || entry->kind != "change") {
      // An id stored twice, or one too long for the summary to hold whole: found by its place.
      if (by_offset.empty()) {
        for (const SegmentIndexEntry& e : index.entries()) by_offset.emplace(e.offset, &e);
      }
      auto found = by_offset.find(position);
      if (found == by_offset.end() || found->second->kind != "change") continue;
      entry = found->second;
    }
    out.push_back(entry);
  }
  return std::optional(std::move(out));
}

// Whether a recorded time passes the query's bounds.
bool outside_time(const ChangeLogQuery& query, std::int64_t at) {
  return (query.since && at < *query.since) || (query.until && at > *query.until);
}

// One call of reveal_changes or reveal_changes_filtered: the candidate changes picked from the
// index and the realm caches, then read and opened.
class RevealJob {
 public:
  RevealJob(const Repository& repo, const ChangeLogQuery& query, bool skip_keyless,
            std::size_t batch = kChangeBatch)
      : repo_(repo), query_(query), skip_keyless_(skip_keyless), batch_(batch), keys_(repo) {}

  // The kept changes to the sink, a batch at a time.
  Status stream(const ChangeSink& sink);
  // The kept changes gathered whole.
  Result<FilteredChanges> run();

 private:
  // The candidates from the realm summaries' time order, where only the time filters apply and
  // every realm in scope is readable; none where they do not serve.
  Result<std::optional<std::vector<const SegmentIndexEntry*>>> pick_by_time();
  // Every change of the realms in scope, those of realms outside the reach left out (and named in
  // out_.skipped_realms); the realms kept.
  Result<std::set<std::string>> scan_candidates();
  // Leaves out the candidates whose time the summaries show outside the bounds.
  Status filter_by_time(const std::set<std::string>& readable);
  // Leaves out the candidates that did not operate on the query's path (or its earlier names).
  Status filter_by_path(const std::set<std::string>& readable);
  // Picks the candidates: every filter but the author's and what only the opened change tells.
  Status pick_candidates();
  // Reads and opens the candidates a batch at a time, handing those that pass the author and time
  // filters to `each`.
  Status open_candidates(const std::function<Status(std::vector<RevealedChange>& batch)>& each);
  // Whether the realm's stored summary holds the envelope's id at the entry's place: a summary
  // takes in only changes whose signatures were checked (or that were signed here), so that a long
  // log checks again only what the store has not taken in yet. An envelope whose fields no longer
  // name its id is checked all the same (open_change_envelopes derives it again).
  bool checked_before(const SegmentIndexEntry& entry, const ChangeEnvelope& envelope);
  // Opens one batch of candidates; changes sealed under a key generation this keychain lacks are
  // counted in `withheld` instead.
  Result<std::vector<RevealedChange>> open_batch(std::span<const SegmentIndexEntry* const> batch,
                                                 std::map<std::string, WithheldChanges>& withheld);

  const Repository& repo_;
  const ChangeLogQuery& query_;
  const bool skip_keyless_;
  // Candidates opened at a time: enough to keep every core busy opening them, few enough that a
  // long log is never held whole.
  const std::size_t batch_;
  KeyCache keys_;
  // Each realm's stored summary as checked_before found it (null where there is none).
  std::map<std::string, RealmSummaryPtr, std::less<>> checked_summaries_;
  std::optional<std::string> wanted_realm_;
  std::map<std::string, RealmManifest> realms_;
  std::shared_ptr<const SegmentIndex> index_;
  std::optional<std::set<std::string>> reach_;
  std::vector<const SegmentIndexEntry*> candidates_;
  PathHistory history_;
  FilteredChanges out_;
};

Result<std::optional<std::vector<const SegmentIndexEntry*>>> RevealJob::pick_by_time() {
  std::vector<std::string> scope;
  if (wanted_realm_) {
    scope.push_back(*wanted_realm_);
  } else {
    for (const auto& [id, manifest] : realms_) scope.push_back(id);
  }
  if (skip_keyless_ && !wanted_realm_) {
    reach_ = TRY(reach_realms(repo_));
    if (!std::all_of(scope.begin(), scope.end(),
                     [&](const std::string& id) { return reach_->contains(id); })) {
      return std::optional<std::vector<const SegmentIndexEntry*>>();
    }
  }
  return changes_in_time(repo_, *index_, scope, query_, keys_);
}

Result<std::set<std::string>> RevealJob::scan_candidates() {
  std::vector<std::string> realm_order;  // realms with candidates, by first change
  std::set<std::string> seen;
  for (const SegmentIndexEntry& entry : index_->entries()) {
    if (entry.kind != "change" || !realms_.contains(std::string(entry.realm_id))) continue;
    if (wanted_realm_ && entry.realm_id != *wanted_realm_) continue;
    candidates_.push_back(&entry);
    if (seen.insert(std::string(entry.realm_id)).second) realm_order.emplace_back(entry.realm_id);
  }
  std::set<std::string> readable;
  for (const std::string& realm_id : realm_order) {
    if (skip_keyless_ && !wanted_realm_) {
      if (!reach_) reach_ = TRY(reach_realms(repo_));
      if (!reach_->contains(realm_id)) {
        out_.skipped_realms.push_back(realms_.at(realm_id).name);
        continue;
      }
    }
    TRY(keys_.get(realm_id));
    readable.insert(realm_id);
  }
  std::sort(out_.skipped_realms.begin(), out_.skipped_realms.end());
  std::erase_if(candidates_, [&](const SegmentIndexEntry* e) {
    return !readable.contains(std::string(e->realm_id));
  });
  return readable;
}

Status RevealJob::filter_by_time(const std::set<std::string>& readable) {
  std::map<std::string, RealmSummaryPtr, std::less<>> summaries;
  for (const std::string& realm_id : readable) {
    summaries[realm_id] = TRY(realm_summary(repo_, realm_id));
  }
  std::erase_if(candidates_, [&](const SegmentIndexEntry* e) {
    const RealmSummary& summary = *summaries.at(std::string(e->realm_id));
    const std::size_t i = summary.lower_bound_position(e->offset);
    // A change the summary does not hold is opened and its time checked later.
    if (i == summary.size() || summary.change(i).position != e->offset) return false;
    return outside_time(query_, summary.change(i).recorded_at);
  });
  return {};
}

Status RevealJob::filter_by_path(const std::set<std::string>& readable) {
  std::map<std::string, RealmTable> tables;
  for (const std::string& realm_id : readable) {
    RealmTable& table = tables[realm_id];
    table.ops = TRY(realm_ops(repo_, realm_id));
    table.by_offset.reserve(table.ops->size());
    for (const CachedChangeOps& change : *table.ops) table.by_offset[change.position] = &change;
    trace_path_simplified(*table.ops, *query_.path, history_);
  }
  std::erase_if(candidates_, [&](const SegmentIndexEntry* e) {
    if (!history_.change_ids.contains(std::string(e->id))) return true;
    const RealmTable& table = tables.at(std::string(e->realm_id));
    auto found = table.by_offset.find(e->offset);
    // A change the table does not hold is opened and its time checked later.
    if (found == table.by_offset.end()) return false;
    return outside_time(query_, found->second->recorded_at);
  });
  return {};
}

bool RevealJob::checked_before(const SegmentIndexEntry& entry, const ChangeEnvelope& envelope) {
  auto it = checked_summaries_.find(entry.realm_id);
  if (it == checked_summaries_.end()) {
    // A summary that cannot be had only means checking every signature.
    Result<RealmSummaryPtr> stored = stored_realm_summary(repo_, entry.realm_id);
    it =
        checked_summaries_
            .emplace(std::string(entry.realm_id), stored.ok() ? std::move(stored).value() : nullptr)
            .first;
  }
  const RealmSummary* summary = it->second.get();
  return summary != nullptr && envelope.realm_id == entry.realm_id &&
         summary->took_in(entry.offset, envelope.id);
}

Result<std::vector<RevealedChange>> RevealJob::open_batch(
    std::span<const SegmentIndexEntry* const> batch,
    std::map<std::string, WithheldChanges>& withheld) {
  std::vector<ChangeEnvelope> envelopes = TRY(read_change_envelopes(repo_.log(), batch));
  // A change sealed under a key generation this keychain lacks is left out with a warning, as
  // a realm without a key is.
  std::vector<ChangeEnvelope> readable;
  std::vector<const RealmKeys*> readable_keys;
  std::vector<std::uint8_t> checked;
  std::vector<std::uint8_t> signer_matched;
  std::vector<std::uint8_t> readable_signer_matched;
  readable.reserve(envelopes.size());
  readable_keys.reserve(envelopes.size());
  checked.reserve(envelopes.size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    ChangeEnvelope& envelope = envelopes[i];
    // A change signed by someone else may still be written by the author the query names: an
    // imported change keeps its author inside the sealed plaintext. Those are decided once open.
    const bool signer_matches =
        !query_.author || review_author_matches(envelope.author, *query_.author);
    signer_matched.push_back(signer_matches ? 1 : 0);
    const RealmKeys* held = TRY(keys_.get(envelope.realm_id));
    if (held->for_generation(envelope.key_generation) == nullptr) {
      ++withheld[envelope.realm_id][envelope.key_generation];
      continue;
    }
    checked.push_back(checked_before(*batch[i], envelope) ? 1 : 0);
    readable_signer_matched.push_back(signer_matched.back());
    readable.push_back(std::move(envelope));
    readable_keys.push_back(held);
  }
  std::vector<std::optional<Result<ChangePlaintext>>> opened =
      open_change_envelopes(readable, readable_keys, checked);
  std::vector<RevealedChange> out;
  out.reserve(readable.size());
  for (std::size_t i = 0; i < readable.size(); ++i) {
    ChangeEnvelope& envelope = readable[i];
    // The first failure in log order is the one reported, as if opened one by one.
    if (!opened[i]->ok()) {
      if (sealed_not_to_open(envelope, opened[i]->error())) {
        ++withheld[envelope.realm_id][envelope.key_generation];
        continue;
      }
      return change_open_failure(std::move(*opened[i]).error(), envelope,
                                 repo_.log().segment_path());
    }
    ChangePlaintext plaintext = std::move(*opened[i]).value();
    if (outside_time(query_, plaintext.recorded_at)) continue;
    if (readable_signer_matched[i] == 0 && !origin_author_matches(plaintext, *query_.author)) {
      continue;
    }
    std::string realm_name = realms_.at(envelope.realm_id).name;
    out.push_back(RevealedChange{std::move(envelope), std::move(plaintext), std::move(realm_name)});
  }
  return out;
}

Status RevealJob::open_candidates(
    const std::function<Status(std::vector<RevealedChange>& batch)>& each) {
  std::map<std::string, WithheldChanges> withheld;
  Status done;
  for (std::size_t at = 0; at < candidates_.size() && done.ok(); at += batch_) {
    const std::size_t n = std::min(batch_, candidates_.size() - at);
    Result<std::vector<RevealedChange>> batch =
        open_batch(std::span<const SegmentIndexEntry* const>(candidates_).subspan(at, n), withheld);
    done = batch.ok() ? each(*batch) : Status(std::move(batch).error());
  }
  for (const auto& [realm_id, generations] : withheld) {
    Result<const RealmKeys*> keys = keys_.get(realm_id);
    repo_.add_warning(
        withheld_warning(realms_.at(realm_id).name, generations, keys.ok() ? *keys : nullptr));
  }
  return done;
}

Status RevealJob::pick_candidates() {
  if (query_.realm) wanted_realm_ = TRY(resolve_realm(repo_, *query_.realm)).id;
  realms_ = TRY(realms_by_id(repo_));
  index_ = TRY(repo_.log().segment_index());
  const bool by_time_only = !query_.path && (query_.since || query_.until);
  // The time filters alone need each change's time, which the realm summaries hold. Where every
  // realm in scope is readable (none has to be named as skipped) the candidates come from them.
  std::optional<std::vector<const SegmentIndexEntry*>> picked;
  if (by_time_only) picked = TRY(pick_by_time());
  if (picked) {
    candidates_ = std::move(*picked);
    return {};
  }
  const std::set<std::string> readable = TRY(scan_candidates());
  // The path and time filters are decided on the realm summaries or operations table, so that
  // only the changes shown are opened.
  if (by_time_only) {
    TRY(filter_by_time(readable));
  } else if (query_.path) {
    TRY(filter_by_path(readable));
  }
  return {};
}

Status RevealJob::stream(const ChangeSink& sink) {
  TRY(pick_candidates());
  TRY(sink.begin(out_.skipped_realms, history_.path_then));
  return open_candidates(sink.changes);
}

// `skip_keyless`: a realm outside the reach is skipped (and named) instead of failing the call; a
// realm the query names never is.
Result<FilteredChanges> RevealJob::run() {
  TRY(pick_candidates());
  TRY(open_candidates([&](std::vector<RevealedChange>& batch) {
    if (out_.changes.empty()) {
      out_.changes = std::move(batch);
    } else {
      std::move(batch.begin(), batch.end(), std::back_inserter(out_.changes));
    }
    return Status();
  }));
  if (query_.path) {
    std::set<std::string_view> kept;
    for (const RevealedChange& change : out_.changes) kept.insert(change.envelope.id);
    std::erase_if(history_.path_then, [&](const auto& item) { return !kept.contains(item.first); });
    out_.path_then = std::move(history_.path_then);
  }
  return std::move(out_);
}

// reveal_changes and reveal_changes_filtered.
Result<FilteredChanges> reveal_matching(const Repository& repo, const ChangeLogQuery& query,
                                        bool skip_keyless) {
  return RevealJob(repo, query, skip_keyless).run();
}

// The first change record with exactly this id, or null.
const SegmentIndexEntry* change_entry(const SegmentIndex& index, std::string_view id) {
  const SegmentIndexEntry* first = index.first_with_id(id);
  if (first == nullptr || first->kind == "change") return first;
  // Records of different kinds cannot share an id unless one was forged; look past it anyway.
  for (const SegmentIndexEntry& entry : index.entries()) {
    if (entry.kind == "change" && entry.id == id) return &entry;
  }
  return nullptr;
}

Result<ChangeEnvelope> read_change(const Repository& repo, const SegmentIndexEntry& entry) {
  const SegmentIndexEntry* const ptr = &entry;
  std::vector<ChangeEnvelope> one =
      TRY(read_change_envelopes(repo.log(), std::span<const SegmentIndexEntry* const>(&ptr, 1)));
  return std::move(one.front());
}

}  // namespace

Result<std::vector<RevealedChange>> reveal_changes(const Repository& repo) {
  FilteredChanges all = TRY(reveal_matching(repo, ChangeLogQuery{}, /*skip_keyless=*/false));
  return std::move(all.changes);
}

Result<FilteredChanges> reveal_changes_filtered(const Repository& repo,
                                                const ChangeLogQuery& query) {
  return reveal_matching(repo, query, /*skip_keyless=*/true);
}

Status stream_changes_filtered(const Repository& repo, const ChangeLogQuery& query,
                               const ChangeSink& sink, std::size_t batch) {
  return RevealJob(repo, query, /*skip_keyless=*/true, std::max<std::size_t>(batch, 1))
      .stream(sink);
}

namespace {

// What the last of `ops` that operates on path leaves there, written by change_id: the file, or
// none for a delete; unset where no operation touches the path.
std::optional<std::optional<tessal_core::read::FoldedFile>> last_op_on(
    const std::vector<model::ChangeOp>& ops, std::string_view path, const std::string& change_id) {
  for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
    if (const auto* put = std::get_if<model::PutFile>(&*op)) {
      if (put->path == path) {
        return tessal_core::read::FoldedFile{put->content_id, put->plaintext_blake3, put->byte_len,
                                             put->executable, change_id};
      }
    } else if (std::get<model::DeleteFile>(*op).path == path) {
      return std::optional<tessal_core::read::FoldedFile>();
    }
  }
  return std::nullopt;
}

// The walk, each change decrypted without its signature checked; `opened_envelopes` gets every
// change it read, in order (the one that failed to open included).
Result<WalkedFileState> walk_file_state_unverified(const Repository& repo,
                                                   std::string_view change_id,
                                                   std::string_view path, std::size_t limit,
                                                   std::vector<ChangeEnvelope>& opened_envelopes) {
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  WalkedFileState out;
  const SegmentIndexEntry* start = change_entry(*index, change_id);
  if (start == nullptr) return out;
  const std::string realm_id(start->realm_id);
  KeyCache keys(repo);
  const RealmKeys* realm_keys = TRY(keys.get(realm_id));

  // The reached changes not yet opened, latest in the log first: on a straight line of single
  // parents, each stored before its child, the first one that operates on the path is the last
  // such operation in fold order among all the ancestors.
  std::priority_queue<std::pair<std::uint64_t, const SegmentIndexEntry*>> pending;
  std::set<std::string, std::less<>> reached{std::string(start->id)};
  pending.emplace(start->offset, start);
  while (!pending.empty()) {
    if (out.opened == limit) return out;
    const SegmentIndexEntry* entry = pending.top().second;
    pending.pop();
    const ChangeEnvelope& envelope = opened_envelopes.emplace_back(TRY(read_change(repo, *entry)));
    Result<ChangePlaintext> opened =
        tessal_core::read::open_change_unverified(envelope, *realm_keys);
    if (!opened.ok()) {
      return change_open_failure(std::move(opened).error(), envelope, repo.log().segment_path());
    }
    ++out.opened;
    if (auto last = last_op_on(opened->ops, path, envelope.id)) {
      out.decided = true;
      out.file = std::move(*last);
      return out;
    }
    // Past a change with several parents, the last writer in log order need not be the one the
    // fold order puts last: the operations table decides.
    if (!opened->parents || opened->parents->size() > 1) return out;
    for (const std::string& parent : *opened->parents) {
      if (!reached.emplace(parent).second) continue;
      // The parent is mostly the realm's change just before: looked for among the neighbours
      // first, then by id.
      constexpr std::size_t kNeighbours = 8;
      const SegmentIndexEntry* found = index->near_before(parent, entry->offset, kNeighbours);
      if (found == nullptr || found->kind != "change") found = change_entry(*index, parent);
      // A parent outside the realm is no ancestor here, as in the realm's own graph.
      if (found == nullptr || found->realm_id != realm_id) continue;
      if (found->offset >= entry->offset) return out;
      pending.emplace(found->offset, found);
    }
  }
  out.decided = true;  // the path was never operated on in the change's ancestry
  return out;
}

}  // namespace

Result<WalkedFileState> walk_file_state(const Repository& repo, std::string_view change_id,
                                        std::string_view path, std::size_t limit) {
  // Each change is decrypted as the walk reaches it, to learn where to go next, and the
  // signatures of all it opened are checked after it, in one pass, before anything it found is
  // used: the first change (in the order opened) that does not check out, or else the walk's own
  // failure, is reported, as a walk that checked each change before decrypting it would. The
  // checks run back to back, not between reads and decryptions, which costs less (helper threads
  // cost more than they save for the few hundred checks a walk makes at most).
  std::vector<ChangeEnvelope> opened;
  Result<WalkedFileState> walked = walk_file_state_unverified(repo, change_id, path, limit, opened);
  for (const ChangeEnvelope& envelope : opened) {
    Status checked = tessal_core::sealing::verify_change_envelope(envelope);
    if (!checked.ok()) {
      return change_open_failure(std::move(checked).error(), envelope, repo.log().segment_path());
    }
  }
  return walked;
}

Result<std::optional<WalkedFileState>> summary_file_state(const Repository& repo,
                                                          const ChangeEnvelope& change,
                                                          std::string_view path) {
  const Result<RealmSummaryPtr> found = stored_realm_summary(repo, change.realm_id);
  if (!found.ok() || *found == nullptr || !(*found)->history_known()) return std::nullopt;
  const RealmSummary& summary = **found;
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* start = change_entry(*index, change.id);
  if (start == nullptr) return std::nullopt;
  if (!summary.took_in(start->offset, change.id)) return std::nullopt;
  const std::size_t i = summary.lower_bound_position(start->offset);
  // Only where the path's last writer lies on the straight run ending at the change is it the
  // first ancestor the walk would meet; elsewhere the walk decides.
  const std::optional<std::size_t> last = summary.last_change_on(path, i);
  // The change asked for is where the summary took it in, so its signature is checked again only
  // where its fields no longer name its id, as `log` does; it is checked before any answer.
  auto check_asked = [&]() -> Status {
    Status checked = verify_change_once(change, /*checked_before=*/true);
    if (!checked.ok()) {
      return change_open_failure(std::move(checked).error(), change, repo.log().segment_path());
    }
    return {};
  };
  if (!last) {
    // A path no change of the realm ever put or deleted is absent as of each of them, wherever
    // their parents lie: the answer needs neither the walk nor the realm's whole table.
    if (summary.last_change_on(path, summary.size() - 1) || summary.damaged()) return std::nullopt;
    TRY(check_asked());
    return WalkedFileState{true, std::nullopt, 0};
  }
  if (*last < summary.run_start(i) || summary.damaged()) return std::nullopt;
  const RealmSummaryChange writer = summary.change(*last);
  const SegmentIndexEntry* entry = change_entry(*index, writer.id);
  if (entry == nullptr || entry->offset != writer.position || summary.damaged()) {
    return std::nullopt;
  }
  // The change asked for and the one that wrote the path are the only ones opened; the ones
  // between are known from the summary alone. The writer too is where the summary took it in.
  TRY(check_asked());
  // A change that wrote the path itself is not read from the log again (a first recording of a
  // tree makes one large change that every file of it names), nor are its bytes hashed again:
  // they were just checked.
  std::optional<ChangeEnvelope> read;
  if (writer.id != change.id) read = TRY(read_change(repo, *entry));
  const ChangeEnvelope& envelope = read ? *read : change;
  const ChangePlaintext plaintext =
      read ? TRY(decrypt_change(repo, envelope, /*checked_before=*/true))
           : TRY(decrypt_checked_change(repo, envelope));
  std::optional<std::optional<tessal_core::read::FoldedFile>> state =
      last_op_on(plaintext.ops, path, envelope.id);
  if (!state) return std::nullopt;
  return WalkedFileState{true, std::move(*state), 1};
}

Result<RevealedChange> change_details(const Repository& repo, std::string_view reference) {
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  // One change stored twice is one change, not an ambiguity. The index's prefix lookup settles
  // the common case (a full id, or a prefix of one record); only a prefix shared by several
  // records needs their kinds.
  const SegmentIndexEntry* found = nullptr;
  const std::vector<std::string_view> ids = index->ids_with_prefix(reference, 2);
  if (ids.size() == 1) {
    found = change_entry(*index, ids.front());
  } else if (ids.size() > 1) {
    for (const SegmentIndexEntry& entry : index->entries()) {
      if (entry.kind != "change" || !entry.id.starts_with(reference)) continue;
      if (found != nullptr && found->id != entry.id) {
        return Error(ErrorCode::Conflict,
                     "change prefix " + std::string(reference) + " is ambiguous");
      }
      if (found == nullptr) found = &entry;
    }
  }
  if (found == nullptr && looks_like_git_hash(reference)) {
    // No change id is hex alone: the reference names the git commit a change was imported from.
    std::optional<RevealedChange> imported = TRY(change_by_origin_commit(repo, reference));
    if (imported) return std::move(*imported);
    return Error(ErrorCode::NotFound, "unknown change " + std::string(reference) +
                                          "; no imported change comes from a git commit "
                                          "beginning with it either");
  }
  if (found == nullptr) {
    return Error(ErrorCode::NotFound, "unknown change " + std::string(reference));
  }
  ChangeEnvelope envelope = TRY(read_change(repo, *found));
  auto realm = realms.find(envelope.realm_id);
  if (realm == realms.end()) return Error("unknown realm " + envelope.realm_id);
  ChangePlaintext plaintext = TRY(decrypt_change(repo, envelope));
  return RevealedChange{std::move(envelope), std::move(plaintext), realm->second.name};
}

namespace {

// The change opened by `open` with its realm's keys; a failure names the damage where it is one.
template <typename Open>
Result<ChangePlaintext> open_with_realm_keys(const Repository& repo, const ChangeEnvelope& envelope,
                                             Open open) {
  const RealmKeys keys = TRY(realm_keys(repo, envelope.realm_id));
  Result<ChangePlaintext> opened = open(envelope, keys);
  if (!opened.ok()) {
    return change_open_failure(std::move(opened).error(), envelope, repo.log().segment_path());
  }
  return opened;
}

}  // namespace

Result<ChangePlaintext> decrypt_change(const Repository& repo, const ChangeEnvelope& envelope,
                                       bool checked_before) {
  return open_with_realm_keys(repo, envelope, [&](const ChangeEnvelope& e, const RealmKeys& k) {
    return open_change_once(e, k, checked_before);
  });
}

Result<ChangePlaintext> decrypt_checked_change(const Repository& repo,
                                               const ChangeEnvelope& envelope) {
  return open_with_realm_keys(repo, envelope, [](const ChangeEnvelope& e, const RealmKeys& k) {
    return tessal_core::read::open_change_unverified(e, k);
  });
}

namespace {

// Each review envelope opened with the keys beside it, its signature checked, on every core.
std::vector<std::optional<Result<model::ReviewPlaintext>>> open_review_envelopes(
    std::span<const model::ReviewEnvelope> envelopes, std::span<const RealmKeys* const> keys) {
  std::vector<std::optional<Result<model::ReviewPlaintext>>> out(envelopes.size());
  for_each_shared(envelopes.size(), [&](std::size_t i) {
    out[i].emplace(tessal_core::read::open_review(envelopes[i], *keys[i]));
  });
  return out;
}

// The review records of `reviews` that `wanted` picks, opened on every core and handed to `each`
// in log order. A failure (a realm without keys, a record that does not open) stops the walk at
// the first record in log order that fails, as if they were opened one by one.
Status each_opened_review(
    const Repository& repo, std::span<const model::ReviewEnvelope> reviews,
    const std::function<Result<bool>(const model::ReviewEnvelope&)>& wanted,
    const std::function<Status(const model::ReviewEnvelope&, model::ReviewPlaintext&)>& each) {
  KeyCache keys(repo);
  std::vector<model::ReviewEnvelope> picked;
  std::vector<const RealmKeys*> picked_keys;
  Status stopped;  // the failure that ended picking, reported after the records before it
  for (const model::ReviewEnvelope& review : reviews) {
    Result<bool> want = wanted(review);
    if (!want.ok()) {
      stopped = std::move(want).error();
      break;
    }
    if (!*want) continue;
    Result<const RealmKeys*> realm_keys = keys.get(review.realm_id);
    if (!realm_keys.ok()) {
      stopped = std::move(realm_keys).error();
      break;
    }
    picked.push_back(review);
    picked_keys.push_back(*realm_keys);
  }
  std::vector<std::optional<Result<model::ReviewPlaintext>>> opened =
      open_review_envelopes(picked, picked_keys);
  std::map<std::string, std::size_t> unopened;  // by realm id
  for (std::size_t i = 0; i < picked.size(); ++i) {
    Result<model::ReviewPlaintext>& plaintext = *opened[i];
    if (!plaintext.ok()) {
      // Its signature verified (open_review checks it first) and the key of its generation does
      // not decrypt it: its signer sealed it so, and it is left out rather than stop the walk.
      if (plaintext.error().message() == "decryption failed") {
        ++unopened[picked[i].realm_id];
        continue;
      }
      return std::move(plaintext).error().context("failed to open review record " + picked[i].id);
    }
    TRY(each(picked[i], *plaintext));
  }
  if (!unopened.empty()) {
    const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
    for (const auto& [realm_id, count] : unopened) {
      auto realm = realms.find(realm_id);
      repo.add_warning(
          unopened_reviews_warning(realm == realms.end() ? realm_id : realm->second.name, count));
    }
  }
  return stopped;
}

}  // namespace

Result<SupersessionMap> change_supersessions(const Repository& repo) {
  std::vector<model::ReviewEnvelope> reviews = TRY(list_review_envelopes(repo));
  SupersessionMap out;
  if (reviews.empty()) return out;  // most logs hold none: no realm needs reading
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  std::optional<std::set<std::string>> reach;
  TRY(each_opened_review(
      repo, reviews,
      [&](const model::ReviewEnvelope& review) -> Result<bool> {
        if (!realms.contains(review.realm_id)) return false;
        if (!reach) reach = TRY(reach_realms(repo));
        return reach->contains(review.realm_id);
      },
      [&](const model::ReviewEnvelope&, model::ReviewPlaintext& plaintext) -> Status {
        if (auto* amendment = std::get_if<model::review_kind::Amendment>(&plaintext.kind)) {
          out.insert_or_assign(std::move(amendment->superseded_change_id),
                               std::move(amendment->replacement_change_id));
        }
        return {};
      }));
  return out;
}

Result<FileAtChange> file_bytes_at_change(const Repository& repo, std::string_view reference,
                                          const fs::path& path) {
  TRY(repo.ensure_config());
  const std::string id = TRY(resolve_store_record_ref(repo, reference));
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* entry = change_entry(*index, id);
  if (entry == nullptr) {
    return Error(ErrorCode::NotFound, std::string(reference) + " is not a change");
  }
  FileAtChange out;
  out.change = TRY(read_change(repo, *entry));
  out.path = TRY(repo.relative_workspace_path_allow_missing(path));

  // Most files were last written a few changes back: walking there opens those changes only. A
  // file written long ago, or never, is looked up in the realm's operations table instead.
  constexpr std::size_t kWalkLimit = 256;
  std::optional<WalkedFileState> from_summary = TRY(summary_file_state(repo, out.change, out.path));
  const WalkedFileState walked =
      from_summary ? std::move(*from_summary)
                   : TRY(walk_file_state(repo, out.change.id, out.path, kWalkLimit));
  std::optional<tessal_core::read::FoldedFile> folded = walked.file;
  if (!walked.decided) {
    const RealmOpsList ops = TRY(realm_ops(repo, out.change.realm_id));
    folded = file_state_at(*ops, out.change.id, out.path);
  }
  if (!folded) return out;
  out.bytes = TRY(file_content(repo, out.change.realm_id, folded->content_id,
                               folded->plaintext_blake3, folded->byte_len, out.path));
  return out;
}

Status ensure_change_not_superseded(const Repository& repo, const ChangeEnvelope& change) {
  std::vector<model::ReviewEnvelope> reviews = TRY(list_review_envelopes(repo));
  return each_opened_review(
      repo, reviews,
      [&](const model::ReviewEnvelope& review) -> Result<bool> {
        return review.realm_id == change.realm_id;
      },
      [&](const model::ReviewEnvelope&, model::ReviewPlaintext& plaintext) -> Status {
        const auto* amendment = std::get_if<model::review_kind::Amendment>(&plaintext.kind);
        if (amendment != nullptr && amendment->superseded_change_id == change.id) {
          return Error(ErrorCode::Conflict, "change " + change.id + " was already superseded by " +
                                                amendment->replacement_change_id +
                                                "; amend that change instead");
        }
        return {};
      });
}

Result<ChangeEnvelope> resolve_change_for_amendment(const Repository& repo,
                                                    const std::optional<std::string>& reference) {
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  if (reference) {
    const std::string id = TRY(resolve_store_record_ref(repo, *reference));
    const SegmentIndexEntry* entry = change_entry(*index, id);
    if (entry == nullptr) return Error(id + " is not a change record");
    return read_change(repo, *entry);
  }
  std::string verify_key;
  {
    model::IdentityFile identity = TRY(repo.identity());
    verify_key = std::move(identity.verify_key);
  }
  std::vector<const SegmentIndexEntry*> changes;
  for (const SegmentIndexEntry& entry : index->entries()) {
    if (entry.kind == "change") changes.push_back(&entry);
  }
  // The latest change is usually near the end: read backwards a batch of lines at a time.
  constexpr std::size_t kBatch = 64;
  for (std::size_t end = changes.size(); end > 0;) {
    const std::size_t begin = end > kBatch ? end - kBatch : 0;
    std::vector<ChangeEnvelope> batch =
        TRY(read_change_envelopes(repo.log(), std::span<const SegmentIndexEntry* const>(
                                                  changes.data() + begin, end - begin)));
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      if (it->author.verify_key == verify_key) return std::move(*it);
    }
    end = begin;
  }
  return Error("no changes by the local identity to amend; pass --change");
}

}  // namespace txq::repo
