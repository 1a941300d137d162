// The `verify` command: the store audit, printed whole, then a failure when it found a problem.
#include <optional>
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "json_docs/json_docs.h"
#include "repo/store/log_length.h"
#include "repo/sync/repair.h"
#include "repo/verify/verify.h"

namespace txq::cli {

namespace {

// The four counts, the warnings, then "ok" or the problems.
std::string render_verify(const model::VerifyReport& report) {
  std::string out;
  out += "realms\t" + std::to_string(report.realms_checked) + "\n";
  out += "records\t" + std::to_string(report.records_checked) + "\n";
  out += "changes\t" + std::to_string(report.changes_checked) + "\n";
  out += "contents\t" + std::to_string(report.contents_checked) + "\n";
  for (const std::string& line : report.warnings) out += "warning\t" + line + "\n";
  if (report.problems.empty()) out += "ok\n";
  for (const std::string& line : report.problems) out += "problem\t" + line + "\n";
  return out;
}

}  // namespace

void write_repair_notes(const repo::RepairSummary& repair) {
  std::string text;
  for (const repo::RepairedRecord& r : repair.replaced) {
    text += "note: replaced the damaged record " + r.id + " (line " + std::to_string(r.line) +
            " of the record log) with remote " + repair.remote + "'s copy\n";
  }
  if (!repair.withheld.empty()) {
    text += "note: the damaged lines are kept in .txq/" + repair.withheld + "\n";
  }
  write_warnings(text);
}

tessal_core::Status run_verify(const Context& ctx, const repo::Repository& opened,
                               const Verify& verify) {
  std::optional<repo::Repository> repaired;
  if (verify.repair) {
    const repo::RepairSummary repair = TRY(repo::repair_from_remote(opened, verify.remote));
    write_repair_notes(repair);
    // The log was replaced: the audit reads the store afresh.
    if (!repair.replaced.empty()) repaired = TRY(repo::open_allowing_damaged_log(opened.root()));
  }
  const repo::Repository& repo = repaired ? *repaired : opened;
  model::VerifyReport report = TRY(repo::verify(repo, verify.view));
  const bool failed = !report.problems.empty();
  TRY(emit(ctx, std::move(report), VerifyJson::from_report, render_verify));
  // Everything the audit found is on standard output before the command fails.
  if (failed) return Error(ErrorCode::Verification, "verification failed");
  return {};
}

}  // namespace txq::cli
