#include "repo/history/merge_analysis.h"

#include <set>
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

}  // namespace

MergeAnalysis analyze_merge(std::span<const CachedChangeOps> changes, bool fold_lone_head) {
  MergeAnalysis analysis;
  if (!fold_lone_head) {
    analysis.heads = graph_of(changes, false).heads();
    if (analysis.heads.size() < 2) return analysis;
  }
  const RealmGraph graph = graph_of(changes, true);
  analysis.heads = graph.heads();
  analysis.heads_files = graph.snapshot_at(analysis.heads);
  if (analysis.heads.size() < 2) return analysis;

  analysis.base_change_id = graph.merge_base(analysis.heads);
  FileMap base_files;
  if (analysis.base_change_id) {
    base_files = graph.snapshot_at(std::span<const std::string>(&*analysis.base_change_id, 1));
  }
  std::vector<FileMap> head_files;
  head_files.reserve(analysis.heads.size());
  for (const std::string& head : analysis.heads) {
    head_files.push_back(graph.snapshot_at(std::span<const std::string>(&head, 1)));
  }

  std::set<std::string> paths;
  for (const auto& [path, file] : base_files) paths.insert(path);
  for (const FileMap& files : head_files) {
    for (const auto& [path, file] : files) paths.insert(path);
  }

  std::vector<std::size_t> changed;
  for (const std::string& path : paths) {
    const FoldedFile* base = state_at(base_files, path);
    changed.clear();
    for (std::size_t i = 0; i < head_files.size(); ++i) {
      if (!same_state(state_at(head_files[i], path), base)) changed.push_back(i);
    }
    if (changed.empty()) continue;

    const FoldedFile* first = state_at(head_files[changed[0]], path);
    bool agree = true;
    for (std::size_t i : changed) agree = agree && same_state(state_at(head_files[i], path), first);
    if (agree) {
      MergeCleanPath clean;
      clean.path = path;
      clean.action = first != nullptr ? "put" : "delete";
      for (std::size_t i : changed) clean.from_heads.push_back(analysis.heads[i]);
      analysis.clean_paths.push_back(std::move(clean));
      analysis.merged_files.emplace(
          path, first != nullptr ? std::optional<FoldedFile>(*first) : std::nullopt);
      continue;
    }
    MergeConflictView conflict;
    conflict.path = path;
    for (std::size_t i = 0; i < head_files.size(); ++i) {
      ConflictSideState side;
      side.change_id = analysis.heads[i];
      if (const FoldedFile* file = state_at(head_files[i], path)) {
        side.content_id = file->content_id;
        side.plaintext_blake3 = file->plaintext_blake3;
        side.executable = file->executable;
      }
      conflict.sides.push_back(std::move(side));
    }
    analysis.conflicts.push_back(std::move(conflict));
  }
  analysis.base_files = std::move(base_files);
  return analysis;
}

Result<MergeAnalysis> merge_analysis(const Repository& repo, std::string_view realm_id) {
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  return analyze_merge(*changes);
}

}  // namespace txq::repo
