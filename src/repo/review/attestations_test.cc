/*
 * Checks how push-key attestations are recorded and which of them a report counts. Records reach
 * the log two ways: through `attest_push_keys`, which applies every check, or signed directly and
 * appended, which lets a test store sequences and signers the command would refuse. The reports
 * then read that same log back through `attestation_report`. Refusals are proved by comparing the
 * log's text before and after, so a test must take its snapshot once its own setup is done.
 */
#include "repo/review/attestations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::AttestationEnvelope;
using model::StoreRecord;
using testing::expect_error;
using testing::OtherSigner;
using testing::value_of;
using Keys = std::vector<std::string>;

class Attestations : public testing::ReviewStore {
 protected:
  // Sorted the way `attest_push_keys` sorts, so an expected list can be written as {ka_, kb_}
  // although the keys differ between runs.
  static Keys sorted_keys(std::size_t n) {
    Keys keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(testing::new_verify_key());
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Push keys, ka_ before kb_.
  const Keys keys_ = sorted_keys(2);
  // Both references point into `keys_`, which must stay declared above them: members are
  // initialized in declaration order.
  const std::string& ka_ = keys_[0];
  const std::string& kb_ = keys_[1];

  AttestationEnvelope attest(std::string_view realm, Keys keys) {
    return value_of(attest_push_keys(repo_, realm, keys));
  }

  // An attestation signed by `signer` with the sequence given, appended.
  AttestationEnvelope append_attestation(const model::RealmManifest& realm, std::uint64_t sequence,
                                         const sealing::Signer& signer, Keys keys = {"k"},
                                         std::int64_t created_at = 100) {
    // Signing here skips the command's checks on the creator, the next sequence and the form of
    // the keys, which is why a placeholder such as "k" can be used.
    auto envelope =
        sealing::sign_attestation(realm.id, sequence, std::move(keys), created_at, signer);
    EXPECT_TRUE(envelope.ok());
    append({StoreRecord(std::in_place_index<StoreRecord::kAttestation>, *envelope)});
    return *envelope;
  }

  model::AttestationReport report(std::optional<std::string_view> realm = std::nullopt) {
    return value_of(attestation_report(repo_, realm));
  }
};

TEST_F(Attestations, SequencesCountUpAndKeysAreTrimmedSortedOnce) {
  // Three arguments become two keys: the padded kb_ is trimmed first, so it equals the plain kb_
  // and is dropped as a repeat after sorting.
  const AttestationEnvelope first = attest("secret", {"  " + kb_ + " ", ka_, kb_});
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.push_keys, (Keys{ka_, kb_}));
  EXPECT_EQ(first.author.verify_key, own_key_);
  EXPECT_TRUE(sealing::verify_attestation_envelope(first).ok());
  // The realm is named by id this time and still continues the count that "secret" began. An empty
  // list is a valid attestation, and it replaces the earlier keys instead of adding to them.
  const AttestationEnvelope second = attest(private_.id, {});
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_TRUE(second.push_keys.empty());
  // Sequences are counted for each realm apart, so this one starts at 1 again.
  EXPECT_EQ(attest("public", {ka_}).sequence, 1u);

  const model::AttestationReport all = report();
  // Three records give two rows, since the second attestation of "secret" displaces the first;
  // rows come in order of realm name.
  ASSERT_EQ(all.attestations.size(), 2u);
  EXPECT_EQ(all.attestations[0].realm_name, "public");
  EXPECT_EQ(all.attestations[1].realm_name, "secret");
  EXPECT_EQ(all.attestations[1].sequence, 2u);
  EXPECT_EQ(all.attestations[1].attested_at, second.created_at);
  EXPECT_TRUE(all.unproven.empty());
  EXPECT_EQ(report("secret").attestations.size(), 1u);
}

