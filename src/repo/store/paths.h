// Working-tree paths: stored paths ("/"-joined UTF-8 components relative to a working-tree root,
// with no empty, "." or ".." component), the one rule that says which of them may name a file of
// a tree, and the operating system's paths. Nothing here takes a lock or changes anything on disk;
// files are written at stored paths only through the TreeWriter (repo/workspace/tree_writer.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::repo {

namespace fs = std::filesystem;

// The marker every materialisation writes at the root of its target.
inline constexpr std::string_view kViewMarkerFileName = ".txq-view.json";

// What a stored path is to a working tree. Stored paths arrive in records from other clones,
// bundles and git histories, so every place that turns one into a file of a tree, or a file into
// one, asks this one rule.
enum class StoredPathKind : std::uint8_t {
  // A file of the tree.
  kOrdinary,
  // A file of the store or of a tool, never written into a tree, read from one or recorded: a
  // component ".txq" or ".git" at any depth (a nested store or repository holds keys and hooks of
  // its own), or the view marker at the root. Compared without regard to ASCII case, because a
  // case-insensitive file system opens ".GIT/hooks/x" as ".git/hooks/x".
  kReserved,
  // Not a relative path of files at all: empty, absolute, holding NUL, or with an empty, "." or
  // ".." component, so that joining it under a directory could name something outside it.
  kMalformed,
};
StoredPathKind stored_path_kind(std::string_view path);

inline bool is_ordinary_stored_path(std::string_view path) {
  return stored_path_kind(path) == StoredPathKind::kOrdinary;
}

// Refuses a stored path that is not ordinary: "unsafe stored path {}", with `code`.
tessal_core::Status check_stored_path(std::string_view path,
                                      tessal_core::ErrorCode code = tessal_core::ErrorCode::Error);

// The stored path of a path relative to the working-tree root: "." components and repeated or
// trailing separators are dropped. Fails with "unsupported path component in {}" for a root or
// "..", with code `unsupported` for a component that is not UTF-8, and with "path must name a
// file" when nothing remains.
tessal_core::Result<std::string> path_to_store_string(const fs::path& relative);

// base joined with the components of a stored path, for reading a file by its stored path.
// Refuses every path that is not ordinary ("unsafe stored path {}"), so that no stored path
// reaches outside base or into a store. The joined path may still pass through a symbolic link in
// the tree: writers use the TreeWriter instead.
tessal_core::Result<fs::path> safe_join(const fs::path& base, std::string_view stored);

// The path with "." dropped and ".." applied to the components before it, without consulting the
// file system; ".." above the start (or the root) is dropped.
fs::path lexical_normalize(const fs::path& path);

// The canonical form of the path's longest existing ancestor, followed by the components that do
// not exist yet; the path unchanged when no ancestor resolves.
fs::path canonicalize_best_effort(const fs::path& path);

// The path's text as kept in the worktree registry. Code `unsupported`, "{} is not valid UTF-8",
// when its bytes are not UTF-8.
tessal_core::Result<std::string> path_registry_string(const fs::path& path);

// Whether the owner may execute the file (links followed); false when it has no metadata.
bool is_executable(const fs::path& path);

// The path as its text, with bytes that are not UTF-8 shown as U+FFFD (for messages).
std::string display_path(const fs::path& path);

// The current directory. Fails with the system error alone.
tessal_core::Result<fs::path> current_dir();

// The absolute path with every link resolved (realpath). Fails with the system error alone.
tessal_core::Result<fs::path> canonicalize(const fs::path& path);

// Whether path lies at or below base, comparing whole components ("a/./b" and "a/b" alike).
bool path_starts_with(const fs::path& path, const fs::path& base);

}  // namespace txq::repo
