#include "repo/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/json/text.h"
#include "repo/cache_files.h"
#include "repo/cache_reader.h"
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
  bool present = false;  // read and parsed
};

// The stat cache in the form its writer gives it, read without the general JSON reader; none when
// the text is in any other form.
std::optional<WorktreeCache> read_canonical_stat_cache(std::string_view text) {
  CanonicalCacheReader r(text);
  WorktreeCache cache;
  if (!r.punct('{') || !r.key("files")) return std::nullopt;
  const bool read = r.sorted_object([&](std::string_view path) {
    WorktreeCacheEntry entry;
    std::string_view hash;
    if (!r.punct('{') || !r.key("stamp") || !r.stamp(entry.stamp) || !r.punct(',') ||
        !r.key("blake3") || !r.string(hash) || !r.punct('}')) {
      return false;
    }
    entry.blake3 = hash;
    cache.files.emplace_hint(cache.files.end(), path, std::move(entry));
    return true;
  });
  if (!read || !r.punct('}') || !r.at_end()) return std::nullopt;
  return cache;
}

LoadedCache load_stat_cache(const fs::path& path) {
  Result<CacheFileBytes> file = read_cache_file(path);
  if (!file.ok()) return {};
  std::optional<WorktreeCache> quick = read_canonical_stat_cache(file->bytes());
  Result<WorktreeCache> parsed = quick ? Result<WorktreeCache>(std::move(*quick))
                                       : tessal_core::json::from_str<WorktreeCache>(file->bytes());
  if (!parsed.ok()) return {};
  return LoadedCache{std::move(parsed).value(), platform::file_stamp_of(file->st).modified_ns,
                     true};
}

// A file read and hashed: its stamp is taken from the open file before its bytes are read, so the
// hash is never older than the stamp it is cached with.
struct HashedFile {
  FileStamp stamp;
  std::string blake3;
  bool executable = false;
};

