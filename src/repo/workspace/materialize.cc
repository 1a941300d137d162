#include "repo/workspace/materialize.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/crypto/clock.h"
#include "core/crypto/crypto.h"
#include "core/crypto/record_ids.h"
#include "core/json/value.h"
#include "core_aliases.h"
#include "platform/os_error.h"
#include "repo/history/content.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

// Content records are read from the log this many at a time: one open of the log per batch, and
// a bounded amount of ciphertext held at once.
constexpr std::size_t kContentBatch = 512;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error unsafe_path(std::string_view stored) {
  return Error("unsafe stored path " + std::string(stored));
}

// The components of a stored path; empty when it is unsafe.
std::vector<std::string_view> components_of(std::string_view stored) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t end = stored.find('/', i);
    out.push_back(
        stored.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

}  // namespace

bool is_unsafe_stored_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  if (ascii_iequals(path, kViewMarkerFileName)) return true;
  for (std::string_view c : components_of(path)) {
    if (c.empty() || c == "." || c == ".." || ascii_iequals(c, kStoreDirName) ||
        ascii_iequals(c, ".git")) {
      return true;
    }
  }
  return false;
}

Result<TreeWriter> TreeWriter::open(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::file_error(FileOp::kOpen, root, errno);
  return TreeWriter(root, std::move(fd));
}

Result<int> TreeWriter::enter_parent(std::string_view stored, bool create) {
  const std::vector<std::string_view> parts = components_of(stored);
  const std::size_t depth = parts.size() - 1;
  // Keep the directories this path shares with the one before it.
  std::size_t keep = 0;
  while (keep < dirs_.size() && keep < depth && dirs_[keep].first == parts[keep]) ++keep;
  dirs_.resize(keep);
  for (std::size_t i = keep; i < depth; ++i) {
    const std::string name(parts[i]);
    const int parent = current_fd();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name.c_str(), kFlags));
    if (!fd && errno == ENOENT && create) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        std::string dir = root_.string();
        for (std::size_t j = 0; j <= i; ++j) dir += "/" + std::string(parts[j]);
        return platform::file_error(FileOp::kCreate, dir, errno);
      }
      fd = UniqueFd(::openat(parent, name.c_str(), kFlags));
    }
    if (!fd) {
      const int err = errno;
      if (!create) return -1;
      std::string dir = root_.string();
      for (std::size_t j = 0; j <= i; ++j) dir += "/" + std::string(parts[j]);
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Error("refusing to write " + display_path(root_ / stored) +
                     " through the symbolic link " + display_path(dir) +
                     "; remove the link and run the command again");
      }
      return platform::file_error(FileOp::kCreate, dir, err);
    }
    dirs_.emplace_back(name, std::move(fd));
  }
  return current_fd();
}

Status TreeWriter::write_file(std::string_view stored, std::span<const std::uint8_t> bytes,
                              bool executable) {
  if (is_unsafe_stored_path(stored)) return unsafe_path(stored);
  const int dir = TRY(enter_parent(stored, true));
  const std::size_t slash = stored.rfind('/');
  const std::string name(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
  const fs::path full = root_ / fs::path(std::string(stored));
  // O_NONBLOCK: a FIFO planted at the path must not stall the write; it is replaced below.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Not truncated yet: a file with other names must be left as it is.
  UniqueFd fd(::openat(dir, name.c_str(), kFlags, 0666));
  struct stat st;
  bool replace = false;
  if (!fd) {
    // A symbolic link (ELOOP) or a FIFO without a reader (ENXIO) at the final component.
    if (errno != ELOOP && errno != ENXIO) return platform::file_error(FileOp::kWrite, full, errno);
    replace = true;
  } else if (::fstat(fd.get(), &st) != 0) {
    return platform::file_error(FileOp::kWrite, full, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    // Another kind of file, or a file with other names that an in-place write would change too.
    replace = true;
  }
  if (replace) {
    fd = UniqueFd();
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return platform::file_error(FileOp::kWrite, full, errno);
    }
    fd = UniqueFd(::openat(dir, name.c_str(), kFlags | O_EXCL, 0666));
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return platform::file_error(FileOp::kWrite, full, errno);
    }
  }
  if (!replace && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return platform::file_error(FileOp::kWrite, full, errno);
  }
  // The descriptor was opened non-blocking; a regular file ignores that, so clear it all the same.
  (void)::fcntl(fd.get(), F_SETFL, 0);
  Status written = platform::write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written.ok())
    return std::move(written).error().context(platform::file_error_text(FileOp::kWrite, full));
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = executable ? (mode | 0111) : (mode & ~static_cast<mode_t>(0111));
  if (want != mode && ::fchmod(fd.get(), want) != 0) {
    return platform::file_error(FileOp::kSetPermissions, full, errno);
  }
  return {};
}

