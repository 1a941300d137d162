// Merging a realm's divergent heads: the preview, the stop on conflicts with its conflict records,
// the merge change with its resolution records, the working tree brought to the merged state, and
// the list of conflict records with their status.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/declare.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/read/graph.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/history/history_query.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/record_change.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"
#include "repo/workspace/base.h"
#include "repo/workspace/tree_writer.h"

namespace txq::repo {

namespace {

using tessal_core::model::ConflictRecordView;
using tessal_core::model::MergeConflictView;
using tessal_core::model::RealmManifest;
using tessal_core::model::RevealedReview;
using tessal_core::model::ReviewRecordKind;
using tessal_core::read::FoldedFile;
namespace review_kind = tessal_core::model::review_kind;

// A working-tree path as the merge finds it.
struct TreeFile {
  enum class Kind { Missing, File, Other };
  Kind kind = Kind::Missing;
  std::string blake3;
  bool executable = false;
  std::vector<std::uint8_t> bytes;  // only when asked for
  // A parent that exists but is not a directory: the path is missing and cannot be written.
  std::optional<std::string> blocked_by;
};

// Looks at a stored path of the working tree without following any link: a symbolic link at or
// above the path (below the root) is refused, since writing or removing through it would reach
// outside the working tree.
Result<TreeFile> inspect_tree_file(TreeWriter& tree, const std::string& path, bool keep_bytes) {
  TRY(check_stored_path(path, ErrorCode::Conflict));
  TreeEntry entry = TRY(tree.look(path));
  TreeFile out;
  switch (entry.kind) {
    case TreeEntry::Kind::kMissing:
      return out;
    case TreeEntry::Kind::kBelowLink:
      return Error(ErrorCode::Conflict,
                   path + " lies below the symbolic link " + entry.parent +
                       " in the working tree; merge never writes or removes through links \u2014 "
                       "replace it with a directory and run the merge again");
    case TreeEntry::Kind::kLink:
      return Error(ErrorCode::Conflict,
                   path +
                       " is a symbolic link in the working tree; merge never writes or removes "
                       "through links \u2014 remove it and run the merge again");
    case TreeEntry::Kind::kBelowFile:
      out.blocked_by = std::move(entry.parent);
      return out;
    case TreeEntry::Kind::kOther:
      out.kind = TreeFile::Kind::Other;
      return out;
    case TreeEntry::Kind::kFile:
      break;
  }
  out.kind = TreeFile::Kind::File;
  out.blake3 = tessal_core::crypto::blake3_hex(entry.bytes);
  out.executable = entry.executable;
  if (keep_bytes) out.bytes = std::move(entry.bytes);
  return out;
}

// Whether the working-tree file is in a folded state (none: absent).
bool tree_matches(const TreeFile& file, const FoldedFile* state) {
  if (state == nullptr) return file.kind == TreeFile::Kind::Missing;
  return file.kind == TreeFile::Kind::File && file.blake3 == state->plaintext_blake3 &&
         file.executable == state->executable;
}

const FoldedFile* find_state(const std::map<std::string, FoldedFile>& files,
                             const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

// A merge's promise to the working tree, written durably before its change is recorded and
// removed once the tree and its base hold the merged state. A merge killed after recording leaves
// it behind, and the next command of this worktree finishes the tree from it
// (finish_interrupted_merge), so nobody has to know that `restore` would bring the rest.
// One clean path: its merged state (none: deleted), whether the tree was to be written there, and
// the tree's file then (its BLAKE3, none: missing), which a later finish may still replace.
struct MergeTreePath {
  std::string path;
  std::optional<std::string> content_id;
  std::optional<std::string> plaintext_blake3;
  std::uint64_t byte_len = 0;
  bool executable = false;
  bool write = false;
  std::optional<std::string> before;
  bool before_executable = false;
};
TXQ_JSON_STRUCT(MergeTreePath, "MergeTreePath", TXQ_REQ(path), TXQ_OMIT(content_id),
                TXQ_OMIT(plaintext_blake3), TXQ_REQ(byte_len), TXQ_REQ(executable), TXQ_REQ(write),
                TXQ_OMIT(before), TXQ_REQ(before_executable));

struct MergeTreeMarker {
  std::string realm_id;
  std::string realm_name;
  std::string view;
  std::uint64_t log_len = 0;       // the log's length before the merge change
  std::vector<std::string> heads;  // the merge change's parents
  std::vector<MergeTreePath> paths;
  std::vector<std::string> conflict_ids;  // each to get a resolution naming the merge change
  std::vector<std::string> sides;         // side files of the stop, removed once merged
};
TXQ_JSON_STRUCT(MergeTreeMarker, "MergeTreeMarker", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(view), TXQ_REQ(log_len), TXQ_REQ(heads), TXQ_REQ(paths),
                TXQ_REQ(conflict_ids), TXQ_REQ(sides));

// "merge-tree/" in the store, one file per worktree, named as its base.
fs::path merge_marker_path(const Repository& repo) {
  return repo.store() / "merge-tree" / worktree_base_path(repo).filename();
}

// One planned working-tree update: a write of bytes, or a removal.
struct TreeUpdate {
  std::string path;
  std::optional<std::vector<std::uint8_t>> bytes;
  bool executable = false;
};

Status apply_update(TreeWriter& tree, const TreeUpdate& update) {
  if (update.bytes) {
    return tree.write_file(update.path, *update.bytes, update.executable,
                           TreeWriter::Write::kReplace);
  }
  if (TRY(tree.remove_file(update.path))) return {};
  // Nothing was removed: right when the file is gone, not when a link or a directory took its
  // place after the checks.
  const TreeEntry left = TRY(tree.look(update.path));
  if (left.kind == TreeEntry::Kind::kMissing || left.kind == TreeEntry::Kind::kBelowFile) return {};
  return Error("failed to remove " + display_path(tree.root() / update.path) +
               ": a link or a directory took its place during the merge");
}

Result<tessal_core::model::ReviewEnvelope> write_conflict(const Repository& repo,
                                                          const StoreLock& lock,
                                                          const RealmManifest& realm,
                                                          const MergeAnalysis& analysis,
                                                          const MergeConflictView& view) {
  review_kind::Conflict conflict;
  conflict.path = view.path;
  conflict.heads = analysis.heads;
  conflict.base_change_id = analysis.base_change_id;
  conflict.sides = view.sides;
  return record_review_kind(repo, lock, realm, ReviewRecordKind(std::move(conflict)));
}

}  // namespace

Status attach_open_conflict_ids(const Repository& repo, std::string_view realm_id,
                                std::span<const std::string> /*heads*/,
                                std::vector<MergeConflictView>& conflicts) {
  if (conflicts.empty()) return {};
  const std::vector<RevealedReview> reviews = TRY(reveal_reviews_lenient(repo));
  std::set<std::string> resolved;
  for (const RevealedReview& review : reviews) {
    if (const auto* r = std::get_if<review_kind::Resolution>(&review.plaintext.kind)) {
      resolved.insert(r->conflict_id);
    }
  }
  // Path -> the first open record of the realm for it: a record made before another head
  // arrived (or before one of its heads moved on) still stands for its path, so that one conflict
  // keeps one record, which the resolution closes.
  std::map<std::string, std::string> open;
  for (const RevealedReview& review : reviews) {
    if (review.envelope.realm_id != realm_id || resolved.contains(review.envelope.id)) continue;
    const auto* c = std::get_if<review_kind::Conflict>(&review.plaintext.kind);
    if (c == nullptr) continue;
    open.try_emplace(c->path, review.envelope.id);
  }
  for (MergeConflictView& view : conflicts) {
    auto it = open.find(view.path);
    if (it != open.end()) {
      view.conflict_id = it->second;
    } else {
      view.conflict_id.reset();
    }
  }
  return {};
}

Result<tessal_core::model::MergePreview> merge_preview(const Repository& repo,
                                                       std::string_view realm_ref) {
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  MergeAnalysis analysis = TRY(merge_analysis(repo, realm.id));
  TRY(attach_open_conflict_ids(repo, realm.id, analysis.heads, analysis.conflicts));
  tessal_core::model::MergePreview preview;
  preview.realm_id = realm.id;
  preview.realm_name = realm.name;
  preview.diverged = analysis.heads.size() > 1;
  preview.heads = std::move(analysis.heads);
  preview.base_change_id = std::move(analysis.base_change_id);
  preview.clean_paths = std::move(analysis.clean_paths);
  preview.conflicts = std::move(analysis.conflicts);
  return preview;
}

namespace {

// What a merge writes: the operations of the merge change and the working-tree updates that
// bring the tree to the merged state.
struct MergePlan {
  std::vector<PendingOp> ops;
  std::vector<TreeUpdate> updates;
  std::vector<MergeTreePath> paths;  // every clean path, for the marker
};

// The tree's base at the clean paths where it differs from the fold of the heads. A tree still at
// what it was last brought to there holds no edit of its own, though no head may hold that state
// any more: the head it came from has moved on since (a fetch brought the newer change).
Result<std::map<std::string, BaseFile>> tree_base_at_clean_paths(const Repository& repo,
                                                                 const RealmManifest& realm,
                                                                 const MergeAnalysis& analysis) {
  std::set<std::string> paths;
  for (const tessal_core::model::MergeCleanPath& clean : analysis.clean_paths) {
    paths.insert(clean.path);
  }
  const CurrentFile in_heads = [&](std::string_view path) -> std::optional<SnapshotFile> {
    const FoldedFile* file = find_state(analysis.heads_files, std::string(path));
    if (file == nullptr) return std::nullopt;
    return SnapshotFile{realm.id, file->content_id, file->plaintext_blake3, file->executable};
  };
  BaseDelta delta = TRY(base_delta(repo, {realm.id}, in_heads, paths));
  return std::move(delta.differs);
}

// Whether the working-tree file is in the state its base holds (none: absent).
bool tree_at_base(const TreeFile& file, const std::map<std::string, BaseFile>& tree_base,
                  const std::string& path) {
  auto it = tree_base.find(path);
  if (it == tree_base.end()) return false;
  if (!it->second.file) return file.kind == TreeFile::Kind::Missing;
  return file.kind == TreeFile::Kind::File && file.blake3 == it->second.file->plaintext_blake3 &&
         file.executable == it->second.file->executable;
}

// Plans the clean paths: each goes into the merge change, so that the files at the merge are
// what the three-way merge decided whatever order a clone folds the sides in, and is written to
// the tree where the tree is not at the merged state yet. A path the user changed, or that cannot
// be written, refuses the merge.
Status plan_clean_paths(const Repository& repo, const RealmManifest& realm,
                        const MergeAnalysis& analysis, TreeWriter& tree, MergePlan& plan) {
  const std::map<std::string, BaseFile> tree_base =
      TRY(tree_base_at_clean_paths(repo, realm, analysis));
  for (const tessal_core::model::MergeCleanPath& clean : analysis.clean_paths) {
    const std::optional<FoldedFile>& merged_state = analysis.merged_files.at(clean.path);
    const FoldedFile* merged = merged_state ? &*merged_state : nullptr;
    const FoldedFile* folded = find_state(analysis.heads_files, clean.path);
    const FoldedFile* base = find_state(analysis.base_files, clean.path);
    const TreeFile file = TRY(inspect_tree_file(tree, clean.path, false));
    // The tree holds this clone's side: the merged state where its own head changed the path,
    // the base's where only another head did, the fold of all heads, the state of a head
    // whose change another head has already moved past, or what the tree was last brought to.
    const bool at_merged = tree_matches(file, merged);
    const bool at_a_head = std::any_of(
        analysis.head_files.begin(), analysis.head_files.end(),
        [&](const auto& files) { return tree_matches(file, find_state(files, clean.path)); });
    if (!at_merged && !tree_matches(file, folded) && !tree_matches(file, base) && !at_a_head &&
        !tree_at_base(file, tree_base, clean.path)) {
      return Error(
          ErrorCode::Conflict,
          clean.path + " has unrecorded local modifications; record or restore it before merging");
    }
    if (!at_merged && file.blocked_by && merged != nullptr) {
      return Error(ErrorCode::Conflict, clean.path + " cannot be written: " + *file.blocked_by +
                                            " in the working tree is not a directory");
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    if (merged != nullptr) {
      bytes = TRY(HistoryQuery(repo).content(
          {realm.id, merged->content_id, merged->plaintext_blake3, merged->byte_len, clean.path}));
    }
    if (bytes) {
      PendingFile put;
      put.path = clean.path;
      put.bytes = *bytes;
      put.executable = merged->executable;
      plan.ops.push_back(std::move(put));
    } else {
      plan.ops.push_back(PendingDelete{clean.path});
    }
    MergeTreePath entry;
    entry.path = clean.path;
    if (merged != nullptr) {
      entry.content_id = merged->content_id;
      entry.plaintext_blake3 = merged->plaintext_blake3;
      entry.byte_len = merged->byte_len;
      entry.executable = merged->executable;
    }
    entry.write = !at_merged;
    if (file.kind == TreeFile::Kind::File) entry.before = file.blake3;
    entry.before_executable = file.executable;
    plan.paths.push_back(std::move(entry));
    if (!at_merged) {
      plan.updates.push_back(
          TreeUpdate{clean.path, std::move(bytes), merged != nullptr && merged->executable});
    }
  }
  return {};
}

// Plans the conflicted paths: the working tree holds the user's resolution of each, which goes
// into the merge change as it is.
Status plan_conflicted_paths(TreeWriter& tree, std::span<const MergeConflictView> conflicts,
                             MergePlan& plan) {
  for (const MergeConflictView& view : conflicts) {
    TreeFile file = TRY(inspect_tree_file(tree, view.path, true));
    switch (file.kind) {
      case TreeFile::Kind::File: {
        PendingFile put;
        put.path = view.path;
        put.bytes = std::move(file.bytes);
        put.executable = file.executable;
        plan.ops.push_back(std::move(put));
        break;
      }
      case TreeFile::Kind::Missing:
        plan.ops.push_back(PendingDelete{view.path});
        break;
      case TreeFile::Kind::Other:
        return Error(ErrorCode::Unsupported,
                     display_path(tree.root() / view.path) + " is not a file");
    }
  }
  return {};
}

// Writes beside each conflicted file the sides of the conflict the tree does not hold, as
// PATH.theirs (PATH.theirs.2 and on when several heads differ from it); returns the files
// written. A side that deletes the path leaves nothing beside it.
Result<std::vector<std::string>> leave_other_sides(const Repository& repo,
                                                   const RealmManifest& realm,
                                                   std::span<const MergeConflictView> conflicts,
                                                   TreeWriter& tree) {
  std::vector<std::string> written;
  for (const MergeConflictView& view : conflicts) {
    const TreeFile file = TRY(inspect_tree_file(tree, view.path, false));
    std::set<std::string> left;
    int n = 0;
    for (const tessal_core::model::ConflictSideState& side : view.sides) {
      if (!side.content_id || !side.plaintext_blake3) continue;
      if (file.kind == TreeFile::Kind::File && file.blake3 == *side.plaintext_blake3) continue;
      if (!left.insert(*side.plaintext_blake3).second) continue;
      const std::vector<std::uint8_t> bytes = TRY(HistoryQuery(repo).content(
          {realm.id, *side.content_id, *side.plaintext_blake3, std::nullopt, view.path}));
      std::string name = view.path + ".theirs";
      if (++n > 1) name += "." + std::to_string(n);
      TRY(tree.write_file(name, bytes, side.executable, TreeWriter::Write::kReplace));
      written.push_back(std::move(name));
    }
  }
  return written;
}

// Writes a conflict record for each conflict that has no open one for these heads yet, and
// names the records written in the summary.
Status record_new_conflicts(const Repository& repo, const StoreLock& lock,
                            const RealmManifest& realm, MergeAnalysis& analysis,
                            tessal_core::model::MergeSummary& summary) {
  for (MergeConflictView& view : analysis.conflicts) {
    if (view.conflict_id) continue;
    const tessal_core::model::ReviewEnvelope record =
        TRY(write_conflict(repo, lock, realm, analysis, view));
    view.conflict_id = record.id;
    summary.conflicts_recorded.push_back(record.id);
  }
  return {};
}

// Writes the resolution record of each conflict, naming the merge change; returns their ids.
Result<std::vector<std::string>> record_resolutions(const Repository& repo, const StoreLock& lock,
                                                    const RealmManifest& realm,
                                                    std::span<const std::string> conflict_ids,
                                                    const std::string& change_id) {
  std::vector<std::string> ids;
  for (const std::string& conflict_id : conflict_ids) {
    review_kind::Resolution resolution;
    resolution.conflict_id = conflict_id;
    resolution.resolved_change_id = change_id;
    resolution.strategy = "worktree";
    const tessal_core::model::ReviewEnvelope record =
        TRY(record_review_kind(repo, lock, realm, ReviewRecordKind(std::move(resolution)))
                .context("merge change " + change_id +
                         " was recorded, but not all of its "
                         "resolution records"));
    ids.push_back(record.id);
  }
  return ids;
}

// What a stop leaves for its resolution. A stop repeated without a message keeps the one given
// before, and the side files written before stay listed, so that the resolution still finds and
// removes them.
MergeLeftovers leftovers_of_stop(const Repository& repo, const RealmManifest& realm,
                                 const std::optional<std::string>& message,
                                 const std::vector<std::string>& sides,
                                 const std::vector<MergeConflictView>& conflicts) {
  const std::optional<MergeLeftovers> before = read_merge_leftovers(repo, realm.id);
  MergeLeftovers leftovers{realm.id, realm.name, message, {}, sides};
  if (before) {
    if (!leftovers.message) leftovers.message = before->message;
    for (const std::string& side : before->sides) {
      if (std::find(sides.begin(), sides.end(), side) == sides.end()) {
        leftovers.sides.push_back(side);
      }
    }
  }
  for (const MergeConflictView& view : conflicts) leftovers.paths.push_back(view.path);
  return leftovers;
}

// What a merge that stopped says: the conflicted paths, the side files written beside them and
// the paths another side deleted, as they are, and how to resolve.
std::string stop_note(const RealmManifest& realm, const std::vector<std::string>& sides,
                      const std::vector<MergeConflictView>& conflicts, bool message_kept) {
  std::string beside;
  for (const std::string& side : sides) beside += (beside.empty() ? "" : ", ") + side;
  std::string deleted;
  for (const MergeConflictView& view : conflicts) {
    const bool gone = std::any_of(view.sides.begin(), view.sides.end(),
                                  [](const tessal_core::model::ConflictSideState& side) {
                                    return !side.content_id || !side.plaintext_blake3;
                                  });
    if (gone) deleted += (deleted.empty() ? "" : ", ") + view.path;
  }
  std::string note =
      "merge stopped on " + std::to_string(conflicts.size()) + " conflicted path(s); ";
  if (!beside.empty()) note += "the other sides are beside them as " + beside + "; ";
  if (!deleted.empty()) {
    note += "a side deleted " + deleted +
            " (remove the file to take the deletion, keep it to keep it); ";
  }
  note +=
      "edit the working tree to the desired result and run txq merge " + realm.name + " --resolve";
  if (message_kept) note += " (your message is kept for it)";
  return note;
}

// The merged state of every path the heads touched, which the tree now holds: its base for them.
// The clean paths of `left` are those the tree does not hold yet: they stay incoming.
std::map<std::string, BaseFile> brought_by_merge(
    const std::string& realm_id, std::span<const MergeTreePath> paths,
    std::span<const tessal_core::model::ChangeOp> merge_ops, const std::set<std::string>& left) {
  std::map<std::string, BaseFile> brought;
  for (const MergeTreePath& clean : paths) {
    if (left.contains(clean.path)) continue;
    if (clean.content_id && clean.plaintext_blake3) {
      brought[clean.path].file =
          SnapshotFile{realm_id, *clean.content_id, *clean.plaintext_blake3, clean.executable};
    } else {
      brought[clean.path].file.reset();
    }
  }
  for (const tessal_core::model::ChangeOp& op : merge_ops) {
    if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
      if (left.contains(put->path)) continue;
      brought[put->path].file =
          SnapshotFile{realm_id, put->content_id, put->plaintext_blake3, put->executable};
    } else {
      const std::string& path = std::get<tessal_core::model::DeleteFile>(op).path;
      if (!left.contains(path)) brought[path].file.reset();
    }
  }
  return brought;
}

// What is left once the merge change and its resolutions are recorded and the tree written (but
// for `left`, the paths that could not be): the tree's base takes the merged state and the merge
// change as its head in the realm, the stop's side files and leftovers go, then the marker.
Status complete_merge(const Repository& repo, const StoreLock& lock, const MergeTreeMarker& marker,
                      const std::string& change_id,
                      std::span<const tessal_core::model::ChangeOp> merge_ops, TreeWriter& tree,
                      const std::set<std::string>& left) {
  const std::map<std::string, BaseFile> brought =
      brought_by_merge(marker.realm_id, marker.paths, merge_ops, left);
  TRY(note_brought_in(repo, lock, marker.view, brought,
                      std::make_pair(marker.realm_id, change_id)));
  for (const std::string& side : marker.sides) (void)tree.remove_file(side);
  TRY(clear_merge_leftovers(repo, marker.realm_id));
  std::error_code ec;
  fs::remove(merge_marker_path(repo), ec);
  if (ec)
    return platform::file_error(platform::FileOp::kRemove, merge_marker_path(repo), ec.value());
  return {};
}

Status write_merge_marker(const Repository& repo, const StoreLock& lock,
                          const MergeTreeMarker& marker) {
  const fs::path path = merge_marker_path(repo);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return platform::file_error(platform::FileOp::kCreate, path.parent_path(), ec.value());
  return write_json(lock, path, marker);
}

// The merge change a marker promised: a change of the realm recorded after the marker's log
// length whose parents are its heads. None when the merge was stopped before it recorded.
Result<std::optional<CachedChangeOps>> promised_change(const Repository& repo,
                                                       const MergeTreeMarker& marker) {
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(marker.realm_id));
  std::vector<std::string> heads = marker.heads;
  std::sort(heads.begin(), heads.end());
  std::optional<CachedChangeOps> found;
  for (const CachedChangeOps& c : *changes) {
    if (c.position < marker.log_len || !c.parents) continue;
    std::vector<std::string> parents = *c.parents;
    std::sort(parents.begin(), parents.end());
    if (parents == heads) found = c;
  }
  return found;
}

// Brings one marked path to its merged state where the tree still holds what the merge found
// there (or holds it already); false when the tree holds something else or cannot be written.
bool finish_path(const Repository& repo, const MergeTreeMarker& marker, TreeWriter& tree,
                 const MergeTreePath& entry) {
  Result<TreeFile> file = inspect_tree_file(tree, entry.path, false);
  if (!file.ok()) return false;
  const auto holds = [&](const std::optional<std::string>& blake3, bool executable) {
    if (!blake3) return file->kind == TreeFile::Kind::Missing;
    return file->kind == TreeFile::Kind::File && file->blake3 == *blake3 &&
           file->executable == executable;
  };
  if (holds(entry.plaintext_blake3, entry.executable)) return true;
  if (!holds(entry.before, entry.before_executable)) return false;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (entry.content_id && entry.plaintext_blake3) {
    Result<std::vector<std::uint8_t>> content = HistoryQuery(repo).content(
        {marker.realm_id, *entry.content_id, *entry.plaintext_blake3, entry.byte_len, entry.path});
    if (!content.ok()) return false;
    bytes = std::move(content).value();
  }
  return apply_update(tree, TreeUpdate{entry.path, std::move(bytes), entry.executable}).ok();
}

// The resolution records a killed merge did not write yet.
Status finish_resolutions(const Repository& repo, const StoreLock& lock,
                          const MergeTreeMarker& marker, const std::string& change_id) {
  if (marker.conflict_ids.empty()) return {};
  std::set<std::string> resolved;
  for (const RevealedReview& review : TRY(reveal_reviews_lenient(repo))) {
    if (const auto* r = std::get_if<review_kind::Resolution>(&review.plaintext.kind)) {
      resolved.insert(r->conflict_id);
    }
  }
  std::vector<std::string> missing;
  for (const std::string& id : marker.conflict_ids) {
    if (!resolved.contains(id)) missing.push_back(id);
  }
  if (missing.empty()) return {};
  const RealmManifest realm = TRY(resolve_realm(repo, marker.realm_id));
  TRY(record_resolutions(repo, lock, realm, missing, change_id));
  return {};
}

// A merge that stops on conflicts without a resolution.
Status stop_on_conflicts(const Repository& repo, const StoreLock& lock, const RealmManifest& realm,
                         MergeAnalysis& analysis, const std::optional<std::string>& message,
                         tessal_core::model::MergeSummary& summary) {
  // Every path the merge will write is checked first: a stop never leaves records and side
  // files behind for a merge that its unrecorded edits refuse anyway.
  if (repo.require_working_tree().ok()) {
    TreeWriter tree = TRY(TreeWriter::open(repo.root()));
    MergePlan checked;
    TRY(plan_clean_paths(repo, realm, analysis, tree, checked));
  }
  // The stop: the conflicted files stay as they are, with the other sides beside them; running
  // it again with the same heads finds the records written here and writes no more.
  TRY(record_new_conflicts(repo, lock, realm, analysis, summary));
  std::vector<std::string> sides;
  if (repo.require_working_tree().ok()) {
    TreeWriter tree = TRY(TreeWriter::open(repo.root()));
    tree.note_temporaries_in(repo.store());
    sides = TRY(leave_other_sides(repo, realm, analysis.conflicts, tree));
  }
  const MergeLeftovers leftovers =
      leftovers_of_stop(repo, realm, message, sides, analysis.conflicts);
  TRY(write_merge_leftovers(repo, lock, leftovers));
  summary.clean_paths = std::move(analysis.clean_paths);
  summary.note = stop_note(realm, sides, analysis.conflicts, leftovers.message.has_value());
  summary.conflicts = std::move(analysis.conflicts);
  return {};
}

}  // namespace

Result<tessal_core::model::MergeSummary> merge_realm(const Repository& repo,
                                                     std::string_view realm_ref, bool resolve,
                                                     const std::optional<std::string>& message) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  MergeAnalysis analysis = TRY(merge_analysis(repo, realm.id));

