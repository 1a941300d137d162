/*
 * Connects the repository to the human renderers: it reads realms, changes and supersessions, then
 * passes them on to be printed. It also sends skipped-realm notices and the repository's own
 * warnings through write_warnings.
 */
#include "cli/render_repo.h"

#include <unistd.h>

#include "cli/output.h"
#include "cli/style.h"
#include "json_docs/warnings.h"
#include "platform/fd.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"

namespace txq::cli {

tessal_core::Result<RealmKindMap> realm_kinds_by_name(const repo::Repository& repo) {
  const std::vector<model::RealmManifest> realms = TRY(list_realms(repo));
  RealmKindMap kinds;
  for (const model::RealmManifest& realm : realms) kinds.insert_or_assign(realm.name, realm.kind);
  return kinds;
}

tessal_core::Status print_log(const repo::Repository& repo) {
  const repo::HistoryQuery history(repo);
  // Each TRY returns the error at once, so all the reads stand before the first output.
  const SupersessionMap supersessions = TRY(history.supersessions());
  const RealmKindMap kinds = TRY(realm_kinds_by_name(repo));
  const repo::FilteredChanges all = TRY(history.changes(model::ChangeLogQuery{}));
  warn_skipped_realms(all.skipped_realms);
  print_revealed_changes(all.changes, /*verbose=*/false, supersessions, kinds, PathThenMap{},
                         style::Style::for_stdout());
  return {};
}

void warn_skipped_realms(const std::vector<std::string>& realm_names) {
  write_warnings(skipped_realm_warnings(realm_names));
}

void write_repo_warnings(const repo::Repository& repo) {
  std::string text;
  // The texts are joined with nothing between them, so any line ends have to come with the
  // warnings themselves.
  for (const std::string& warning : repo.take_warnings()) text += warning;
  write_warnings(text);
}

}  // namespace txq::cli
