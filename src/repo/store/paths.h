// Working-tree paths: stored paths ("/"-joined UTF-8 components relative to a working-tree root,
// with no empty, "." or ".." component) and the operating system's paths, and the file helpers
// shared by everything that writes working-tree files. Nothing here takes a lock; only
// set_executable and remove_empty_parent_dirs change anything on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::repo {

namespace fs = std::filesystem;

// The stored path of a path relative to the working-tree root: "." components and repeated or
// trailing separators are dropped. Fails with "unsupported path component in {}" for a root or
// "..", with code `unsupported` for a component that is not UTF-8, and with "path must name a
// file" when nothing remains.
tessal_core::Result<std::string> path_to_store_string(const fs::path& relative);

// Whether a stored path is one that recording could have made: not empty, relative, without NUL,
// and with no empty, ".", "..", ".txq" or ".git" component. Paths that fail this arrive only in
// records written elsewhere; nothing may write, read or report them as files of the tree.
bool is_recordable_stored_path(std::string_view path);

// base joined with the components of a stored path. Refuses a stored path with an empty, "." or
// ".." piece ("unsafe stored path {}"), so that no stored path reaches outside base.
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

// Sets (or clears) all three execute bits; leaves a file already in that state alone. Errors:
// "failed to stat {}", "failed to set permissions on {}".
tessal_core::Status set_executable(const fs::path& path, bool executable);

// Removes start and its ancestors while they are empty directories strictly below root; stops at
// the first one that cannot be removed. Never removes root and never fails.
void remove_empty_parent_dirs(const fs::path& root, const std::optional<fs::path>& start);

// The path as its text, with bytes that are not UTF-8 shown as U+FFFD (for messages).
std::string display_path(const fs::path& path);

// The current directory. Fails with the system error alone.
tessal_core::Result<fs::path> current_dir();

// The absolute path with every link resolved (realpath). Fails with the system error alone.
tessal_core::Result<fs::path> canonicalize(const fs::path& path);

// Whether path lies at or below base, comparing whole components ("a/./b" and "a/b" alike).
bool path_starts_with(const fs::path& path, const fs::path& base);

}  // namespace txq::repo
