// Materialising a view: the decrypted files of its snapshot written into a directory, the files
// the view deleted removed from it, and the marker `.txq-view.json` that says which view it holds.
// Stored paths may come from another clone or a bundle, so every write goes through a TreeWriter,
// which never follows a symbolic link and refuses paths that name the store, a git repository or
// the marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_aliases.h"
#include "platform/fd.h"
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// The marker every materialisation writes at the root of its target.
inline constexpr std::string_view kViewMarkerFileName = ".txq-view.json";

// Whether a stored path must never be written into a tree: one the scan keeps out of every tree
// (a `.txq` or `.git` component anywhere, or the marker at the root), compared without regard to
// ASCII case, because a case-insensitive file system would land ".GIT/hooks/x" in ".git". Paths
// with an empty, "." or ".." component are refused too.
bool is_unsafe_stored_path(std::string_view path);

// Writes and removes files at stored paths below one root directory. The root is opened once;
// every directory below it is opened with O_NOFOLLOW, so a symbolic link inside the tree is never
// passed through: a link where a directory is needed is refused, and a link (or any other
// non-regular file) at the final component is replaced by a regular file. Directories stay open
// between calls, so writing paths in sorted order opens each directory once.
class TreeWriter {
 public:
  // Opens root, which must exist and be a directory (it may itself be reached through a link).
  static Result<TreeWriter> open(const fs::path& root);

  TreeWriter(TreeWriter&&) noexcept = default;
  TreeWriter& operator=(TreeWriter&&) noexcept = default;

  const fs::path& root() const { return root_; }

  // Creates the file's missing parent directories (0777 before the umask), then writes bytes to
  // it in place (created 0666 before the umask, or truncated) and sets or clears all three execute
  // bits. A file with other hard links is replaced rather than written through. Errors: "unsafe
  // stored path {}", "refusing to write {} through the symbolic link {}", "failed to create {}",
  // "failed to write {}", "failed to set permissions on {}".
  Status write_file(std::string_view stored, std::span<const std::uint8_t> bytes, bool executable);

  // Removes the file at a stored path, then its parent directories up to the root while they are
  // empty. Returns false when there was nothing to remove (missing, or a parent is not a
  // directory we may enter). Never follows a link; a directory at the path is not removed.
  // Error: "failed to remove {}".
  Result<bool> remove_file(std::string_view stored);

 private:
  TreeWriter(fs::path root, platform::UniqueFd fd)
      : root_(std::move(root)), root_fd_(std::move(fd)) {}

  // Opens (creating when `create`) the directories of the stored path's parent; returns the fd of
  // the innermost, or -1 when `create` is false and one is missing or not a directory.
  Result<int> enter_parent(std::string_view stored, bool create);
  int current_fd() const { return dirs_.empty() ? root_fd_.get() : dirs_.back().second.get(); }

  fs::path root_;
  platform::UniqueFd root_fd_;
  // The directories open below the root, outermost first: name and descriptor.
  std::vector<std::pair<std::string, platform::UniqueFd>> dirs_;
};

// The stored paths the view's latest operations deleted, less those the snapshot holds.
Result<std::set<std::string>> deleted_paths_not_in_snapshot(const Repository& repo,
                                                            std::string_view view,
                                                            const Snapshot& snapshot);

// Writes the view's files into target (absolute, or relative to the current directory), removes
// the view's deleted paths there, and writes the marker. Refuses (code `usage`) a target at or
// below the working-tree root. Returns the number of files written.
Result<std::size_t> materialize_view(const Repository& repo, std::string_view view,
                                     const fs::path& target);

// The same without the target check (restore and worktree add write into a working tree).
Result<std::size_t> materialize_view_unchecked(const Repository& repo, std::string_view view,
                                               const fs::path& target);

// Decrypts each of the snapshot's files at the given paths, checks it against the hash its change
// recorded, and hands it to `write` in the order given. Reads the record log once per batch.
// Errors: "missing content record {}", "content hash mismatch for {}", the realm key's.
Status for_each_view_file(
    const Repository& repo, const Snapshot& snapshot, std::span<const std::string> paths,
    const std::function<Status(const std::string& path, const SnapshotFile& file,
                               std::span<const std::uint8_t> bytes)>& write);

}  // namespace txq::repo
