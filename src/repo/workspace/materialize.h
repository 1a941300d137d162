// Materialising a view: the decrypted files of its snapshot written into a directory, the files
// the view deleted removed from it, and the marker `.txq-view.json` that says which view it holds.
// Stored paths may come from another clone or a bundle, so every write goes through a TreeWriter,
// which never follows a symbolic link and refuses every path that is not ordinary.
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
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// The stored paths the view's latest operations deleted, less those the snapshot holds and those
// that are not ordinary (which no tree may hold).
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

// Writes the marker that says which view (its name as stored, "reach" for the reach) and realms
// a tree was brought to.
Status write_view_marker(const fs::path& target, std::string view_name,
                         const std::set<std::string>& realms);

// Decrypts each of the snapshot's files at the given paths, checks it against the hash its change
// recorded, and hands it to `write` in the order given. Reads the record log once per batch.
// Errors: "missing content record {}", "content hash mismatch for {}", the realm key's.
Status for_each_view_file(
    const Repository& repo, const Snapshot& snapshot, std::span<const std::string> paths,
    const std::function<Status(const std::string& path, const SnapshotFile& file,
                               std::span<const std::uint8_t> bytes)>& write);

}  // namespace txq::repo
