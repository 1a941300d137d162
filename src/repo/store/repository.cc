#include "repo/store/repository.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/random.h"
#include "platform/sweep.h"
#include "platform/undo.h"
#include "repo/store/log_length.h"
#include "repo/store/log_rewrite.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/store/unfinished.h"
#include "repo/store/worktrees.h"

namespace txq::repo {

namespace {

// The stored formats this build reads.
constexpr std::uint32_t kStoreFormatMin = 4;
constexpr std::uint32_t kStoreFormatMax = 4;

Error not_a_repository(const fs::path& root) {
  return Error(display_path(root) + " is not an Tessal repository");
}

// Whether a file name is a temporary sibling's: "<name>.tmp-" and a 36-character UUID.
bool is_store_temporary_name(const std::string& name) {
  constexpr std::size_t kUuidLen = 36;
  const std::size_t at = name.rfind(".tmp-");
  return at != std::string::npos && at > 0 && name.size() == at + 5 + kUuidLen;
}

// Removes the temporaries a working-tree writer's note names (tree_writer.h), then the note: the
// writer was killed before its renames. Each is reached from the tree's root through directories
// opened without following links, and only a regular file named like a temporary goes.
void remove_noted_temporaries(const std::string& note) {
  Result<std::string> text = platform::read_file(note);
  if (!text.ok()) return;
  std::vector<std::string_view> fields;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;  // cut by the kill: that temporary was not made
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (!fields.empty()) {
    platform::UniqueFd root(
        ::open(std::string(fields.front()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 1; root && i < fields.size(); ++i) {
      std::string_view stored = fields[i];
      platform::UniqueFd dir;
      int at = root.get();
      std::size_t slash;
      while ((slash = stored.find('/')) != std::string_view::npos) {
        dir = platform::UniqueFd(::openat(at, std::string(stored.substr(0, slash)).c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) break;
        at = dir.get();
        stored.remove_prefix(slash + 1);
      }
      const std::string name(stored);
      struct stat st {};
      if (stored.find('/') != std::string_view::npos || !platform::is_temporary_name(name) ||
          ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      ::unlinkat(at, name.c_str(), 0);
    }
  }
  ::unlink(note.c_str());
}

// The sweep at open: temporaries of state and cache files whose writers were killed before their
// rename, in the store and every folder of it (bases, rotations, realms, views, caches). Those
// of the state files are written under the store lock only: when one is there and the lock is
// free, no writer is at work and every one goes at once, however young. Caches are written
// without the lock, so theirs go only once stale.
void sweep_store(const Repository& handle) {
  // Every command opens the store, so each folder is read once, by name and type, and a path is
  // made only for a name that is a temporary's.
  const std::string store = handle.store().native();
  const std::string cache = (handle.store() / kCacheDirName).native();
  const std::time_t cutoff = std::time(nullptr) - platform::kStaleTemporaryAge.count();
  std::vector<std::string> folders{store};
  std::vector<std::string> young;
  std::vector<std::string> notes;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const unsigned char type = entry->d_type;
      if (type == DT_DIR) {
        folders.push_back(folder + '/' + entry->d_name);
        continue;
      }
      if (type != DT_REG && type != DT_UNKNOWN) continue;
      if (folder == store && name.starts_with(kTreeTemporariesNotePrefix)) {
        notes.push_back(folder + '/' + entry->d_name);
        continue;
      }
      const bool temporary = is_store_temporary_name(std::string(name));
      if (!temporary && type == DT_REG) continue;
      const std::string path = folder + '/' + entry->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
        continue;
      }
      if (!temporary || !S_ISREG(st.st_mode)) continue;
      if (platform::is_temporary_name(name) && st.st_mtime < cutoff) {
        ::unlink(path.c_str());
        continue;
      }
      if (folder == cache) continue;
      // In the store itself, only beside a file the store holds: another name there is no
      // temporary of ours.
      if (folder == store) {
        const std::string target = folder + '/' + std::string(name.substr(0, name.rfind(".tmp-")));
        struct stat beside {};
        if (::stat(target.c_str(), &beside) != 0) continue;
      }
      young.push_back(path);
    }
    ::closedir(dir);
  }
  // The view marker's, in the working tree's root: it too is written under the store lock. And
  // the staging folders of an init killed before its rename: beside a store that exists no init
  // is at work (one refuses to start there), and they hold the keys of a store that never was.
  const std::string marker_prefix = std::string(kViewMarkerFileName) + ".tmp-";
  const std::string staging_prefix = std::string(kStoreDirName) + ".tmp-";
  std::vector<std::string> staging;
  if (DIR* root = ::opendir(handle.root().c_str())) {
    while (const dirent* entry = ::readdir(root)) {
      const std::string_view name = entry->d_name;
      const bool marker = name.starts_with(marker_prefix);
      if ((!marker && !name.starts_with(staging_prefix)) || !platform::is_temporary_name(name)) {
        continue;
      }
      const std::string path = (handle.root() / entry->d_name).native();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (marker && S_ISREG(st.st_mode)) young.push_back(path);
      if (!marker && S_ISDIR(st.st_mode)) staging.push_back(path);
    }
    ::closedir(root);
  }
  if (young.empty() && staging.empty() && notes.empty()) return;
  Result<StoreLock> lock = handle.lock_store();
  if (!lock.ok()) return;
  for (const std::string& note : notes) remove_noted_temporaries(note);
  for (const std::string& path : young) ::unlink(path.c_str());
  for (const std::string& path : staging) (void)platform::remove_tree_now(path.c_str());
}

// Set while open_allowing_damaged_log opens a store: the one caller that reads a damaged log is
// the verifier, which reports the damage instead.
thread_local bool opening_damaged_log = false;

}  // namespace

Result<Repository> open_allowing_damaged_log(const std::optional<fs::path>& repo) {
  opening_damaged_log = true;
  Result<Repository> opened = Repository::open(repo);
  opening_damaged_log = false;
  return opened;
}

// ---- Handles -----------------------------------------------------------------------------------

Repository Repository::with_paths(fs::path root, fs::path store,
                                  std::optional<std::string> worktree_id,
                                  std::optional<std::string> bound_view) {
  return Repository(std::move(root), std::move(store), std::move(worktree_id),
                    std::move(bound_view), Memos::fresh());
}

Repository Repository::worktree_handle(fs::path root, std::optional<std::string> worktree_id,
                                       std::optional<std::string> bound_view) const {
  return Repository(std::move(root), store_, std::move(worktree_id), std::move(bound_view), memos_);
}

Repository Repository::with_own_warnings() const {
  Memos memos = memos_;
  memos.warnings = std::make_shared<WarningsMemo>();
  return Repository(root_, store_, worktree_id_, bound_view_, std::move(memos));
}

Result<Repository> Repository::open(const std::optional<fs::path>& repo) {
  fs::path root;
  struct stat st;
  if (repo) {
    root = TRY(canonicalize(*repo).context("failed to canonicalize repository path " +
                                           display_path(*repo)));
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return platform::system_error(errno);
    fs::path start(cwd);
    ::free(cwd);
    fs::path dir = TRY(canonicalize(start));
    while (::stat((dir / kStoreDirName).c_str(), &st) != 0) {
      fs::path parent = dir.parent_path();
      if (parent.empty() || parent == dir) return Error("not inside an Tessal repository");
      dir = std::move(parent);
    }
    root = std::move(dir);
  }

  const fs::path dot_txq = root / kStoreDirName;
  if (::stat(dot_txq.c_str(), &st) != 0) return not_a_repository(root);
  if (S_ISDIR(st.st_mode)) {
    TRY(refuse_unfinished(root, dot_txq));
    Repository handle = with_paths(root, dot_txq, std::nullopt, std::nullopt);
    sweep_store(handle);
    TRY(finish_interrupted_log_rewrite(handle));
    if (!opening_damaged_log) TRY(check_log_length(dot_txq));
    return handle;
  }
  if (!S_ISREG(st.st_mode)) return not_a_repository(root);

  // A linked worktree: the pointer names the store and the registry entry.
  WorktreePointer pointer = TRY(read_json<WorktreePointer>(dot_txq));
  if (pointer.format > kWorktreeFormat) {
    return Error(ErrorCode::Unsupported, "worktree pointer format " +
                                             std::to_string(pointer.format) +
                                             " is newer than this binary supports");
  }
  fs::path store(pointer.store);
  if (::stat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error(ErrorCode::NotFound,
                 "worktree " + display_path(root) + " points at missing store " + pointer.store);
  }
  TRY(refuse_unfinished(root, store));
  Repository handle = with_paths(root, store, pointer.worktree, std::nullopt);
  sweep_store(handle);
  TRY(finish_interrupted_log_rewrite(handle));
  if (!opening_damaged_log) TRY(check_log_length(store));
  WorktreeRegistry registry = TRY(read_worktree_registry(handle));
  for (WorktreeEntry& entry : registry.worktrees) {
    if (entry.id == pointer.worktree) {
      handle.bound_view_ = std::move(entry.view);
      return handle;
    }
  }
  return Error(ErrorCode::NotFound,
               display_path(root) +
                   " is not registered in the store's worktree registry; re-create it with `txq "
                   "worktree add`");
}

// ---- Store lock --------------------------------------------------------------------------------

RecordLog Repository::log() const { return RecordLog(store_, memos_.index); }

std::string Repository::view_or_default(const std::optional<std::string>& view) const {
  if (view) return *view;
  if (bound_view_) return *bound_view_;
  return std::string(kReachViewName);
}

Result<StoreLock> Repository::lock_store() const {
  LockStateCell& cell = *memos_.lock;
  std::lock_guard guard(cell.mutex);
  LockState& state = cell.value;
  if (state.depth > 0) {
    ++state.depth;
    return StoreLock(memos_.lock);
  }
  std::optional<platform::FileLock> file =
      TRY(platform::FileLock::try_exclusive(store_ / kLockFileName, platform::kFileMode));
  if (!file) return Error(ErrorCode::Busy, std::string(kStoreBusyMessage));
  state.file = std::move(file);  // a descriptor still held from before is released here
  state.depth = 1;
  return StoreLock(memos_.lock);
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StoreLock::release() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    LockState& state = state_->value;
    if (state.depth > 0 && --state.depth == 0) state.file.reset();
  }
  state_.reset();
}

// ---- Configuration and identity ----------------------------------------------------------------

Result<RepoConfig> Repository::ensure_config(const fs::path& store) {
  RepoConfig config = TRY(read_json<RepoConfig>(store / kConfigFileName));
  TRY(check_format_range("store", config.format, kStoreFormatMin, kStoreFormatMax));
  return config;
}

void remove_stale_temporaries(const StoreLock&, const fs::path& target) {
  const std::string prefix = target.filename().native() + ".tmp-";
  constexpr std::size_t kUuidLen = 36;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() == prefix.size() + kUuidLen && name.starts_with(prefix)) {
      ::unlink(it->path().c_str());
    }
  }
}