Result<bool> TreeWriter::remove_file(std::string_view stored) {
  if (is_unsafe_stored_path(stored)) return unsafe_path(stored);
  const int dir = TRY(enter_parent(stored, false));
  if (dir < 0) return false;
  const std::size_t slash = stored.rfind('/');
  const std::string name(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return platform::file_error(FileOp::kRemove, root_ / fs::path(std::string(stored)), errno);
  }
  if (S_ISDIR(st.st_mode)) return false;
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return platform::file_error(FileOp::kRemove, root_ / fs::path(std::string(stored)), errno);
  }
  // Parent directories the removal left empty go too, innermost first, never the root.
  while (!dirs_.empty()) {
    const std::string dir_name = dirs_.back().first;
    dirs_.pop_back();
    if (::unlinkat(current_fd(), dir_name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return true;
}

Result<std::set<std::string>> deleted_paths_not_in_snapshot(const Repository& repo,
                                                            std::string_view view,
                                                            const Snapshot& snapshot) {
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  const InterleavedOps ops = TRY(interleaved_ops(repo, realms));
  std::set<std::string> deleted;
  for (const InterleavedOps::Change& change : ops.changes) {
    for (const tessal_core::model::ChangeOp& op : change.change->ops) {
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        deleted.erase(put->path);
      } else if (const auto* del = std::get_if<tessal_core::model::DeleteFile>(&op)) {
        deleted.insert(del->path);
      }
    }
  }
  for (auto it = deleted.begin(); it != deleted.end();) {
    it = snapshot.contains(*it) ? deleted.erase(it) : std::next(it);
  }
  return deleted;
}

Status for_each_view_file(
    const Repository& repo, const Snapshot& snapshot, std::span<const std::string> paths,
    const std::function<Status(const std::string& path, const SnapshotFile& file,
                               std::span<const std::uint8_t> bytes)>& write) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  std::map<std::string, tessal_core::model::RealmKeys> keys;
  std::vector<const SegmentIndexEntry*> entries;
  std::vector<std::pair<const std::string*, const SnapshotFile*>> batch;
  for (std::size_t start = 0; start < paths.size(); start += kContentBatch) {
    const std::size_t end = std::min(paths.size(), start + kContentBatch);
    entries.clear();
    batch.clear();
    for (std::size_t i = start; i < end; ++i) {
      auto it = snapshot.find(paths[i]);
      if (it == snapshot.end()) return Error("no file " + paths[i] + " in the view's snapshot");
      const SegmentIndexEntry* entry = index->first_content(it->second.content_id);
      if (entry == nullptr) return Error("missing content record " + it->second.content_id);
      entries.push_back(entry);
      batch.emplace_back(&it->first, &it->second);
    }
    std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(entries));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& path = *batch[i].first;
      const SnapshotFile& file = *batch[i].second;
      tessal_core::model::StoreRecord record =
          TRY(RecordLog::parse_known_record(*entries[i], lines[i]));
      std::optional<tessal_core::crypto::ContentRecord> content =
          tessal_core::crypto::as_content_record(std::move(record));
      if (!content) return Error("missing content record " + file.content_id);
      auto key = keys.find(file.realm_id);
      if (key == keys.end()) {
        key = keys.emplace(file.realm_id, TRY(realm_keys(repo, file.realm_id))).first;
      }
      std::vector<std::uint8_t> bytes =
          TRY(decrypt_content(repo, *content, key->second)
                  .context("failed to read content " + file.content_id + " of " + path));
      // The content record carries no signature of its own: the signed change's hash decides.
      if (tessal_core::crypto::blake3_hex(bytes) != file.plaintext_blake3) {
        return Error(ErrorCode::Corrupt, "content hash mismatch for " + path);
      }
      TRY(write(path, file, bytes));
      lines[i] = std::string();
    }
  }
  return {};
}

