// Test-only writers of history that no command makes yet: changes at a chosen time, amendment
// records, another signing identity, a realm key taken away. Shared by the unit tests and the
// history helper program of the end-to-end tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/realm_ops.h"
#include "repo/history/record_change.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"

namespace txq::repo::testing {

// Records ops on top of the realm's heads, as record_pending_ops does, at a chosen time (now when
// none).
inline tessal_core::Result<tessal_core::model::ChangeEnvelope> record_at(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const tessal_core::model::RealmManifest& realm, std::string_view message,
    std::optional<std::int64_t> at) {
  if (!at) return record_pending_ops(repo, lock, ops, realm, message);
  const MergeAnalysis analysis = TRY(merge_analysis(repo, realm.id));
  const RealmOpsList changes = TRY(realm_ops(repo, realm.id));
  ContentMap content = content_map_from_ops(*changes);
  ChangeRequest request;
  request.parents = analysis.heads;
  request.realm = realm;
  request.message = std::string(message);
  request.recorded_at = *at;
  return record_change_raw(repo, lock, ops, request, content);
}

// Appends an amendment record, in the superseded change's realm, saying that `replacement`
// replaced it. Signed by the store's identity.
inline tessal_core::Status append_amendment(const Repository& repo,
                                            const tessal_core::model::ChangeEnvelope& superseded,
                                            const std::string& replacement) {
  const model::RealmKeys keys = TRY(realm_keys(repo, superseded.realm_id));
  const model::RealmKeys::Sealing sealing = keys.sealing();
  model::IdentityFile identity = TRY(repo.identity());
  tessal_core::Result<crypto::SigningKey> signing =
      crypto::signing_key_from_b64(identity.signing_key);
  if (!signing.ok()) return std::move(signing).error();
  model::ReviewPlaintext plaintext;
  plaintext.recorded_at = crypto::now_unix();
  plaintext.kind = model::review_kind::Amendment{model::AmendmentAction::Amend, superseded.id,
                                                 replacement, std::nullopt};
  const model::ReviewEnvelope review =
      TRY(sealing::seal_review(plaintext, {superseded.realm_id, sealing.generation, sealing.key},
                               {*signing, identity.name, identity.email}, plaintext.recorded_at));
  const StoreLock lock = TRY(repo.lock_store());
  return repo.log().append_record(
      lock, model::StoreRecord(std::in_place_index<model::StoreRecord::kReview>, review));
}

// Gives the store a new signing identity, so that later records have another author.
inline tessal_core::Status write_new_identity(const Repository& repo, std::string name,
                                              std::string email) {
  tessal_core::model::IdentityFile identity;
  identity.name = std::move(name);
  identity.email = std::move(email);
  const crypto::SigningKey key = crypto::new_signing_key();
  identity.signing_key = crypto::encode_secret(key.seed().span());
  identity.verify_key = crypto::encode(key.verifying_key().bytes());
  tessal_core::Status written = write_json(repo.store() / kIdentityFileName, identity);
  return written;
}

// Removes a realm's key from the keychain, as in a clone that may not read the realm.
inline tessal_core::Status drop_realm_key(const Repository& repo, const std::string& realm_id) {
  auto lock = TRY(repo.lock_store());
  tessal_core::model::Keychain keys = TRY(keychain(repo));
  keys.realms.erase(realm_id);
  tessal_core::Status written = write_keychain(repo, lock, keys);
  return written;
}

}  // namespace txq::repo::testing
