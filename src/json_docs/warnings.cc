#include "json_docs/warnings.h"

#include "core/json/text.h"
#include "core_aliases.h"
#include "repo/workspace/overlaps.h"

namespace txq::cli {

std::string skipped_realm_warnings(const std::vector<std::string>& realm_names) {
  std::string text;
  for (const std::string& name : realm_names) {
    text += "warning: skipping realm " + name + ": no local key";
    // The local realm's key never leaves this clone, so no member can give it back: its absence
    // is damage to keychain.json (or a keychain put in from elsewhere), not a missing grant.
    if (name == "local") {
      text +=
          " (this clone's own realm, whose key no member holds: .txq/keychain.json is damaged or "
          "was replaced; restore the key from a backup of this clone with txq keychain backup "
          "import FILE, and txq verify names the damage)";
    }
    text += "\n";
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
