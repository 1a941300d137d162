#include "repo/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/json/text.h"
#include "repo/ignore.h"
#include "repo/paths.h"
#include "repo/repository.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

constexpr std::string_view kHubMessage =
    "this store is a hub with no primary working tree; run the command from a worktree, or create "
    "one with `txq worktree add`";

// Files are hashed through a buffer of this size, so that a large file is never held whole.
constexpr std::size_t kHashChunk = 256 * 1024;

bool has_primary(const WorktreeRegistry& registry) {
  return std::any_of(registry.worktrees.begin(), registry.worktrees.end(),
                     [](const WorktreeEntry& e) { return e.primary; });
}

// The old stat cache with the moment it was written (its file's modification time); an empty
// cache when it cannot be read or parsed.
struct LoadedCache {
  WorktreeCache cache;
  unsigned __int128 written_ns = 0;
};

LoadedCache load_stat_cache(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {};
  std::string bytes;
  if (!platform::read_to_end(fd.get(), bytes).ok()) return {};
  Result<WorktreeCache> parsed = tessal_core::json::from_str<WorktreeCache>(bytes);
  if (!parsed.ok()) return {};
  return LoadedCache{std::move(parsed).value(), platform::file_stamp_of(st).modified_ns};
}

// A file read and hashed: its stamp is taken from the open file before its bytes are read, so the
// hash is never older than the stamp it is cached with.
struct HashedFile {
  FileStamp stamp;
  std::string blake3;
  bool executable = false;
};

Result<HashedFile> hash_file(int dir_fd, const char* name, const fs::path& full,
                             std::string& buffer) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return platform::file_error(FileOp::kRead, full, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::file_error(FileOp::kStat, full, errno);
  buffer.resize(kHashChunk);
  tessal_core::crypto::Blake3Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::file_error(FileOp::kRead, full, errno);
    }
    if (n == 0) break;
    hasher.update(tessal_core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                static_cast<std::size_t>(n)));
  }
  return HashedFile{platform::file_stamp_of(st), hasher.finalize_hex(), (st.st_mode & 0100) != 0};
}

// The entries of an open directory but "." and "..", sorted by name; the directory is closed.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

Result<std::vector<DirEntry>> list_dir(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return platform::system_error(errno);
  fd.release();
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") entries.push_back(DirEntry{std::string(name), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return platform::system_error(err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

unsigned char type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;
}

}  // namespace

bool cached_hash_usable(const WorktreeCacheEntry& cached, const FileStamp& now,
                        unsigned __int128 cache_written_ns) {
  return cached.stamp == now && now.modified_ns + kRacyWindowNs < cache_written_ns;
}

TrackedPaths TrackedPaths::of(const Snapshot& snapshot) {
  TrackedPaths out;
  out.sorted_.reserve(snapshot.size());
  for (const auto& [path, file] : snapshot) out.sorted_.push_back(path);
  return out;
}

TrackedPaths TrackedPaths::of(const std::set<std::string>& paths) {
  TrackedPaths out;
  out.sorted_.assign(paths.begin(), paths.end());
  return out;
}

bool TrackedPaths::contains(std::string_view path) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), path);
}

bool TrackedPaths::has_below(std::string_view dir) const {
  std::string prefix(dir);
  prefix.push_back('/');
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(prefix));
  return it != sorted_.end() && it->starts_with(prefix);
}

std::string worktree_cache_file_name(const std::optional<std::string>& worktree_id) {
  if (!worktree_id) return "worktree.json";
  return "worktree-" + cache_name_form(*worktree_id) + ".json";
}

fs::path Repository::worktree_cache_path() const {
  return store_ / kCacheDirName / worktree_cache_file_name(worktree_id_);
}

Status Repository::require_working_tree() const {
  if (worktree_id_) return {};
  WorktreeRegistry registry = TRY(read_worktree_registry());
  if (!has_primary(registry)) return Error(ErrorCode::Usage, std::string(kHubMessage));
  return {};
}

Status Repository::write_worktree_cache(const WorktreeCache& cache) const {
  TRY(platform::create_dir_all(store_ / kCacheDirName));
  return write_json(worktree_cache_path(), cache);
}