Result<std::size_t> materialize_view(const Repository& repo, std::string_view view,
                                     const fs::path& target) {
  fs::path absolute = target;
  if (absolute.is_relative()) absolute = TRY(current_dir()) / target;
  if (path_starts_with(lexical_normalize(absolute), repo.root())) {
    return Error(ErrorCode::Usage,
                 "refusing to materialize into the repository itself; use `txq restore` to "
                 "update the working tree");
  }
  return materialize_view_unchecked(repo, view, target);
}

Result<std::size_t> materialize_view_unchecked(const Repository& repo, std::string_view view,
                                               const fs::path& target) {
  TRY(repo.ensure_config());
  std::set<std::string> realms;
  std::string view_name(kReachViewName);
  if (view == kReachViewName) {
    realms = TRY(reach_realms(repo));
  } else {
    tessal_core::model::ViewManifest manifest = TRY(load_view(repo, view));
    realms.insert(manifest.realms.begin(), manifest.realms.end());
    view_name = std::move(manifest.name);
  }
  for (const std::string& realm : realms) {
    Result<tessal_core::model::RealmKeys> keys = realm_keys(repo, realm);
    if (!keys.ok()) return std::move(keys).error().context("missing key for realm " + realm);
  }

  fs::path absolute = target;
  if (absolute.is_relative()) absolute = TRY(current_dir()) / target;
  std::error_code ec;
  fs::create_directories(absolute, ec);
  if (ec) return platform::file_error(FileOp::kCreate, absolute, ec.value());

  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  const std::set<std::string> deleted = TRY(deleted_paths_not_in_snapshot(repo, view, snapshot));
  // Every stored path is checked before the first write, so a crafted path stops the whole
  // materialisation rather than leaving half a tree.
  for (const auto& [path, file] : snapshot) {
    if (is_unsafe_stored_path(path)) return unsafe_path(path);
  }
  for (const std::string& path : deleted) {
    if (is_unsafe_stored_path(path)) return unsafe_path(path);
  }

  TreeWriter writer = TRY(TreeWriter::open(absolute));
  for (const std::string& path : deleted) TRY(writer.remove_file(path));

  std::vector<std::string> paths;
  paths.reserve(snapshot.size());
  for (const auto& [path, file] : snapshot) paths.push_back(path);
  TRY(for_each_view_file(repo, snapshot, paths,
                         [&](const std::string& path, const SnapshotFile& file,
                             std::span<const std::uint8_t> bytes) -> Status {
                           return writer.write_file(path, bytes, file.executable);
                         }));

  tessal_core::json::Array realm_ids;
  for (const std::string& realm : realms) realm_ids.emplace_back(realm);
  tessal_core::json::Object marker;
  marker.emplace_back("view", tessal_core::json::Value(std::move(view_name)));
  marker.emplace_back("realms", tessal_core::json::Value(std::move(realm_ids)));
  marker.emplace_back("materialized_at", tessal_core::json::Value(tessal_core::crypto::now_unix()));
  TRY(write_json(absolute / kViewMarkerFileName, tessal_core::json::Value(std::move(marker))));
  return snapshot.size();
}

}  // namespace txq::repo
