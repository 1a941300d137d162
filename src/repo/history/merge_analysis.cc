#include "repo/history/merge_analysis.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/model/change.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/history/history_query.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using FileMap = std::map<std::string, FoldedFile>;

const FoldedFile* state_at(const FileMap& files, const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

// Two file states agree when both are absent, or both hold the same bytes with the same mode.
bool same_state(const FoldedFile* a, const FoldedFile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->plaintext_blake3 == b->plaintext_blake3 && a->executable == b->executable;
}

// The change graph of a realm; without the file operations when only its shape is asked for.
RealmGraph graph_of(std::span<const CachedChangeOps> changes, bool with_ops) {
  std::vector<RealmGraph::Change> input;
  input.reserve(changes.size());
  for (const CachedChangeOps& change : changes) {
    tessal_core::model::ChangePlaintext plaintext;
    plaintext.recorded_at = change.recorded_at;
    plaintext.parents = change.parents;
    if (with_ops) plaintext.ops = change.ops;
    input.emplace_back(change.id, std::move(plaintext));
  }
  return RealmGraph::from_changes(std::move(input));
}

FileMap fold_at(const RealmGraph& graph, const std::optional<std::string>& change) {
  if (!change) return {};
  return graph.snapshot_at(std::span<const std::string>(&*change, 1));
}

// One head's side: its files, the change whose operation last decided each path there (a put or
// a delete), and the changes it holds. An operation that restates the state the path already has
// there decides nothing: a join restating what one side brought, or an amend restating what it
// replaces, leaves the decision with the change that made the state, so that a head which saw
// that change and decided the path again after it still moves past it.
struct HeadFold {
  FileMap files;
  std::map<std::string, std::string> decided_by;
  std::vector<std::string> reach;
  std::unordered_set<std::string_view> holds;  // views of `reach`
};

HeadFold fold_head(const RealmGraph& graph, const std::string& head) {
  HeadFold fold;
  fold.reach = graph.fold_sequence(std::span<const std::string>(&head, 1));
  fold.holds.reserve(fold.reach.size());
  for (const std::string& id : fold.reach) {
    fold.holds.insert(id);
    auto ops = graph.ops().find(id);
    if (ops == graph.ops().end()) continue;
    for (const ChangeOp& op : ops->second) {
      if (const auto* put = std::get_if<PutFile>(&op)) {
        FoldedFile state{put->content_id, put->plaintext_blake3, put->byte_len, put->executable,
                         id};
        const FoldedFile* had = state_at(fold.files, put->path);
        const bool restated = had != nullptr && same_state(had, &state);
        fold.files.insert_or_assign(put->path, std::move(state));
        if (!restated || !fold.decided_by.contains(put->path)) {
          fold.decided_by.insert_or_assign(put->path, id);
        }
      } else {
        const std::string& path = std::get<DeleteFile>(op).path;
        const bool restated = !fold.files.contains(path);
        fold.files.erase(path);
        if (!restated || !fold.decided_by.contains(path))
          fold.decided_by.insert_or_assign(path, id);
      }
    }
  }
  return fold;
}

const std::string* decider(const HeadFold& fold, const std::string& path) {
  auto it = fold.decided_by.find(path);
  return it == fold.decided_by.end() ? nullptr : &it->second;
}

// The heads whose state of `path` no other head has already moved past. A head's state is
// superseded when another head holds the change that decided it (or the path was never touched
// there) and decided the path again after it: that head's history has seen this state and
// replaced it, so offering it again would undo that later decision. Of three heads, a file one
// person renamed away and two others kept is decided by the rename even though the merge base
// of all three predates the file.
std::vector<std::size_t> live_heads(std::span<const HeadFold> folds, const std::string& path) {
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    const std::string* mine = decider(folds[i], path);
    bool superseded = false;
    for (std::size_t j = 0; j < folds.size() && !superseded; ++j) {
      const std::string* theirs = decider(folds[j], path);
      if (j == i || theirs == nullptr || (mine != nullptr && *mine == *theirs)) continue;
      superseded = mine == nullptr || folds[j].holds.contains(*mine);
    }
    if (!superseded) live.push_back(i);
  }
  // Only a cycle in the parent links could leave none; then every head stays a side.
  if (live.empty()) {
    for (std::size_t i = 0; i < folds.size(); ++i) live.push_back(i);
  }
  return live;
}

// The files of the history a set of heads shares: every change all of them hold, folded in the
// fold order (which a subset closed under parents keeps). With one best common ancestor that is
// the fold at the merge base. After a criss-cross there are several, and any one of them alone
// can miss a state the others all saw: a file one of them added is absent at the other, so a
// head that deleted it would look unchanged against that one and a modify/delete on it would
// merge as a clean put. Each set of heads is folded once.
struct CommonFolds {
  const RealmGraph& graph;
  std::span<const HeadFold> folds;
  std::map<std::vector<std::size_t>, FileMap> done;

