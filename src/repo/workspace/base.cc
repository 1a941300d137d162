/*
 * Keeps a small JSON record, per worktree, of which state of the log the working tree stands on: a
 * log length, the realms covered, their heads, and paths whose state is known apart from the log.
 * Readers load that record, work out the paths where it may part from the view, and compare them
 * with the view's files to get a delta or a snapshot of the base. Writers hold the store lock,
 * load the saved record, turn its named paths into a map, change the map and write the whole
 * record back. A missing record counts as a tree that is up to date, so readers report no
 * difference and the functions that note changes start a fresh one. The last functions keep a
 * separate file per realm for what a merge left over.
 */
#include "repo/workspace/base.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/crypto/blake3.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "repo/history/history_query.h"
#include "repo/history/merge_analysis.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

inline constexpr std::string_view kBasesDirName = "bases";

using tessal_core::model::ChangeOp;
using tessal_core::model::PutFile;

// Returns a reference into `op`, so the op must outlive it. The lambda spells out its reference
// return type because a plain `auto` would copy the string and leave the outer reference dangling.
const std::string& op_path(const ChangeOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

// Two states of a path are the same for the tree when both are absent, or both hold the same
// bytes with the same executable bit (which realm or record holds them does not matter here).
bool same_state(const std::optional<SnapshotFile>& a, const std::optional<SnapshotFile>& b) {
  // When one side is absent, the states match only if the other is absent too; past this line both
  // can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->plaintext_blake3 == b->plaintext_blake3 && a->executable == b->executable;
}

// The paths whose base is known apart from the log.
std::map<std::string, BaseFile> overrides_of(const WorktreeBase& base) {
  std::map<std::string, BaseFile> out;
  for (const auto& [path, file] : base.files) out[path].file = file;
  // Runs after the files, so a path listed in both places ends up absent.
  for (const std::string& path : base.absent) out[path].file.reset();
  return out;
}

// The inverse of overrides_of: it replaces both lists, so a path missing from `overrides` is no
// longer named by the base. A path lands in one list or the other, not both.
void set_overrides(WorktreeBase& base, const std::map<std::string, BaseFile>& overrides) {
  base.files.clear();
  base.absent.clear();
  for (const auto& [path, state] : overrides) {
    if (state.file) {
      base.files.emplace(path, *state.file);
    } else {
      base.absent.push_back(path);
    }
  }
}

Status write_base(const Repository& repo, const StoreLock& lock, const WorktreeBase& base) {
  const fs::path path = worktree_base_path(repo);
  std::error_code ec;
  // The directory may not exist before the first base is written; one that is already there is not
  // an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return platform::file_error(platform::FileOp::kCreate, path.parent_path(), ec.value());
  return write_json(lock, path, base);
}

// Gives each realm an entry, with an empty list if it has no heads. The lists are sorted because
// held_heads later compares them as whole vectors.
Result<std::map<std::string, std::vector<std::string>>> heads_of(
    const Repository& repo, const std::set<std::string>& realms) {
  std::map<std::string, std::vector<std::string>> out;
  const HistoryQuery history(repo);
  for (const std::string& realm : realms) {
    std::vector<std::string> heads = TRY(history.heads(realm));
    std::sort(heads.begin(), heads.end());
    out.emplace(realm, std::move(heads));
  }
  return out;
}

}  // namespace

fs::path worktree_base_path(const Repository& repo) {
  const std::string name =
      repo.worktree_id() ? cache_name_form(*repo.worktree_id()) + ".json" : "primary.json";
  return repo.store() / kBasesDirName / name;
}

Result<std::optional<WorktreeBase>> read_worktree_base(const Repository& repo) {
  const fs::path path = worktree_base_path(repo);
  if (!fs::exists(path)) return std::optional<WorktreeBase>();
  WorktreeBase base = TRY(read_json<WorktreeBase>(path));
  // A base of another format says nothing about this log: the tree is taken as up to date, as
  // before bases existed. A log shorter than the base's is damaged (rewrites of the log bring the
  // bases along).
  if (base.format != kWorktreeBaseFormat) return std::optional<WorktreeBase>();
  // With a base taken at 120 and a log of 100, the length check gets the chance to fail the read
  // with its own error. If it passes, the base is still dropped, since it speaks of records this
  // log does not have.
  if (base.log_len > repo.log().segment_len()) {
    TRY(check_log_length(repo.store()));
    return std::optional<WorktreeBase>();
  }
  return std::optional<WorktreeBase>(std::move(base));
}