Result<WorkspaceScan> Repository::workspace_scan(const TrackedPaths& tracked, bool include_ignored,
                                                 ScanStats* stats) const {
  ScanStats unused;
  ScanStats& stat_count = stats != nullptr ? *stats : unused;
  stat_count = {};
  TRY(require_working_tree());
  const IgnoreRules rules = TRY(load_ignore_rules(root_));

  // Linked worktrees inside this one are theirs, not ours.
  std::set<std::string> other_worktrees;
  struct stat st;
  const fs::path registry_path = store_ / kWorktreesFileName;
  if (::stat(registry_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    WorktreeRegistry registry = TRY(read_worktree_registry());
    for (const WorktreeEntry& entry : registry.worktrees) {
      const fs::path path = lexical_normalize(fs::path(entry.path));
      if (entry.primary || path == root_ || !path_starts_with(path, root_)) continue;
      other_worktrees.insert(path.lexically_relative(root_).generic_string());
    }
  }

  LoadedCache loaded = load_stat_cache(worktree_cache_path());
  WorktreeCache& cache = loaded.cache;

  // Subdirectories are pushed in name order and popped last-first: the walk is depth-first, and
  // its order does not show in the result, which is sorted at the end.
  WorkspaceScan result;
  std::vector<std::pair<std::string, ScannedFile>> found;
  std::string buffer;
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const fs::path dir_path = dir.empty() ? root_ : root_ / dir;
    UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return platform::file_error(FileOp::kRead, dir_path, errno);
    // Kept open beside the listing for the per-entry stat and open calls.
    UniqueFd list_fd(::dup(dir_fd.get()));
    if (!list_fd) return platform::file_error(FileOp::kRead, dir_path, errno);
    std::vector<DirEntry> entries = TRY(list_dir(std::move(list_fd))
                                            .context(platform::file_error_text(FileOp::kRead,
                                                                               dir_path)));
    for (const DirEntry& entry : entries) {
      struct stat entry_stat;
      bool have_stat = false;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd.get(), entry.name.c_str(), &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
          return platform::system_error(errno);
        }
        have_stat = true;
        type = type_of_mode(entry_stat.st_mode);
      }

      std::string stored = dir.empty() ? entry.name : dir + "/" + entry.name;
      if (!tessal_core::json::is_valid_utf8(entry.name)) {
        stored = TRY(path_to_store_string(fs::path(dir) / entry.name));
      }
      if (is_internal_path(stored) || type == DT_LNK) continue;

      if (type == DT_DIR) {
        if (other_worktrees.contains(stored)) continue;
        if (!include_ignored &&
            std::any_of(rules.patterns.begin(), rules.patterns.end(),
                        [&](const IgnorePattern& p) { return p.matches_directory(stored); }) &&
            !tracked.has_below(stored)) {
          ++result.ignored_count;
          continue;
        }
        stack.push_back(std::move(stored));
        continue;
      }
      if (type != DT_REG) continue;

      if (!include_ignored && !tracked.contains(stored) && rules.is_ignored(stored)) {
        ++result.ignored_count;
        continue;
      }
      const fs::path full = dir_path / entry.name;
      if (!have_stat &&
          ::fstatat(dir_fd.get(), entry.name.c_str(), &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::file_error(FileOp::kStat, full, errno);
      }
      const FileStamp stamp = platform::file_stamp_of(entry_stat);
      auto cached = cache.files.find(stored);
      if (cached != cache.files.end() &&
          cached_hash_usable(cached->second, stamp, loaded.written_ns)) {
        ++stat_count.reused;
        found.emplace_back(std::move(stored),
                           ScannedFile{cached->second.blake3, (entry_stat.st_mode & 0100) != 0});
        continue;
      }
      HashedFile hashed = TRY(hash_file(dir_fd.get(), entry.name.c_str(), full, buffer));
      ++stat_count.hashed;
      WorktreeCacheEntry fresh{hashed.stamp, hashed.blake3};
      if (cached != cache.files.end()) {
        cached->second = std::move(fresh);
      } else {
        cache.files.emplace(stored, std::move(fresh));
      }
      found.emplace_back(std::move(stored),
                         ScannedFile{std::move(hashed.blake3), hashed.executable});
    }
  }

  TRY(write_worktree_cache(cache));
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& item : found) {
    result.files.emplace_hint(result.files.end(), std::move(item.first), std::move(item.second));
  }
  return result;
}

Status Repository::seed_worktree_cache_from_view(std::string_view view) const {
  const Snapshot snapshot = TRY(view_snapshot(view));
  WorktreeCache cache;
  for (const auto& [path, file] : snapshot) {
    const fs::path full = TRY(safe_join(root_, path));
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;
    cache.files.emplace_hint(cache.files.end(), path,
                             WorktreeCacheEntry{platform::file_stamp_of(st), file.plaintext_blake3});
  }
  return write_worktree_cache(cache);
}

}  // namespace txq::repo
