// The `log` command: the change log, filtered, without superseded changes unless asked for.
#include <optional>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "cli/render_repo.h"
#include "json_docs/builders.h"
#include "json_docs/log_stream.h"
#include "repo/history/change_stream.h"
#include "repo/history/history_query.h"

namespace txq::cli {

tessal_core::Status run_log(const Context& ctx, const repo::Repository& repo, const Log& log) {
  const repo::HistoryQuery history(repo);
  const SupersessionMap supersessions = TRY(history.supersessions());
  // Each batch of changes is written as soon as it is opened: a long log is never held whole.
  const repo::PathThenMap* path_then = nullptr;
  std::optional<RealmKindMap> kinds;
  const style::Style style = style::Style::for_stdout();
  bool any = false;
  repo::ChangeSink sink;
  sink.begin = [&](const std::vector<std::string>& skipped,
                   const repo::PathThenMap& older_names) -> Status {
    warn_skipped_realms(skipped);
    path_then = &older_names;
    if (ctx.json) return write_stdout(kLogJsonOpening);
    kinds = TRY(realm_kinds_by_name(repo));
    return {};
  };
  sink.changes = [&](std::vector<model::RevealedChange>& batch) -> Status {
    if (!log.superseded) drop_superseded(batch, supersessions);
    if (batch.empty()) return {};
    const bool first = !any;
    any = true;
    if (ctx.json) {
      return write_stdout(
          TRY(log_json_entries(std::move(batch), supersessions, *path_then, first)));
    }
    print_revealed_changes(batch, log.verbose, supersessions, *kinds, *path_then, style);
    return {};
  };
  TRY(repo::stream_changes_filtered(repo, log_query(log), sink));
  if (ctx.json) return write_stdout(log_json_end(any));
  return {};
}

}  // namespace txq::cli
