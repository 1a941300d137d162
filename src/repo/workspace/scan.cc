#include "repo/workspace/scan.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/json/text.h"
#include "repo/store/cache_files.h"
#include "repo/store/cache_reader.h"
#include "repo/store/ignore.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/store/worktrees.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/tree_listing.h"
#include "repo/workspace/tree_writer.h"
#include "repo/workspace/views.h"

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

}  // namespace

// The old stat cache with the moment it was written (its file's modification time); empty when it
// cannot be read or parsed. Its entries view the file's text when that is in its writer's form,
// else the cache the general reader made of it.
struct LoadedStatCache {
  CacheFileBytes text;
  WorktreeCache parsed;
  std::vector<StatEntryView> entries;  // ascending by path
  unsigned __int128 written_ns = 0;
  bool present = false;  // read and parsed
};

namespace {

// Reads the stat cache in the form its writer gives it, calling entry(path, stamp, blake3) for
// each file; false for any other form.
template <typename OnEntry>
bool read_canonical_stat_cache_text(std::string_view text, OnEntry&& entry) {
  CanonicalCacheReader r(text);
  if (!r.punct('{') || !r.key("files")) return false;
  const bool read = r.sorted_object([&](std::string_view path) {
    FileStamp stamp;
    std::string_view hash;
    if (!r.punct('{') || !r.key("stamp") || !r.stamp(stamp) || !r.punct(',') || !r.key("blake3") ||
        !r.string(hash) || !r.punct('}')) {
      return false;
    }
    entry(path, stamp, hash);
    return true;
  });
  return read && r.punct('}') && r.at_end();
}

LoadedStatCache load_stat_cache(const fs::path& path) {
  LoadedStatCache loaded;
  Result<CacheFileBytes> file = read_checked_cache_file(path);
  if (!file.ok()) return loaded;
  // Room for every entry at once (an entry takes well over 100 bytes of text); pages never
  // written cost nothing.
  loaded.entries.reserve(file->size / 100);
  const bool quick = read_canonical_stat_cache_text(
      file->bytes(), [&](std::string_view p, const FileStamp& st, std::string_view hash) {
        loaded.entries.push_back(StatEntryView{p, st, hash});
      });
  if (!quick) {
    loaded.entries.clear();
    Result<WorktreeCache> parsed = tessal_core::json::from_str<WorktreeCache>(file->bytes());
    if (!parsed.ok()) return LoadedStatCache{};
    loaded.parsed = std::move(parsed).value();
    loaded.entries.reserve(loaded.parsed.files.size());
    for (const auto& [p, entry] : loaded.parsed.files) {
      loaded.entries.push_back(StatEntryView{p, entry.stamp, entry.blake3});
    }
  }
  loaded.written_ns = platform::file_stamp_of(file->st).modified_ns;
  loaded.present = true;
  if (quick) loaded.text = std::move(file).value();
  return loaded;
}

// The entries of old (ascending) with those of fresh (ascending, unique) put in or replacing
// theirs, handed out ascending one at a time: the merged list of a large tree is never held.
class MergedStatEntries {
 public:
  MergedStatEntries(std::span<const StatEntryView> old, const PackedStatEntries& fresh)
      : old_(old), fresh_(fresh) {
    std::size_t replaced = 0;
    std::size_t o = 0;
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      const std::string_view path = fresh[f].path;
      while (o < old.size() && old[o].path < path) ++o;
      if (o < old.size() && old[o].path == path) {
        ++replaced;
        ++o;
      }
    }
    size_ = old.size() + fresh.size() - replaced;
  }

  std::size_t size() const { return size_; }

  // The next entry; there must be one.
  StatEntryView next() {
    if (f_ == fresh_.size()) return old_[o_++];
    const StatEntryView entry = fresh_[f_];
    if (o_ < old_.size() && old_[o_].path < entry.path) return old_[o_++];
    if (o_ < old_.size() && old_[o_].path == entry.path) ++o_;
    ++f_;
    return entry;
  }