// The files must be sorted by path for the binary search, and must outlive the returned function,
// which copies the span but not what it points to. The content id is not filled in; base_delta
// gets by without it because same_state compares only the hash and the executable bit.
CurrentFile current_in(std::span<const SnapshotFileView> files) {
  return [files](std::string_view path) -> std::optional<SnapshotFile> {
    auto it = std::lower_bound(
        files.begin(), files.end(), path,
        [](const SnapshotFileView& file, std::string_view p) { return file.path < p; });
    if (it == files.end() || it->path != path) return std::nullopt;
    return SnapshotFile{std::string(it->realm_id), "", std::string(it->plaintext_blake3),
                        it->executable};
  };
}

// Holds a reference to the snapshot, so the snapshot must stay alive and in place as long as the
// function is used.
CurrentFile current_in(const Snapshot& files) {
  return [&files](std::string_view path) -> std::optional<SnapshotFile> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// Collects paths from two sources: the conflicts the merge analysis reports, and paths where the
// merged result is not what folding the heads gives.
Result<std::map<std::string, UnmergedPath>> unmerged_paths(const Repository& repo,
                                                           const std::set<std::string>& realms) {
  std::map<std::string, UnmergedPath> out;
  const HistoryQuery history(repo);
  using Side = std::optional<std::pair<std::string, bool>>;
  // Reduces a file to what same_state compares, hash and executable bit, so that two sides can be
  // tested with ==. Absent stays absent.
  const auto side_of = [](const std::optional<tessal_core::read::FoldedFile>& file) -> Side {
    if (!file) return std::nullopt;
    return std::make_pair(file->plaintext_blake3, file->executable);
  };
  for (const std::string& realm : realms) {
    // A realm with one head or none has nothing to disagree about, and skipping it saves the merge
    // analysis.
    if (TRY(history.heads(realm)).size() < 2) continue;
    const MergeAnalysis analysis = TRY(merge_analysis(repo, realm));
    for (const tessal_core::model::MergeConflictView& conflict : analysis.conflicts) {
      UnmergedPath& path = out[conflict.path];
      path.realm_id = realm;
      for (const tessal_core::model::ConflictSideState& side : conflict.sides) {
        path.sides.push_back(side.plaintext_blake3
                                 ? Side(std::make_pair(*side.plaintext_blake3, side.executable))
                                 : Side());
      }
    }
    for (const auto& [path, merged] : analysis.merged_files) {
      // A path missing from the folded files counts as absent there, so a file the merge keeps but
      // the fold lacks is listed as well.
      auto found = analysis.heads_files.find(path);
      const std::optional<tessal_core::read::FoldedFile> folded =
          found == analysis.heads_files.end()
              ? std::nullopt
              : std::optional<tessal_core::read::FoldedFile>(found->second);
      // Example: if the fold gives hash A and the merge also gives A, the path is settled and
      // skipped; if the merge gives B, it is listed.
      if (side_of(folded) == side_of(merged)) continue;
      // The tree may hold any head's state there, a recorded side the merge settles.
      UnmergedPath unmerged{realm, {side_of(merged), side_of(folded)}};
      // Adds one side per head after the merged and the folded state, so two heads make four
      // sides. The same state may appear more than once.
      for (const auto& files : analysis.head_files) {
        auto at = files.find(path);
        unmerged.sides.push_back(at == files.end() ? Side() : side_of(at->second));
      }
      out[path] = std::move(unmerged);
    }
  }
  return out;
}

namespace {

// The paths where the base may part from the view, with the base's state of each: those the base
// names apart from the log, and those that changes it does not hold touch (folded as the view's
// snapshot is, from the changes it holds). With `only`, just those paths. Changes outside the
// base exist only where records arrived since it was taken or the view gained a realm: otherwise
// the log is not read at all.
struct BaseApart {
  // The base's state of each path; an entry without a file means the base holds nothing there.
  std::map<std::string, BaseFile> states;
  std::optional<InterleavedOps> ops;  // when there are changes outside the base
  std::set<std::string> base_realms;
  std::uint64_t log_len = 0;

  // Whether a change of `ops` is one the base holds.
  bool in_base(const InterleavedOps::Change& c) const {
    // Both tests are needed. With a log length of 10, a change at position 9 is held and one at 10
    // is not, while a change of a realm the base does not cover is outside even at position 3.
    // `ops` must be set before this is called.
    return base_realms.contains(ops->realms[c.realm]) && c.change->position < log_len;
  }
};

// Works in two passes over the changes: the first finds the paths touched from outside the base,
// the second folds the base's own changes for just those paths. Example: with a base length of 10,
// a put of hash A at position 4 and of hash B at 12, the path is touched and its base state is A.
Result<BaseApart> base_apart(const Repository& repo, const WorktreeBase& base,
                             const std::set<std::string>& view_realms,
                             const std::optional<std::set<std::string>>& only) {
  BaseApart out;
  const std::map<std::string, BaseFile> overrides = overrides_of(base);
  out.base_realms.insert(base.realms.begin(), base.realms.end());
  out.log_len = base.log_len;
  const std::set<std::string>& base_realms = out.base_realms;
  const auto wanted = [&](const std::string& path) { return !only || only->contains(path); };

  // std::includes needs sorted ranges, which sets provide.
  const bool all_in_base =
      std::includes(base_realms.begin(), base_realms.end(), view_realms.begin(), view_realms.end());
  std::set<std::string> touched;  // paths of changes outside the base
  std::map<std::string, BaseFile> folded;
  if (!all_in_base || repo.log().segment_len() > base.log_len) {
    out.ops = TRY(interleaved_ops(repo, view_realms));
    const InterleavedOps& ops = *out.ops;
    for (const InterleavedOps::Change& c : ops.changes) {
      if (out.in_base(c)) continue;
      for (const ChangeOp& op : c.change->ops) {
        if (wanted(op_path(op))) touched.insert(op_path(op));
      }
    }
    // The base's state of each such path: the changes it holds, folded as the view's snapshot is.
    for (const InterleavedOps::Change& c : ops.changes) {
      // This needs the finished `touched` set, so it cannot share a loop with the pass above: a
      // held change may come before the outside change that makes its path matter.
      if (!out.in_base(c)) continue;
      for (const ChangeOp& op : c.change->ops) {
        const std::string& path = op_path(op);
        if (!touched.contains(path) || !is_ordinary_stored_path(path)) continue;
        // Later changes overwrite earlier ones, so the last held change decides. Any op that is
        // not a put leaves the path absent.
        if (const auto* put = std::get_if<PutFile>(&op)) {
          folded[path].file = SnapshotFile{ops.realms[c.realm], put->content_id,
                                           put->plaintext_blake3, put->executable};
        } else {
          folded[path].file.reset();
        }
      }
    }
  }
  for (const std::string& path : touched) {
    if (!is_ordinary_stored_path(path)) continue;
    auto known = overrides.find(path);
    // A state the base names wins over the folded one. If no held change touched the path,
    // `folded[path]` creates an entry without a file, which is right for a file first added after
    // the base was taken.
    out.states.emplace(path, known != overrides.end() ? known->second : folded[path]);
  }
  // Named paths that no outside change touched still count, since their state may differ from the
  // view without any new record.
  for (const auto& [path, state] : overrides) {
    if (!touched.contains(path) && wanted(path)) out.states.emplace(path, state);
  }
  return out;
}

}  // namespace

// Compares the base's state of each candidate path with `current` and keeps those that differ.
// Without a base, `known` stays false and the delta is empty, which callers can tell from a base
// that matches the view.
Result<BaseDelta> base_delta(const Repository& repo, const std::set<std::string>& view_realms,
                             const CurrentFile& current,
                             const std::optional<std::set<std::string>>& only) {
  BaseDelta delta;
  std::optional<WorktreeBase> base = TRY(read_worktree_base(repo));
  if (!base) return delta;
  delta.known = true;
  const BaseApart apart = TRY(base_apart(repo, *base, view_realms, only));
  for (const auto& [path, state] : apart.states) {
    // A path changed and then changed back since the base was taken has the same state on both
    // sides and drops out here.
    if (!same_state(state.file, current(path))) delta.differs.emplace(path, state);
  }
  // Skipped when `only` is given, as `differs` then covers just part of the paths and the counts
  // would come out too low.
  if (apart.ops && !only) {
    for (const InterleavedOps::Change& c : apart.ops->changes) {
      if (apart.in_base(c)) continue;
      // A change counts once however many differing paths it touches, and not at all if its paths
      // ended up equal to the base.
      const bool counts =
          std::any_of(c.change->ops.begin(), c.change->ops.end(),
                      [&](const ChangeOp& op) { return delta.differs.contains(op_path(op)); });
      if (counts) ++delta.behind[apart.ops->realms[c.realm]];
    }
  }
  return delta;
}

// Lays the base's states over the view's files: a differing path takes the base's file or is
// removed if the base has none. An empty delta returns the files unchanged.
Snapshot apply_base(Snapshot files, const BaseDelta& delta) {
  for (const auto& [path, state] : delta.differs) {
    if (state.file) {
      files.insert_or_assign(path, *state.file);
    } else {
      files.erase(path);
    }
  }
  return files;
}

Result<Snapshot> base_snapshot(const Repository& repo, std::string_view view) {
  ViewSnapshot snapshot = TRY(view_snapshot_with_realms(repo, view, /*with_claims=*/false));
  const std::set<std::string> realms(snapshot.realms.begin(), snapshot.realms.end());
  const BaseDelta delta = TRY(base_delta(repo, realms, current_in(snapshot.files)));
  // The files may be moved only now: the lookup passed to base_delta above refers to them.
  return apply_base(std::move(snapshot.files), delta);
}

Status write_worktree_base(const Repository& repo, const StoreLock& lock,
                           const WorktreeBase& base) {
  return write_base(repo, lock, base);
}

// Builds a base that covers the log to its end for the realms the view observes. Only `keep` is
// named apart from the log; paths named by an earlier base are not carried over.
Status write_fresh_base(const Repository& repo, const StoreLock& lock, std::string_view view,
                        const std::map<std::string, BaseFile>& keep,
                        const std::set<std::string>& stale_realms) {
  WorktreeBase base;
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  base.log_len = repo.log().segment_len();
  // Copied from a set, so the list is sorted; note_recorded relies on that for its binary search.
  base.realms.assign(realms.begin(), realms.end());
  base.heads = TRY(heads_of(repo, realms));
  if (!stale_realms.empty()) {
    // The old base has to be read before the write below replaces it. Stale realms keep the heads
    // recorded there instead of the log's current ones.
    const std::optional<WorktreeBase> old = TRY(read_worktree_base(repo));
    for (const std::string& realm : stale_realms) {
      if (!old || !old->heads.contains(realm)) {
        // With no earlier heads to keep, the realm gets no entry, and held_heads then reports
        // nothing for it instead of claiming the current heads.
        base.heads.erase(realm);
      } else {
        base.heads[realm] = old->heads.at(realm);
      }
    }
  }
  set_overrides(base, keep);
  return write_base(repo, lock, base);
}

// Best effort: a missing working tree, a lock that is not obtained or a failed write ends it
// without an error to the caller.
void ensure_worktree_base(const Repository& repo) {
  if (!repo.require_working_tree().ok()) return;
  Result<StoreLock> lock = repo.lock_store();
  if (!lock.ok()) return;
  // Read under the lock, so no other lock holder can write a base between this check and the
  // write. A base that fails to read is left as it is.
  Result<std::optional<WorktreeBase>> base = read_worktree_base(repo);
  if (!base.ok() || *base) return;
  (void)write_fresh_base(repo, *lock, repo.view_or_default(std::nullopt));
}

Result<std::optional<HeldHeads>> held_heads(const Repository& repo, std::string_view realm_id) {
  std::optional<WorktreeBase> base = TRY(read_worktree_base(repo));
  if (!base) return std::optional<HeldHeads>();
  auto held = base->heads.find(std::string(realm_id));
  if (held == base->heads.end()) return std::optional<HeldHeads>();
  std::vector<std::string> now = TRY(HistoryQuery(repo).heads(realm_id));
  // The stored heads were sorted when written, so the current ones must be too: stored {a, b}
  // against {b, a} from the log would otherwise look like a move.
  std::sort(now.begin(), now.end());
  return std::optional<HeldHeads>(HeldHeads{held->second, now == held->second});
}

// Names the brought paths apart from the log and leaves the base's log length as it was, so other
// paths still show what the tree lacks. Without a base, a fresh one covering the whole log is
// written instead.
Status note_brought_in(const Repository& repo, const StoreLock& lock, std::string_view view,
                       const std::map<std::string, BaseFile>& brought,
                       const std::optional<std::pair<std::string, std::string>>& head) {
  std::optional<WorktreeBase> base = TRY(read_worktree_base(repo));
  if (!base) return write_fresh_base(repo, lock, view);
  std::map<std::string, BaseFile> overrides = overrides_of(*base);
  for (const auto& [path, state] : brought) overrides[path] = state;
  set_overrides(*base, overrides);
  // Replaces the realm's recorded heads with this single one; without `head`, they stay as they
  // were.
  if (head) base->heads[head->first] = {head->second};
  return write_base(repo, lock, *base);
}

// Must run after the changes are in the log, while `log_len_before` is the length from before they
// were added.
Status note_recorded(const Repository& repo, const StoreLock& lock, std::string_view view,
                     std::uint64_t log_len_before, std::span<const NotedChange> recorded,
                     const std::set<std::string>& realms_moved,
                     const std::map<std::string, BaseFile>& kept) {
  std::optional<WorktreeBase> base = TRY(read_worktree_base(repo));
  if (!base) return write_fresh_base(repo, lock, view);
  std::map<std::string, BaseFile> overrides = overrides_of(*base);
  // Nothing arrived since the base was taken: the base moves to the log's end, and the changes
  // just recorded are part of it like any other.
  const bool moves = base->log_len == log_len_before;
  // Example: a base at 10, a length of 10 before and 12 after moves to 12. Had the length before
  // been 11, the base would stay at 10, because moving it would claim a record the tree may not
  // hold.
  if (moves) base->log_len = repo.log().segment_len();
  for (const NotedChange& change : recorded) {
    const std::string realm(change.realm_id);
    // A recorded change becomes part of the base through the log only if the base moved and covers
    // the realm; otherwise in_base is false for it, and its paths have to be named.
    const bool folded =
        moves && std::binary_search(base->realms.begin(), base->realms.end(), realm);
    for (const OpView op : change.ops) {
      if (folded) {
        // The log now gives the state of this path. An older named state left here would win over
        // it in base_apart.
        if (!overrides.empty()) overrides.erase(std::string(op.path));
      } else if (op.put) {
        overrides[std::string(op.path)].file = SnapshotFile{
            realm, std::string(op.content_id()), std::string(op.plaintext_blake3()), op.executable};
      } else {
        overrides[std::string(op.path)].file.reset();
      }
    }
    // Each change overwrites the one before, so the realm ends with the id of its last change in
    // `recorded`.
    if (realms_moved.contains(realm)) base->heads[realm] = {std::string(change.id)};
  }
  // Applied last, so a kept state wins over what was just recorded for the same path.
  for (const auto& [path, file] : kept) overrides[path] = file;
  set_overrides(*base, overrides);
  return write_base(repo, lock, *base);
}

namespace {

// Whether the tree holds `file` at `path` (none: holds nothing there). A link, a directory or a
// file that cannot be read is not the view's state.
bool tree_holds(const Repository& repo, const std::string& path,
                const std::optional<SnapshotFile>& file) {
  const fs::path on_disk = repo.root() / path;
  struct stat st;
  // lstat does not follow a link at the path itself. ENOTDIR means a parent is not a directory, so
  // nothing can be there; other errors, such as a denied search, do not prove absence and give
  // false.
  if (::lstat(on_disk.c_str(), &st) != 0) return !file && (errno == ENOENT || errno == ENOTDIR);
  if (!file || !S_ISREG(st.st_mode)) return false;
  // Only the owner's execute bit is compared. The mode checks come before the read, so a mismatch
  // costs no hashing.
  if (((st.st_mode & S_IXUSR) != 0) != file->executable) return false;
  Result<std::vector<std::uint8_t>> bytes = platform::read_regular_file_no_follow(on_disk, st);
  return bytes.ok() && tessal_core::crypto::blake3_hex(*bytes) == file->plaintext_blake3;
}

}  // namespace

// Catches the base up where the tree already matches the view. Example: the base says hash A, the
// view says B and the disk holds B, so the path is noted as B.
Status take_paths_the_tree_holds(const Repository& repo, const StoreLock& lock,
                                 std::string_view view) {
  std::optional<WorktreeBase> base = TRY(read_worktree_base(repo));
  if (!base) return {};
  // Only the paths where the base may part from the view are looked at, and the view only there:
  // a base that holds the whole log and names no path apart has none, so a recording in a large
  // tree costs what it recorded, not what the tree holds.
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  const BaseApart apart = TRY(base_apart(repo, *base, realms, std::nullopt));
  if (apart.states.empty()) return {};
  std::set<std::string> paths;
  for (const auto& [path, state] : apart.states) paths.insert(path);
  const std::map<std::string, std::optional<SnapshotFile>> now =
      TRY(view_files_at(repo, view, paths));
  std::map<std::string, BaseFile> brought;
  for (const auto& [path, old] : apart.states) {
    // `at` relies on view_files_at returning an entry for each path asked for, with an empty one
    // for a path the view lacks.
    const std::optional<SnapshotFile>& file = now.at(path);
    // The states are compared first, so only paths that differ are read from disk and hashed.
    if (!same_state(old.file, file) && tree_holds(repo, path, file)) {
      brought.emplace(path, BaseFile{file});
    }
  }
  // Leaves before the merge analysis below, which is needed only if there is something to note.
  if (brought.empty()) return {};
  // A path the heads disagree on waits for a merge; the tree holding one side decides nothing.
  const std::map<std::string, UnmergedPath> unmerged = TRY(unmerged_paths(repo, realms));
  std::erase_if(brought, [&](const auto& entry) { return unmerged.contains(entry.first); });
  if (brought.empty()) return {};
  // Reads the base again and writes it back; the caller's store lock covers both reads.
  return note_brought_in(repo, lock, view, brought);
}

namespace {

inline constexpr std::string_view kMergingDirName = "merging";

fs::path merge_leftovers_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kMergingDirName / (cache_name_form(realm_id) + ".json");
}

}  // namespace

