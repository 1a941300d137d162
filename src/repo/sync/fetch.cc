#include "repo/sync/fetch.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "core/crypto/clock.h"
#include "core/manifest.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/store/helper_thread.h"
#include "repo/store/layout.h"
#include "repo/store/unfinished.h"
#include "repo/sync/reconcile.h"
#include "repo/sync/remote_session.h"
#include "repo/sync/store_side.h"
#include "repo/sync/stream_pack.h"
#include "repo/sync/sync_marks.h"
#include "repo/workspace/base.h"
#include "sync/ids.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace txq::repo {

namespace model = tessal_core::model;
namespace sync = tessal_sync;

namespace {

constexpr std::string_view kUnverifiedCreator =
    "realm creator unverified — authority not attributed here";

// Frames are read and checked in batches of this many: a batch is checked on every core, since
// checking a change's signature is most of the cost of a large pack, while the next batch is read.
constexpr std::size_t kCheckBatch = 2048;

// A checked frame: its record's line with the id its parse gave (the realm is the one asked for:
// the check makes sure of it), and whether the record is a change.
struct CheckedFrame {
  repo::CheckedLine line;
  bool change = false;
};

// One batch of a pack's frame lines as read, and what reading each as a frame and checking it
// gave, in order.
struct FrameBatch {
  std::string bytes;
  std::vector<std::size_t> ends;  // where each line ends in `bytes`
  std::vector<Result<CheckedFrame>> checked;
  std::optional<Error> unread;  // the failure that ended the batch's reading early
  // The last line may be an error frame: nothing is read past it until it is known to be none.
  bool held = false;

  void clear() {
    bytes.clear();
    ends.clear();
    checked.clear();
    unread.reset();
    held = false;
  }
  std::string_view line(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

// Reads up to n frame lines into the batch. A line that may be an error frame ends the batch:
// a remote that reports an error sends nothing after it.
void read_frames(Session& session, std::size_t n, FrameBatch& batch) {
  batch.clear();
  while (batch.ends.size() < n) {
    Result<bool> more = session.append_line(batch.bytes);
    if (!more.ok()) {
      batch.unread = std::move(more).error();
      return;
    }
    if (!*more) {
      batch.unread = Error("remote closed the connection");
      return;
    }
    batch.ends.push_back(batch.bytes.size());
    if (batch.line(batch.ends.size() - 1).find("\"error\"") != std::string_view::npos) {
      batch.held = true;
      return;
    }
  }
}

// Reads every line of the batch as a frame and checks it, on every core.
void check_frames(FrameBatch& batch, const std::string& realm_id) {
  batch.checked.assign(batch.ends.size(), Error("frame not checked"));
  repo::for_each_shared(batch.ends.size(), [&](std::size_t i) {
    Result<sync::PackFrame> frame = Session::parse_reply<sync::PackFrame>(batch.line(i));
    if (!frame.ok()) {
      batch.checked[i] = std::move(frame).error();
      return;
    }
    Result<sync::VerifiedRecord> verified = sync::verify_pack_frame(std::move(*frame), realm_id);
    if (!verified.ok()) {
      batch.checked[i] = std::move(verified).error().context(ErrorCode::Verification,
                                                             "pack frame failed verification");
      return;
    }
    const model::SegmentRecord& record = verified->record;
    batch.checked[i] =
        CheckedFrame{repo::CheckedLine{std::string(record.id()), std::move(verified->line)},
                     record.index() == model::SegmentRecord::Kind::kChange};
  });
}

// Where a pack's checked record lines go, a batch at a time in arrival order.
using CheckedLinesSink = std::function<Status(std::vector<repo::CheckedLine>)>;

// Receives one realm's pack and hands its checked record lines to `sink` in arrival order, each
// batch while the next one is checked; the ids of its change records go to `changes`. The first
// frame that fails its check is the error, as if each were checked on arrival: a frame that cannot
// be read after it is not what the fetch reports, and nothing of its batch reaches the sink.
Status receive_pack(Session& session, const std::string& realm_id,
                    std::vector<std::string>& changes, const CheckedLinesSink& sink) {
  sync::PackHeader header = TRY(session.recv<sync::PackHeader>());
  if (header.pack == sync::kStreamPackFormat) {
    return receive_stream_pack(session, realm_id, header.records, changes, sink);
  }
  if (header.pack != sync::kPackFormat) {
    return Error(ErrorCode::Unsupported, "remote sent an unknown pack format");
  }
  std::uint64_t read = 0;  // frame lines read so far
  auto next_batch = [&](FrameBatch& batch) {
    read_frames(
        session,
        static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBatch, header.records - read)),
        batch);
    read += batch.ends.size();
  };
  FrameBatch current, ahead;
  bool have_ahead = false;
  std::vector<repo::CheckedLine> checked_lines;  // the last batch checked, not yet handed on
  while (read < header.records || have_ahead) {
    if (have_ahead) {
      std::swap(current, ahead);
      have_ahead = false;
    } else {
      next_batch(current);
    }
    // The next batch is read, and the last one handed on, while this one is checked, unless this
    // one ended the stream or may have ended the pack with an error.
    const bool read_on = read < header.records && !current.unread && !current.held;
    repo::HelperThread checker;
    if (!read_on || !checker.start([&] { check_frames(current, realm_id); })) {
      check_frames(current, realm_id);
    }
    Status handed = checked_lines.empty() ? Status() : sink(std::move(checked_lines));
    checked_lines.clear();
    if (read_on && handed.ok()) {
      next_batch(ahead);
      have_ahead = true;
    }
    checker.join();
    TRY(std::move(handed));
    for (Result<CheckedFrame>& checked : current.checked) {
      if (!checked.ok()) return std::move(checked).error();
      if (checked->change) changes.push_back(checked->line.id);
      checked_lines.push_back(std::move(checked->line));
    }
    if (current.unread) return std::move(*current.unread);
  }
  TRY(session.recv<sync::PackEnd>());
  if (!checked_lines.empty()) TRY(sink(std::move(checked_lines)));
  return {};
}

}  // namespace

