#include "repo/workspace/tree_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/undo.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The stored path's component starting at `start`, and where the next one starts (npos after
// the last).
std::pair<std::string_view, std::size_t> component_at(std::string_view stored, std::size_t start) {
  const std::size_t end = stored.find('/', start);
  if (end == std::string_view::npos) return {stored.substr(start), std::string_view::npos};
  return {stored.substr(start, end - start), end + 1};
}

std::string file_name_of(std::string_view stored) {
  const std::size_t slash = stored.rfind('/');
  return std::string(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
}

mode_t with_execute_bits(mode_t mode, bool executable) {
  mode &= 07777;
  return executable ? (mode | 0111) : (mode & ~static_cast<mode_t>(0111));
}

// Sets or clears the execute bits of an open file whose status is st.
Status set_execute_bits(int fd, const struct stat& st, bool executable, const fs::path& full) {
  const mode_t want = with_execute_bits(st.st_mode, executable);
  if (want != (st.st_mode & 07777) && ::fchmod(fd, want) != 0) {
    return platform::file_error(FileOp::kSetPermissions, full, errno);
  }
  return {};
}

}  // namespace

Result<TreeWriter> TreeWriter::open(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::file_error(FileOp::kOpen, root, errno);
  return TreeWriter(root, std::move(fd));
}

TreeWriter::Note::~Note() {
  if (written) ::unlink(path.c_str());
}

void TreeWriter::note_temporaries_in(const fs::path& store) {
  note_ = std::make_unique<Note>();
  note_->path = store / (std::string(kTreeTemporariesNotePrefix) + platform::random_uuid_v4());
}

fs::path TreeWriter::full_path(std::string_view stored) const {
  return root_ / fs::path(std::string(stored));
}

Result<TreeWriter::Parent> TreeWriter::walk(std::string_view stored, bool create) {
  // Keep the directories this path shares with the one before it.
  std::size_t keep = 0;
  std::size_t start = 0;
  for (; keep < dirs_.size(); ++keep) {
    const auto [name, next] = component_at(stored, start);
    if (next == std::string_view::npos || dirs_[keep].first != name) break;
    start = next;
  }
  dirs_.resize(keep);
  for (;;) {
    const auto [piece, next] = component_at(stored, start);
    if (next == std::string_view::npos) return Parent{Parent::Stop::kNone, current_fd(), 0};
    const std::string name(piece);
    const std::size_t length = next - 1;
    const int parent = current_fd();
    UniqueFd fd;
    Parent::Stop stop = Parent::Stop::kNone;
    int err = 0;
    // The component may change while we look: one that fails to open as a directory and is a
    // directory again when looked at is tried once more, a few times over.
    for (int attempt = 0; attempt < 4 && !fd && stop == Parent::Stop::kNone; ++attempt) {
      fd = UniqueFd(::openat(parent, name.c_str(), kDirFlags));
      if (fd) break;
      err = errno;
      if (err == ENOENT) {
        if (!create) {
          stop = Parent::Stop::kMissing;
        } else if (::mkdirat(parent, name.c_str(), platform::kDirMode) != 0 && errno != EEXIST) {
          err = errno;
          break;
        }
        // Created: opened again the same guarded way, so a link put there since is refused.
        continue;
      }
      if (err != ELOOP && err != ENOTDIR) break;
      struct stat st;
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        if (err != ENOENT) break;
        if (!create) stop = Parent::Stop::kMissing;
      } else if (S_ISLNK(st.st_mode)) {
        stop = Parent::Stop::kLink;
      } else if (!S_ISDIR(st.st_mode)) {
        stop = Parent::Stop::kNotDir;
      }
    }
    if (stop != Parent::Stop::kNone) return Parent{stop, -1, length};
    if (!fd) {
      // Still flipping after every attempt: whatever it is now, a link stood in the way.
      if (err == ELOOP || err == ENOTDIR) return Parent{Parent::Stop::kLink, -1, length};
      return platform::file_error(create ? FileOp::kCreate : FileOp::kRead,
                                  full_path(stored.substr(0, length)), err);
    }
    dirs_.emplace_back(name, std::move(fd));
    start = next;
  }
}

Status TreeWriter::write_file(std::string_view stored, std::span<const std::uint8_t> bytes,
                              bool executable, Write how) {
  TRY(check_stored_path(stored));
  const Parent parent = TRY(walk(stored, true));
  const fs::path full = full_path(stored);
  if (parent.stop != Parent::Stop::kNone) {
    const fs::path dir = full_path(stored.substr(0, parent.length));
    if (parent.stop == Parent::Stop::kLink) {
      return Error("refusing to write " + display_path(full) + " through the symbolic link " +
                   display_path(dir) + "; remove the link and run the command again");
    }
    // A file where a directory is needed (or one removed again while we looked).
    return platform::file_error(FileOp::kCreate, dir,
                                parent.stop == Parent::Stop::kNotDir ? ENOTDIR : ENOENT);
  }
  const std::string name = file_name_of(stored);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return how == Write::kInPlace ? write_in_place(parent.fd, name, full, text, executable)
                                : write_replacing(parent.fd, stored, name, full, text, executable);
}

