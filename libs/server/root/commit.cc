#include "server/root/commit.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/helper_thread.h"
#include "server/root/claims.h"
#include "server/root/id_order.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/manifest_leaves.h"
#include "server/root/realm_store.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

namespace {

// What a commit appends to a realm's segment, worked out before anything is written: the segment
// as found, the index that describes it, and the lines the realm lacks with their bytes.
struct CommitPlan {
  fs::path segment;
  bool segment_missing = false;
  std::uint64_t segment_len = 0;
  std::shared_ptr<const RealmIndex> index;
  IndexedLines lines;  // the lines to append, placed where they will be
  // What is appended: `lead` (a line feed when the segment lacks its last one), then each chosen
  // line of the intent and a line feed, `bytes_len` bytes in all. The lines are not copied into
  // one string: a first push of a long history would hold them twice.
  std::string lead;
  const CommitIntent* intent = nullptr;
  std::vector<std::size_t> chosen;
  std::vector<std::uint32_t> lines_by_id;  // the places in `lines` in ascending id order
  std::uint64_t bytes_len = 0;
  std::optional<std::string> after_manifest_blake3;  // the digest after them, when known
  const std::string* after_leaves = nullptr;         // the bucket leaves after them, when known
};

// Flushes `dir` when `created` says an entry was added to it.
Status sync_if(const RootFiles& files, bool created, const fs::path& dir) {
  if (created) TRY(files.sync_dir(dir));
  return {};
}

}  // namespace

Result<RepoLock> lock_repo(const ServerRoot& root, std::string_view repo_id) {
  fs::path dir = root.repo_dir(repo_id);
  TRY(root.files().create_dirs(dir));
  fs::path path = dir / fs::path(kRepoLockFileName);
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    std::optional<HeldLock> held = TRY(root.files().try_lock_removable(path));
    if (held) return RepoLock(std::move(*held));
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockWaitMillis));
  }
  return CodedError{ErrorCode::Busy, std::string(kRepoBusy)};
}

Result<std::optional<RepoLock>> lock_existing_repo(const ServerRoot& root,
                                                   std::string_view repo_id) {
  std::optional<FileInfo> info = TRY(root.files().stat(root.repo_dir(repo_id)));
  if (!info || !info->is_dir()) return std::optional<RepoLock>();
  return std::optional<RepoLock>(TRY(lock_repo(root, repo_id)));
}

Result<std::size_t> drop_unarrived_claims(const ServerRoot& root, std::string_view repo_id) {
  auto unarrived = [&](const Claims& claims) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [realm_id, owners] : claims) {
      if (!owners.contains(repo_id) || !valid_id(realm_id, "realm-")) continue;
      if (!TRY(root.files().stat(root.realm_dir(repo_id, realm_id) / fs::path(kRealmFileName))))
        out.push_back(realm_id);
    }
    return out;
  };
  // Looked at first without any lock: the common case, nothing to drop, takes none.
  if (TRY(unarrived(TRY(read_claims(root)))).empty()) return std::size_t{0};
  // Lock order as a push takes them: the repository's, then the claims'.
  std::optional<RepoLock> lock;
  if (TRY(root.files().stat(root.repo_dir(repo_id)))) {
    std::optional<HeldLock> held =
        TRY(root.files().try_lock_removable(root.repo_dir(repo_id) / fs::path(kRepoLockFileName)));
    if (!held) return std::size_t{0};  // a session is at work: its claims may be on their way
    lock.emplace(std::move(*held));
    TRY(recover_pending_commit(root, *lock, repo_id));
  }
  // Decided again under the claims lock: a fork names its new repository in the claims and
  // renames the repository into place while holding it.
  ClaimsLock held = TRY(lock_claims(root));
  Claims all = TRY(read_claims(root));
  const std::vector<std::string> dropped = TRY(unarrived(all));
  for (const std::string& realm_id : dropped) {
    auto it = all.find(realm_id);
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      std::erase(*list, std::string(repo_id));
      if (!list->empty()) continue;
    }
    all.erase(it);
  }
  if (!dropped.empty()) TRY(write_claims(root, held, all));
  return dropped.size();
}

