/*
 * Turns paths typed by a user or given by the system into stored paths, and stored paths back into
 * paths under a base. The lexical work rests on Components, which cuts text into views that the
 * prefix test and the normalizer compare or rebuild. In the other direction, safe_join asks
 * stored_path_kind before it joins anything. The Repository method at the end ties the pieces
 * together: it makes a path absolute, normalizes it, refuses links inside the tree, takes off the
 * root and hands the remainder to path_to_store_string.
 */
#include "repo/store/paths.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/os_error.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

// A path split into components the way stored paths see it: an optional root, an optional "." at
// the start, then the other components; empty and inner "." pieces fall away.
struct Components {
  bool root = false;
  bool leading_dot = false;
  // These are views into the text given to of(), so that text has to outlive this object.
  std::vector<std::string_view> parts;  // ".." and normal components

  static Components of(std::string_view text) {
    Components c;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '/') {
      c.root = true;
      i = 1;
    }
    // Stays true until the first nonempty piece, so only a "." that opens a relative path sets
    // leading_dot: "./a/./b" gives leading_dot with parts a and b, while "/./a" gives root and a
    // alone.
    bool first = true;
    while (i <= text.size()) {
      std::size_t end = text.find('/', i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view piece = text.substr(i, end - i);
      if (piece == "." && first && !c.root) c.leading_dot = true;
      if (!piece.empty() && piece != ".") c.parts.push_back(piece);
      if (!piece.empty()) first = false;
      i = end + 1;
    }
    return c;
  }

  bool last_is_normal() const { return !parts.empty() && parts.back() != ".."; }

  fs::path to_path() const {
    std::string out = root ? "/" : (leading_dot ? (parts.empty() ? "." : "./") : "");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '/';
      out += parts[i];
    }
    return fs::path(out);
  }

  friend bool operator==(const Components&, const Components&) = default;
};

}  // namespace

Result<fs::path> current_dir() {
  std::string buf(PATH_MAX, '\0');
  // getcwd reports ERANGE when the buffer cannot hold the path with its terminator. That is the
  // one error worth another try, with twice the room; other errors end the call.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return platform::system_error(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return fs::path(buf);
}

std::string display_path(const fs::path& path) {
  return tessal_core::json::lossy_utf8(path.native());
}