Status TreeWriter::write_in_place(int dir, const std::string& name, const fs::path& full,
                                  std::string_view bytes, bool executable) {
  // O_NONBLOCK: a FIFO planted at the path must not stall the write; it is replaced below.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Not truncated yet: a file with other names must be left as it is.
  UniqueFd fd(::openat(dir, name.c_str(), kFlags, platform::kFileMode));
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
    fd = UniqueFd(::openat(dir, name.c_str(), kFlags | O_EXCL, platform::kFileMode));
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return platform::file_error(FileOp::kWrite, full, errno);
    }
  }
  if (!replace && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return platform::file_error(FileOp::kWrite, full, errno);
  }
  // The descriptor was opened non-blocking; a regular file ignores that, so clear it all the same.
  (void)::fcntl(fd.get(), F_SETFL, 0);
  if (Status written = platform::write_all(fd.get(), bytes); !written.ok()) {
    return std::move(written).error().context(platform::file_error_text(FileOp::kWrite, full));
  }
  TRY(set_execute_bits(fd.get(), st, executable, full));
  if (Status closed = fd.close(); !closed.ok()) {
    return std::move(closed).error().context(platform::file_error_text(FileOp::kWrite, full));
  }
  return {};
}

Status TreeWriter::write_replacing(int dir, std::string_view stored, const std::string& name,
                                   const fs::path& full, std::string_view bytes, bool executable) {
  const std::string tmp = TRY(platform::temp_sibling(fs::path(name))).native();
  if (note_) {
    // The tree's root first, then each temporary's stored path, each ended by a NUL (which no
    // path holds). Not flushed: a killed process loses no write it made.
    std::string entry;
    if (!note_->written) entry.append(root_.native()).push_back('\0');
    entry.append(stored.substr(0, stored.size() - name.size())).append(tmp).push_back('\0');
    note_->written = true;
    TRY(platform::append_unflushed(note_->path, entry));
  }
  // An interrupt before the rename takes the temporary with it: left in the tree, it would be
  // taken for a file of the user's.
  platform::Undo undo;
  undo.restore_file(full.parent_path() / tmp, std::nullopt);
  // Exclusive creation: never through a file or link that someone else put at this name.
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       platform::kFileMode));
  if (!fd) return platform::file_error(FileOp::kWrite, full, errno);
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(platform::file_error(FileOp::kWrite, full, errno));
  if (Status written = platform::write_all(fd.get(), bytes); !written.ok()) {
    return fail(
        std::move(written).error().context(platform::file_error_text(FileOp::kWrite, full)));
  }
  if (Status set = set_execute_bits(fd.get(), st, executable, full); !set.ok()) {
    return fail(std::move(set).error());
  }
  if (Status closed = fd.close(); !closed.ok()) {
    return fail(std::move(closed).error().context(platform::file_error_text(FileOp::kWrite, full)));
  }
  // rename never follows a link at the target: a link there is itself replaced.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    return fail(platform::file_error(FileOp::kReplace, full, errno));
  }
  undo.keep();
  return {};
}

Result<bool> TreeWriter::remove_file(std::string_view stored) {
  TRY(check_stored_path(stored));
  const Parent parent = TRY(walk(stored, false));
  if (parent.stop != Parent::Stop::kNone) return false;
  const std::string name = file_name_of(stored);
  struct stat st;
  if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return platform::file_error(FileOp::kRemove, full_path(stored), errno);
  }
  if (S_ISDIR(st.st_mode)) return false;
  if (::unlinkat(parent.fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return platform::file_error(FileOp::kRemove, full_path(stored), errno);
  }
  // Parent directories the removal left empty go too, innermost first, never the root.
  while (!dirs_.empty()) {
    const std::string dir_name = std::move(dirs_.back().first);
    dirs_.pop_back();
    if (::unlinkat(current_fd(), dir_name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return true;
}

Result<TreeEntry> TreeWriter::look(std::string_view stored) {
  TRY(check_stored_path(stored));
  const Parent parent = TRY(walk(stored, false));
  TreeEntry out;
  switch (parent.stop) {
    case Parent::Stop::kNone:
      break;
    case Parent::Stop::kMissing:
      return out;
    case Parent::Stop::kLink:
    case Parent::Stop::kNotDir:
      out.kind = parent.stop == Parent::Stop::kLink ? TreeEntry::Kind::kBelowLink
                                                    : TreeEntry::Kind::kBelowFile;
      out.parent = std::string(stored.substr(0, parent.length));
      return out;
  }
  const std::string name = file_name_of(stored);
  const fs::path full = full_path(stored);
  // Non-blocking, so that a FIFO does not stall the open; it is reported as another kind of file.
  UniqueFd fd(
      ::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return out;
    if (err == ELOOP) {
      out.kind = TreeEntry::Kind::kLink;
      return out;
    }
    // A socket (ENXIO), or an entry we may not open: tell them apart by what it is.
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      out.kind = S_ISLNK(st.st_mode) ? TreeEntry::Kind::kLink : TreeEntry::Kind::kOther;
      return out;
    }
    return platform::file_error(FileOp::kRead, full, err);
  }
  if (::fstat(fd.get(), &st) != 0) return platform::file_error(FileOp::kRead, full, errno);
  if (!S_ISREG(st.st_mode)) {
    out.kind = TreeEntry::Kind::kOther;
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (Status read = platform::read_to_end(fd.get(), out.bytes); !read.ok()) {
    return std::move(read).error().context(platform::file_error_text(FileOp::kRead, full));
  }
  out.kind = TreeEntry::Kind::kFile;
  out.executable = (st.st_mode & S_IXUSR) != 0;
  return out;
}

}  // namespace txq::repo
