// Merge analysis: a realm's heads, their merge base, and for every path whether the heads merge
// cleanly or conflict. Recording refuses to go on top of conflicting heads; the merge preview and
// the merge itself build on the result.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/history_reports.h"
#include "core/read/graph.h"
#include "repo/history/realm_ops.h"
#include "repo/store/repository.h"

namespace txq::repo {

struct MergeAnalysis {
  std::vector<std::string> heads;  // in graph order
  // Ascending by path. A file state compares as (plaintext hash, executable bit); content ids do
  // not take part, so heads that reached the same bytes through different records agree.
  std::vector<tessal_core::model::MergeCleanPath> clean_paths;
  std::vector<tessal_core::model::MergeConflictView> conflicts;  // conflict_id absent
  std::optional<std::string> base_change_id;
  // Per clean path its merged state; none for a delete.
  std::map<std::string, std::optional<tessal_core::read::FoldedFile>> merged_files;
  // The fold of all heads' ancestries together.
  std::map<std::string, tessal_core::read::FoldedFile> heads_files;
  // The fold of the merge base alone: what a working tree holds at a path its own head left
  // alone. Empty without a base or with fewer than two heads.
  std::map<std::string, tessal_core::read::FoldedFile> base_files;
  // The fold of each head alone, in the order of `heads`. Empty with fewer than two heads.
  std::vector<std::map<std::string, tessal_core::read::FoldedFile>> head_files;

  bool has_conflicts() const { return !conflicts.empty(); }
};

// The change graph of a realm's changes in log order: their parent links and times, and their file
// operations only `with_ops` (a question of shape alone need not copy them).
RealmGraph graph_of(std::span<const CachedChangeOps> changes, bool with_ops);

// The analysis of one realm's changes in log order. With fewer than two heads only `heads` and
// `heads_files` are filled; `heads_files` too is left empty then unless `fold_lone_head` (recording
// asks only whether heads conflict, and a long history's fold costs more than the rest).
MergeAnalysis analyze_merge(std::span<const CachedChangeOps> changes, bool fold_lone_head = true);

// The same for the merge of `heads`, changes of the realm none of which is an ancestor of another
// (heads the realm had once, such as those a working tree's base holds), whatever has been
// recorded on them since.
MergeAnalysis analyze_merge_of(std::span<const CachedChangeOps> changes,
                               std::vector<std::string> heads);

Result<MergeAnalysis> merge_analysis(const Repository& repo, std::string_view realm_id);

}  // namespace txq::repo