namespace {

// The intent's record lines: the push's when the session commits what it received, else its own.
std::size_t record_count(const CommitIntent& intent) {
  return intent.lines != nullptr ? intent.lines->size() : intent.records.size();
}
std::uint64_t record_len(const CommitIntent& intent, std::size_t i) {
  return intent.lines != nullptr ? intent.lines->length(i) : intent.records[i].size();
}
// Hands the lines `which` names (ascending; all when null) to sink(i, line) in that order.
Status each_record(const CommitIntent& intent, const std::vector<std::size_t>* which,
                   const std::function<Status(std::size_t, std::string_view)>& sink) {
  if (intent.lines != nullptr) return intent.lines->each(which, sink);
  const std::size_t n = which != nullptr ? which->size() : intent.records.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = which != nullptr ? (*which)[k] : k;
    TRY(sink(i, intent.records[i]));
  }
  return {};
}

// The intent's compact JSON written to `temp` and flushed, made a piece of about kIntentPiece
// bytes of lines at a time: the records of a first push of a long history run to a gigabyte, and
// one text of them all would hold them twice. The bytes are the ones json::to_compact gives; an
// intent under a piece is written in one write.
constexpr std::size_t kIntentPiece = std::size_t{8} << 20;
// Lines quoted by one thread at a time, at least.
constexpr std::size_t kIntentQuotePart = 256;

// The record lines of one piece of the intent, copied out of where the intent holds them:
// quoting is most of the intent's cost, and is done on every core, a run of lines on each.
struct IntentLines {
  std::size_t first = 0;          // the intent's index of the first line
  std::string bytes;              // the lines one after the other
  std::vector<std::size_t> ends;  // where each ends in `bytes`
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// The lines quoted with the commas between them (and before the first unless it is the intent's
// first), appended to `out`; false when one is not UTF-8.
bool quote_intent_lines(const IntentLines& lines, std::string& out) {
  const auto parts = txq::platform::shared_parts(lines.ends.size(), kIntentQuotePart);
  std::vector<std::string> quoted(parts.size());
  std::atomic<bool> valid{true};
  txq::platform::for_each_part(parts.size(), [&](std::size_t p) {
    std::string& text = quoted[p];
    const std::size_t from = parts[p].first == 0 ? 0 : lines.ends[parts[p].first - 1];
    text.reserve((lines.ends[parts[p].second - 1] - from) * 5 / 4);
    for (std::size_t k = parts[p].first; k < parts[p].second; ++k) {
      const std::size_t begin = k == 0 ? 0 : lines.ends[k - 1];
      const std::string_view line =
          std::string_view(lines.bytes).substr(begin, lines.ends[k] - begin);
      if (!json::is_valid_utf8(line)) {
        valid.store(false, std::memory_order_relaxed);
        return;
      }
      if (lines.first + k > 0) text.push_back(',');
      json::append_quoted(text, line);
    }
  });
  if (!valid.load(std::memory_order_relaxed)) return false;
  std::size_t total = out.size();
  for (const std::string& text : quoted) total += text.size();
  out.reserve(total);
  for (const std::string& text : quoted) out.append(text);
  return true;
}

Status write_intent_text(const RootFiles& files, const fs::path& temp, const CommitIntent& intent) {
  // Around the records: the compact form of the intent with none, cut where they go. Nothing
  // before them can hold that text: the ids are checked, and realm.json is a quoted string.
  CommitIntent shell;
  shell.repo_id = intent.repo_id;
  shell.realm_id = intent.realm_id;
  shell.realm_json = intent.realm_json;
  shell.entry = intent.entry;
  const std::string around = TRY(json::to_compact(shell));
  constexpr std::string_view kNoRecords = ",\"records\":[]";
  const std::size_t cut = around.find(kNoRecords);
  if (cut == std::string::npos) return Error("failed to lay out the commit intent");
  const std::size_t open = cut + kNoRecords.size() - 1;  // just after the '['
  std::string piece = around.substr(0, open);
  // A full piece is written on a helper thread while the next is copied out and quoted; the
  // writes stay one after the other, in order.
  std::string writing;
  Status written;
  WriteOptions options;
  bool first = true;
  const auto write_piece = [&files, &temp, &options](bool whole, std::string_view bytes) {
    return whole ? files.write(temp, bytes, options) : files.append_unsynced(temp, bytes);
  };
  // Declared after all its work touches: however this returns, the write is waited for first.
  txq::platform::HelperThread writer;
  auto flush = [&]() -> Status {
    writer.join();
    TRY(std::move(written));
    written = Status();
    writing.swap(piece);
    piece.clear();
    const bool whole = first;
    first = false;
    if (!writer.start([&, whole] { written = write_piece(whole, writing); })) {
      TRY(write_piece(whole, writing));
    }
    return {};
  };
  IntentLines lines;
  auto quote = [&]() -> Status {
    if (lines.ends.empty()) return {};
    if (!quote_intent_lines(lines, piece)) return json::invalid_utf8_error();
    lines.first += lines.ends.size();
    lines.clear();
    if (piece.size() >= kIntentPiece) TRY(flush());
    return {};
  };
  TRY(each_record(intent, nullptr, [&](std::size_t, std::string_view line) -> Status {
    lines.bytes.append(line);
    lines.ends.push_back(lines.bytes.size());
    if (lines.bytes.size() >= kIntentPiece) TRY(quote());
    return {};
  }));
  TRY(quote());
  writer.join();
  TRY(std::move(written));
  piece.append(std::string_view(around).substr(open));
  if (first) {
    options.sync = true;
    return files.write(temp, piece, options);
  }
  // The last piece is appended with a flush, which takes the whole file's data to stable storage.
  return files.append(temp, piece);
}

}  // namespace

