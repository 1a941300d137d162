#include "repo/workspace/restore.h"

#include <set>
#include <utility>

#include "repo/store/paths.h"
#include "repo/workspace/materialize.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"
#include "repo/workspace/tree_writer.h"

namespace txq::repo {

Result<std::size_t> restore_view(const Repository& repo, std::string_view view, bool clean,
                                 bool force) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.require_working_tree());
  if (!force) {
    const tessal_core::model::StatusReport report =
        TRY(status(repo, std::string(view), /*include_ignored=*/false));
    if (!report.entries.empty()) {
      return Error(ErrorCode::Conflict, "working tree differs from view " + std::string(view) +
                                            "; use --force to restore anyway");
    }
  }
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  const std::size_t written = TRY(materialize_view_unchecked(repo, view, repo.root()));
  if (clean) {
    const WorkspaceScan scan =
        TRY(workspace_scan(repo, TrackedPaths::of(snapshot), /*include_ignored=*/false));
    TreeWriter writer = TRY(TreeWriter::open(repo.root()));
    for (const auto& [path, file] : scan.files) {
      if (snapshot.contains(path)) continue;
      TRY(writer.remove_file(path));
    }
  }
  return written;
}

Result<std::vector<std::string>> restore_paths(const Repository& repo, std::string_view view,
                                               std::span<const std::filesystem::path> paths) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(repo.require_working_tree());
  if (paths.empty()) return Error(ErrorCode::Usage, "restore --path needs at least one path");
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  std::vector<std::string> stored;
  std::set<std::string> seen;
  for (const std::filesystem::path& path : paths) {
    std::string store_path = TRY(repo.relative_workspace_path_allow_missing(path));
    if (!seen.insert(store_path).second) return Error(store_path + " was passed more than once");
    if (!snapshot.contains(store_path)) {
      return Error(ErrorCode::NotFound,
                   store_path + " is not present in view " + std::string(view));
    }
    stored.push_back(std::move(store_path));
  }
  TreeWriter writer = TRY(TreeWriter::open(repo.root()));
  std::vector<std::string> restored;
  // One path at a time, so that the paths before a failure stay written and reported.
  for (const std::string& path : stored) {
    TRY(for_each_view_file(repo, snapshot, std::span<const std::string>(&path, 1),
                           [&](const std::string& p, const SnapshotFile& file,
                               std::span<const std::uint8_t> bytes) -> Status {
                             return writer.write_file(p, bytes, file.executable);
                           }));
    restored.push_back(path);
  }
  return restored;
}

}  // namespace txq::repo
