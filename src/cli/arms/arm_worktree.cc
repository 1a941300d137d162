// The `worktree` commands: adding, listing, removing and pruning linked worktrees.
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_views.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/workspace/worktree_ops.h"

namespace txq::cli {

namespace {

// Adds, lists, removes and prunes linked worktrees. run_worktree selects a helper by the
// subcommand's type; each helper calls one worktree operation and emits its result as a document
// with a text renderer. Removal and pruning report what the operation returned, so their lines
// describe worktrees already dealt with.
Status run_worktree_add(const Context& ctx, const repo::Repository& repo,
                        const worktree::Add& add) {
  // With no view named there is no single view to check, so the warning is skipped.
  if (add.view) warn_case_collisions(repo, *add.view);
  repo::WorktreeAdded added =
      TRY(repo::worktree_add(repo, std::filesystem::path(add.path), add.view, add.ephemeral));
  WorktreeAddJson doc;
  // The cast to the base assigns only the WorktreeStatus part of the document. The file count is a
  // field of its own and is filled next; reading it from added is fine because only added.status
  // was moved.
  static_cast<repo::WorktreeStatus&>(doc) = std::move(added.status);
  doc.files = added.files;
  return emit(ctx, doc, [](const WorktreeAddJson& added) {
    return "added worktree " + added.path + " observing " + added.view.value_or("the reach") +
           " (" + std::to_string(added.files) + " file(s) written)\n";
  });
}

Status run_worktree_list(const Context& ctx, const repo::Repository& repo) {
  const WorktreeListJson list{TRY(repo::worktree_list(repo))};
  return emit(ctx, list,
              [](const WorktreeListJson& list) { return render_worktree_list(list.worktrees); });
}

Status run_worktree_remove(const Context& ctx, const repo::Repository& repo,
                           const worktree::Remove& remove) {
  const repo::WorktreeStatus removed =
      TRY(repo::worktree_remove(repo, std::filesystem::path(remove.path), remove.force));
  return emit(ctx, removed, [](const repo::WorktreeStatus& removed) {
    return "removed worktree " + removed.path + "\n";
  });
}

Status run_worktree_prune(const Context& ctx, const repo::Repository& repo) {
  const WorktreeListJson pruned{TRY(repo::worktree_prune(repo))};
  // The return type is spelled out because one return gives a string literal and the other a
  // std::string; without it the deduced types would disagree and the lambda would not compile.
  return emit(ctx, pruned, [](const WorktreeListJson& pruned) -> std::string {
    if (pruned.worktrees.empty()) return "nothing to prune\n";
    std::string out;
    for (const repo::WorktreeStatus& row : pruned.worktrees) {
      out += "pruned worktree " + row.path + "\n";
    }
    return out;
  });
}

}  // namespace

Status run_worktree(const Context& ctx, const repo::Repository& repo, const Worktree& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        // Pruning is the fallback and takes no arguments from sub: an alternative added to
        // WorktreeCommands without its own test would compile and prune.
        if constexpr (std::is_same_v<T, worktree::Add>) {
          return run_worktree_add(ctx, repo, sub);
        } else if constexpr (std::is_same_v<T, worktree::List>) {
          return run_worktree_list(ctx, repo);
        } else if constexpr (std::is_same_v<T, worktree::Remove>) {
          return run_worktree_remove(ctx, repo, sub);
        } else {
          return run_worktree_prune(ctx, repo);
        }
      },
      group.command);
}

}  // namespace txq::cli