 private:
  std::span<const StatEntryView> old_;
  const PackedStatEntries& fresh_;
  std::size_t size_ = 0;
  std::size_t o_ = 0;
  std::size_t f_ = 0;
};

// Writes the stat cache from its entries (ascending by path, unique), byte for byte what the
// general writer makes of the same cache, without building it first, and a few thousand entries
// at a time: a large tree's text is never held whole. The writer asks for its pieces once each,
// in order, so the entries are taken from `entries` as they are written. Written through a rename
// without flushing: a cache lost in a crash is rebuilt, and a crash leaves the old file, the new
// one or a torn one that no reader takes (a miss).
Status write_stat_cache_entries(const Repository& repo, MergedStatEntries& entries) {
  TRY(create_cache_dir(repo.store()));
  constexpr std::size_t kEntriesPerPiece = 4096;
  const std::size_t pieces = (entries.size() + kEntriesPerPiece - 1) / kEntriesPerPiece;
  return write_checked_json_cache(worktree_cache_path(repo), pieces + 2,
                                  [&](tessal_core::json::PrettyWriter& w, std::size_t k) {
                                    if (k == 0) {
                                      w.begin_object();
                                      w.key_trusted("files");
                                      w.begin_object();
                                      return true;
                                    }
                                    if (k == pieces + 1) {
                                      w.end_object();
                                      w.end_object();
                                      return true;
                                    }
                                    const std::size_t end =
                                        std::min(entries.size(), k * kEntriesPerPiece);
                                    for (std::size_t i = (k - 1) * kEntriesPerPiece; i < end; ++i) {
                                      const StatEntryView entry = entries.next();
                                      if (!w.key(entry.path)) return false;
                                      w.begin_object();
                                      w.key_trusted("stamp");
                                      tessal_core::json::Traits<FileStamp>::write(w, entry.stamp);
                                      w.key_trusted("blake3");
                                      if (!w.string(entry.blake3)) return false;
                                      w.end_object();
                                    }
                                    return true;
                                  });
}

// The text of one entry's value (from its opening brace to its closing one) as the cache's writer
// puts it: indented as a member of "files".
std::string stat_entry_value_text(const FileStamp& stamp, std::string_view blake3) {
  std::string out;
  tessal_core::json::PrettyWriter w(out);
  w.begin_object();
  w.key_trusted("files");
  w.begin_object();
  w.key_trusted("");
  const std::size_t begin = out.size();
  w.begin_object();
  w.key_trusted("stamp");
  tessal_core::json::Traits<FileStamp>::write(w, stamp);
  w.key_trusted("blake3");
  w.string(blake3);
  w.end_object();
  return out.substr(begin);
}

// The cache's text with each fresh entry put in place of the old one, when every one of them is
// there once, its key and value just as the writer puts them (a file in the writer's form): the
// rest of the text is copied unread, sparing a large tree's record the parse and the formatting
// of every other entry. None when a path is new to the cache, or the text is in another form;
// `unchanged` when every entry already holds what it would be given.
struct SplicedStatCache {
  std::vector<TextEdit> edits;
  std::optional<std::vector<std::string_view>> pieces;  // into the text and `edits`
  bool unchanged = false;
};

