// The `restore` command: the working tree (or single paths of it) written back from a view.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/output.h"
#include "cli/render_views.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/workspace/restore.h"

namespace txq::cli {

Status run_restore(const Context& ctx, const repo::Repository& repo, const Restore& restore) {
  if (restore.paths.empty()) {
    warn_case_collisions(repo, restore.view);
    const std::size_t written =
        TRY(repo::restore_view(repo, restore.view, restore.clean, restore.force));
    // A whole-view restore has no JSON form: the same line either way.
    return write_stdout("restored\t" + restore.view + "\t" + std::to_string(written) +
                        " file(s) written\n");
  }
  if (restore.clean) return Error(ErrorCode::Usage, "--clean cannot be combined with --path");
  if (restore.force) {
    return Error(ErrorCode::Usage,
                 "--force is not needed with --path; selected paths are always overwritten");
  }
  warn_case_collisions(repo, restore.view);
  std::vector<std::filesystem::path> paths(restore.paths.begin(), restore.paths.end());
  std::vector<std::string> restored = TRY(repo::restore_paths(repo, restore.view, paths));
  if (ctx.json) return print_json(RestorePathsJson{restore.view, std::move(restored)});
  std::string out;
  for (const std::string& path : restored) out += "restored\t" + path + "\n";
  out += "restored\t" + std::to_string(restored.size()) + " path(s) from " + restore.view + "\n";
  return write_stdout(out);
}

}  // namespace txq::cli
