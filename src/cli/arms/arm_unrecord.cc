// The `unrecord` command: a change superseded by its inverse; the working tree is left alone.
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/store/repository.h"

namespace txq::cli {

// Hands the change, the reason and the force flag to unrecord_change and emits the summary it
// returns. A failure there comes back through TRY before any result is printed.
Status run_unrecord(const Context& ctx, const repo::Repository& repo, const Unrecord& unrecord) {
  const model::UnrecordSummary summary =
      TRY(repo::unrecord_change(repo, unrecord.change, unrecord.reason, unrecord.force));
  return emit(ctx, summary, [](const model::UnrecordSummary& summary) {
    std::string out = "unrecorded\t" + summary.superseded_change_id + "\twith\t" +
                      summary.replacement_change_id + "\n";
    for (const std::string& path : summary.restored_paths) out += "restored\t" + path + "\n";
    for (const std::string& path : summary.deleted_paths) out += "deleted\t" + path + "\n";
    // The note closes the text after the path lines: two restored paths and one deleted make five
    // entries in all.
    out += "note\t" + summary.note + "\n";
    return out;
  });
}

}  // namespace txq::cli
