// The `status` command: the working tree against a view.
#include <string>
#include <utility>
#include <vector>

#include "cli/arms.h"
#include "cli/output.h"
#include "cli/render.h"
#include "cli/render_repo.h"
#include "cli/style.h"
#include "cli/text.h"
#include "json_docs/json_docs.h"
#include "repo/store/repository.h"
#include "repo/workspace/status.h"

namespace txq::cli {

namespace {

// The status list, then a line per rename and the count of ignored paths.
std::string render_status_report(const model::StatusReport& report, const style::Style& style) {
  std::string out = render_status(report.entries, report.view, style);
  for (const model::StatusRename& rename : report.renames) {
    out += style.dim("rename?") + "  " + escape_controls(rename.from) + " -> " +
           escape_controls(rename.to) + "\n";
  }
  if (report.ignored_count != 0) {
    out += style.dim("ignored  " + std::to_string(report.ignored_count) + " path(s)") + "\n";
  }
  return out;
}

}  // namespace

tessal_core::Status run_status(const Context& ctx, const repo::Repository& repo,
                               const StatusCommand& status) {
  std::vector<std::string> warnings;
  model::StatusReport report =
      TRY(repo::status(repo, status.view, status.include_ignored, &warnings));
  for (const std::string& warning : warnings) write_warnings(warning);
  write_repo_warnings(repo);
  if (ctx.json) return print_json(StatusJson::from_report(std::move(report)));
  return write_stdout(render_status_report(report, style::Style::for_stdout()));
}

}  // namespace txq::cli
