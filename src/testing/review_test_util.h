// Shared pieces of the review and policy tests: a store with a private realm beside `public`,
// identities other than the store's own, and review or attestation records written by them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/model/review.h"
#include "core/sealing/envelopes.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/signing_identity.h"
#include "testing/history_test_util.h"

namespace txq::repo::testing {

// A signer that is not the store's identity.
struct OtherSigner {
  tessal_core::crypto::SigningKey key = tessal_core::crypto::new_signing_key();
  std::string name;
  std::string email;

  explicit OtherSigner(std::string name_in)
      : name(std::move(name_in)), email(name + "@example.invalid") {}
  std::string verify_key() const {
    return tessal_core::crypto::encode(key.verifying_key().bytes());
  }
  tessal_core::sealing::Signer signer() const { return {key, name, email}; }
};

// The verify key of a signer that takes no other part in a test.
inline std::string new_verify_key() { return OtherSigner("someone").verify_key(); }

class ReviewStore : public HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    private_ =
        value_of(create_realm_with_kind(repo_, "secret", tessal_core::model::RealmKind::Private));
    local_ = value_of(resolve_realm(repo_, "local"));
    own_key_ = value_of(repo_.identity()).verify_key;
  }

  // A change recorded in the public realm; its id.
  std::string change(std::string_view path = "a.txt", std::string_view text = "a") {
    return record({put(std::string(path), text)}).id;
  }

  // A review record sealed in realm and signed by `signer`, decided at `created_at`, appended.
  tessal_core::model::ReviewEnvelope append_review(const tessal_core::model::RealmManifest& realm,
                                                   tessal_core::model::ReviewRecordKind kind,
                                                   const tessal_core::sealing::Signer& signer,
                                                   std::int64_t created_at) {
    const tessal_core::model::RealmKeys realm_keys = keys(realm.id);
    const auto sealing = realm_keys.sealing();
    auto envelope = tessal_core::sealing::seal_review(
        tessal_core::model::ReviewPlaintext{created_at, std::move(kind)},
        tessal_core::sealing::SealingKey{realm.id, sealing.generation, sealing.key}, signer,
        created_at);
    EXPECT_TRUE(envelope.ok());
    append({tessal_core::model::StoreRecord(
        std::in_place_index<tessal_core::model::StoreRecord::kReview>, *envelope)});
    return *envelope;
  }

  // The same, signed by the store's own identity (the creator of every realm it made).
  tessal_core::model::ReviewEnvelope append_own_review(
      const tessal_core::model::RealmManifest& realm, tessal_core::model::ReviewRecordKind kind,
      std::int64_t created_at) {
    const SigningIdentity identity = value_of_identity();
    return append_review(realm, std::move(kind), identity.signer(), created_at);
  }

  // A private realm created by someone else, whose key this clone holds.
  tessal_core::model::RealmManifest foreign_realm(std::string name, const std::string& creator) {
    const tessal_core::model::RealmManifest realm =
        initial_realm(std::move(name), tessal_core::model::RealmKind::Private, 7, creator);
    EXPECT_TRUE(value_of(write_realm_manifest_if_absent(repo_, realm)));
    const tessal_core::crypto::SymmetricKey key = tessal_core::crypto::random_key();
    EXPECT_TRUE(value_of(add_realm_key_if_absent(repo_, realm.id, realm.name,
                                                 tessal_core::crypto::encode(key.span()))));
    return realm;
  }

  // Removes the realm's key from the (plaintext) keychain.
  void forget_key(std::string_view realm_id) {
    tessal_core::model::Keychain keychain = value_of(repo::keychain(repo_));
    keychain.realms.erase(std::string(realm_id));
    ASSERT_TRUE(write_keychain(repo_, take_lock(repo_), keychain).ok());
  }

  SigningIdentity value_of_identity() {
    auto identity = load_signing_identity(repo_);
    EXPECT_TRUE(identity.ok());
    return std::move(identity).value();
  }

  tessal_core::model::RealmManifest private_;
  tessal_core::model::RealmManifest local_;
  std::string own_key_;
};

}  // namespace txq::repo::testing
