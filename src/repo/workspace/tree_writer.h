// The one way files at stored paths are written into, removed from and looked at in a directory
// tree (a working tree, or the target of a materialisation). Stored paths come from other clones,
// bundles and git histories, and the tree may change while a command runs, so nothing here
// resolves a path by name after checking it: the root is opened once, every directory below it
// is opened relative to its parent with O_NOFOLLOW, and each file is created, replaced, read or
// removed relative to its parent's descriptor. A symbolic link swapped in at any moment is never
// passed through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_aliases.h"
#include "platform/fd.h"

namespace txq::repo {

namespace fs = std::filesystem;

// What a stored path holds in a tree, as TreeWriter::look finds it. No link is followed.
struct TreeEntry {
  enum class Kind : std::uint8_t {
    kMissing,    // nothing there, or a parent directory is missing
    kFile,       // a regular file: `bytes` and `executable` are set
    kLink,       // a symbolic link
    kOther,      // a directory, FIFO, socket or device
    kBelowLink,  // a parent component is a symbolic link; `parent` is its stored path
    kBelowFile,  // a parent component exists and is not a directory; `parent` is its stored path
  };
  Kind kind = Kind::kMissing;
  std::string parent;
  bool executable = false;  // the owner-execute bit
  std::vector<std::uint8_t> bytes;
};

class TreeWriter {
 public:
  // How write_file puts the bytes in place.
  enum class Write : std::uint8_t {
    // Created (0666 before the umask) or truncated in place and written; an existing file keeps
    // its other permission bits. A file with other hard links is replaced rather than written
    // through. Materialising and restoring write this way.
    kInPlace,
    // Written to a new temporary sibling (0666 before the umask) and renamed over the path, so a
    // reader sees the old file or the new one, never a mixture. Not flushed to disk. Merging
    // writes this way.
    kReplace,
  };

  // Opens root, which must exist and be a directory (it may itself be reached through a link:
  // only what lies below it is guarded). "failed to open {}".
  static Result<TreeWriter> open(const fs::path& root);

  TreeWriter(TreeWriter&&) noexcept = default;
  TreeWriter& operator=(TreeWriter&&) noexcept = default;

  const fs::path& root() const { return root_; }

  // From now on, each temporary sibling is named in a note in the store directory before it is
  // made (a file of this writer's own, removed with the writer): a writer killed before its
  // renames leaves the note behind, and the next open of the store removes the temporaries it
  // names, whatever command opens it. The writer holds the store lock meanwhile.
  void note_temporaries_in(const fs::path& store);

  // Creates the file's missing parent directories (0777 before the umask), writes bytes to it and
  // sets or clears all three execute bits. A link or another non-regular file at the path itself
  // is replaced by a regular file. Errors: "unsafe stored path {}", "refusing to write {} through
  // the symbolic link {}", "failed to create {}", "failed to write {}", "failed to replace {}",
  // "failed to set permissions on {}".
  Status write_file(std::string_view stored, std::span<const std::uint8_t> bytes, bool executable,
                    Write how = Write::kInPlace);

  // Removes the file at a stored path, then its parent directories up to (never including) the
  // root while they are empty. Returns false when there was nothing to remove: the path is
  // missing, a directory, or below something that is not a directory (a link among them).
  // Errors: "unsafe stored path {}", "failed to remove {}".
  Result<bool> remove_file(std::string_view stored);

  // What the stored path holds; a regular file is read whole. Errors: "unsafe stored path {}",
  // "failed to read {}".
  Result<TreeEntry> look(std::string_view stored);

 private:
  // Where walking down to a stored path's parent directory ended.
  struct Parent {
    enum class Stop : std::uint8_t { kNone, kMissing, kLink, kNotDir };
    Stop stop = Stop::kNone;
    int fd = -1;             // the parent directory, when reached (stop is kNone)
    std::size_t length = 0;  // else: the length of the stored prefix that stopped the walk
  };

  TreeWriter(fs::path root, platform::UniqueFd fd)
      : root_(std::move(root)), root_fd_(std::move(fd)) {}

  // Opens the directories of the stored path's parent, creating missing ones when `create`.
  // A failure other than a missing, linked or non-directory component is "failed to create {}"
  // when creating and "failed to read {}" otherwise.
  Result<Parent> walk(std::string_view stored, bool create);
  int current_fd() const { return dirs_.empty() ? root_fd_.get() : dirs_.back().second.get(); }
  fs::path full_path(std::string_view stored) const;

  Status write_in_place(int dir, const std::string& name, const fs::path& full,
                        std::string_view bytes, bool executable);
  Status write_replacing(int dir, std::string_view stored, const std::string& name,
                         const fs::path& full, std::string_view bytes, bool executable);

  // The note of temporaries, once note_temporaries_in asked for one: removed with the writer.
  struct Note {
    fs::path path;
    bool written = false;
    ~Note();
  };

  fs::path root_;
  platform::UniqueFd root_fd_;
  // The directories open below the root, outermost first: name and descriptor. They stay open
  // between calls, so writing paths in sorted order opens each directory once.
  std::vector<std::pair<std::string, platform::UniqueFd>> dirs_;
  std::unique_ptr<Note> note_;
};

}  // namespace txq::repo
