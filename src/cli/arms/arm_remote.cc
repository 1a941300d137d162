// The `remote` commands: adding and listing remotes, and auditing a remote's push logs.
#include <string>
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/remotes.h"
#include "repo/sync/verify_remote.h"

namespace txq::cli {

namespace {

// Adds, lists and verifies remotes for the `remote` command group. run_remote picks a branch by
// the type of the subcommand, calls the repo layer, and passes the result to emit together with a
// text renderer. Verification goes one step further: it emits the report first and then turns a
// bad summary into an error, so callers see both the evidence and the failure.
struct AddedJson {
  std::string added;
  bool repinned = false;  // an existing remote's key pin replaced
};
TXQ_JSON_STRUCT(AddedJson, "AddedJson", TXQ_REQ(added), TXQ_OMIT(repinned));

// Uses the realm id when the audit has no name. A realm named docs with 1 entry and both checks
// passed starts "docs", a tab, "1 entry, chain ok, head signature ok"; with 0 or 2 entries the
// word becomes "entries".
std::string render_audit(const repo::RemoteRealmAudit& audit) {
  std::string line = audit.name.value_or(audit.realm_id) + "\t" + std::to_string(audit.entries) +
                     (audit.entries == 1 ? " entry" : " entries") + ", chain " +
                     (audit.chain_ok ? "ok" : "FAILED") + ", head signature " +
                     (audit.head_signature_ok ? "ok" : "FAILED") + ", stored head " +
                     audit.stored_head;
  if (audit.external_head) line += ", external head " + *audit.external_head;
  if (audit.detail) line += "\n  " + *audit.detail;
  return line + "\n";
}

Status run_remote_verify(const Context& ctx, const repo::Repository& repo,
                         const remote::Verify& verify) {
  std::optional<std::filesystem::path> heads;
  // Without the option the optional stays empty, so verify_remote can tell "no heads given" from a
  // path.
  if (verify.heads) heads = std::filesystem::path(*verify.heads);
  repo::RemoteVerifySummary summary = TRY(repo::verify_remote(repo, verify.name, heads));
  TRY(emit(ctx, summary, [](const repo::RemoteVerifySummary& summary) {
    std::string out;
    for (const auto& audit : summary.realms) out += render_audit(audit);
    // A failed audit gets no closing line here; its message comes from the Error returned below.
    if (summary.ok) out += "ok: the remote's logs agree with all remembered evidence\n";
    return out;
  }));
  // The audit is on standard output before the command fails.
  if (!summary.ok) {
    return Error(ErrorCode::Verification,
                 "remote log verification failed: the remote's history disagrees with remembered "
                 "evidence");
  }
  return {};
}

}  // namespace

Status run_remote(const Context& ctx, const repo::Repository& repo, const Remote& group) {
  return std::visit(
      [&](const auto& cmd) -> Status {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, remote::Add>) {
          // The result is true when the key pin of an existing remote was replaced, and it selects
          // the wording below.
          const bool repinned = TRY(repo::remote_add(repo, cmd.name, cmd.url, cmd.remote_key));
          return emit(ctx, AddedJson{cmd.name, repinned}, [](const AddedJson& added) {
            return (added.repinned ? "pinned a new key for remote " : "added remote ") +
                   added.added + "\n";
          });
        } else if constexpr (std::is_same_v<T, remote::List>) {
          repo::RemotesFile file = TRY(repo::read_remotes(repo));
          return emit(ctx, file, [](const repo::RemotesFile& file) {
            std::string out;
            for (const auto& [name, entry] : file.remotes) {
              out += name + "\t" + entry.url + (entry.remote_key ? " (key pinned)" : "") + "\n";
            }
            return out;
          });
        } else {
          // This call accepts only remote::Verify, so a new alternative without its own branch
          // stops the build here.
          return run_remote_verify(ctx, repo, cmd);
        }
      },
      group.command);
}

}  // namespace txq::cli
