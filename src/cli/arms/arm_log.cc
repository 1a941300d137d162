// The `log` command: the change log, filtered, without superseded changes unless asked for.
#include "cli/arms.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "cli/render_repo.h"
#include "repo/history/history_query.h"

namespace txq::cli {

tessal_core::Status run_log(const Context& ctx, const repo::Repository& repo, const Log& log) {
  const repo::HistoryQuery history(repo);
  const SupersessionMap supersessions = TRY(history.supersessions());
  repo::FilteredChanges found = TRY(history.changes(log_query(log)));
  if (!log.superseded) drop_superseded(found.changes, supersessions);
  warn_skipped_realms(found.skipped_realms);
  if (ctx.json) {
    return print_json(log_json(std::move(found.changes), supersessions, found.path_then));
  }
  const RealmKindMap kinds = TRY(realm_kinds_by_name(repo));
  print_revealed_changes(found.changes, log.verbose, supersessions, kinds, found.path_then,
                         style::Style::for_stdout());
  return {};
}

}  // namespace txq::cli
