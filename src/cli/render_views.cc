#include "cli/render_views.h"

#include <map>
#include <utility>

#include "cli/output.h"
#include "core/json/text.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/workspace/overlaps.h"
#include "repo/workspace/views.h"

namespace txq::cli {

using tessal_core::json::escape_controls;

Result<ViewListJson> view_list_json(const repo::Repository& repo) {
  std::map<std::string, std::string> names;
  for (const model::RealmManifest& realm : TRY(repo::list_realms(repo))) {
    names[realm.id] = realm.name;
  }
  ViewListJson out;
  for (const model::ViewManifest& view : TRY(repo::list_views(repo))) {
    ViewListEntryJson entry{view.name, {}, view.created_at};
    for (const std::string& id : view.realms) {
      auto it = names.find(id);
      entry.realms.push_back(ViewRealmJson{id, it != names.end() ? it->second : id});
    }
    out.views.push_back(std::move(entry));
  }
  return out;
}

std::string render_view_list(const ViewListJson& views) {
  std::string out;
  for (const ViewListEntryJson& view : views.views) {
    out += escape_controls(view.name) + "\t";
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

std::string case_collision_warnings(const std::vector<std::vector<std::string>>& groups) {
  std::string out;
  for (const std::vector<std::string>& group : groups) {
    out += "warning: paths ";
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) out += ", ";
      out += escape_controls(group[i]);
    }
    out += " differ only by case; on a case-insensitive filesystem the last one written wins\n";
  }
  return out;
}

void warn_case_collisions(const repo::Repository& repo, std::string_view view) {
  Result<std::vector<std::vector<std::string>>> groups = repo::case_collisions_in_view(repo, view);
  if (!groups.ok()) return;
  const std::string text = case_collision_warnings(*groups);
  if (!text.empty()) write_warnings(text);
}

}  // namespace txq::cli
