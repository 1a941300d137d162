// The open store of one repository for one command, or one run of the daemon or the tool server:
// the working-tree root, the store directory, the linked worktree the handle stands for and its
// bound view, and the memos its family shares (`Memos`). The handle holds no other state; every
// repository operation is a free function taking it, declared in the header of its subsystem.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/store/layout.h"
#include "repo/store/memos.h"

namespace txq::repo {

namespace fs = std::filesystem;

// The file helpers the store's code names without their namespace.
using platform::file_stamp;
using platform::FileStamp;
using platform::temp_sibling;
using platform::write_atomic;

class RecordLog;
class LogAppendBatch;

// The dynamic view of every realm whose key the keychain holds; it never names a file.
inline constexpr std::string_view kReachViewName = "reach";

// The author e-mail when none is given or found: a reserved domain that can never deliver.
inline constexpr std::string_view kPlaceholderEmail = "unknown@example.invalid";

// "busy": another process writes to the store.
inline constexpr std::string_view kStoreBusyMessage =
    "another txq process holds the repository lock; retry once it finishes";

// One level of the store lock. Dropping it (or release()) gives the level back; the file is
// unlocked when the last level of the handle family goes. Not tied to a thread, and it may
// outlive the handle that took it.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept = default;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }

  void release();

 private:
  friend class Repository;
  friend class RecordLog;
  friend class LogAppendBatch;
  explicit StoreLock(std::shared_ptr<LockStateCell> state) : state_(std::move(state)) {}

  std::shared_ptr<LockStateCell> state_;
};

// A copy of a handle belongs to the same family: it shares every memo (the daemon's event thread
// works on such a copy).
class Repository {
 public:
  // A handle with fresh memos. Touches no file.
  static Repository with_paths(fs::path root, fs::path store,
                               std::optional<std::string> worktree_id,
                               std::optional<std::string> bound_view);

  // Finds and opens the repository: `repo` names its root (no walk upwards); without it the walk
  // goes up from the current directory to the first directory holding `.txq`. A `.txq` file is a
  // linked worktree's pointer to its store. Reads no store file but the worktree registry (for a
  // linked worktree), so the format gate trips only at the first read of the configuration.
  static Result<Repository> open(const std::optional<fs::path>& repo);

  // A handle for another working tree of this store, sharing all of this handle's memos (so the
  // store lock nests instead of failing with `busy`).
  Repository worktree_handle(fs::path root, std::optional<std::string> worktree_id,
                             std::optional<std::string> bound_view) const;

  // A handle of this family that keeps its own warnings: operations run through it on another
  // thread (the daemon's event thread) never take the warnings owed to this handle's caller.
  Repository with_own_warnings() const;

  const fs::path& root() const { return root_; }
  const fs::path& store() const { return store_; }
  const std::optional<std::string>& worktree_id() const { return worktree_id_; }
  const std::optional<std::string>& bound_view() const { return bound_view_; }
  const Memos& memos() const { return memos_; }

  // Warnings (whole lines) that an operation met below the level that returns them, kept for the
  // command to print; take_warnings hands them over once. A warning already waiting is not kept
  // twice.
  void add_warning(std::string text) const {
    std::lock_guard guard(memos_.warnings->mutex);
    std::vector<std::string>& waiting = memos_.warnings->value;
    if (std::find(waiting.begin(), waiting.end(), text) == waiting.end()) {
      waiting.push_back(std::move(text));
    }
  }
  std::vector<std::string> take_warnings() const {
    std::lock_guard guard(memos_.warnings->mutex);
    return std::exchange(memos_.warnings->value, {});
  }

  // The record log of this store, with the family's index memo.
  RecordLog log() const;

  // The view an operation reads when the caller names none: the named view, else the bound view,
  // else the reach.
  std::string view_or_default(const std::optional<std::string>& view) const;

  // Takes one level of the store lock. The first level of the family opens `lock` in the store
  // (created 0666 before the umask, never truncated) and locks it exclusively without waiting;
  // further levels only count. Code `busy` when another process holds it; "failed to open {}" and
  // "failed to lock {}" otherwise. A failure leaves the lock state as it was.
  Result<StoreLock> lock_store() const;

  // `config.json` of the store, behind the format gate (code `unsupported` for any format but 4).
  // Read afresh on every call.
  static Result<tessal_core::model::RepoConfig> ensure_config(const fs::path& store);
  Result<tessal_core::model::RepoConfig> ensure_config() const { return ensure_config(store_); }

  // The repository id, created (under the store lock) and written to `config.json` when the
  // configuration has none yet.
  Result<std::string> ensure_repo_id() const;

  // The signing identity of `identity.json`, read on every call, without the lock.
  Result<tessal_core::model::IdentityFile> identity() const;

  // Refuses (code `usage`) a handle at a hub store, which has no primary working tree.
  Status require_working_tree() const;

  // The stored path of a path typed on the command line (absolute or relative to the current
  // directory), which need not exist, within this handle's working tree. Code `usage` for a
  // missing path holding a line break (several paths joined into one argument); refuses paths
  // outside the root and inside the store.
  Result<std::string> relative_workspace_path_allow_missing(const fs::path& path) const;

 private:
  Repository(fs::path root, fs::path store, std::optional<std::string> worktree_id,
             std::optional<std::string> bound_view, Memos memos)
      : root_(std::move(root)),
        store_(std::move(store)),
        worktree_id_(std::move(worktree_id)),
        bound_view_(std::move(bound_view)),
        memos_(std::move(memos)) {}

  fs::path root_;
  fs::path store_;
  std::optional<std::string> worktree_id_;
  std::optional<std::string> bound_view_;
  Memos memos_;
};

// "repo-" and a fresh version-4 UUID.
std::string new_repo_id();

// The store's format gate, shared with the keychain, backup and bundle readers.

}  // namespace txq::repo
