// The `status` command: the working tree against a view.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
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

// The command that brings what arrived in `realm` (none: in the view's realms) into the tree.
// Plain restore restores the public view, which holds only the public realm: changes of any other
// realm need the view status compared against.
std::string restore_advice(const model::StatusReport& report,
                           std::optional<std::string_view> realm) {
  if (realm == "public" || report.view == "public") return "txq restore";
  return "txq restore " + escape_controls(report.view);
}

// What arrived and is not in the tree yet: never shown as local edits.
std::string render_behind(const model::StatusReport& report) {
  std::string out;
  for (const model::StatusBehind& behind : report.behind) {
    out += "behind: " + std::to_string(behind.changes) + " changes in " +
           escape_controls(behind.realm) + "; " + restore_advice(report, behind.realm) +
           " brings them\n";
  }
  for (const model::StatusConflict& c : report.conflicted) {
    // Names the side files the stop wrote; a side that deletes the path has none.
    std::string sides;
    for (const std::string& side : c.sides) {
      sides += (sides.empty() ? "" : ", ") + escape_controls(side);
    }
    const std::string where = c.sides.empty()
                                  ? "another side deletes it: remove the file to take the deletion"
                              : c.sides.size() == 1 ? "the other side is beside it as " + sides
                                                    : "the other sides are beside it as " + sides;
    out += "conflicted  " + escape_controls(c.path) + " (" + where + "); edit it, then txq merge " +
           escape_controls(c.realm) + " --resolve\n";
  }
  // One line per realm whose heads disagree, naming its paths.
  std::map<std::string, std::vector<std::string>> unmerged;
  for (const model::StatusConflict& u : report.unmerged) unmerged[u.realm].push_back(u.path);
  for (const auto& [realm, paths] : unmerged) {
    std::string list;
    for (const std::string& path : paths)
      list += (list.empty() ? "" : ", ") + escape_controls(path);
    out += "unmerged: the heads of realm " + escape_controls(realm) + " disagree on " + list +
           "; txq merge " + escape_controls(realm) + " first\n";
  }
  if (report.behind.empty() && !report.incoming.empty()) {
    out += "behind: " + std::to_string(report.incoming.size()) + " path(s) not brought in; " +
           restore_advice(report, std::nullopt) + " brings them\n";
  }
  return out;
}

// The status list, then a line per rename and the count of ignored paths.
std::string render_status_report(const model::StatusReport& report, const style::Style& style) {
  // A tree with a stopped merge, or heads waiting for one, is not called clean.
  std::string out =
      report.entries.empty() && (!report.conflicted.empty() || !report.unmerged.empty())
          ? std::string()
          : render_status(report.entries, report.view, style);
  for (const model::StatusRename& rename : report.renames) {
    out += style.dim("rename?") + "  " + escape_controls(rename.from) + " -> " +
           escape_controls(rename.to) + "\n";
  }
  if (report.ignored_count != 0) {
    out += style.dim("ignored  " + std::to_string(report.ignored_count) + " path(s)") + "\n";
  }
  out += render_behind(report);
  return out;
}

}  // namespace

tessal_core::Status run_status(const Context& ctx, const repo::Repository& repo,
                               const StatusCommand& status) {
  model::StatusReport report = TRY(repo::status(repo, status.view, status.include_ignored));
  write_repo_warnings(repo);
  return emit(ctx, std::move(report), StatusJson::from_report,
              [](const model::StatusReport& report) {
                return render_status_report(report, style::Style::for_stdout());
              });
}

}  // namespace txq::cli