Status collect_pack(Session& session, const std::string& realm_id,
                    std::vector<repo::CheckedLine>& lines, std::vector<std::string>& changes) {
  return receive_pack(session, realm_id, changes, [&](std::vector<repo::CheckedLine> part) {
    lines.insert(lines.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    return Status();
  });
}

std::pair<std::string, std::optional<std::string>> resolve_realm_name(
    const repo::Repository& repo, const sync::RealmSummary& summary) {
  if (summary.kind == model::RealmKind::Public) {
    return {summary.name.value_or(summary.realm_id), std::nullopt};
  }
  if (!summary.sealed_manifest) return {summary.realm_id, std::nullopt};
  Result<model::RealmKeys> keys = repo::realm_keys(repo, summary.realm_id);
  if (!keys.ok()) return {summary.realm_id, std::nullopt};
  const auto& by_generation = keys->keys();
  for (auto it = by_generation.rbegin(); it != by_generation.rend(); ++it) {
    auto opened = tessal_core::manifest::open_realm_manifest(it->second, summary.realm_id,
                                                             *summary.sealed_manifest);
    if (opened.ok()) return {std::move(opened->name), std::nullopt};
  }
  return {summary.realm_id,
          "the realm's name does not open with the key this clone holds for it (its key was "
          "probably rotated since): ask a member for a fresh bundle and run txq bundle import"};
}

Result<FetchRealmOutcome> upsert_realm(const repo::Repository& repo,
                                       const sync::RealmSummary& summary) {
  auto [name, note] = resolve_realm_name(repo, summary);
  std::optional<std::string> creator = summary.verified_creator();
  if (!creator && summary.created_by) {
    note = note ? *note + "; realm creator unverified" : std::string(kUnverifiedCreator);
  }
  model::RealmManifest manifest;
  manifest.id = summary.realm_id;
  manifest.name = name;
  manifest.kind = summary.kind;
  manifest.created_at = summary.created_at.value_or(tessal_core::crypto::now_unix());
  manifest.created_by = creator.value_or("");
  if (creator) manifest.creator_sig = summary.creator_sig;

  FetchRealmOutcome outcome;
  outcome.realm_id = summary.realm_id;
  outcome.name = name;
  outcome.realm_added = TRY(repo::write_realm_manifest_if_absent(repo, manifest));
  if (!outcome.realm_added) {
    outcome.name_refreshed =
        TRY(repo::refresh_placeholder_realm_name(repo, summary.realm_id, name));
  }
  if (summary.kind == model::RealmKind::Public && summary.realm_key) {
    Result<bool> stored =
        repo::add_realm_key_if_absent(repo, summary.realm_id, name, *summary.realm_key);
    if (stored.ok()) {
      outcome.key_stored = *stored;
    } else {
      note = "public realm key was not stored (" + stored.error().message() +
             "); records fetched as ciphertext";
    }
  }
  outcome.note = std::move(note);
  return outcome;
}

namespace {

// Every realm id of the reply becomes a file name in this store: they are all checked before the
// first one has any effect.
Status check_summary_realm_ids(const sync::SummariesResponse& response) {
  for (const sync::RealmSummary& summary : response.summaries) {
    if (!sync::valid_id(summary.realm_id, "realm-")) {
      return Error(ErrorCode::Verification, "remote listed an invalid realm id " +
                                                tessal_core::json::debug_quote(summary.realm_id) +
                                                "; nothing was fetched");
    }
  }
  return {};
}

// What one fetch shares between its realms.
struct FetchPass {
  const repo::Repository& repo;
  RemoteSession& rs;
  repo::SyncSide& side;
  SyncMarks& marks;
  RemoteCaps caps;
  FetchSummary& summary;
  // A store that a clone is filling is no one else's: each pack goes to the log as it is checked,
  // under the store lock. Any other store's lock is taken only once a pack is whole, so that the
  // transfer keeps no command of its own waiting.
  bool into_clone = false;
};

// A realm that brings nothing: only a placeholder name is ever replaced, and a realm that has its
// name needs no look at the keychain, nor the store lock.
Status settle_realm(FetchPass& f, const sync::RealmSummary& s, const repo::SyncRealmDigest& held) {
  if (held.manifest.name != held.manifest.id) return {};
  std::string name = resolve_realm_name(f.repo, s).first;
  if (TRY(repo::refresh_placeholder_realm_name(f.repo, s.realm_id, name))) {
    FetchRealmOutcome outcome;
    outcome.realm_id = s.realm_id;
    outcome.name = std::move(name);
    outcome.name_refreshed = true;
    f.summary.realms.push_back(std::move(outcome));
  }
  return {};
}

// Receives the pack just asked for and appends its records.
Status receive_into_store(FetchPass& f, const sync::RealmSummary& s, FetchRealmOutcome& outcome) {
  std::vector<std::string> changes;
  if (f.into_clone) {
    repo::CheckedRecordsAppend append = TRY(repo::CheckedRecordsAppend::begin(f.repo));
    TRY(receive_pack(f.rs.session, s.realm_id, changes, [&](std::vector<repo::CheckedLine> part) {
      return append.add(std::move(part));
    }));
    outcome.records_added = TRY(append.commit());
    outcome.changes_added = changes.size();
  } else {
    std::vector<repo::CheckedLine> lines;
    TRY(collect_pack(f.rs.session, s.realm_id, lines, changes));
    outcome.changes_added = TRY(repo::ids_not_held(f.repo, changes)).size();
    outcome.records_added = TRY(repo::apply_checked_records(f.repo, std::move(lines)));
  }
  // What was checked here is not checked again when these changes are opened (a clone opens them
  // all to write its files).
  repo::HistoryQuery(f.repo).note_checked_changes(changes);
  return {};
}

// The remote's segment of the realm only grows: one shorter than at this clone's last fetch lost
// records since (cut back, or put back from an older copy together with its push log, which the
// server's own check then cannot tell). Nothing of the realm is taken from it.
Status refuse_cut_back_segment(const sync::RealmSummary& s, const std::optional<KeptMark>& kept,
                               const Reconciled& reconciled) {
  if (!kept || !reconciled.mark || reconciled.mark->len >= kept->mark.len) return {};
  return Error(ErrorCode::Corrupt,
               "realm " + s.name.value_or(s.realm_id) + " (" + s.realm_id +
                   ") is damaged on the remote: its segment holds " +
                   std::to_string(reconciled.mark->len) + " bytes, but it held " +
                   std::to_string(kept->mark.len) +
                   " at this clone's last fetch, so records were cut off or the realm was put "
                   "back from an older copy. Nothing was fetched or changed. Ask whoever runs "
                   "the server to put the realm's segment.txqs and log.jsonl back from a backup; "
                   "if the older copy was put back on purpose, remove .txq/cache/" +
                   std::string(repo::kSyncMarksCacheName) + " and fetch again");
}

// Fetches one realm: the ladder says what this clone lacks, and a pack brings it.
Status fetch_one_realm(FetchPass& f, const sync::RealmSummary& s,
                       const repo::SyncRealmDigest* held) {
  RealmFacts facts;
  facts.caps = f.caps;
  facts.held = held != nullptr;
  if (held != nullptr) {
    facts.local_count = held->count;
    facts.local_digest = held->manifest_blake3;
    if (marks_usable(Direction::kFetch, f.caps))
      facts.kept = f.marks.find(MarkKind::kFetch, s.realm_id);
  }
  facts.remote_count = s.count;
  facts.remote_digest = s.manifest_blake3;
  SideIds local(f.repo, f.side, s.realm_id);
  SessionIds remote(f.rs.session, s.realm_id, Direction::kFetch, f.caps, {},
                    [&](std::vector<repo::CheckedLine>& lines, std::vector<std::string>& changes) {
                      return collect_pack(f.rs.session, s.realm_id, lines, changes);
                    });
  const std::optional<KeptMark> kept = facts.kept;
  Reconciled reconciled = TRY(reconcile(Direction::kFetch, std::move(facts), local, remote));
  TRY(refuse_cut_back_segment(s, kept, reconciled));
  if (reconciled.rung == Rung::kSettled) {
    if (reconciled.mark) f.marks.keep_at_log_end(MarkKind::kFetch, s.realm_id, *reconciled.mark);
    return settle_realm(f, s, *held);
  }
  FetchRealmOutcome outcome = TRY(upsert_realm(f.repo, s));
  if (reconciled.lines) {
    outcome.changes_added = TRY(repo::ids_not_held(f.repo, reconciled.changes)).size();
    outcome.records_added = TRY(repo::apply_checked_records(f.repo, std::move(*reconciled.lines)));
    repo::HistoryQuery(f.repo).note_checked_changes(reconciled.changes);
  } else if (reconciled.rung == Rung::kWholeList) {
    TRY(receive_into_store(f, s, outcome));
  } else if (!reconciled.ids.empty()) {
    TRY(f.rs.session.send_request(
        sync::Request(sync::Request::FetchIds{s.realm_id, std::move(reconciled.ids)})));
    TRY(receive_into_store(f, s, outcome));
  }
  // Where the remote's segment stood before anything was compared: with this realm's records in,
  // this clone holds every one up to there.
  if (reconciled.mark) f.marks.keep_at_log_end(MarkKind::kFetch, s.realm_id, *reconciled.mark);
  f.summary.realms.push_back(std::move(outcome));
  return {};
}

// The creator's rotation statements the remote holds: before this clone seals again, it knows the
// newest generation they make, and which key each one is. And the creator's revocation
// statements, the latest of each recipient.
Status adopt_remote_rotations(const repo::Repository& repo,
                              const sync::SummariesResponse& response) {
  std::optional<std::map<std::string, model::RealmManifest>> manifests;
  for (const sync::RealmSummary& s : response.summaries) {
    if (s.rotations.empty() && s.revocations.empty()) continue;
    if (!manifests) manifests = TRY(repo::realms_by_id(repo));
    auto it = manifests->find(s.realm_id);
    if (it == manifests->end()) continue;
    if (!s.rotations.empty()) TRY(repo::adopt_realm_rotations(repo, it->second, s.rotations));
    // The creator's revocations, so that this clone's grants and bundles refuse the revoked
    // before any rotation reaches it.
    TRY(repo::adopt_revocation_statements(repo, it->second, s.revocations));
  }
  return {};
}

}  // namespace

Result<FetchSummary> fetch(const repo::Repository& repo, std::string_view remote,
                           const std::optional<std::string>& realm_filter,
                           std::optional<Session> started) {
  RemoteTarget target = TRY(remote_target(repo, remote));
  // What arrives is incoming to the working tree, never a local edit of its files.
  repo::ensure_worktree_base(repo);
  // Appending one realm's records leaves every other realm's ids as they are: the side read here
  // serves every realm. It is read while the server starts; realms that a kept mark will most
  // likely answer are counted without reading their ids.
  SyncMarks marks = SyncMarks::read(repo, remote, target.entry.url);
  repo::SyncSideReading reading(repo, marks.realms(MarkKind::kFetch));
  RemoteSession rs = TRY(open_remote_session(std::move(target), std::move(started)));
  TRY(require_remote_repo(rs));
  std::optional<tessal_core::crypto::SigningKey> signing_key;
  if (rs.session.has_cap("read-authz-v1")) signing_key.emplace(TRY(identity_signing_key(repo)));
  sync::SummariesResponse response =
      TRY(remote_summaries(rs, signing_key ? &*signing_key : nullptr));
  TRY(check_summary_realm_ids(response));

  auto [side_read, digests] = TRY(reading.take());
  // Where the records this fetch brings begin: among them may be copies of records this clone
  // holds, sealed again by their authors.
  const Result<std::uint64_t> log_before = platform::file_length(repo.log().segment_path());
  std::map<std::string, const repo::SyncRealmDigest*> local;
  for (const repo::SyncRealmDigest& digest : digests) local.emplace(digest.manifest.id, &digest);
  FetchSummary summary;
  summary.remote = std::string(remote);
  FetchPass f{repo,
              rs,
              *side_read,
              marks,
              remote_caps(rs.session),
              summary,
              repo::unfinished_by(repo.store()) == std::optional<std::string>("clone")};
  for (const sync::RealmSummary& s : response.summaries) {
    if (realm_filter && *realm_filter != s.realm_id && (!s.name || *realm_filter != *s.name)) {
      continue;
    }
    if (s.kind == model::RealmKind::Local) continue;
    const auto it = local.find(s.realm_id);
    TRY(fetch_one_realm(f, s, it == local.end() ? nullptr : it->second));
  }
  std::string key = rs.accepted_key;
  Status ended = std::move(rs.session).bye();
  TRY(adopt_remote_rotations(repo, response));
  summary.resealed = adopt_arrived_copies(repo, log_before.ok() ? *log_before : 0);
  if (rs.entry.remote_key != key) {
    TRY(record_remote_update(repo, remote, RemoteUpdate{std::move(key), {}}));
  }
  if (!ended.ok()) return Error("the records were fetched, but " + ended.error().message());
  return summary;
}

}  // namespace txq::repo