// Returns the leftovers of all realms that can be read. A missing directory gives an empty list,
// and a file that fails to parse is skipped so that it does not hide the others.
std::vector<MergeLeftovers> read_merge_leftovers(const Repository& repo) {
  std::vector<MergeLeftovers> out;
  std::error_code ec;
  fs::directory_iterator it(repo.store() / kMergingDirName, ec);
  if (ec) return out;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives callers the same order from run to run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    Result<MergeLeftovers> leftovers = read_json<MergeLeftovers>(file);
    if (leftovers.ok()) out.push_back(std::move(leftovers).value());
  }
  return out;
}

std::optional<MergeLeftovers> read_merge_leftovers(const Repository& repo,
                                                   std::string_view realm_id) {
  Result<MergeLeftovers> leftovers =
      read_json<MergeLeftovers>(merge_leftovers_path(repo, realm_id));
  // No file and an unreadable file look the same to the caller.
  if (!leftovers.ok()) return std::nullopt;
  return std::move(leftovers).value();
}

Status write_merge_leftovers(const Repository& repo, const StoreLock& lock,
                             const MergeLeftovers& leftovers) {
  const fs::path path = merge_leftovers_path(repo, leftovers.realm_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return platform::file_error(platform::FileOp::kCreate, path.parent_path(), ec.value());
  return write_json(lock, path, leftovers);
}

Status clear_merge_leftovers(const Repository& repo, std::string_view realm_id) {
  const fs::path path = merge_leftovers_path(repo, realm_id);
  std::error_code ec;
  // Removing a file that does not exist sets no error, so clearing a realm without leftovers
  // succeeds.
  fs::remove(path, ec);
  if (ec) return platform::file_error(platform::FileOp::kRemove, path, ec.value());
  return {};
}

}  // namespace txq::repo