Result<std::string> Repository::ensure_repo_id() const {
  RepoConfig config = TRY(ensure_config());
  if (config.repo_id) return *config.repo_id;
  StoreLock lock = TRY(lock_store());
  // Another process may have set it between our read and taking the lock.
  config = TRY(ensure_config());
  if (config.repo_id) return *config.repo_id;
  config.repo_id = new_repo_id();
  TRY(write_json(lock, store_ / kConfigFileName, config));
  return *config.repo_id;
}

Result<IdentityFile> Repository::identity() const {
  return read_json<IdentityFile>(store_ / kIdentityFileName);
}

// ---- Worktree registry -------------------------------------------------------------------------

Result<WorktreeRegistry> read_worktree_registry(const Repository& repo) {
  const fs::path path = repo.store() / kWorktreesFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    WorktreeRegistry registry = TRY(read_json<WorktreeRegistry>(path));
    if (registry.format > kWorktreeFormat) {
      return Error(ErrorCode::Unsupported, "worktree registry format " +
                                               std::to_string(registry.format) +
                                               " is newer than this binary supports");
    }
    return registry;
  }
  // A store that never wrote a registry: its primary working tree alone.
  WorktreeEntry primary;
  primary.id = std::string(kPrimaryWorktreeId);
  primary.path = TRY(path_registry_string(
      repo.store().has_parent_path() ? repo.store().parent_path() : repo.store()));
  if (auto id = repo.identity(); id.ok()) primary.created_by = std::move(id->verify_key);
  if (auto config = repo.ensure_config(); config.ok()) primary.created_at = config->created_at;
  primary.primary = true;
  WorktreeRegistry registry;
  registry.worktrees.push_back(std::move(primary));
  return registry;
}

Status write_worktree_registry(const fs::path& store, const StoreLock& lock,
                               const WorktreeRegistry& registry) {
  return write_json(lock, store / kWorktreesFileName, registry);
}

std::string new_repo_id() { return "repo-" + platform::random_uuid_v4(); }

}  // namespace txq::repo