Status write_commit_intent(const ServerRoot& root, const RepoLock&, const CommitIntent& intent) {
  fs::path dir = root.repo_dir(intent.repo_id);
  TRY(root.files().create_dirs(dir));
  // The repository's own directory entry may be new (the lock created it): it has to outlive a
  // power loss as much as the intent inside it.
  TRY(root.files().sync_dir(dir.parent_path()));
  TRY(root.files().sync_dir(dir.parent_path().parent_path()));
  fs::path temp = dir / fs::path(kPendingCommitTempName);
  TRY(write_intent_text(root.files(), temp, intent));
  TRY(root.files().rename(temp, dir / fs::path(kPendingCommitFileName)));
  // Without this the rename itself may not survive a power loss, and neither would the commit.
  return root.files().sync_dir(dir);
}

namespace {

// Replaces a file through a flushed temporary sibling and flushes its directory.
Status replace_durably(const RootFiles& files, const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".tmp";
  WriteOptions options;
  options.sync = true;
  TRY(files.write(temp, bytes, options));
  TRY(files.rename(temp, path));
  return files.sync_dir(path.parent_path());
}

// The records the index lacks, each id at its first record: their positions ascending, and the
// same records' places in that list in ascending id order (what the index takes them in). The ids
// are walked in id order beside the index, in `id_order` when the caller knows it: a first push of
// a long history would otherwise search the index once for every record it sends.
struct Lacking {
  std::vector<std::size_t> chosen;
  std::vector<std::uint32_t> by_id;
};

Lacking lacking_records(const std::vector<KnownRecord>& records, const RealmIndex& index,
                        const std::vector<std::uint32_t>* id_order) {
  std::vector<std::uint32_t> sorted;
  if (id_order == nullptr || id_order->size() != records.size()) {
    sorted = order_by_id(records.size(),
                         [&](std::size_t i) -> std::string_view { return records[i].id; });
    id_order = &sorted;
  }
  std::vector<std::string_view> distinct;
  std::vector<std::uint32_t> first_of;
  for (std::uint32_t i : *id_order) {
    if (!distinct.empty() && distinct.back() == records[i].id) continue;
    distinct.push_back(records[i].id);
    first_of.push_back(i);
  }
  const std::vector<bool> held = index.holds(distinct);
  std::vector<bool> taken(records.size(), false);
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    if (!held[d]) taken[first_of[d]] = true;
  }
  Lacking out;
  // Each taken record's place among the chosen, which are in position order.
  std::vector<std::uint32_t> place(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!taken[i]) continue;
    place[i] = static_cast<std::uint32_t>(out.chosen.size());
    out.chosen.push_back(i);
  }
  out.by_id.reserve(out.chosen.size());
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    if (!held[d]) out.by_id.push_back(place[first_of[d]]);
  }
  return out;
}

