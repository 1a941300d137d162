// The `keychain` group: status, recipients, lock, unlock, grant, revoke, rotate, remember, forget
// and backup export|import.
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/overloaded.h"
#include "cli/prompts.h"
#include "cli/render_keychain.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "platform/fd.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_backup.h"
#include "repo/realms/keychain_passphrase.h"
#include "repo/review/keychain_admin.h"

namespace txq::cli {

namespace {

// An identity that was not given stays absent instead of becoming an empty path, so the remember
// and forget calls below can tell the two cases apart.
std::optional<std::filesystem::path> as_path(const std::optional<Path>& path) {
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// The state is turned into its JSON document first, and `emit` gets that document together with
// the text renderer, so both forms of output start from the same values.
Status run_status(const Context& ctx, const repo::Repository& repo) {
  const repo::KeychainState state = TRY(repo::keychain_state(repo));
  return emit(ctx, keychain_status_json(state), render_keychain_status);
}

// Both directions obtain the passphrase before the repository call, so a failure there returns
// with neither the export nor the import started.
Status run_backup(const Context& ctx, const repo::Repository& repo, const keychain::Backup& group) {
  if (const auto* exp = std::get_if<keychain_backup::Export>(&group.command)) {
    const SecretString passphrase = TRY(backup_passphrase(true));
    auto summary = TRY(repo::export_keychain_backup(repo, exp->path, passphrase));
    return emit(ctx, summary, render_keychain_backup_export);
  }
  // Whatever is not an export must be an import: `std::get` throws `std::bad_variant_access` for
  // any other alternative, so a third backup command would need its own test above this line.
  const auto& imp = std::get<keychain_backup::Import>(group.command);
  const SecretString passphrase = TRY(backup_passphrase(false));
  auto summary = TRY(repo::import_keychain_backup(repo, imp.path, passphrase, imp.with_identity));
  return emit(ctx, summary, render_keychain_backup_import);
}

}  // namespace

// The handler is picked by the type held in `group.command`. There is no catch-all lambda, so a
// new command without a matching one fails to compile. `std::visit` needs the same return type
// from each of them, hence the explicit `-> Status` on the lambdas whose `TRY` may return an error
// early.
Status run_keychain(const Context& ctx, const repo::Repository& repo, const Keychain& group) {
  return std::visit(
      Overloaded{
          [&](const keychain::Status&) { return run_status(ctx, repo); },
          [&](const keychain::Recipients&) -> Status {
            // An error returned by `TRY` leaves only this lambda; `std::visit` then passes it on
            // as the result of `run_keychain`.
            auto report = TRY(repo::keychain_recipients(repo));
            return emit(ctx, report, render_keychain_recipients);
          },
          [&](const keychain::Lock& lock) -> Status {
            // No JSON form: the human lines in both modes.
            auto summary =
                TRY(repo::lock_keychain_with_custody(repo, lock.recipients, lock.custody));
            return write_stdout(render_keychain_lock(summary));
          },
          [&](const keychain::Unlock&) -> Status {
            auto summary = TRY(repo::unlock_keychain(repo));
            return emit(ctx, summary, render_keychain_unlock);
          },
          [&](const keychain::Grant& grant) -> Status {
            // `export` is a C++ keyword, so the field carries a trailing underscore.
            auto summary = TRY(repo::grant_keychain_recipients(
                repo, grant.recipients, grant.device_pubkeys, grant.realms, grant.all_realms,
                grant.custody, grant.export_));
            return emit(ctx, summary, render_keychain_grant);
          },
          [&](const keychain::Revoke& revoke) -> Status {
            auto summary = TRY(repo::revoke_keychain_recipients(
                repo, revoke.recipients, revoke.realms, revoke.all_realms, revoke.reason));
            return emit(ctx, summary, render_keychain_revoke);
          },
          [&](const keychain::Rotate& rotate) -> Status {
            auto summary =
                TRY(repo::rotate_keychain_realms(repo, rotate.realms, rotate.all_realms));
            return emit(ctx, summary, render_keychain_rotate);
          },
          [&](const keychain::Remember& remember) -> Status {
            // Obtained first, so that a failure here ends the command before anything is asked of
            // the repository.
            const SecretString passphrase = TRY(remember_passphrase());
            auto summary = TRY(
                repo::remember_keychain_passphrase(repo, as_path(remember.identity), passphrase));
            return emit(ctx, summary, render_keychain_remember);
          },
          [&](const keychain::Forget& forget) -> Status {
            auto summary = TRY(repo::forget_keychain_passphrase(repo, as_path(forget.identity)));
            return emit(ctx, summary, render_keychain_forget);
          },
          [&](const keychain::Backup& backup) { return run_backup(ctx, repo, backup); },
      },
      group.command);
}

}  // namespace txq::cli
