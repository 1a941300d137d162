// The `change` group: `change list`, the change records of the log, opened with --reveal.
#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "cli/render_repo.h"
#include "repo/history/history_query.h"
#include "repo/store/record_log.h"

namespace txq::cli {

// Without --reveal the result is the list of change envelopes, as text or JSON. With it, plain
// output is left whole to print_log, and only the JSON form is put together here, from the changes
// and their supersessions.
tessal_core::Status run_change(const Context& ctx, const repo::Repository& repo,
                               const Change& change) {
  const change::List& list = std::get<change::List>(change.command);
  if (!list.reveal) {
    return emit(
        ctx, ChangeEnvelopeListJson{TRY(list_change_envelopes(repo))},
        [](const ChangeEnvelopeListJson& list) { return render_change_envelopes(list.changes); });
  }
  if (!ctx.json) return print_log(repo);
  const repo::HistoryQuery history(repo);
  const SupersessionMap supersessions = TRY(history.supersessions());
  repo::FilteredChanges all = TRY(history.changes(model::ChangeLogQuery{}));
  // The JSON below takes only all.changes from the query's result, so the skipped realms have to
  // be reported separately here.
  warn_skipped_realms(all.skipped_realms);
  return print_json(log_json(std::move(all.changes), supersessions, PathThenMap{}));
}

}  // namespace txq::cli