Result<fs::path> canonicalize(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return platform::system_error(errno);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// Whole components are compared, so "/w/tree2" is not below "/w/tree". A ".." counts as a plain
// component here: "/w/tree/../x" does start with "/w/tree", which is why the Repository method
// below normalizes or resolves a path first.
bool path_starts_with(const fs::path& path, const fs::path& base) {
  Components p = Components::of(path.native());
  Components b = Components::of(base.native());
  if (p.root != b.root || p.leading_dot != b.leading_dot || p.parts.size() < b.parts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < b.parts.size(); ++i) {
    if (p.parts[i] != b.parts[i]) return false;
  }
  return true;
}

Result<std::string> path_to_store_string(const fs::path& relative) {
  Components c = Components::of(relative.native());
  if (c.root) return Error("unsupported path component in " + display_path(relative));
  std::string out;
  for (std::string_view part : c.parts) {
    if (part == "..") return Error("unsupported path component in " + display_path(relative));
    // Each part can be checked alone, because "/" is never a byte inside a multi-byte UTF-8
    // sequence.
    if (!is_valid_utf8(part)) {
      return Error(ErrorCode::Unsupported,
                   display_path(relative) +
                       " is not valid UTF-8; tessal paths are UTF-8 strings by contract "
                       "(docs/file-semantics.html) \u2014 rename the file to record it");
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return Error("path must name a file");
  return out;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

StoredPathKind stored_path_kind(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return StoredPathKind::kMalformed;
  // An empty path is one empty component; a leading, trailing or doubled "/" gives one too.
  bool reserved = ascii_iequals(path, kViewMarkerFileName);
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return StoredPathKind::kMalformed;
    // Remembered rather than returned, since a bad component further on must still win:
    // ".git/../x" is malformed, not reserved.
    reserved = reserved || ascii_iequals(part, kStoreDirName) || ascii_iequals(part, ".git");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return reserved ? StoredPathKind::kReserved : StoredPathKind::kOrdinary;
}

Status check_stored_path(std::string_view path, ErrorCode code) {
  if (is_ordinary_stored_path(path)) return {};
  return Error(code, "unsafe stored path " + std::string(path));
}

Result<fs::path> safe_join(const fs::path& base, std::string_view stored) {
  TRY(check_stored_path(stored));
  fs::path out = base;
  for (std::size_t start = 0;;) {
    const std::size_t end = stored.find('/', start);
    // The /= operator discards the left side when the right one is absolute. A component cut at
    // "/" never starts with one, so out only grows below base.
    out /= fs::path(
        stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

fs::path lexical_normalize(const fs::path& path) {
  Components in = Components::of(path.native());
  Components out;
  out.root = in.root;
  for (std::string_view part : in.parts) {
    if (part == "..") {
      // No ".." is ever pushed, so a pop removes a normal name. For "/a/b/../c" the list runs a,
      // then a b, then a, then a c.
      if (!out.parts.empty()) out.parts.pop_back();
    } else {
      out.parts.push_back(part);
    }
  }
  return out.to_path();
}

fs::path canonicalize_best_effort(const fs::path& path) {
  Components rest = Components::of(path.native());
  std::vector<std::string_view> set_aside;  // innermost first
  fs::path current = path;
  // Each round that fails to resolve moves the last component to set_aside and tries the shorter
  // path. If only /w exists, "/w/new/f" sets aside f, then new, resolves /w and appends new and f
  // in reverse order of removal.
  for (;;) {
    if (auto resolved = canonicalize(current); resolved.ok()) {
      fs::path out = std::move(resolved).value();
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) out /= fs::path(*it);
      return out;
    }
    // Stops at ".." because taking it off would change what the components before it mean, and at
    // an empty list, where nothing shorter is left to try. A relative path "x/y" with no x
    // therefore comes back as given, not joined to the current directory.
    if (!rest.last_is_normal()) return path;
    set_aside.push_back(rest.parts.back());
    rest.parts.pop_back();
    current = rest.to_path();
  }
}

Result<std::string> path_registry_string(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    return Error(ErrorCode::Unsupported, display_path(path) + " is not valid UTF-8");
  }
  return path.native();
}

bool is_executable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

namespace {

// A typed path names the stored path it spells, never the one a link in the tree points to:
// the first link met on the way down from the root refuses the path.
Status refuse_links_below(const fs::path& root, const fs::path& typed, const fs::path& inside) {
  fs::path at = root;
  for (const fs::path& part : inside) {
    at /= part;
    struct stat st;
    // Once a component cannot be looked up the walk ends without an error, so a file that is yet
    // to be created below existing directories passes.
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) continue;
    if (at == root / inside) {
      return Error(ErrorCode::Unsupported,
                   display_path(typed) +
                       " is a symbolic link in the working tree; txq does not follow links to "
                       "name a stored path \u2014 name the file itself");
    }
    return Error(ErrorCode::Unsupported,
                 display_path(typed) + " lies below the symbolic link " + display_path(at) +
                     " in the working tree; txq does not follow links to name a stored path "
                     "\u2014 name the path without the link");
  }
  return {};
}

}  // namespace

Result<std::string> Repository::relative_workspace_path_allow_missing(const fs::path& path) const {
  struct stat st;
  // stat follows links, so a dangling link counts as missing here and is left for the lstat checks
  // below to refuse.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  fs::path absolute = path;
  if (!path.is_absolute()) absolute = TRY(current_dir()) / path;
  const std::string text = display_path(path);
  if (!exists && text.find_first_of("\n\r") != std::string::npos) {
    return Error(ErrorCode::Usage,
                 "path argument contains a line break and no such file exists; this usually "
                 "means several paths were joined into a single argument (for example an "
                 "unquoted shell variable) \u2014 pass each path as its own argument: " +
                     tessal_core::json::debug_quote(text));
  }
  // Inside the tree a path is read as spelled, as the stored path it names; a link on the way is
  // refused rather than followed to the path it points to.
  if (fs::path lexical = lexical_normalize(absolute); path_starts_with(lexical, root_)) {
    TRY(refuse_links_below(root_, path, lexical.lexically_relative(root_)));
    absolute = std::move(lexical);
  } else if (struct stat link_st;
             ::lstat(absolute.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    return Error(ErrorCode::Unsupported,
                 text +
                     " is a symbolic link; txq does not follow links to name a stored path "
                     "\u2014 name the file itself");
  } else if (!exists) {
    // lexical is declared in the first if and stays in scope down the chain. A missing path that
    // gets here is not spelled under root_, so the prefix test below turns it away.
    absolute = std::move(lexical);
  } else if (Result<fs::path> canonical = canonicalize(absolute); canonical.ok()) {
    // Reached through a link outside the tree (a linked home directory, say).
    absolute = std::move(canonical).value();
  } else if (canonical.error().os_errno() == ENOENT) {
    absolute = std::move(lexical);  // removed since the stat above
  } else {
    return std::move(canonical).error().context("failed to canonicalize " + display_path(absolute));
  }
  if (!path_starts_with(absolute, root_)) {
    return Error(display_path(absolute) + " is outside " + display_path(root_));
  }
  Components inside = Components::of(absolute.native());
  const std::size_t skip = Components::of(root_.native()).parts.size();
  // The prefix test above guarantees at least skip parts. With root /w/t and path /w/t/src/a, skip
  // is 2 and src/a is left. The root flag is then cleared because path_to_store_string refuses a
  // rooted path.
  inside.parts.erase(inside.parts.begin(), inside.parts.begin() + static_cast<long>(skip));
  inside.root = false;
  // For the root itself no parts are left; the empty check keeps front() off an empty list, and
  // path_to_store_string then reports that a file must be named.
  if (!inside.parts.empty() && inside.parts.front() == kStoreDirName) {
    return Error("cannot record files inside " + std::string(kStoreDirName));
  }
  return path_to_store_string(inside.to_path());
}

}  // namespace txq::repo
