/*
 * Adds, lists, removes and prunes the linked worktrees of one store, and deletes directory trees
 * without following links. The commands that change something take the store lock, read the
 * registry, edit that copy in memory and write it back under the same lock; listing only reads.
 * Adding writes the registry before the pointer and the files, and removing deletes the tree
 * before it drops the entry, so a tree left half done by a failure in either still has its entry.
 * Whether a tree is dirty is decided in one helper, which runs the status scan on a handle built
 * from the registry entry.
 */
#include "repo/workspace/worktree_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/crypto/clock.h"
#include "platform/fd.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/state_files.h"
#include "repo/store/worktrees.h"
#include "repo/workspace/base.h"
#include "repo/workspace/materialize.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/status.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

// The target made absolute, normalised and resolved as far as it exists.
Result<fs::path> resolve_target(const fs::path& target) {
  // A relative target is joined to the current directory first: `../wt` in `/a/b` gives
  // `/a/b/../wt`, then `/a/wt` once normalised. Resolving is best effort because add calls this
  // before the target exists.
  fs::path absolute = target;
  if (absolute.is_relative()) absolute = TRY(current_dir()) / target;
  return canonicalize_best_effort(lexical_normalize(absolute));
}

// The directory holding the store (the store itself when it has none).
fs::path store_parent(const Repository& repo) {
  const fs::path parent = repo.store().parent_path();
  return parent.empty() ? repo.store() : parent;
}

// Follows links, unlike the check below, so listing shows a worktree reached through a link as
// present. A stat that fails for whatever reason counts as absent.
bool dir_present(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the entry's directory exists (no link followed at its last component, so a link left in
// its place does not count as the worktree).
bool entry_dir_present(const fs::path& path) {
  // A false answer makes remove skip its dirty check and prune drop the entry without deleting
  // anything.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory is passed beside the entry because listing takes the primary's from the store's
// parent, not from its recorded path. The primary goes without an id.
Repository handle_for(const Repository& repo, const WorktreeEntry& entry, const fs::path& dir) {
  return repo.worktree_handle(dir, entry.primary ? std::nullopt : std::optional(entry.id),
                              entry.view);
}

// The number of differing paths of the worktree, by the scan's rules (racy stamps are hashed
// again, so an edit in the same clock tick as the last scan still counts).
// Names the worktree's scan leaves out are the worktree's own business, not this command's.
Result<std::size_t> unrecorded_paths(const Repository& handle) {
  // A failed status comes back as an error, and the callers differ on it: listing leaves `dirty`
  // null, an unforced remove stops, and prune keeps the tree.
  const tessal_core::model::StatusReport report =
      TRY(status(handle, std::nullopt, /*include_ignored=*/false, /*warn_unreadable=*/false));
  return report.entries.size();
}

// `primary` can be fixed to false because remove refuses the primary and prune keeps it, so
// neither makes a row of this kind for it.
WorktreeStatus gone_row(const WorktreeEntry& entry) {
  return WorktreeStatus{entry.id,        entry.path, entry.view,  false,
                        entry.ephemeral, false,      std::nullopt};
}

// The handle serves only to work out the two paths. Errors are ignored because the entry is
// already out of the registry, and a leftover file must not turn a finished removal into a
// failure.
void remove_stat_cache(const Repository& repo, const WorktreeEntry& entry) {
  const Repository handle = repo.worktree_handle(fs::path(entry.path), entry.id, entry.view);
  std::error_code ignored;
  fs::remove(worktree_cache_path(handle), ignored);
  fs::remove(worktree_base_path(handle), ignored);
}

// Empties the directory open at fd, entry by entry; never follows a link.
Status empty_directory(int fd, const fs::path& shown) {
  // fdopendir takes over the descriptor it gets, so it is given a duplicate and `fd` stays open
  // for the calls below. The two share one read offset, so callers must pass a freshly opened
  // `fd`.
  UniqueFd own(::dup(fd));
  if (!own) return platform::file_error(FileOp::kRemove, shown, errno);
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return platform::file_error(FileOp::kRemove, shown, errno);
  // closedir closes the descriptor from here on; without the release it would be closed twice.
  own.release();
  // The names are gathered before anything is deleted, since what readdir returns is not settled
  // for entries removed while it is still listing.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what the caller wants, so ENOENT
      // counts as done here and in the unlinkat calls below.
      if (errno == ENOENT) continue;
      return platform::file_error(FileOp::kRemove, shown / name, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link took the directory's place after the fstatat, so
      // the recursion stays inside the tree.
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return platform::file_error(FileOp::kRemove, shown / name, errno);
      // The contents go first because AT_REMOVEDIR removes only an empty directory. Each level of
      // depth keeps one descriptor open.
      TRY(empty_directory(sub.get(), shown / name));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return platform::file_error(FileOp::kRemove, shown / name, errno);
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return platform::file_error(FileOp::kRemove, shown / name, errno);
    }
  }
  return {};
}

}  // namespace

