// Output of the view, worktree, restore and promote commands and of the cross-realm overlap
// report: their JSON documents, their human lines, and the case-collision warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "json_docs/warnings.h"
#include "repo/workspace/worktree_ops.h"

namespace txq::repo {
class Repository;
}  // namespace txq::repo

namespace txq::cli {

// `worktree list` and `worktree prune`.
struct WorktreeListJson {
  std::vector<repo::WorktreeStatus> worktrees;
};
TXQ_JSON_STRUCT(WorktreeListJson, "WorktreeListJson", TXQ_REQ(worktrees));

// `worktree add`: the new worktree's row and the number of files written into it.
struct WorktreeAddJson : repo::WorktreeStatus {
  std::uint64_t files = 0;
};
TXQ_JSON_STRUCT(WorktreeAddJson, "WorktreeAddJson", TXQ_REQ(id), TXQ_REQ(path), TXQ_OMIT(view),
                TXQ_REQ(primary), TXQ_REQ(ephemeral), TXQ_REQ(present), TXQ_REQ(dirty),
                TXQ_REQ(files));

// One line per view: its name and its realms' labels joined by ",".
std::string render_view_list(const ViewListJson& views);

// One line per worktree: path, view (or "reach"), state, and the primary and ephemeral flags.
std::string render_worktree_list(const std::vector<repo::WorktreeStatus>& rows);

// The overlaps of `conflicts --cross-realm`, or the line saying there are none.
std::string render_cross_realm_overlaps(const model::CrossRealmReport& report);

// Warns on standard error about each group of the view's paths that differ only by case. A
// failed lookup prints nothing and never fails the command.
void warn_case_collisions(const repo::Repository& repo, std::string_view view);

}  // namespace txq::cli