// The lines of the intent that the realm's segment lacks, and where they will go. Reads the
// segment's last byte and the index, writes nothing.
Result<CommitPlan> plan_commit(const ServerRoot& root, const CommitIntent& intent,
                               const KnownRealmState& known) {
  const std::string& repo_id = intent.repo_id;
  const std::string& realm_id = intent.realm_id;
  CommitPlan plan;
  plan.segment = root.realm_segment_path(repo_id, realm_id);
  std::optional<FileInfo> segment_info = TRY(root.files().stat(plan.segment));
  plan.segment_missing = !segment_info.has_value();
  plan.segment_len = segment_info ? segment_info->len : 0;

  std::vector<KnownRecord> parsed;
  const std::vector<KnownRecord>* records = known.records;
  if (records == nullptr || records->size() != record_count(intent)) {
    parsed.reserve(record_count(intent));
    TRY(each_record(intent, nullptr, [&](std::size_t, std::string_view line) -> Status {
      model::SegmentRecord record = TRY(model::parse_segment_line(line));
      parsed.push_back(KnownRecord{std::string(record.id()),
                                   record.index() == model::SegmentRecord::Kind::kAttestation});
      return {};
    }));
    records = &parsed;
  }
  plan.index = known.index;
  if (plan.index == nullptr || plan.index->state().covered_len != plan.segment_len) {
    plan.index = TRY(realm_index(root, repo_id, realm_id));
  }
  // The records the realm lacks, in intent order, each id once. The order by id the caller gave
  // is of its own records.
  const std::vector<std::uint32_t>* id_order = records == known.records ? known.id_order : nullptr;
  Lacking lacking;
  for (int attempt = 0; attempt < 2; ++attempt) {
    lacking = lacking_records(*records, *plan.index, id_order);
    if (!plan.index->damaged()) break;
    plan.index = TRY(rebuild_realm_index(root, repo_id, realm_id));
  }
  std::vector<std::size_t>& chosen = lacking.chosen;
  if (chosen.empty()) return plan;

  // A last line without its line feed (a segment written by hand) stays a line of its own.
  if (plan.segment_len > 0) {
    FileRange last{plan.segment_len - 1, 1};
    bool ends_line = false;
    TRY(root.files().read_ranges(plan.segment, std::span(&last, 1),
                                 [&](std::size_t, std::string_view byte) -> Status {
                                   ends_line = byte == "\n";
                                   return {};
                                 }));
    if (!ends_line) plan.lead.push_back('\n');
  }
  plan.bytes_len = plan.lead.size();
  for (std::size_t i : chosen) {
    const std::uint64_t len = record_len(intent, i);
    plan.lines.add((*records)[i].id, LineSpan{plan.segment_len + plan.bytes_len, len},
                   (*records)[i].attestation);
    plan.bytes_len += len + 1;
  }
  plan.intent = &intent;
  plan.chosen = std::move(chosen);
  plan.lines_by_id = std::move(lacking.by_id);
  // The digest after the commit is the one the committing step computed when it started from
  // this very index.
  if (known.after_manifest_blake3 && known.index != nullptr &&
      known.index->state() == plan.index->state()) {
    plan.after_manifest_blake3 = known.after_manifest_blake3;
    plan.after_leaves = known.after_leaves;
  }
  return plan;
}