Status remove_tree_no_follow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::file_error(FileOp::kRemove, path, errno);
  }
  // Whatever is not a directory, including a link to one, goes in a single unlink.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::file_error(FileOp::kRemove, path, errno);
    }
    return {};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::file_error(FileOp::kRemove, path, errno);
  TRY(empty_directory(fd.get(), path));
  fd = UniqueFd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return platform::file_error(FileOp::kRemove, path, errno);
  }
  return {};
}

// All checks come before the target is created, so a refusal leaves it as it was. After that the
// order is registry, pointer, files, stat cache, base.
Result<WorktreeAdded> worktree_add(const Repository& repo, const fs::path& target_arg,
                                   const std::optional<std::string>& view, bool ephemeral) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  fs::path target = TRY(resolve_target(target_arg));
  // The store goes through the same resolving as the target, so that a link in either path cannot
  // hide that one lies inside the other.
  const fs::path store = canonicalize_best_effort(lexical_normalize(repo.store()));
  const std::string shown = display_path(target);
  if (path_starts_with(target, store)) {
    return Error(ErrorCode::Usage, "worktree target " + shown + " is inside the store");
  }
  // Only the root itself is refused; a directory below it may become a worktree.
  if (target == canonicalize_best_effort(lexical_normalize(store_parent(repo)))) {
    return Error(ErrorCode::Usage, shown + " is the store's own root, not a worktree target");
  }
  struct stat st;
  // A stat that fails is taken as a target still to be made; create_directories reports the error
  // if it cannot be.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Error(ErrorCode::Usage, "worktree target " + shown + " exists and is not a directory");
    }
    std::error_code ec;
    // Beginning equal to end means empty, and hidden files count as content. The error_code form
    // turns an unreadable directory into an error value instead of an exception.
    fs::directory_iterator it(target, ec);
    if (ec) return platform::file_error(FileOp::kRead, target, ec.value());
    if (it != fs::directory_iterator()) {
      return Error(ErrorCode::Conflict, "worktree target " + shown + " is not empty");
    }
  }
  WorktreeRegistry registry = TRY(read_worktree_registry(repo));
  for (const WorktreeEntry& entry : registry.worktrees) {
    if (entry.primary) continue;
    const fs::path other = lexical_normalize(fs::path(entry.path));
    // Both directions are tested: with `/a/b` registered, `/a/b/c` and `/a` are both refused. Only
    // paths are compared, so an entry whose directory is gone still blocks its place until it is
    // dropped.
    if (path_starts_with(target, other) || path_starts_with(other, target)) {
      return Error(ErrorCode::Usage, shown + " overlaps the worktree registered at " + entry.path +
                                         "; worktrees never nest inside each other");
    }
  }
  if (view) {
    if (*view == kReachViewName) {
      return Error(ErrorCode::Usage,
                   "the reach is already the default for an unbound worktree; omit --view or bind "
                   "a named view");
    }
    // Every realm key of the view is looked up now, so a missing one is reported before anything
    // is created.
    const tessal_core::model::ViewManifest manifest = TRY(load_view(repo, *view));
    for (const std::string& realm : manifest.realms) {
      Result<tessal_core::model::RealmKeys> keys = realm_keys(repo, realm);
      if (!keys.ok()) return std::move(keys).error().context("missing key for realm " + realm);
    }
  } else {
    // An unbound worktree names no realms to check, so this only makes sure that the keychain can
    // be read; its value is dropped.
    TRY(keychain(repo));
  }
  const tessal_core::model::IdentityFile identity = TRY(repo.identity());
  const std::int64_t now = tessal_core::crypto::now_unix();

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return platform::file_error(FileOp::kCreate, target, ec.value());
  // Resolved again now that the whole path exists. This text goes into the registry, and remove
  // compares its own resolved path with it.
  target = TRY(canonicalize(target));
  const std::string path_text = TRY(path_registry_string(target));
  const std::string store_text = TRY(path_registry_string(repo.store()));

  WorktreeEntry entry;
  entry.id = "wt-" + platform::random_uuid_v4();
  entry.path = path_text;
  entry.view = view;
  entry.created_by = identity.verify_key;
  entry.created_at = now;
  entry.ephemeral = ephemeral;
  registry.worktrees.push_back(entry);
  // Written before the pointer that carries the new id, so if a later step fails, remove can still
  // find the worktree by its path.
  TRY(write_worktree_registry(repo.store(), lock, registry));
  TRY(write_json(target / kStoreDirName, WorktreePointer{kWorktreeFormat, store_text, entry.id}));

  const Repository handle = repo.worktree_handle(target, entry.id, view);
  const std::string shown_view = view ? *view : std::string(kReachViewName);
  WorktreeAdded added;
  added.files = TRY(materialize_view_unchecked(handle, shown_view, target));
  TRY(seed_worktree_cache_from_view(handle, shown_view));
  TRY(write_fresh_base(handle, lock, shown_view));
  // `dirty` is false without a scan, because the tree has just been filled from its view.
  added.status = WorktreeStatus{entry.id, path_text, view, false, ephemeral, true, false};
  return added;
}

