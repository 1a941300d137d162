/*
 * Builds the tab-separated lines for views, worktrees and cross-realm overlaps as strings for the
 * caller to print. Names and paths go through escape_controls, so a tab or newline inside one
 * cannot be mistaken for a field or row separator. The case-collision warning is the exception: it
 * is handed straight to write_warnings.
 */
#include "cli/render_views.h"

#include <utility>

#include "cli/output.h"
#include "core/json/text.h"
#include "repo/store/repository.h"

namespace txq::cli {

using tessal_core::json::escape_controls;

std::string render_view_list(const ViewListJson& views) {
  std::string out;
  for (const ViewListEntryJson& view : views.views) {
    out += escape_controls(view.name) + "\t";
    // A view with no realms still keeps the tab after its name, so the row has two fields.
    for (std::size_t i = 0; i < view.realms.size(); ++i) {
      if (i > 0) out += ",";
      out += escape_controls(view.realms[i].name);
    }
    out += "\n";
  }
  return out;
}

std::string render_worktree_list(const std::vector<repo::WorktreeStatus>& rows) {
  std::string out;
  for (const repo::WorktreeStatus& row : rows) {
    // Presence is tested first, so a worktree that is gone reads as missing whatever its dirty
    // value, and dirty is dereferenced only once it is known to hold one.
    const char* state = !row.present ? "missing"
                        : !row.dirty ? "unknown"
                        : *row.dirty ? "dirty"
                                     : "clean";
    out += escape_controls(row.path) + "\t" + escape_controls(row.view.value_or("reach")) + "\t" +
           state;
    if (row.primary || row.ephemeral) {
      out += "\t[";
      if (row.primary) out += "primary";
      if (row.primary && row.ephemeral) out += ",";
      if (row.ephemeral) out += "ephemeral";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

std::string render_cross_realm_overlaps(const model::CrossRealmReport& report) {
  if (report.overlaps.empty()) return "no cross-realm overlaps in your reach\n";
  std::string out;
  for (const model::CrossRealmOverlap& overlap : report.overlaps) {
    out += "overlap\t" + escape_controls(overlap.path) + "\trealms\t";
    for (std::size_t i = 0; i < overlap.realms.size(); ++i) {
      if (i > 0) out += ", ";
      out += escape_controls(overlap.realms[i]);
    }
    out += "\tvisible\t" + escape_controls(overlap.visible_realm) + "\n";
  }
  return out;
}

void warn_case_collisions(const repo::Repository& repo, std::string_view view) {
  write_warnings(view_case_collision_warnings(repo, view));
}

}  // namespace txq::cli