  tessal_core::model::MergeSummary summary;
  summary.realm_id = realm.id;
  summary.realm_name = realm.name;
  summary.heads = analysis.heads;
  if (analysis.heads.size() < 2) {
    summary.note = "realm " + realm.name + " has a single head; nothing to merge";
    return summary;
  }
  summary.base_change_id = analysis.base_change_id;
  TRY(attach_open_conflict_ids(repo, realm.id, analysis.heads, analysis.conflicts));

  // A conflict the user has not been shown (one a resolution finds only now, when a head arrived
  // since the stop) is never resolved unseen: the merge stops on it as on the first.
  const bool unseen = std::any_of(analysis.conflicts.begin(), analysis.conflicts.end(),
                                  [](const MergeConflictView& view) { return !view.conflict_id; });
  if (analysis.has_conflicts() && (!resolve || unseen)) {
    TRY(stop_on_conflicts(repo, lock, realm, analysis, message, summary));
    return summary;
  }

  TRY(repo.require_working_tree());
  TreeWriter tree = TRY(TreeWriter::open(repo.root()));
  tree.note_temporaries_in(repo.store());
  // Every check comes before anything is written: a refused merge leaves the log and the
  // working tree as they were.
  MergePlan plan;
  TRY(plan_clean_paths(repo, realm, analysis, tree, plan));
  TRY(plan_conflicted_paths(tree, analysis.conflicts, plan));
  TRY(record_new_conflicts(repo, lock, realm, analysis, summary));

