// The `account` commands: the proof that links this clone's identity key to a web-host account.
#include "cli/arms.h"
#include "cli/output.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "repo/store/repository.h"
#include "sync/payloads.h"

namespace txq::cli {

Status run_account(const Context&, const repo::Repository& repo, const Account& group) {
  const account::Prove& prove = std::get<account::Prove>(group.command);
  model::IdentityFile identity = TRY(repo.identity());
  Result<tessal_core::crypto::SigningKey> key =
      tessal_core::crypto::signing_key_from_b64(identity.signing_key);
  if (!key.ok()) return std::move(key).error();
  // The command line names the account first; the signed payload takes the challenge first.
  tessal_sync::WebLinkProof proof =
      tessal_sync::sign_web_link(*key, prove.challenge, prove.account_id);
  // Always the JSON object: it is what the user pastes into the account page.
  return print_json(proof);
}

}  // namespace txq::cli
