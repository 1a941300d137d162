// Restoring the working tree from a view: the whole view (keeping local edits, or forced over them
// with a copy kept, optionally removing the files the view does not hold), or single paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// What a restore of the whole view did.
struct RestoreOutcome {
  std::size_t written = 0;        // files written or removed (forced: the view's files written)
  std::vector<std::string> kept;  // paths whose unrecorded edits a forced restore overwrote
  fs::path kept_in;               // where copies of those edits were kept
};

// Brings the working tree to the view under the store lock. Without `force`: every path the user
// did not change since the tree's base takes the view's state, and a file that is merely missing
// is written back; a local edit stays, and where it meets an incoming change (or, with `clean`, an
// untracked file) the path is left as it is and the restore ends with code `conflict` listing
// them, after writing the rest. With `force` every file of the view is written, and a copy of each
// unrecorded edit it overwrites is kept in the store first; with `clean` too, every scanned file
// the view does not hold is removed (ignored files are never scanned, so never removed). Writes
// the marker and the tree's new base.
Result<RestoreOutcome> restore_view(const Repository& repo, std::string_view view, bool clean,
                                    bool force);

// Rewrites the named files (paths as typed: absolute or relative to the current directory) from
// the view, under the store lock, touching nothing else. Returns their stored paths in argument
// order. Code `usage` for no path, `not_found` for a path the view does not hold.
Result<std::vector<std::string>> restore_paths(const Repository& repo, std::string_view view,
                                               std::span<const std::filesystem::path> paths);

}  // namespace txq::repo
