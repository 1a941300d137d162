// The worktree registry (`worktrees.json` in the store) and the pointer file `.txq` at the root of
// a linked worktree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "repo/store/repository.h"

namespace txq::repo {

inline constexpr std::uint32_t kWorktreeFormat = 1;
inline constexpr std::string_view kPrimaryWorktreeId = "primary";

// One registered working tree.
struct WorktreeEntry {
  std::string id;                   // "primary", or "wt-" and a version-4 UUID
  std::string path;                 // the worktree root, absolute, as UTF-8 text
  std::optional<std::string> view;  // the bound view; left out when unbound
  std::string created_by;           // verify key of the identity that registered it
  std::int64_t created_at = 0;
  bool primary = false;
  bool ephemeral = false;  // prune may delete it once it is clean

  friend bool operator==(const WorktreeEntry&, const WorktreeEntry&) = default;
};
TXQ_JSON_STRUCT(WorktreeEntry, "WorktreeEntry", TXQ_REQ(id), TXQ_REQ(path), TXQ_OMIT(view),
                TXQ_REQ(created_by), TXQ_REQ(created_at), TXQ_DEF(primary), TXQ_DEF(ephemeral));

// `worktrees.json`: every working tree of the store in registration order. A hub has no primary
// entry.
struct WorktreeRegistry {
  std::uint32_t format = kWorktreeFormat;  // 0 and 1 are read
  std::vector<WorktreeEntry> worktrees;

  friend bool operator==(const WorktreeRegistry&, const WorktreeRegistry&) = default;
};
TXQ_JSON_STRUCT(WorktreeRegistry, "WorktreeRegistry", TXQ_REQ(format), TXQ_REQ(worktrees));

// The `.txq` file at a linked worktree's root: where its store is and which entry it is.
struct WorktreePointer {
  std::uint32_t format = kWorktreeFormat;  // 0 and 1 are read
  std::string store;                       // the store directory, absolute, as UTF-8 text
  std::string worktree;                    // the entry's id in the registry

  friend bool operator==(const WorktreePointer&, const WorktreePointer&) = default;
};
TXQ_JSON_STRUCT(WorktreePointer, "WorktreePointer", TXQ_REQ(format), TXQ_REQ(store),
                TXQ_REQ(worktree));

// `worktrees.json`; when it is not a regular file, the registry of a store that never wrote one
// (its primary working tree alone). Code `unsupported` for a format above 1. No lock.
Result<WorktreeRegistry> read_worktree_registry(const Repository& repo);

// Replaces `worktrees.json` in store atomically. Callers hold the store lock.
Status write_worktree_registry(const fs::path& store, const StoreLock& lock,
                               const WorktreeRegistry& registry);

}  // namespace txq::repo
