// Importing a git history into a fresh store: every commit reachable from HEAD (or its
// first-parent chain, or one snapshot of HEAD) becomes a change of the realm `public` that keeps
// the commit's identity in its origin block, and `.txqignore` is rebuilt from `.gitignore`.
// Whatever the store cannot represent becomes a warning of the report, never a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/history_reports.h"
#include "repo/git_import/git_reader.h"
#include "repo/history/record_change.h"
#include "repo/store/repository.h"

namespace txq::repo {

enum class GitImportMode : std::uint8_t {
  FullDag = 0,      // every commit reachable from HEAD; merges keep all their parents
  FirstParent = 1,  // the first-parent chain from HEAD
  Summary = 2,      // one change holding HEAD's tree
};

// "full-dag", "first-parent" or "summary".
std::string_view git_import_mode_text(GitImportMode mode);

// Replays the history of the git repository whose working tree is the repository's root.
// Code `conflict` when the store already holds a change (checked before git is run); the git
// reader's errors as they are. Takes the store lock for the whole import.
Result<tessal_core::model::GitImportReport> import_git_history(const Repository& repo,
                                                               GitImportMode mode);

// The working state one import shares between its commits.
struct GitImportState {
  git_import::GitBlobReader* reader = nullptr;
  // Repository path to the object id of the blob last imported there.
  std::map<std::string, std::string> path_map;
  ContentMap content_map;
  std::vector<std::string> warnings;
};

// The put of one imported file version, with the previous version of the path as delta base
// when the recorder holds it; none (with a warning) for a path the store reserves.
Result<std::optional<PendingFile>> import_pending_put(GitImportState& state, std::string_view path,
                                                      std::string_view object_id, bool executable,
                                                      std::optional<std::string> renamed_from,
                                                      std::string_view short_hash);

// Rewrites `.txqignore` in root from root's `.gitignore`, under a fixed header; false (and
// nothing touched) when there is no `.gitignore` that reads as UTF-8 text. Appends warnings for
// negation rules and for nested `.gitignore` files tracked at head.
Result<bool> write_txqignore_from_gitignore(const fs::path& root, std::string_view head,
                                            std::vector<std::string>& warnings);

}  // namespace txq::repo