  const FileMap& at(std::span<const std::size_t> among) {
    std::vector<std::size_t> key(among.begin(), among.end());
    auto it = done.find(key);
    if (it != done.end()) return it->second;
    FileMap files;
    for (const std::string& id : folds[among[0]].reach) {
      const bool common = std::all_of(among.begin() + 1, among.end(),
                                      [&](std::size_t i) { return folds[i].holds.contains(id); });
      auto ops = graph.ops().find(id);
      if (!common || ops == graph.ops().end()) continue;
      for (const ChangeOp& op : ops->second) {
        if (const auto* put = std::get_if<PutFile>(&op)) {
          files.insert_or_assign(put->path, FoldedFile{put->content_id, put->plaintext_blake3,
                                                       put->byte_len, put->executable, id});
        } else {
          files.erase(std::get<DeleteFile>(op).path);
        }
      }
    }
    return done.emplace(std::move(key), std::move(files)).first->second;
  }
};

// The heads whose state of `path` the merge takes, or none on a conflict. The heads that still
// stand for the path take the one state they agree on; else, three-way against the history they
// share, the state every one of them that changed it agrees on.
std::vector<std::size_t> decide_path(std::span<const HeadFold> folds, const std::string& path,
                                     CommonFolds& bases) {
  const std::vector<std::size_t> live = live_heads(folds, path);
  const FoldedFile* first = state_at(folds[live[0]].files, path);
  const bool agree = std::all_of(live.begin(), live.end(), [&](std::size_t i) {
    return same_state(state_at(folds[i].files, path), first);
  });
  if (agree) return live;
  const FoldedFile* base = state_at(bases.at(live), path);
  std::vector<std::size_t> changed;
  for (std::size_t i : live) {
    if (!same_state(state_at(folds[i].files, path), base)) changed.push_back(i);
  }
  const FoldedFile* taken = state_at(folds[changed[0]].files, path);
  for (std::size_t i : changed) {
    if (!same_state(state_at(folds[i].files, path), taken)) return {};
  }
  return changed;
}

}  // namespace

namespace {

// The analysis of the merge of `analysis.heads`, which the caller has set.
void analyze_heads(const RealmGraph& graph, MergeAnalysis& analysis) {
  analysis.heads_files = graph.snapshot_at(analysis.heads);
  if (analysis.heads.size() < 2) return;

  analysis.base_change_id = graph.merge_base(analysis.heads);
  FileMap base_files = fold_at(graph, analysis.base_change_id);
  std::vector<HeadFold> folds;
  folds.reserve(analysis.heads.size());
  for (const std::string& head : analysis.heads) folds.push_back(fold_head(graph, head));

  std::set<std::string> paths;
  for (const auto& [path, file] : base_files) paths.insert(path);
  for (const HeadFold& fold : folds) {
    for (const auto& [path, file] : fold.files) paths.insert(path);
  }
  CommonFolds bases{graph, folds, {}};
  for (const std::string& path : paths) {
    const FoldedFile* base = state_at(base_files, path);
    const bool changed = std::any_of(folds.begin(), folds.end(), [&](const HeadFold& fold) {
      return !same_state(state_at(fold.files, path), base);
    });
    if (!changed) continue;
    const std::vector<std::size_t> from = decide_path(folds, path, bases);
    if (!from.empty()) {
      const FoldedFile* merged = state_at(folds[from[0]].files, path);
      MergeCleanPath clean;
      clean.path = path;
      clean.action = merged != nullptr ? "put" : "delete";
      for (std::size_t i : from) clean.from_heads.push_back(analysis.heads[i]);
      analysis.clean_paths.push_back(std::move(clean));
      analysis.merged_files.emplace(
          path, merged != nullptr ? std::optional<FoldedFile>(*merged) : std::nullopt);
      continue;
    }
    MergeConflictView conflict;
    conflict.path = path;
    for (std::size_t i = 0; i < folds.size(); ++i) {
      ConflictSideState side;
      side.change_id = analysis.heads[i];
      if (const FoldedFile* file = state_at(folds[i].files, path)) {
        side.content_id = file->content_id;
        side.plaintext_blake3 = file->plaintext_blake3;
        side.executable = file->executable;
      }
      conflict.sides.push_back(std::move(side));
    }
    analysis.conflicts.push_back(std::move(conflict));
  }
  analysis.base_files = std::move(base_files);
  for (HeadFold& fold : folds) analysis.head_files.push_back(std::move(fold.files));
}

}  // namespace

MergeAnalysis analyze_merge(std::span<const CachedChangeOps> changes, bool fold_lone_head) {
  MergeAnalysis analysis;
  if (!fold_lone_head) {
    analysis.heads = graph_of(changes, false).heads();
    if (analysis.heads.size() < 2) return analysis;
  }
  const RealmGraph graph = graph_of(changes, true);
  analysis.heads = graph.heads();
  analyze_heads(graph, analysis);
  return analysis;
}

MergeAnalysis analyze_merge_of(std::span<const CachedChangeOps> changes,
                               std::vector<std::string> heads) {
  MergeAnalysis analysis;
  const RealmGraph graph = graph_of(changes, true);
  analysis.heads = std::move(heads);
  analyze_heads(graph, analysis);
  return analysis;
}

Result<MergeAnalysis> merge_analysis(const Repository& repo, std::string_view realm_id) {
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  return analyze_merge(*changes);
}

}  // namespace txq::repo