// Appends the planned lines to the segment and makes the index file describe the result.
// Appends the planned bytes in appends of about kAppendPiece bytes each (one for most commits),
// each flushed. A crash or failure between two leaves the first ones in the segment, as a crash
// inside one append would: the intent is applied again, and the lines already there are held.
constexpr std::size_t kAppendPiece = std::size_t{32} << 20;

Status append_planned_bytes(const RootFiles& files, const CommitPlan& plan) {
  if (plan.bytes_len == 0) return {};
  std::string piece;
  piece.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(plan.bytes_len, kAppendPiece + (std::size_t{1} << 20))));
  piece = plan.lead;
  // A full piece is appended and flushed on a helper thread while the next is read and copied:
  // the flush waits on the disk, not the processor. The appends stay one after the other, each
  // begun only once the one before it is flushed; the last is made here.
  std::string writing;
  Status written;
  // Declared after all its work touches: however this returns, the append is waited for first.
  txq::platform::HelperThread writer;
  auto hand_over = [&]() -> Status {
    writer.join();
    TRY(std::move(written));
    written = Status();
    writing.swap(piece);
    piece.clear();
    if (!writer.start([&] { written = files.append(plan.segment, writing); })) {
      TRY(files.append(plan.segment, writing));
    }
    return {};
  };
  TRY(each_record(*plan.intent, &plan.chosen, [&](std::size_t, std::string_view line) -> Status {
    if (!piece.empty() && piece.size() + line.size() + 1 > kAppendPiece) TRY(hand_over());
    piece.append(line);
    piece.push_back('\n');
    return {};
  }));
  writer.join();
  TRY(std::move(written));
  if (!piece.empty()) TRY(files.append(plan.segment, piece));
  return {};
}

Status append_planned(const RootFiles& files, const CommitPlan& plan, const fs::path& index_path) {
  TRY(append_planned_bytes(files, plan));
  // The index follows the segment: one block for the lines just appended (or those it found
  // appended since its file was written). It is derived, so it is not flushed: a crash leaves it
  // describing the segment as it was, or as it is now, and either is recognised.
  if (!plan.lines.empty()) {
    const std::uint64_t new_len = plan.segment_len + plan.bytes_len;
    std::optional<std::string_view> after;
    if (plan.after_manifest_blake3) after = *plan.after_manifest_blake3;
    std::shared_ptr<const RealmIndex> next = plan.index->extended(
        plan.lines, new_len, TRY(segment_tail_blake3(files, plan.segment, new_len)), after,
        &plan.lines_by_id);
    persist_realm_index(files, index_path, *next);
    if (plan.after_leaves != nullptr) {
      store_manifest_leaves(files, index_path.parent_path(), next->state(), *plan.after_leaves);
    }
  } else if (plan.index->block_since_file()) {
    persist_realm_index(files, index_path, *plan.index);
  }
  return {};
}

}  // namespace