SplicedStatCache splice_stat_entries(std::string_view text, const PackedStatEntries& fresh) {
  SplicedStatCache out;
  bool unchanged = true;
  std::string key;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const StatEntryView entry = fresh[i];
    const std::string_view path = entry.path;
    if (!tessal_core::json::is_valid_utf8(path) ||
        !tessal_core::json::is_valid_utf8(entry.blake3)) {
      return {};
    }
    // A line break stands only between tokens, so a key's line is found by its text alone.
    key.assign("\n    ");
    tessal_core::json::append_quoted(key, path);
    key.append(": ");
    const std::optional<std::size_t> at = find_once(text, 0, text.size(), key);
    if (!at) return {};
    const std::size_t after = *at + key.size();
    CanonicalCacheReader r(text.substr(after));
    FileStamp old_stamp;
    std::string_view old_hash;
    if (!r.punct('{') || !r.key("stamp") || !r.stamp(old_stamp) || !r.punct(',') ||
        !r.key("blake3") || !r.string(old_hash) || !r.punct('}')) {
      return {};
    }
    const std::string old_value = stat_entry_value_text(old_stamp, old_hash);
    if (text.substr(after, old_value.size()) != old_value) return {};
    if (old_stamp != entry.stamp || old_hash != entry.blake3) unchanged = false;
    out.edits.push_back(TextEdit{after, after + old_value.size(),
                                 stat_entry_value_text(entry.stamp, entry.blake3)});
  }
  if (unchanged) return {{}, std::nullopt, true};
  out.pieces = edited_text(text, out.edits);
  return out;
}

// Marks the stat cache at path as written now, without writing it, when it is still the very
// file that was read (`read` is its status then): the same as writing its entries again, which
// is all a scan that hashed only racy files and found each as cached would do. The moment of
// marking, like that of a write, comes after every hash the entries hold. False when the file
// was replaced or touched meanwhile, or cannot be marked: the caller writes it then.
bool mark_stat_cache_written_now(const fs::path& path, const struct stat& read) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != read.st_dev ||
      now.st_ino != read.st_ino || now.st_size != read.st_size ||
      now.st_mtim.tv_sec != read.st_mtim.tv_sec || now.st_mtim.tv_nsec != read.st_mtim.tv_nsec) {
    return false;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  return ::futimens(fd.get(), times) == 0;
}

// A tree with about this many files, or more, is listed with helper threads; a smaller one costs
// less than starting them.
constexpr std::size_t kParallelListingFiles = 1000;
// Helper threads at most: more win nothing once the directory lookups contend.
constexpr unsigned kMaxListingHelpers = 8;
// The least a stat cache entry takes in its writer's form, to tell the size of a tree from the
// size of its cache before reading it.
constexpr std::size_t kStatCacheEntryBytes = 150;

// Whether the stat cache at path holds about kParallelListingFiles files or more.
bool large_stat_cache(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
         static_cast<std::size_t>(st.st_size) / kStatCacheEntryBytes >= kParallelListingFiles;
}

// How many helper threads to list the tree with, judged from the tracked files and from the files
// the stat cache (at cache_path) holds: none for a small tree.
unsigned listing_helpers(const TrackedPaths& tracked, const fs::path& cache_path) {
  if (tracked.size() < kParallelListingFiles && !large_stat_cache(cache_path)) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxListingHelpers);
}

// A file read and hashed: its stamp is taken from the open file before its bytes are read, so the
// hash is never older than the stamp it is cached with.
struct HashedFile {
  FileStamp stamp;
  std::string blake3;
  bool executable = false;
};

// The file's hash; none when it is no longer a file: removed, or replaced by a directory or a
// link, since it was listed.
Result<std::optional<HashedFile>> hash_file(const fs::path& path, std::string& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<HashedFile>();
    return platform::file_error(FileOp::kRead, path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::file_error(FileOp::kStat, path, errno);
  if (!S_ISREG(st.st_mode)) return std::optional<HashedFile>();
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
  return std::optional<HashedFile>(
      HashedFile{platform::file_stamp_of(st), hasher.finalize_hex(), (st.st_mode & 0100) != 0});
}

}  // namespace

StatCacheReadAhead::StatCacheReadAhead(fs::path path) : path_(std::move(path)) {
  if (!large_stat_cache(path_)) return;
  loaded_ = std::make_unique<LoadedStatCache>();
  if (!helper_.start([this] { *loaded_ = load_stat_cache(path_); })) loaded_.reset();
}

StatCacheReadAhead::~StatCacheReadAhead() = default;