  // The message given to the merge that stopped is the resolution's, unless another is given.
  const std::optional<MergeLeftovers> stopped = read_merge_leftovers(repo, realm.id);
  const std::optional<std::string> kept = stopped ? stopped->message : std::nullopt;
  const std::string text =
      message ? *message
      : kept  ? *kept
              : "Merge " + std::to_string(analysis.heads.size()) + " heads in realm " + realm.name;
  // The marker goes down before the change: once the change is recorded, a kill anywhere up to
  // the marker's removal leaves the next command to finish the tree.
  MergeTreeMarker marker{realm.id,
                         realm.name,
                         repo.view_or_default(std::nullopt),
                         repo.log().segment_len(),
                         analysis.heads,
                         plan.paths,
                         {},
                         {}};
  for (const MergeConflictView& view : analysis.conflicts) {
    marker.conflict_ids.push_back(*view.conflict_id);
  }
  if (stopped) marker.sides = stopped->sides;
  TRY(write_merge_marker(repo, lock, marker));
  const tessal_core::model::ChangeEnvelope change =
      TRY(record_pending_ops_with_parents(repo, lock, plan.ops, realm, text, analysis.heads));
  summary.resolutions_recorded =
      TRY(record_resolutions(repo, lock, realm, marker.conflict_ids, change.id));
  for (const TreeUpdate& update : plan.updates) {
    TRY(apply_update(tree, update)
            .context("merge change " + change.id +
                     " was recorded, but the working tree was only partly updated; the next txq "
                     "command here writes " +
                     update.path + " where it can, and txq restore brings what it leaves"));
  }
  // The tree now holds the merged state of every path the heads touched: that is its base for
  // them, and the merge change its head in the realm. The other sides were for the resolution,
  // which is recorded now.
  const tessal_core::model::ChangePlaintext merged = TRY(HistoryQuery(repo).open(change));
  TRY(complete_merge(repo, lock, marker, change.id, merged.ops, tree, {}));

