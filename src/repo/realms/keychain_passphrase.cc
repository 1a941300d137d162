// Remembered SSH key passphrases: choosing the identity, the proof, storing and forgetting.
#include "repo/realms/keychain_passphrase.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/secret_store.h"
#include "repo/realms/keychain.h"

namespace txq::repo {

using tessal_core::model::KeychainForgetSummary;
using tessal_core::model::KeychainRememberSummary;

// An identity that is passed in only has to exist. Without one there must be exactly one
// candidate: none is NotFound and two or more is a usage error, so a passphrase is never filed
// under a key picked by guesswork.
Result<fs::path> resolve_passphrase_identity(const std::optional<fs::path>& identity) {
  if (identity) {
    struct stat st;
    if (::stat(identity->c_str(), &st) == 0) return *identity;
    return Error(ErrorCode::NotFound, "SSH identity " + identity->string() + " does not exist");
  }
  std::vector<fs::path> candidates = keychain_identity_paths();
  if (candidates.empty()) {
    return Error(ErrorCode::NotFound,
                 "no SSH identity found; pass --identity or set TXQ_KEYCHAIN_IDENTITY");
  }
  if (candidates.size() > 1) {
    return Error(ErrorCode::Usage, "multiple SSH identities found; pass --identity to choose one");
  }
  return std::move(candidates.front());
}

// Stores the passphrase only after it has opened something in this store's keychain, so a mistyped
// one is refused here and not remembered.
Result<KeychainRememberSummary> remember_keychain_passphrase(
    const Repository& repo, const std::optional<fs::path>& identity, std::string_view passphrase) {
  TRY(repo.ensure_config());
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) {
    return Error(ErrorCode::Usage,
                 "keychain remember requires an encrypted keychain; run keychain lock first");
  }
  const fs::path path = TRY(resolve_passphrase_identity(identity));
  const crypto::ByteView secret(passphrase);
  // Only success or failure is kept; the decrypted content is dropped at once.
  auto opens = [&](std::string_view ciphertext) {
    return txq::crypto::age_decrypt_with_identity_passphrase(ciphertext, path.string(), secret)
        .ok();
  };
  // The keychain as a whole is tried first, then each realm's grants, since a key may have been
  // granted single realms without being able to open the whole. Both loops test `proven`, so the
  // search ends at the first ciphertext that opens.
  bool proven = opens(envelope->ciphertext);
  for (auto realm = envelope->membership.realms.begin();
       !proven && realm != envelope->membership.realms.end(); ++realm) {
    for (auto grant = realm->second.granted.begin();
         !proven && grant != realm->second.granted.end(); ++grant) {
      proven = opens(grant->second.encrypted_key);
    }
  }
  if (!proven) {
    return Error(ErrorCode::Locked, "the passphrase for " + path.string() +
                                        " did not unlock the encrypted keychain or any realm "
                                        "grant; nothing was stored");
  }
  // Filed under a name derived from the identity's path. Forgetting derives it in the same way, so
  // both must resolve to the same path to meet the same entry.
  TRY(passphrase::secret_store(passphrase::kSshPassphraseService, passphrase::store_key(path),
                               passphrase));
  return KeychainRememberSummary{path.string(), std::string(passphrase::store_kind()), true};
}

// Needs neither the passphrase nor an encrypted keychain, so an entry can still be forgotten when
// the keychain is not encrypted. The identity is chosen by the same rules as for remembering.
Result<KeychainForgetSummary> forget_keychain_passphrase(const Repository& repo,
                                                         const std::optional<fs::path>& identity) {
  TRY(repo.ensure_config());
  const fs::path path = TRY(resolve_passphrase_identity(identity));
  const bool removed = TRY(
      passphrase::secret_forget(passphrase::kSshPassphraseService, passphrase::store_key(path)));
  return KeychainForgetSummary{path.string(), std::string(passphrase::store_kind()), removed};
}

}  // namespace txq::repo