LoadedStatCache StatCacheReadAhead::take() {
  helper_.join();
  if (!loaded_) return load_stat_cache(path_);
  LoadedStatCache out = std::move(*loaded_);
  loaded_.reset();
  return out;
}

std::optional<WorktreeCache> read_canonical_worktree_cache(std::string_view text) {
  WorktreeCache cache;
  const bool read = read_canonical_stat_cache_text(
      text, [&](std::string_view path, const FileStamp& stamp, std::string_view blake3) {
        cache.files.emplace_hint(cache.files.end(), path,
                                 WorktreeCacheEntry{stamp, std::string(blake3)});
      });
  if (!read) return std::nullopt;
  return cache;
}

std::string unreadable_name_warning(std::string_view path) {
  std::string quoted = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    length = std::min(length, path.size() - i);
    const std::string_view piece = path.substr(i, length);
    if (byte >= 0x20 && byte != 0x7f && tessal_core::json::is_valid_utf8(piece)) {
      if (byte == '"' || byte == '\\') quoted.push_back('\\');
      quoted.append(piece);
      i += length;
      continue;
    }
    quoted += "\\x";
    quoted.push_back(kHex[byte >> 4]);
    quoted.push_back(kHex[byte & 0xf]);
    ++i;
  }
  quoted.push_back('"');
  return "warning: skipping " + quoted +
         ": its name is not valid UTF-8, so it cannot be tracked \u2014 rename it to record it\n";
}

bool cached_hash_usable(const FileStamp& cached, const FileStamp& now,
                        unsigned __int128 cache_written_ns) {
  return cached == now && now.modified_ns + kRacyWindowNs < cache_written_ns;
}

TrackedPaths TrackedPaths::of(const Snapshot& snapshot) {
  TrackedPaths out;
  out.sorted_.reserve(snapshot.size());
  for (const auto& [path, file] : snapshot) out.sorted_.push_back(path);
  return out;
}

TrackedPaths TrackedPaths::of(std::span<const SnapshotFileView> files) {
  TrackedPaths out;
  out.sorted_.reserve(files.size());
  for (const SnapshotFileView& file : files) out.sorted_.push_back(file.path);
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
  if (!worktree_id) return std::string(kWorktreeCacheName);
  return std::string(kWorktreeCachePrefix) + cache_name_form(*worktree_id) + ".json";
}

fs::path worktree_cache_path(const Repository& repo) {
  return repo.store() / kCacheDirName / worktree_cache_file_name(repo.worktree_id());
}

Status Repository::require_working_tree() const {
  if (worktree_id_) return {};
  WorktreeRegistry registry = TRY(read_worktree_registry(*this));
  if (!has_primary(registry)) return Error(ErrorCode::Usage, std::string(kHubMessage));
  return {};
}

void PackedStatEntries::add(std::string_view path, const FileStamp& stamp,
                            std::string_view blake3) {
  if (blocks_.empty() || blocks_.back().slots.size() == kPerBlock) {
    // A second block shows a large list: room for a whole block at once, which pages never
    // written do not cost.
    const bool large = !blocks_.empty();
    blocks_.emplace_back();
    if (large) {
      blocks_.back().slots.reserve(kPerBlock);
      blocks_.back().text.reserve(kPerBlock * 96);
    }
  }
  Block& block = blocks_.back();
  block.slots.push_back(Slot{stamp.len, static_cast<std::uint64_t>(stamp.modified_ns),
                             static_cast<std::uint64_t>(stamp.modified_ns >> 64),
                             static_cast<std::uint32_t>(block.text.size()),
                             static_cast<std::uint32_t>(path.size()),
                             static_cast<std::uint32_t>(blake3.size())});
  block.text.append(path);
  block.text.append(blake3);
  ++size_;
}

