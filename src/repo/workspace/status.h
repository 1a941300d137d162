// Status: what in a working tree differs from the snapshot of one view, with the renames among
// the differences and the realm a local path rule routes each path to; and the diff baseline: the
// decrypted bytes a path has in a view, and the external diff command. The Repository methods
// (status, baseline_file_bytes, view_file_bytes_for_workspace_path, external_diff_command) are
// declared in repository.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/model/history_reports.h"
#include "repo/store/repository.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// The environment variable that chooses the external diff command, or turns it off when blank.
inline constexpr std::string_view kExternalDiffEnv = "TXQ_EXTERNAL_DIFF";

// The name of the realm a local path rule routes a stored path to, or none.
using PathRouter = std::function<std::optional<std::string>(std::string_view path)>;

// The differing paths of a scan against a snapshot, by path: Added (scanned, not in the snapshot),
// Modified (in both; hash or executable flag differ), Deleted (in the snapshot, not scanned); each
// without a routed realm. The renames pair a deleted path with an added one whose hash no other
// deleted or added path shares (never empty files); both entries stay. Also takes over the scan's
// ignored count.
tessal_core::model::StatusReport compare_with_snapshot(const Snapshot& snapshot,
                                                       const WorkspaceScan& scan);

// The bytes a view holds for a path typed by the user, with its stored path.
struct WorkspaceFileBytes {
  std::string store_path;
  std::optional<std::vector<std::uint8_t>> bytes;  // none when the view has no such file
};

// The working tree against a view (the given one, else the bound view, else the reach). Entries
// the scan leaves out (names that are not UTF-8) are told on the repository's warnings when
// `warn_unreadable` is set.
Result<tessal_core::model::StatusReport> status(const Repository& repo,
                                                const std::optional<std::string>& view,
                                                bool include_ignored, bool warn_unreadable = true);

// The realm each differing path would be routed to by the path rules (signed and local, as
// recording sees them); empty when there are none or they cannot be read.
PathRouter path_router(const Repository& repo);

// The decrypted bytes the snapshot holds for a stored path; none when it has no such path.
Result<std::optional<std::vector<std::uint8_t>>> baseline_file_bytes(const Repository& repo,
                                                                     const Snapshot& snapshot,
                                                                     std::string_view store_path);

Result<WorkspaceFileBytes> view_file_bytes_for_workspace_path(const Repository& repo,
                                                              std::string_view view,
                                                              const fs::path& path);

// The same file handed to `sink` as it is read (write_file_content) instead of held whole, for
// `cat` of a file of any size: its stored path, and whether the view has it (when not, nothing
// is handed on).
struct WorkspaceFileWritten {
  std::string store_path;
  bool present = false;
};
Result<WorkspaceFileWritten> write_view_file_for_workspace_path(
    const Repository& repo, std::string_view view, const fs::path& path,
    const std::function<Status(tessal_core::crypto::ByteView)>& sink);

// TXQ_EXTERNAL_DIFF when set (blank: none), else the configuration's `external_diff`. A store
// directory owned by another user does not choose a command for us: its configured command is
// left out, with a warning on the repository's warnings.
Result<std::optional<std::string>> external_diff_command(const Repository& repo);

}  // namespace txq::repo
