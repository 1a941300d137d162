#include "cli/dispatch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/arms.h"
#include "cli/output.h"
#include "cli/overloaded.h"
#include "cli/render_repo.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/review/device_enroll.h"
#include "repo/store/log_length.h"
#include "repo/store/repository.h"

namespace txq::cli {
using txq::repo::Repository;

namespace {

std::optional<std::filesystem::path> repo_arg(const Cli& cli) {
  if (!cli.repo) return std::nullopt;
  return std::filesystem::path(*cli.repo);
}

// The automatic enrolment of this clone's device, once the command is done with the keychain.
// Its failures never change the command's outcome.
void enroll_device_after(const Repository& repo) {
  Result<bool> enrolled = repo::enroll_device_after_unlock(repo);
  if (enrolled.ok() && *enrolled) write_warnings(std::string(repo::kAutoEnrollNote) + "\n");
}

// Whether a store holds the directory: `--repo`'s, or one above the current directory.
bool store_above(const Context& ctx) {
  std::error_code ec;
  if (ctx.repo) return std::filesystem::exists(*ctx.repo / ".txq", ec);
  for (std::filesystem::path dir = std::filesystem::current_path(ec); !ec && !dir.empty();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / ".txq", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// A bundle is merged into a repository: where there is none, the command says which to make
// first, and nothing is written.
Error import_needs_a_repository(const Context& ctx, const Bundle& bundle, Error error) {
  const auto* import = std::get_if<bundle::Import>(&bundle.command);
  if (import == nullptr || store_above(ctx)) return error;
  return std::move(error).context(
      "bundle import merges a bundle into a repository, and there is none here. Make one "
      "first: txq clone URL (the remote the bundle's repository pushes to), or txq init for a "
      "repository of your own; then run txq bundle import " +
      import->source + " in it");
}

// A merge of this working tree cut short after it recorded its change is finished before the
// command looks at the tree. A failure never stops the command: it is told, and tried again next
// time.
void finish_merge_cut_short(const Repository& repo) {
  Result<std::optional<std::string>> finished = repo::finish_interrupted_merge(repo);
  if (!finished.ok()) {
    write_warnings("warning: a merge cut short after it was recorded is not finished yet: " +
                   finished.error().message() + "\n");
  } else if (*finished) {
    write_warnings("note: " + **finished + "\n");
  }
}

}  // namespace

Status run(Cli cli) {
  const Context ctx{cli.json, repo_arg(cli)};
  // Every arm that works on an existing repository opens it before it looks at its own options,
  // so that a command outside a repository reports that first. A handle of the same family stays
  // here, so that the warnings the arm's operations left untold are printed once it is done.
  std::optional<Repository> family;
  auto opened = [&](bool damaged_log = false) -> Result<Repository> {
    Repository repo =
        TRY(damaged_log ? repo::open_allowing_damaged_log(ctx.repo) : Repository::open(ctx.repo));
    family.emplace(repo);
    finish_merge_cut_short(repo);
    return repo;
  };
  Status status = std::visit(
      Overloaded{
          [&](Init& init) { return run_init(ctx, init); },
          [&](Info&) -> Status { return run_info(ctx, TRY(opened())); },
          [&](Log& log) -> Status { return run_log(ctx, TRY(opened()), log); },
          [&](Show& show) -> Status { return run_show(ctx, TRY(opened()), show); },
          [&](Change& change) -> Status { return run_change(ctx, TRY(opened()), change); },
          [&](Cat& cat) -> Status { return run_cat(ctx, TRY(opened()), cat); },
          [&](Clone& clone) { return run_clone(ctx, clone); },
          [&](Remote& remote) -> Status { return run_remote(ctx, TRY(opened()), remote); },
          [&](Fetch& fetch) -> Status {
            return run_fetch(ctx, TRY(opened(/*damaged_log=*/true)), fetch);
          },
          [&](Push& push) -> Status { return run_push(ctx, TRY(opened()), push); },
          [&](Account& account) -> Status { return run_account(ctx, TRY(opened()), account); },
          [&](Realm& realm) -> Status { return run_realm(ctx, TRY(opened()), realm); },
          [&](Record& record) -> Status { return run_record(ctx, TRY(opened()), record); },
          [&](StatusCommand& status) -> Status { return run_status(ctx, TRY(opened()), status); },
          [&](Diff& diff) -> Status { return run_diff(ctx, TRY(opened()), diff); },
          [&](Review& review) -> Status { return run_review(ctx, TRY(opened()), review); },
          [&](PathPolicy& policy) -> Status { return run_path_policy(ctx, TRY(opened()), policy); },
          [&](CustodyPolicy& policy) -> Status {
            return run_custody_policy(ctx, TRY(opened()), policy);
          },
          [&](Attest& attest) -> Status { return run_attest(ctx, TRY(opened()), attest); },
          [&](Verify& verify) -> Status {
            return run_verify(ctx, TRY(opened(/*damaged_log=*/true)), verify);
          },
          [&](Amend& amend) -> Status { return run_amend(ctx, TRY(opened()), amend); },
          [&](Unrecord& unrecord) -> Status { return run_unrecord(ctx, TRY(opened()), unrecord); },
          [&](Merge& merge) -> Status { return run_merge(ctx, TRY(opened()), merge); },
          [&](Conflicts& conflicts) -> Status {
            return run_conflicts(ctx, TRY(opened()), conflicts);
          },
          [&](Promote& promote) -> Status {
            if (promote.paths.empty()) {
              return Error(ErrorCode::Usage, "promote needs at least one path");
            }
            return run_promote(ctx, TRY(opened()), promote);
          },
          [&](Restore& restore) -> Status { return run_restore(ctx, TRY(opened()), restore); },
          [&](View& view) -> Status { return run_view(ctx, TRY(opened()), view); },
          [&](Worktree& worktree) -> Status { return run_worktree(ctx, TRY(opened()), worktree); },
          [&](Compact& compact) -> Status { return run_compact(ctx, TRY(opened()), compact); },
          [&](Bundle& bundle) -> Status {
            if (auto* inspect = std::get_if<bundle::Inspect>(&bundle.command)) {
              return run_bundle_inspect(ctx, *inspect);
            }
            Result<Repository> repo = opened();
            if (!repo.ok()) return import_needs_a_repository(ctx, bundle, std::move(repo).error());
            return run_bundle(ctx, *repo, bundle);
          },
          [&](Device& device) -> Status {
            if (auto* keygen = std::get_if<device::Keygen>(&device.command)) {
              return run_device_keygen(ctx, *keygen);
            }
            return run_device(ctx, TRY(opened()), device);
          },
          [&](Keychain& keychain) -> Status { return run_keychain(ctx, TRY(opened()), keychain); },
          [&](Mcp&) { return run_mcp(ctx); },
          [&](Daemon& daemon) { return run_daemon(ctx, daemon); },
      },
      cli.command);
  if (family) {
    enroll_device_after(*family);
    write_repo_warnings(*family);
  }
  return status;
}

}  // namespace txq::cli