Result<HashedFile> hash_file(const fs::path& path, std::string& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return platform::file_error(FileOp::kRead, path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::file_error(FileOp::kStat, path, errno);
  buffer.resize(kHashChunk);
  tessal_core::crypto::Blake3Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::file_error(FileOp::kRead, path, errno);
    }
    if (n == 0) break;
    hasher.update(tessal_core::crypto::ByteView(
        reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
  }
  return HashedFile{platform::file_stamp_of(st), hasher.finalize_hex(), (st.st_mode & 0100) != 0};
}

unsigned char type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// An entry of a directory that belongs to the working tree: a file with its stamp, or a directory
// to enter.
struct Item {
  std::string name;
  std::string stored;
  bool dir = false;
  FileStamp stamp;
  bool executable = false;
};

// Orders the items of one directory as their stored paths order: a directory as its name
// followed by "/", the way the paths of its files continue. Walked in this order, depth first,
// the tree yields its files in byte order of their stored paths.
bool in_path_order(const Item& a, const Item& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  const int c = n == 0 ? 0 : std::memcmp(a.name.data(), b.name.data(), n);
  if (c != 0) return c < 0;
  auto next = [n](const Item& item) -> int {
    if (n < item.name.size()) return static_cast<unsigned char>(item.name[n]);
    return item.dir ? '/' : -1;
  };
  return next(a) < next(b);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lists the directories of one working tree: what belongs to it, with the stamps of its files,
// and how many entries the ignore rules left out.
class TreeLister {
 public:
  TreeLister(const fs::path& root, const IgnoreRules& rules, const TrackedPaths& tracked,
             bool include_ignored, const std::set<std::string>& other_worktrees)
      : root_(root),
        rules_(rules),
        tracked_(tracked),
        include_ignored_(include_ignored),
        other_worktrees_(other_worktrees) {}

  std::uint64_t ignored() const { return ignored_; }

  // The items of the directory at a stored path ("" for the root), in path order.
  Result<std::vector<Item>> list(const std::string& dir) {
    const fs::path dir_path = dir.empty() ? root_ : root_ / dir;
    UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return platform::file_error(FileOp::kRead, dir_path, errno);
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
    if (!d) return platform::file_error(FileOp::kRead, dir_path, errno);
    const int dir_fd = fd.release();

    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(std::string(name), e->d_type);
      errno = 0;
    }
    if (errno != 0) return platform::system_error(errno);
    std::sort(names.begin(), names.end());

    std::vector<Item> items;
    items.reserve(names.size());
    for (auto& [name, d_type] : names) {
      struct stat st;
      bool have_stat = false;
      unsigned char type = d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return platform::system_error(errno);
        }
        have_stat = true;
        type = type_of_mode(st.st_mode);
      }
      std::string stored = dir.empty() ? name : dir + "/" + name;
      if (!tessal_core::json::is_valid_utf8(name)) {
        stored = TRY(path_to_store_string(fs::path(dir) / name));
      }
      if (is_internal_path(stored) || type == DT_LNK) continue;

      if (type == DT_DIR) {
        if (other_worktrees_.contains(stored)) continue;
        if (!include_ignored_ && directory_ignored(stored) && !tracked_.has_below(stored)) {
          ++ignored_;
          continue;
        }
        items.push_back(Item{std::move(name), std::move(stored), true, {}, false});
        continue;
      }
      if (type != DT_REG) continue;
      if (!include_ignored_ && rules_.is_ignored(stored) && !tracked_.contains(stored)) {
        ++ignored_;
        continue;
      }
      if (!have_stat && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::file_error(FileOp::kStat, dir_path / name, errno);
      }
      items.push_back(Item{std::move(name), std::move(stored), false, platform::file_stamp_of(st),
                           (st.st_mode & 0100) != 0});
    }
    std::sort(items.begin(), items.end(), in_path_order);
    return items;
  }

 private:
  bool directory_ignored(std::string_view stored) const {
    return std::any_of(rules_.patterns.begin(), rules_.patterns.end(),
                       [&](const IgnorePattern& p) { return p.matches_directory(stored); });
  }

  const fs::path& root_;
  const IgnoreRules& rules_;
  const TrackedPaths& tracked_;
  const bool include_ignored_;
  const std::set<std::string>& other_worktrees_;
  std::uint64_t ignored_ = 0;
};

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

  // A file found: its cache entry (taken over, or made now) and its executable flag.
  struct Found {
    std::string stored;
    WorktreeCacheEntry* entry;
    bool executable;
  };
  std::vector<Found> found;
  TreeLister lister(root_, rules, tracked, include_ignored, other_worktrees);
  // The files come in byte order of their stored paths, so the cache is walked alongside.
  auto cached = cache.files.begin();
  std::string buffer;
  struct Frame {
    std::vector<Item> items;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  frames.push_back(Frame{TRY(lister.list(std::string())), 0});
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.items.size()) {
      frames.pop_back();
      continue;
    }
    Item item = std::move(frame.items[frame.next++]);
    if (item.dir) {
      std::vector<Item> children = TRY(lister.list(item.stored));
      frames.push_back(Frame{std::move(children), 0});
      continue;
    }
    while (cached != cache.files.end() && cached->first < item.stored) ++cached;
    const bool listed = cached != cache.files.end() && cached->first == item.stored;
    if (listed && cached_hash_usable(cached->second, item.stamp, loaded.written_ns)) {
      ++stat_count.reused;
    } else {
      HashedFile hashed = TRY(hash_file(root_ / item.stored, buffer));
      ++stat_count.hashed;
      WorktreeCacheEntry fresh{hashed.stamp, std::move(hashed.blake3)};
      if (listed) {
        cached->second = std::move(fresh);
      } else {
        cached = cache.files.emplace_hint(cached, item.stored, std::move(fresh));
      }
      item.executable = hashed.executable;
    }
    found.push_back(Found{std::move(item.stored), &cached->second, item.executable});
  }

  // A cache from which every file was taken is written back unchanged; sparing that write keeps a
  // clean scan of a large tree from rewriting (and flushing) a file as large as the tree's path
  // list. A file hashed for any reason, racy ones included, rewrites it, and with it the moment
  // the racy test measures from.
  if (stat_count.hashed > 0 || !loaded.present) TRY(write_worktree_cache(cache));

  // The cache is done with: its hashes move into the result.
  WorkspaceScan result;
  result.ignored_count = lister.ignored();
  for (Found& f : found) {
    result.files.emplace_hint(result.files.end(), std::move(f.stored),
                              ScannedFile{std::move(f.entry->blake3), f.executable});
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
    cache.files.emplace_hint(
        cache.files.end(), path,
        WorktreeCacheEntry{platform::file_stamp_of(st), file.plaintext_blake3});
  }
  return write_worktree_cache(cache);
}

}  // namespace txq::repo
