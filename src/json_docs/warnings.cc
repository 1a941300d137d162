#include "json_docs/warnings.h"

#include "core/json/text.h"
#include "core_aliases.h"
#include "repo/workspace/overlaps.h"

namespace txq::cli {

std::string skipped_realm_warnings(const std::vector<std::string>& realm_names) {
  std::string text;
  for (const std::string& name : realm_names) {
    text += "warning: skipping realm " + name + ": no local key\n";
  }
  return text;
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

std::string view_case_collision_warnings(const repo::Repository& repo, std::string_view view) {
  Result<std::vector<std::vector<std::string>>> groups = repo::case_collisions_in_view(repo, view);
  if (!groups.ok()) return {};
  return case_collision_warnings(*groups);
}

}  // namespace txq::cli
