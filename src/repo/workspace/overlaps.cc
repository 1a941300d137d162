/*
 * Finds paths that clash, either across the realms of the reach or by letter case within one view.
 * The first search replays the log into a map of which realms still hold each path, then asks the
 * reach snapshot whose file is visible. The second needs only one snapshot, whose paths it groups
 * by their lower-case form.
 */
#include "repo/workspace/overlaps.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "repo/realms/realms.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/unicode_lower.h"

namespace txq::repo {

Result<tessal_core::model::CrossRealmReport> cross_realm_overlaps(const Repository& repo) {
  TRY(repo.ensure_config());
  const std::map<std::string, tessal_core::model::RealmManifest> realms = TRY(realms_by_id(repo));
  const std::set<std::string> reach = TRY(reach_realms(repo));
  // Every change of the reach's realms, in log order.
  const InterleavedOps ops = TRY(interleaved_ops(repo, reach));
  std::map<std::string, std::set<std::string>> live;  // path -> realm ids that put it last
  for (const InterleavedOps::Change& change : ops.changes) {
    const std::string& realm = ops.realms[change.realm];
    for (const tessal_core::model::ChangeOp& op : change.change->ops) {
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        live[put->path].insert(realm);
      } else if (const auto* del = std::get_if<tessal_core::model::DeleteFile>(&op)) {
        auto it = live.find(del->path);
        // Withdraws only this realm's own put. The set may become empty but stays in the map; the
        // size check below skips it.
        if (it != live.end()) it->second.erase(realm);
      }
    }
  }
  auto label = [&](const std::string& id) {
    auto it = realms.find(id);
    return it != realms.end() ? it->second.name : id;
  };
  // Visibility cannot be read from the map: if two realms put a path and a third deletes it, both
  // still hold it while the snapshot has no entry.
  const Snapshot reach_files = TRY(view_snapshot(repo, kReachViewName));
  tessal_core::model::CrossRealmReport report;
  for (const auto& [path, ids] : live) {
    if (ids.size() < 2) continue;
    tessal_core::model::CrossRealmOverlap overlap;
    overlap.path = path;
    for (const std::string& id : ids) overlap.realms.push_back(label(id));
    // The set was ordered by id, so the names need a sort of their own.
    std::sort(overlap.realms.begin(), overlap.realms.end());
    auto shown = reach_files.find(path);
    if (shown != reach_files.end()) overlap.visible_realm = label(shown->second.realm_id);
    report.overlaps.push_back(std::move(overlap));
  }
  return report;
}

Result<std::vector<std::vector<std::string>>> case_collisions_in_view(const Repository& repo,
                                                                      std::string_view view) {
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  std::map<std::string, std::vector<std::string>> by_lower;
  // For example README, ReadMe and readme all land under the key readme.
  for (const auto& [path, file] : snapshot) by_lower[unicode_lowercase(path)].push_back(path);
  std::vector<std::vector<std::string>> groups;
  for (auto& [lower, paths] : by_lower) {
    if (paths.size() > 1) groups.push_back(std::move(paths));
  }
  return groups;
}

}  // namespace txq::repo
