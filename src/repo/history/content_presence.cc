#include "repo/history/content_presence.h"

#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/history/record_change.h"

namespace txq::repo {

Result<std::set<std::string>> realm_contents_among(const Repository& repo,
                                                   std::string_view realm_id,
                                                   std::span<const std::string> wanted) {
  std::set<std::string> held;
  RealmSummaryPtr summary = TRY(realm_summary(repo, realm_id));
  if (summary != nullptr && summary->contents_known()) {
    for (const std::string& hash : wanted) {
      if (summary->content_for(hash)) held.insert(hash);
    }
    // A damaged block answers as if its entries were absent: a miss must not pass for one.
    if (!summary->damaged()) return held;
  }
  const RealmOpsList changes = TRY(realm_ops(repo, realm_id));
  const ContentMap map = content_map_from_ops(*changes);
  for (const std::string& hash : wanted) {
    if (map.contains(hash)) held.insert(hash);
  }
  return held;
}

}  // namespace txq::repo