StatEntryView PackedStatEntries::operator[](std::size_t i) const {
  const Block& block = blocks_[i / kPerBlock];
  const Slot& slot = block.slots[i % kPerBlock];
  const std::string_view text(block.text);
  return StatEntryView{
      text.substr(slot.at, slot.path_size),
      FileStamp{slot.len,
                (static_cast<unsigned __int128>(slot.modified_high) << 64) | slot.modified_low},
      text.substr(slot.at + slot.path_size, slot.hash_size)};
}

PackedStatEntries PackedStatEntries::sorted_unique() const {
  std::vector<std::uint32_t> order(size_);
  for (std::size_t i = 0; i < size_; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return (*this)[a].path < (*this)[b].path;
  });
  PackedStatEntries out;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Of entries with one path, the one added last stands.
    if (k + 1 < order.size() && (*this)[order[k]].path == (*this)[order[k + 1]].path) continue;
    const StatEntryView entry = (*this)[order[k]];
    out.add(entry.path, entry.stamp, entry.blake3);
  }
  return out;
}

Status write_worktree_cache(const Repository& repo, const WorktreeCache& cache) {
  std::vector<StatEntryView> entries;
  entries.reserve(cache.files.size());
  for (const auto& [path, entry] : cache.files) {
    entries.push_back(StatEntryView{path, entry.stamp, entry.blake3});
  }
  const PackedStatEntries none;
  MergedStatEntries merged(entries, none);
  return write_stat_cache_entries(repo, merged);
}

Status refresh_worktree_cache(const Repository& repo, const PackedStatEntries& fresh) {
  const fs::path path = worktree_cache_path(repo);
  // Splicing searches the whole text once per entry: for more than a few dozen, parsing and
  // rewriting the whole costs less (and a record of a whole tree would otherwise cost its square).
  constexpr std::size_t kMostSplicedEntries = 64;
  if (fresh.size() <= kMostSplicedEntries) {
    Result<CacheFileBytes> file = read_checked_cache_file(path);
    if (!file.ok()) return {};
    SplicedStatCache spliced = splice_stat_entries(file->bytes(), fresh);
    if (spliced.unchanged) return {};
    if (spliced.pieces) {
      return write_checked_cache(path, *spliced.pieces);
    }
  }
  const LoadedStatCache loaded = load_stat_cache(path);
  if (!loaded.present) return {};
  // Nothing to write when the cache holds every entry as it is (a scan just wrote them).
  bool same = true;
  auto it = loaded.entries.begin();
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const StatEntryView entry = fresh[i];
    it = std::lower_bound(it, loaded.entries.end(), entry.path,
                          [](const StatEntryView& e, std::string_view p) { return e.path < p; });
    if (it == loaded.entries.end() || it->path != entry.path || it->stamp != entry.stamp ||
        it->blake3 != entry.blake3) {
      same = false;
      break;
    }
  }
  if (same) return {};
  MergedStatEntries merged(loaded.entries, fresh);
  return write_stat_cache_entries(repo, merged);
}