// A failed status only leaves that row's `dirty` null, while an unreadable registry or a path that
// cannot be put in registry form fails the whole list.
Result<std::vector<WorktreeStatus>> worktree_list(const Repository& repo) {
  const WorktreeRegistry registry = TRY(read_worktree_registry(repo));
  std::vector<WorktreeStatus> rows;
  rows.reserve(registry.worktrees.size());
  for (const WorktreeEntry& entry : registry.worktrees) {
    const fs::path dir = entry.primary ? store_parent(repo) : fs::path(entry.path);
    WorktreeStatus row{entry.id,        TRY(path_registry_string(dir)),
                       entry.view,      entry.primary,
                       entry.ephemeral, dir_present(dir),
                       std::nullopt};
    if (row.present) {
      Result<std::size_t> differing = unrecorded_paths(handle_for(repo, entry, dir));
      if (differing.ok()) row.dirty = *differing > 0;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<WorktreeStatus> worktree_remove(const Repository& repo, const fs::path& path, bool force) {
  const StoreLock lock = TRY(repo.lock_store());
  const fs::path resolved = TRY(resolve_target(path));
  WorktreeRegistry registry = TRY(read_worktree_registry(repo));
  // The primary is ruled out before the search, with or without `force`. It is matched by its
  // recorded path and by where the store lies now.
  for (const WorktreeEntry& entry : registry.worktrees) {
    if (!entry.primary) continue;
    if (lexical_normalize(fs::path(entry.path)) == resolved ||
        canonicalize_best_effort(lexical_normalize(store_parent(repo))) == resolved) {
      return Error(ErrorCode::Usage,
                   "the primary working tree is worktree #0 and cannot be removed");
    }
  }
  auto found = registry.worktrees.end();
  for (auto it = registry.worktrees.begin(); it != registry.worktrees.end(); ++it) {
    if (!it->primary && lexical_normalize(fs::path(it->path)) == resolved) {
      found = it;
      break;
    }
  }
  if (found == registry.worktrees.end()) {
    return Error(ErrorCode::NotFound, display_path(resolved) + " is not a registered worktree");
  }
  // A copy, because the erase below destroys the element while the cache removal and the returned
  // row still need it.
  const WorktreeEntry entry = *found;
  const fs::path dir(entry.path);
  if (!force && entry_dir_present(dir)) {
    const std::size_t differing = TRY(unrecorded_paths(handle_for(repo, entry, dir)));
    if (differing > 0) {
      return Error(ErrorCode::Conflict, "worktree " + entry.path + " has unrecorded changes (" +
                                            std::to_string(differing) +
                                            " path(s)); record them or pass --force");
    }
  }
  // If the deletion fails, the entry is still registered and the command can be run again.
  TRY(remove_tree_no_follow(dir));
  registry.worktrees.erase(found);
  TRY(write_worktree_registry(repo.store(), lock, registry));
  remove_stat_cache(repo, entry);
  return gone_row(entry);
}

Result<std::vector<WorktreeStatus>> worktree_prune(const Repository& repo) {
  const StoreLock lock = TRY(repo.lock_store());
  WorktreeRegistry registry = TRY(read_worktree_registry(repo));
  std::vector<WorktreeEntry> kept;
  std::vector<std::pair<WorktreeEntry, bool>> dropped;  // entry, delete its directory
  for (WorktreeEntry& entry : registry.worktrees) {
    if (entry.primary) {
      kept.push_back(std::move(entry));
      continue;
    }
    const fs::path dir(entry.path);
    if (!entry_dir_present(dir)) {
      dropped.emplace_back(std::move(entry), false);
      continue;
    }
    if (entry.ephemeral) {
      Result<std::size_t> differing = unrecorded_paths(handle_for(repo, entry, dir));
      // A tree whose status failed is not known to be clean, so it is kept.
      if (differing.ok() && *differing == 0) {
        dropped.emplace_back(std::move(entry), true);
        continue;
      }
    }
    kept.push_back(std::move(entry));
  }
  registry.worktrees = std::move(kept);
  // Written before any tree is deleted, so no saved entry names a tree that this command has begun
  // to take apart.
  TRY(write_worktree_registry(repo.store(), lock, registry));
  std::vector<WorktreeStatus> rows;
  for (const auto& [entry, delete_dir] : dropped) {
    if (delete_dir) TRY(remove_tree_no_follow(fs::path(entry.path)));
    remove_stat_cache(repo, entry);
    rows.push_back(gone_row(entry));
  }
  return rows;
}

}  // namespace txq::repo
