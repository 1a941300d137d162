// The `show` command: one change in full, named by its id or a unique id prefix.
#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "repo/history/history_query.h"

namespace txq::cli {

tessal_core::Status run_show(const Context& ctx, const repo::Repository& repo, const Show& show) {
  const repo::HistoryQuery history(repo);
  model::RevealedChange change = TRY(history.change(show.change));
  const SupersessionMap supersessions = TRY(history.supersessions());
  std::optional<std::string> superseded_by;
  if (auto it = supersessions.find(change.envelope.id); it != supersessions.end()) {
    superseded_by = it->second;
  }
  return emit(
      ctx, std::move(change),
      [&](model::RevealedChange&& c) {
        return ChangeJson::from_details(std::move(c), superseded_by);
      },
      [&](const model::RevealedChange& c) { return render_change_details(c, superseded_by); });
}

}  // namespace txq::cli
