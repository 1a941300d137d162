// Linked worktrees: more working trees over one store, each a directory whose `.txq` file points
// back to the store, optionally bound to a named view and optionally ephemeral (prune may delete
// it once it is clean). The registry and the pointer format are those of repo/store/worktrees.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// One worktree as add, list, remove and prune report it.
struct WorktreeStatus {
  std::string id;
  std::string path;
  std::optional<std::string> view;  // left out when unbound
  bool primary = false;
  bool ephemeral = false;
  bool present = false;       // whether its directory exists
  std::optional<bool> dirty;  // null when unknown (missing, status failed, or just removed)

  friend bool operator==(const WorktreeStatus&, const WorktreeStatus&) = default;
};
TXQ_JSON_STRUCT(WorktreeStatus, "WorktreeStatus", TXQ_REQ(id), TXQ_REQ(path), TXQ_OMIT(view),
                TXQ_REQ(primary), TXQ_REQ(ephemeral), TXQ_REQ(present), TXQ_REQ(dirty));

struct WorktreeAdded {
  WorktreeStatus status;
  std::size_t files = 0;  // files materialised into it
};

// Registers a new worktree at target (absolute or relative to the current directory; missing or
// an empty directory), writes its pointer, fills it with the bound view (the reach when none) and
// seeds its stat cache. Under the store lock.
Result<WorktreeAdded> worktree_add(const Repository& repo, const std::filesystem::path& target,
                                   const std::optional<std::string>& view, bool ephemeral);

// One row per registered worktree, in registry order, with whether its tree differs from its
// view. Takes no lock.
Result<std::vector<WorktreeStatus>> worktree_list(const Repository& repo);

// Removes the linked worktree registered at path: its directory (refused over unrecorded changes
// unless `force`), its entry and its stat cache. Under the store lock.
Result<WorktreeStatus> worktree_remove(const Repository& repo, const std::filesystem::path& path,
                                       bool force);

// Drops the entries whose directories are gone, and deletes clean ephemeral worktrees. Under the
// store lock. Returns the dropped rows in registry order.
Result<std::vector<WorktreeStatus>> worktree_prune(const Repository& repo);

// Deletes a directory tree without ever following a symbolic link: links inside are removed as
// links, and a link at `path` itself is removed, not what it points to. A missing path is not an
// error. Error: "failed to remove {}".
Status remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace txq::repo
