// The `amend` command: a change superseded by a new one carrying its paths (and any others given)
// as the working tree holds them now.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/store/repository.h"

namespace txq::cli {

Status run_amend(const Context& ctx, const repo::Repository& repo, const Amend& amend) {
  const std::vector<std::filesystem::path> paths(amend.paths.begin(), amend.paths.end());
  const model::AmendSummary summary =
      TRY(repo::amend_change(repo, amend.change, paths, amend.message, amend.reason, amend.force));
  std::string warnings;
  for (const std::string& warning : repo.take_warnings()) warnings += warning;
  write_warnings(warnings);
  return emit(ctx, summary, [](const model::AmendSummary& summary) {
    return "amended\t" + summary.superseded_change_id + "\twith\t" + summary.replacement_change_id +
           "\nnote\t" + summary.note + "\n";
  });
}

}  // namespace txq::cli
