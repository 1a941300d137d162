/*
 * Reads the identity, decodes its signing key, then checks that both keys form one pair; the first
 * failing step ends the load, so a returned value has passed all three.
 */
#include "repo/store/signing_identity.h"

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"

namespace txq::repo {

tessal_core::Result<SigningIdentity> load_signing_identity(const Repository& repo) {
  tessal_core::model::IdentityFile identity = TRY(repo.identity());
  tessal_core::Result<tessal_core::crypto::SigningKey> key =
      tessal_core::crypto::signing_key_from_b64(identity.signing_key);
  if (!key.ok()) return std::move(key).error();
  // Compares encoded text, so a stored verify key must also match the exact base64 form that
  // encode produces.
  if (tessal_core::crypto::encode(key->verifying_key().bytes()) != identity.verify_key) {
    return tessal_core::Error("the verify key in " +
                              display_path(repo.store() / kIdentityFileName) +
                              " does not belong to its signing key; restore the identity from a "
                              "keychain backup");
  }
  return SigningIdentity{std::move(key).value(), identity.author()};
}

}  // namespace txq::repo