namespace {

// Lets the whole pages of a read-only mapping of a file within [from, to) go from this process's
// memory; touched again, they are read back from the page cache.
void let_mapped_pages_go(const char* from, const char* to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace

bool worktree_cache_holds(const Repository& repo, const StatEntriesToMatch& entries) {
  Result<CacheFileBytes> file = map_cache_file(worktree_cache_path(repo), 1);
  if (!file.ok()) return false;
  const std::string_view all = file->bytes();
  if (all.size() < kCacheCheckSize) return false;
  const std::string_view text = all.substr(0, all.size() - kCacheCheckSize);
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  tessal_core::crypto::Blake3Hasher hasher;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    hasher.update(tessal_core::crypto::ByteView(piece));
    let_mapped_pages_go(piece.data(), piece.data() + piece.size());
  }
  if (all.substr(text.size()) != std::string(kCacheCheckPrefix) + hasher.finalize_hex() + "\n") {
    return false;
  }
  // The cached entries come in path order, as the given ones do: each given one is met where the
  // cache has its path, or found missing once a later path comes first.
  std::size_t next = 0;
  bool holds = true;
  const char* read_to = text.data();
  const bool canonical = read_canonical_stat_cache_text(
      text, [&](std::string_view path, const FileStamp& stamp, std::string_view hash) {
        if (static_cast<std::size_t>(path.data() - read_to) > kPiece) {
          let_mapped_pages_go(read_to, path.data());
          read_to = path.data();
        }
        if (!holds || next == entries.count) return;
        const std::string_view given = entries.path(next);
        if (given < path) {
          holds = false;
        } else if (given == path) {
          holds = entries.matches(next, stamp, hash);
          ++next;
        }
      });
  return canonical && holds && next == entries.count;
}

namespace {

// The stored paths of the linked worktrees that lie inside this one.
Result<std::set<std::string>> nested_worktrees(const Repository& repo) {
  std::set<std::string> out;
  struct stat st;
  const fs::path registry_path = repo.store() / kWorktreesFileName;
  if (::stat(registry_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  WorktreeRegistry registry = TRY(read_worktree_registry(repo));
  for (const WorktreeEntry& entry : registry.worktrees) {
    const fs::path path = lexical_normalize(fs::path(entry.path));
    if (entry.primary || path == repo.root() || !path_starts_with(path, repo.root())) continue;
    out.insert(path.lexically_relative(repo.root()).generic_string());
  }
  return out;
}

// Writes the stat cache back after a scan that hashed `hashed` files, `confirmed` of them found
// as the cache held them, and `fresh` the entries of every file hashed.
//
// A cache from which every file was taken is left as it is; sparing that write keeps a clean
// scan of a large tree from rewriting (and flushing) a file as large as the tree's path list. A
// file hashed for any reason, racy ones included, rewrites it, and with it the moment the racy
// test measures from. The old entries stay, those of files hashed now replaced. When every file
// hashed was only racy and found as cached (the file a record just took, say), the entries
// would be written again as they are: the cache is marked written instead.
Status save_stat_cache_after_scan(const Repository& repo, const fs::path& cache_path,
                                  const LoadedStatCache& loaded, const PackedStatEntries& fresh,
                                  std::size_t hashed, std::size_t confirmed) {
  if (hashed == 0 && loaded.present) return {};
  if (loaded.present && loaded.text.data.valid() && confirmed == hashed &&
      mark_stat_cache_written_now(cache_path, loaded.text.st)) {
    return {};
  }
  MergedStatEntries merged(loaded.entries, fresh);
  return write_stat_cache_entries(repo, merged);
}

}  // namespace

namespace {

// Removes the temporary siblings a walk of the tree met. Writers of the working tree (merge,
// restore) hold the store lock while a temporary of theirs exists, so one met while the lock can
// be had is a killed writer's leftover. Failures leave them for the next walk.
void remove_left_temporaries(const Repository& repo, std::span<const std::string> temporaries) {
  if (temporaries.empty()) return;
  Result<StoreLock> lock = repo.lock_store();
  if (!lock.ok()) return;
  Result<TreeWriter> tree = TreeWriter::open(repo.root());
  if (!tree.ok()) return;
  for (const std::string& path : temporaries) (void)tree->remove_file(path);
}

}  // namespace

Result<std::uint64_t> scan_workspace_files(const Repository& repo, const TrackedPaths& tracked,
                                           bool include_ignored, const ScanVisitor& visit,
                                           ScanStats* stats, StatCacheReadAhead* read_ahead,
                                           bool warn_unreadable) {
  ScanStats unused;
  ScanStats& stat_count = stats != nullptr ? *stats : unused;
  stat_count = {};
  TRY(repo.require_working_tree());
  const IgnoreRules rules = TRY(load_ignore_rules(repo.root()));

  // Linked worktrees inside this one are theirs, not ours.
  const std::set<std::string> other_worktrees = TRY(nested_worktrees(repo));

  const TreeScope scope{repo.root(), rules, tracked, include_ignored, other_worktrees};
  // Helpers list the tree ahead of the walk when it is large enough to repay them; they begin
  // while the stat cache is read here.
  const fs::path cache_path = worktree_cache_path(repo);
  TreeWalkLister lister(scope, listing_helpers(tracked, cache_path));
  const LoadedStatCache loaded = read_ahead != nullptr && read_ahead->path() == cache_path
                                     ? read_ahead->take()
                                     : load_stat_cache(cache_path);
  // Files hashed now, in path order (the walk's order).
  PackedStatEntries fresh;
  std::uint64_t ignored = 0;
  // Files hashed whose entry came out as the cache held it.
  std::size_t confirmed = 0;
  // The files come in byte order of their stored paths, so the cache is walked alongside.
  auto cached = loaded.entries.begin();
  std::string buffer;
  std::string stored;
  struct Frame {
    std::string dir;  // stored path; "" for the root
    std::vector<ListedItem> items;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  std::vector<std::string> left_temporaries;
  auto enter = [&](const std::string& dir) -> Status {
    DirListing listing = TRY(lister.take(dir));
    ignored += listing.ignored;
    left_temporaries.insert(left_temporaries.end(), listing.temporaries.begin(),
                            listing.temporaries.end());
    if (warn_unreadable) {
      for (const std::string& path : listing.unreadable) {
        repo.add_warning(unreadable_name_warning(path));
      }
    }
    frames.push_back(Frame{dir, std::move(listing.items), 0});
    return {};
  };
  TRY(enter(std::string()));
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.items.size()) {
      frames.pop_back();
      continue;
    }
    ListedItem& item = frame.items[frame.next++];
    join_stored_path(stored, frame.dir, item.name);
    if (item.dir) {
      TRY(enter(stored));
      continue;
    }
    int order = 1;  // of the cache entry at hand against the file
    while (cached != loaded.entries.end() && (order = cached->path.compare(stored)) < 0) ++cached;
    const bool listed = cached != loaded.entries.end() && order == 0;
    if (listed && cached_hash_usable(cached->stamp, item.stamp, loaded.written_ns)) {
      ++stat_count.reused;
      visit(stored, cached->blake3, item.executable);
      continue;
    }
    std::optional<HashedFile> found = TRY(hash_file(repo.root() / stored, buffer));
    if (!found) continue;  // gone since its directory was listed: absent, as if never listed
    HashedFile& hashed = *found;
    ++stat_count.hashed;
    if (listed && cached->stamp == hashed.stamp && cached->blake3 == hashed.blake3) ++confirmed;
    fresh.add(stored, hashed.stamp, hashed.blake3);
    visit(stored, hashed.blake3, hashed.executable);
  }

  TRY(save_stat_cache_after_scan(repo, cache_path, loaded, fresh, stat_count.hashed, confirmed));
  remove_left_temporaries(repo, left_temporaries);
  return ignored;
}

Result<WorkspaceScan> workspace_scan(const Repository& repo, const TrackedPaths& tracked,
                                     bool include_ignored, ScanStats* stats) {
  WorkspaceScan result;
  result.ignored_count = TRY(scan_workspace_files(
      repo, tracked, include_ignored,
      [&](std::string_view path, std::string_view blake3, bool executable) {
        result.files.emplace_hint(result.files.end(), path,
                                  ScannedFile{std::string(blake3), executable});
      },
      stats));
  return result;
}

Status seed_worktree_cache_from_view(const Repository& repo, std::string_view view) {
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  WorktreeCache cache;
  for (const auto& [path, file] : snapshot) {
    const fs::path full = TRY(safe_join(repo.root(), path));
    // Only the regular file materialisation wrote: never the target of a link put there since.
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    cache.files.emplace_hint(
        cache.files.end(), path,
        WorktreeCacheEntry{platform::file_stamp_of(st), file.plaintext_blake3});
  }
  return write_worktree_cache(repo, cache);
}

}  // namespace txq::repo
