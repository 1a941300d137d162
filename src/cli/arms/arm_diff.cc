// The `diff` command: per differing path of the working tree, its difference from the view.
#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/arms.h"
#include "cli/diff_output.h"
#include "cli/output.h"
#include "cli/render.h"
#include "cli/render_repo.h"
#include "cli/style.h"
#include "json_docs/json_docs.h"
#include "platform/files.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/workspace/base.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"

namespace txq::cli {

tessal_core::Status run_diff(const Context& ctx, const repo::Repository& repo, const Diff& diff) {
  model::StatusReport report = TRY(status(repo, diff.view, diff.include_ignored));
  write_repo_warnings(repo);
  if (ctx.json) return print_json(StatusJson::from_report(std::move(report)));

  const style::Style style = style::Style::for_stdout();
  // A clean tree prints the clean line of the status list.
  if (report.entries.empty()) return write_stdout(render_status({}, report.view, style));

  std::optional<std::string> external = TRY(external_diff_command(repo));
  write_repo_warnings(repo);
  const repo::Snapshot snapshot = TRY(repo::base_snapshot(repo, report.view));
  DiffPrinter printer(style, std::move(external));
  for (const model::StatusEntry& entry : report.entries) {
    DiffEntry item{entry.path, entry.state, std::nullopt, std::nullopt};
    if (auto old_bytes = TRY(baseline_file_bytes(repo, snapshot, entry.path))) {
      item.old_bytes.emplace(old_bytes->begin(), old_bytes->end());
    }
    if (entry.state != model::StatusEntryState::Deleted) {
      const std::filesystem::path file = TRY(repo::safe_join(repo.root(), entry.path));
      Result<std::string> read = platform::read_file(file);
      if (!read.ok() && (read.error().os_errno() == ENOENT || read.error().os_errno() == ENOTDIR)) {
        // Gone since the tree was listed (a build beside us): shown as what it now is, absent.
        if (!item.old_bytes) continue;
        item.state = model::StatusEntryState::Deleted;
      } else {
        item.new_bytes = TRY(std::move(read));
      }
    }
    TRY(printer.print_diff_entry(item));
  }
  return {};
}

}  // namespace txq::cli