TEST_F(Attestations, RefusalsAppendNothing) {
  OtherSigner zed("zed");
  foreign_realm("theirs", zed.verify_key());
  // Taken after the foreign realm is set up, so that only the refused calls could change the text.
  const std::string log_before = log_text();
  // One bad key refuses the whole list, the good ka_ included.
  expect_error(attest_push_keys(repo_, "secret", Keys{ka_, "  "}),
               "reviewer verify key cannot be empty");
  // Keys are joined by "," in an attestation's id: a list of keys given as one is refused.
  expect_error(attest_push_keys(repo_, "secret", Keys{ka_ + "," + kb_}),
               ka_ + "," + kb_ +
                   " is not a verify key (not the base64 of an Ed25519 public key); give the "
                   "base64 verify key that txq info shows as verify_key",
               ErrorCode::Usage);
  // An empty key list is valid, so here and in the next call the refusal can only come from the
  // realm.
  expect_error(attest_push_keys(repo_, "local", Keys{}),
               "push attestation cannot target local realm local: local realms never leave this "
               "clone",
               ErrorCode::Policy);
  expect_error(
      attest_push_keys(repo_, "theirs", Keys{}),
      "--sign requires the realm creator for realm theirs in this alpha; use local policy instead",
      ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(Attestations, OnlyValidCreatorSignedAttestationsCompeteAndCount) {
  const SigningIdentity own = value_of_identity();
  OtherSigner mallory("mallory");
  // Two records with sequence 4 can't come from `attest_push_keys`, which takes the highest plus
  // one under the store lock; appending them directly sets up the tie.
  const AttestationEnvelope a = append_attestation(private_, 4, own.signer(), {"a"});
  const AttestationEnvelope b = append_attestation(private_, 4, own.signer(), {"b"});
  // Validly signed, so it is reported as unproven, but its 90 must not beat the creator's 4.
  const AttestationEnvelope foreign = append_attestation(private_, 90, mallory.signer());
  // A forged record claiming the creator and a huge sequence: its signature does not verify.
  AttestationEnvelope forged = a;
  forged.sequence = 1000;
  // The id is computed again over the changed sequence while the signature stays the one made for
  // 4. The id therefore matches its content, and the signature check alone has to reject the
  // record.
  forged.id =
      sealing::attestation_record_id(forged.realm_id, forged.sequence, forged.push_keys,
                                     forged.created_at, forged.author.verify_key, forged.signature);
  append({StoreRecord(std::in_place_index<StoreRecord::kAttestation>, forged)});

  const model::AttestationReport current = report("secret");
  ASSERT_EQ(current.attestations.size(), 1u);
  // Equal sequences: the greater id wins.
  EXPECT_EQ(current.attestations[0].push_keys, (a.id > b.id ? Keys{"a"} : Keys{"b"}));
  EXPECT_EQ(current.attestations[0].sequence, 4u);
  // The forged record leaves no message: it fails verification before its author is compared with
  // the creator.
  EXPECT_THAT(current.unproven,
              ::testing::ElementsAre("attestation " + foreign.id +
                                     " in realm secret is signed by " + mallory.verify_key() +
                                     ", not the realm creator; recorded but never enforced"));
  // The realm filter covers the messages too, so the foreign attestation of "secret" doesn't show
  // here.
  EXPECT_TRUE(report("public").attestations.empty());
  EXPECT_TRUE(report("public").unproven.empty());

  // Neither the foreign nor the forged sequence is counted.
  EXPECT_EQ(attest("secret", {ka_}).sequence, 5u);
}

TEST_F(Attestations, TheHighestSequenceHasNoSuccessor) {
  const SigningIdentity own = value_of_identity();
  // Adding 1 to this value would wrap to 0, and a record with sequence 0 would lose to the one
  // already stored.
  append_attestation(private_, std::numeric_limits<std::uint64_t>::max(), own.signer());
  const std::string log_before = log_text();
  auto r = attest_push_keys(repo_, "secret", Keys{ka_});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("highest possible sequence"));
  EXPECT_EQ(log_text(), log_before);
  EXPECT_EQ(report().attestations.at(0).sequence, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace txq::repo
