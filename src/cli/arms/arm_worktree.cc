// The `worktree` commands: adding, listing, removing and pruning linked worktrees.
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/arms.h"
#include "cli/output.h"
#include "cli/render_views.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/workspace/worktree_ops.h"

namespace txq::cli {

namespace {

Status run_worktree_add(const Context& ctx, const repo::Repository& repo,
                        const worktree::Add& add) {
  if (add.view) warn_case_collisions(repo, *add.view);
  repo::WorktreeAdded added =
      TRY(repo::worktree_add(repo, std::filesystem::path(add.path), add.view, add.ephemeral));
  if (ctx.json) {
    WorktreeAddJson doc;
    static_cast<repo::WorktreeStatus&>(doc) = added.status;
    doc.files = added.files;
    return print_json(doc);
  }
  return write_stdout("added worktree " + added.status.path + " observing " +
                      added.status.view.value_or("the reach") + " (" + std::to_string(added.files) +
                      " file(s) written)\n");
}

Status run_worktree_list(const Context& ctx, const repo::Repository& repo) {
  std::vector<repo::WorktreeStatus> rows = TRY(repo::worktree_list(repo));
  if (ctx.json) return print_json(WorktreeListJson{std::move(rows)});
  return write_stdout(render_worktree_list(rows));
}

Status run_worktree_remove(const Context& ctx, const repo::Repository& repo,
                           const worktree::Remove& remove) {
  const repo::WorktreeStatus removed =
      TRY(repo::worktree_remove(repo, std::filesystem::path(remove.path), remove.force));
  if (ctx.json) return print_json(removed);
  return write_stdout("removed worktree " + removed.path + "\n");
}

Status run_worktree_prune(const Context& ctx, const repo::Repository& repo) {
  std::vector<repo::WorktreeStatus> pruned = TRY(repo::worktree_prune(repo));
  if (ctx.json) return print_json(WorktreeListJson{std::move(pruned)});
  if (pruned.empty()) return write_stdout("nothing to prune\n");
  std::string out;
  for (const repo::WorktreeStatus& row : pruned) out += "pruned worktree " + row.path + "\n";
  return write_stdout(out);
}

}  // namespace

Status run_worktree(const Context& ctx, const repo::Repository& repo, const Worktree& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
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
