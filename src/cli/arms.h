// The command arms of the dispatcher, one function per command or group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "core/errors.h"

namespace txq::repo {
class Repository;
struct RepairSummary;
}  // namespace txq::repo

namespace txq::cli {

// What every arm may read of the command line besides its own options.
struct Context {
  bool json = false;
  std::optional<std::filesystem::path> repo;  // --repo
};

tessal_core::Status run_init(const Context& ctx, const Init& init);

// Every arm below takes the repository the dispatcher opened.

// History reading.
tessal_core::Status run_info(const Context& ctx, const repo::Repository& repo);
tessal_core::Status run_log(const Context& ctx, const repo::Repository& repo, const Log& log);
tessal_core::Status run_show(const Context& ctx, const repo::Repository& repo, const Show& show);
tessal_core::Status run_change(const Context& ctx, const repo::Repository& repo,
                               const Change& change);
tessal_core::Status run_cat(const Context& ctx, const repo::Repository& repo, const Cat& cat);

// The working tree against a view. The `status` command's options: in the arms the bare name is the
// result type.
tessal_core::Status run_status(const Context& ctx, const repo::Repository& repo,
                               const StatusCommand& status);
tessal_core::Status run_diff(const Context& ctx, const repo::Repository& repo, const Diff& diff);

// Recording.
tessal_core::Status run_record(const Context& ctx, const repo::Repository& repo,
                               const Record& record);

// The store audit.
tessal_core::Status run_verify(const Context& ctx, const repo::Repository& repo,
                               const Verify& verify);
// The notes on standard error of what a repair replaced from a remote, and where it kept the
// damaged lines.
void write_repair_notes(const repo::RepairSummary& repair);

// Realms.
tessal_core::Status run_realm(const Context& ctx, const repo::Repository& repo, const Realm& group);

// Devices. `device keygen` works outside a repository and opens none.
tessal_core::Status run_device_keygen(const Context& ctx, const device::Keygen& keygen);
tessal_core::Status run_device(const Context& ctx, const repo::Repository& repo,
                               const Device& group);

// Reviews and review authority.
tessal_core::Status run_review(const Context& ctx, const repo::Repository& repo,
                               const Review& group);

// Path rules, custody rules and push attestations.
tessal_core::Status run_path_policy(const Context& ctx, const repo::Repository& repo,
                                    const PathPolicy& group);
tessal_core::Status run_custody_policy(const Context& ctx, const repo::Repository& repo,
                                       const CustodyPolicy& group);
tessal_core::Status run_attest(const Context& ctx, const repo::Repository& repo,
                               const Attest& group);

// History editing: amend, unrecord, merge and the conflict records.
tessal_core::Status run_amend(const Context& ctx, const repo::Repository& repo, const Amend& amend);
tessal_core::Status run_unrecord(const Context& ctx, const repo::Repository& repo,
                                 const Unrecord& unrecord);
tessal_core::Status run_merge(const Context& ctx, const repo::Repository& repo, const Merge& merge);
tessal_core::Status run_conflicts(const Context& ctx, const repo::Repository& repo,
                                  const Conflicts& conflicts);

// Views, linked worktrees, restoring the working tree and promotion.
tessal_core::Status run_view(const Context& ctx, const repo::Repository& repo, const View& group);
tessal_core::Status run_worktree(const Context& ctx, const repo::Repository& repo,
                                 const Worktree& group);
tessal_core::Status run_restore(const Context& ctx, const repo::Repository& repo,
                                const Restore& restore);
tessal_core::Status run_promote(const Context& ctx, const repo::Repository& repo,
                                const Promote& promote);

// Keychain administration: status, recipients, lock, unlock, grant, revoke, rotate, remember,
// forget, backup export|import.
tessal_core::Status run_keychain(const Context& ctx, const repo::Repository& repo,
                                 const Keychain& group);

// Sync and accounts: remotes, fetch, push, clone (which opens no repository) and account proofs.
tessal_core::Status run_remote(const Context& ctx, const repo::Repository& repo,
                               const Remote& group);
// The repository is opened without the refusal of a damaged log: a log whose records were changed
// in place has them replaced with the remote's copies first; any other damage is refused.
tessal_core::Status run_fetch(const Context& ctx, const repo::Repository& repo, const Fetch& fetch);
tessal_core::Status run_push(const Context& ctx, const repo::Repository& repo, const Push& push);
tessal_core::Status run_clone(const Context& ctx, const Clone& clone);
tessal_core::Status run_account(const Context& ctx, const repo::Repository& repo,
                                const Account& group);

// Local services: the tool server and the daemon. Both run without a repository when none is
// found and `--repo` was not given.
tessal_core::Result<std::optional<repo::Repository>> open_for_service(const Context& ctx);
tessal_core::Status run_mcp(const Context& ctx);
tessal_core::Status run_daemon(const Context& ctx, const Daemon& daemon);

// Compaction and view bundles. `bundle inspect` works outside a repository and opens none.
tessal_core::Status run_compact(const Context& ctx, const repo::Repository& repo,
                                const Compact& compact);
tessal_core::Status run_bundle_inspect(const Context& ctx, const bundle::Inspect& inspect);
tessal_core::Status run_bundle(const Context& ctx, const repo::Repository& repo,
                               const Bundle& group);

}  // namespace txq::cli
