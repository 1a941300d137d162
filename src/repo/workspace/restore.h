// Restoring the working tree from a view: the whole view (refused over unrecorded changes unless
// forced, optionally removing the files the view does not hold), or single paths.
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

// Writes the view's files into the working tree under the store lock, removes the view's deleted
// paths and writes the marker. Without `force`, a working tree that differs from the view is
// refused (code `conflict`); with `clean`, every scanned file the view does not hold is removed
// (ignored files are never scanned, so never removed). Returns the number of files written.
Result<std::size_t> restore_view(const Repository& repo, std::string_view view, bool clean,
                                 bool force);

// Rewrites the named files (paths as typed: absolute or relative to the current directory) from
// the view, under the store lock, touching nothing else. Returns their stored paths in argument
// order. Code `usage` for no path, `not_found` for a path the view does not hold.
Result<std::vector<std::string>> restore_paths(const Repository& repo, std::string_view view,
                                               std::span<const std::filesystem::path> paths);

}  // namespace txq::repo