  summary.merged = true;
  summary.merged_change_id = change.id;
  summary.note = "merged " + std::to_string(analysis.heads.size()) + " heads in realm " +
                 realm.name + " as " + change.id;
  summary.clean_paths = std::move(analysis.clean_paths);
  summary.conflicts = std::move(analysis.conflicts);
  return summary;
}

Result<std::optional<std::string>> finish_interrupted_merge(const Repository& repo) {
  const fs::path path = merge_marker_path(repo);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  StoreLock lock = TRY(repo.lock_store());
  if (!fs::exists(path, ec)) return std::optional<std::string>();  // finished meanwhile
  Result<MergeTreeMarker> read = read_json<MergeTreeMarker>(path);
  if (!read.ok()) {
    fs::remove(path, ec);
    return std::optional<std::string>("an unreadable merge marker " + display_path(path) +
                                      " was removed; if a merge was cut short, txq status "
                                      "shows what txq restore brings");
  }
  const MergeTreeMarker marker = std::move(read).value();
  const std::optional<CachedChangeOps> change = TRY(promised_change(repo, marker));
  if (!change) {
    // Cut short before its change was recorded: the merge never happened, and wrote nothing.
    fs::remove(path, ec);
    return std::optional<std::string>();
  }
  TRY(finish_resolutions(repo, lock, marker, change->id));
  TRY(repo.require_working_tree());
  TreeWriter tree = TRY(TreeWriter::open(repo.root()));
  tree.note_temporaries_in(repo.store());
  std::set<std::string> left;
  for (const MergeTreePath& entry : marker.paths) {
    if (entry.write && !finish_path(repo, marker, tree, entry)) left.insert(entry.path);
  }
  TRY(complete_merge(repo, lock, marker, change->id, change->ops, tree, left));
  std::string note = "the merge " + change->id + " in realm " + marker.realm_name +
                     " was cut short after it was recorded; the working tree is brought to it now";
  if (!left.empty()) {
    std::string names;
    for (const std::string& p : left) names += (names.empty() ? "" : ", ") + p;
    note += ", but for " + names + ", which changed since (txq restore brings the merged state)";
  }
  return std::optional<std::string>(std::move(note));
}

