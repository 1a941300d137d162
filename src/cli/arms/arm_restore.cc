// The `restore` command: the working tree (or single paths of it) written back from a view.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_views.h"
#include "cli/text.h"
#include "core_aliases.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/workspace/restore.h"

namespace txq::cli {

// Writes files of a view back into the working tree, in one of two modes chosen by whether paths
// were given. With none, restore_view handles the whole view under the clean and force options and
// the result is plain text. With paths, both options are refused and restore_paths handles the
// selection, reporting through emit. Those refusals come before the collision warning and the
// write, so a usage error changes no file.
Status run_restore(const Context& ctx, const repo::Repository& repo, const Restore& restore) {
  if (restore.paths.empty()) {
    warn_case_collisions(repo, restore.view);
    const repo::RestoreOutcome outcome =
        TRY(repo::restore_view(repo, restore.view, restore.clean, restore.force));
    // A whole-view restore has no JSON form: the same lines either way.
    std::string out =
        "restored\t" + restore.view + "\t" + std::to_string(outcome.written) + " file(s) written\n";
    for (const std::string& path : outcome.kept) out += "kept\t" + escape_controls(path) + "\n";
    // kept_in is read only when something was kept. Two kept edits give two path lines, then one
    // line with the count 2 and the place of the copies.
    if (!outcome.kept.empty()) {
      out += "kept\t" + std::to_string(outcome.kept.size()) +
             " overwritten edit(s); copies are in " + repo::display_path(outcome.kept_in) + "\n";
    }
    return write_stdout(out);
  }
  if (restore.clean) return Error(ErrorCode::Usage, "--clean cannot be combined with --path");
  if (restore.force) {
    return Error(ErrorCode::Usage,
                 "--force is not needed with --path; selected paths are always overwritten");
  }
  warn_case_collisions(repo, restore.view);
  std::vector<std::filesystem::path> paths(restore.paths.begin(), restore.paths.end());
  const RestorePathsJson restored{restore.view,
                                  TRY(repo::restore_paths(repo, restore.view, paths))};
  return emit(ctx, restored, [](const RestorePathsJson& restored) {
    std::string out;
    for (const std::string& path : restored.restored) out += "restored\t" + path + "\n";
    out += "restored\t" + std::to_string(restored.restored.size()) + " path(s) from " +
           restored.view + "\n";
    return out;
  });
}

}  // namespace txq::cli