Status apply_commit(const ServerRoot& root, const RepoLock&, const CommitIntent& intent,
                    KnownRealmState known) {
  if (!valid_id(intent.repo_id, "repo-") || !valid_id(intent.realm_id, "realm-")) {
    return CodedError{ErrorCode::Corrupt, "commit intent names an invalid repository or realm"};
  }
  const std::string& repo_id = intent.repo_id;
  const std::string& realm_id = intent.realm_id;

  // 1. The claim: taken under the root's claims lock, so no other repository slips in between.
  if (std::optional<std::string> refusal = TRY(claim_realm(root, realm_id, repo_id))) {
    return CodedError{ErrorCode::Policy, std::move(*refusal)};
  }

  // 2. The realm directory, and the entries it adds to its parents.
  fs::path realm = root.realm_dir(repo_id, realm_id);
  bool realms_missing = !TRY(root.files().stat(root.realms_dir(repo_id))).has_value();
  bool realm_missing = !TRY(root.files().stat(realm)).has_value();
  TRY(root.files().create_dirs(realm));
  TRY(sync_if(root.files(), realms_missing, root.repo_dir(repo_id)));
  TRY(sync_if(root.files(), realm_missing, root.realms_dir(repo_id)));

  // 3. realm.json, replaced whole so that a reader never meets half of it.
  if (intent.realm_json)
    TRY(replace_durably(root.files(), realm / fs::path(kRealmFileName), *intent.realm_json));

  // 4. The record lines the realm lacks, and the index after them.
  CommitPlan plan = TRY(plan_commit(root, intent, known));
  TRY(append_planned(root.files(), plan, realm_index_path(root, repo_id, realm_id)));
  // A new segment's directory entry is flushed with the log's, below.
  const bool segment_created = plan.segment_missing && plan.bytes_len > 0;

  // 5. The log entry, unless it is already the last.
  fs::path log = realm / fs::path(kPushLogFileName);
  bool log_missing = !TRY(root.files().stat(log)).has_value();
  std::optional<tessal_sync::LogEntry> last = TRY(last_log_entry(root, repo_id, realm_id));
  if (last && last->entry_blake3 == intent.entry.entry_blake3) {
    return sync_if(root.files(), segment_created, realm);
  }
  if (last && last->entry_blake3 != intent.entry.prev_blake3) {
    return CodedError{ErrorCode::Conflict,
                      "commit intent does not chain onto the current log head"};
  }
  if (!last && intent.entry.index != 0) {
    return CodedError{ErrorCode::Conflict, "commit intent expects a non-empty log"};
  }
  std::string line = TRY(json::to_compact(intent.entry));
  line.push_back('\n');
  TRY(root.files().append(log, line));
  return sync_if(root.files(), log_missing || segment_created, realm);
}

namespace {

// Cuts the file back to just after its last "\n" (to empty when it has none).
Status cut_torn_tail(const RootFiles& files, const fs::path& path) {
  std::optional<FileInfo> info = TRY(files.stat(path));
  if (!info || info->len == 0) return {};
  std::uint64_t offset = 0;
  std::uint64_t keep = 0;
  TRY(files.read_chunks(path, 1 << 20, [&](std::string_view chunk) -> Status {
    std::size_t nl = chunk.rfind('\n');
    if (nl != std::string_view::npos) keep = offset + nl + 1;
    offset += chunk.size();
    return {};
  }));
  if (keep == offset) return {};
  return files.truncate(path, keep);
}

}  // namespace

Status recover_pending_commit(const ServerRoot& root, const RepoLock& lock,
                              std::string_view repo_id) {
  fs::path path = root.pending_commit_path(repo_id);
  auto text = root.files().read(path);
  if (!text.ok()) {
    if (is_not_found(text.error())) return {};
    return std::move(text).error();
  }
  CommitIntent intent = TRY(json::from_str<CommitIntent>(*text));
  if (intent.repo_id != repo_id || !valid_id(intent.realm_id, "realm-")) {
    return CodedError{ErrorCode::Corrupt, path.native() +
                                              " names another repository or an "
                                              "invalid realm; move it aside by hand"};
  }
  // A crash in the middle of an append leaves a partial last line that no reader can parse; the
  // intent still holds everything that line was part of.
  TRY(cut_torn_tail(root.files(), root.realm_segment_path(repo_id, intent.realm_id)));
  TRY(cut_torn_tail(root.files(),
                    root.realm_dir(repo_id, intent.realm_id) / fs::path(kPushLogFileName)));
  TRY(apply_commit(root, lock, intent));
  return clear_commit_intent(root, lock, repo_id);
}

Status clear_commit_intent(const ServerRoot& root, const RepoLock&, std::string_view repo_id) {
  fs::path path = root.pending_commit_path(repo_id);
  auto info = root.files().stat(path);
  if (!info.ok() || !info->has_value()) return {};
  TRY(root.files().remove(path));
  return root.files().sync_dir(root.repo_dir(repo_id));
}

}  // namespace tessal_server