Result<tessal_core::model::ConflictsReport> conflicts_report(
    const Repository& repo, const std::optional<std::string>& realm_ref,
    const std::optional<std::string>& status) {
  TRY(repo.ensure_config());
  if (status && *status != "open" && *status != "resolved") {
    return Error(ErrorCode::Usage,
                 "unknown conflict status " + *status + "; expected open or resolved");
  }
  std::optional<std::string> realm_id;
  if (realm_ref) realm_id = TRY(resolve_realm(repo, *realm_ref)).id;
  const std::vector<RevealedReview> reviews = TRY(reveal_reviews_lenient(repo));
  // Conflict id -> the resolution that names it (a later one replaces an earlier one).
  std::map<std::string, std::pair<std::string, std::string>> resolutions;
  for (const RevealedReview& review : reviews) {
    if (const auto* r = std::get_if<review_kind::Resolution>(&review.plaintext.kind)) {
      resolutions.insert_or_assign(r->conflict_id,
                                   std::make_pair(review.envelope.id, r->resolved_change_id));
    }
  }
  tessal_core::model::ConflictsReport report;
  for (const RevealedReview& review : reviews) {
    if (realm_id && review.envelope.realm_id != *realm_id) continue;
    const auto* c = std::get_if<review_kind::Conflict>(&review.plaintext.kind);
    if (c == nullptr) continue;
    auto resolution = resolutions.find(review.envelope.id);
    const bool resolved = resolution != resolutions.end();
    const std::string state = resolved ? "resolved" : "open";
    if (status && *status != state) continue;
    ConflictRecordView view;
    view.id = review.envelope.id;
    view.realm_id = review.envelope.realm_id;
    view.realm_name = review.realm_name;
    view.author = review.envelope.author;
    view.recorded_at = review.plaintext.recorded_at;
    view.path = c->path;
    view.heads = c->heads;
    view.base_change_id = c->base_change_id;
    view.sides = c->sides;
    view.status = state;
    if (resolved) {
      view.resolution_id = resolution->second.first;
      view.resolved_change_id = resolution->second.second;
    }
    report.conflicts.push_back(std::move(view));
  }
  return report;
}

}  // namespace txq::repo
