/*
 * Checks which grants of a realm check_realm_membership lets stand and which revocations it
 * reports as unverified, given a membership and the text of the root's public key. The first test
 * signs four grants afresh for each case, some with the root and some with a key handed out by an
 * earlier grant, then applies one edit and compares the standing ids. It also derives the keys
 * again from the root with standing_grant_keys and compares them with those returned at signing.
 * The second test does the same kind of check for signed, altered and wrongly signed revocations.
 */
#include "core/sealing/membership.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"

namespace tessal_core::sealing {

using crypto::encode;
using crypto::new_signing_key;
using crypto::SigningKey;

namespace {

constexpr std::string_view kRealm = "realm-1";

// The key text is built from the id, so different ids get different keys: "bob" gives "ssh-ed25519
// AAAAbob". The grant comes back unsigned and needs sign_realm_grant before it can stand.
model::RealmGrant grant_to(const std::string& id, std::int64_t at) {
  model::RealmGrant g;
  g.recipient.id = id;
  g.recipient.kind = "ssh";
  g.recipient.public_key = "ssh-ed25519 AAAA" + id;
  g.granted_at = at;
  return g;
}

// The owner (the root) grants ann; ann grants her own key, which grants onward; bob is granted by
// the root too. Each case edits that membership as someone who can write the file would, and
// names the grants that must still stand.
struct ChainCase {
  const char* name;
  // Runs after the four grants are signed, so an altered grant keeps its old signature unless the
  // edit signs it again.
  std::function<void(model::RealmMembership&, const SigningKey& stranger)> edit;
  std::set<std::string> standing;
};

TEST(MembershipChain, AGrantStandsOnlyAlongSignedGrantsFromTheRoot) {
  const ChainCase cases[] = {
      {"as made", [](auto&, const auto&) {}, {"ann", "ann-own", "onward", "bob"}},
      {"the first hop revoked",
       [](model::RealmMembership& m, const auto&) {
         // The recipient is read from the grant, so this has to come before the erase, after which
         // at() would throw. The key handed to ann signed ann-own, and ann-own's signed onward, so
         // both fall with her.
         m.revoked["ann"] = model::RealmRevocation{m.granted.at("ann").recipient, 9, std::nullopt};
         m.granted.erase("ann");
       },
       {"bob"}},
      {"a grant signed by a key nobody handed on",
       [](model::RealmMembership& m, const SigningKey& stranger) {
         model::RealmGrant g = grant_to("eve", 5);
         // The signature matches its signer, but that signer is neither the root nor a key handed
         // out by a standing grant.
         sign_realm_grant(stranger, kRealm, g);
         m.granted["eve"] = g;
       },
       {"ann", "ann-own", "onward", "bob"}},
      {"an unsigned grant",
       [](model::RealmMembership& m, const auto&) { m.granted["eve"] = grant_to("eve", 5); },
       {"ann", "ann-own", "onward", "bob"}},
      {"a signed grant pointed at another key",
       [](model::RealmMembership& m, const auto&) {
         // Bob's signature was made over the old key text and no longer fits. The chain through
         // ann does not pass through bob, so it is untouched.
         m.granted.at("bob").recipient.public_key = "ssh-ed25519 AAAAeve";
       },
       {"ann", "ann-own", "onward"}},
      {"a signed grant moved under another id",
       [](model::RealmMembership& m, const auto&) {
         // The copy still names bob as its recipient while filed under eve, so neither id stands
         // afterwards.
         m.granted["eve"] = m.granted.at("bob");
         m.granted.erase("bob");
       },
       {"ann", "ann-own", "onward"}},
      {"a grant signed by its own handed key",
       [](model::RealmMembership& m, const auto&) {
         model::RealmGrant g = grant_to("eve", 5);
         const SigningKey self = realm_grant_key(new_signing_key(), kRealm, "eve", 5);
         sign_realm_grant(self, kRealm, g);
         // Set after signing, so that the grant names its own handed key as signer. Such a grant
         // leads back to itself and never reaches the root.
         g.signed_by = g.grant_key;
         m.granted["eve"] = g;
       },
       {"ann", "ann-own", "onward", "bob"}},
  };
  for (const ChainCase& c : cases) {
    const SigningKey root = new_signing_key();
    const SigningKey stranger = new_signing_key();
    model::RealmMembership m;
    std::map<std::string, SigningKey> handed;
    auto add = [&](const std::string& id, const SigningKey& by) {
      model::RealmGrant g = grant_to(id, 100);
      // Signing writes into g and returns the key handed to the recipient. It must come before g
      // is stored, or the map would hold an unsigned copy.
      handed.emplace(id, sign_realm_grant(by, kRealm, g));
      m.granted[id] = g;
    };
    // The order matters, because handed.at() throws unless the signer's own grant was added
    // earlier.
    add("ann", root);
    add("ann-own", handed.at("ann"));
    add("onward", handed.at("ann-own"));
    add("bob", root);
    c.edit(m, stranger);
    const std::string root_text = encode(root.verifying_key().bytes());
    const MembershipCheck check = check_realm_membership(m, kRealm, root_text);
    EXPECT_EQ(check.standing, c.standing) << c.name;
    // Whoever holds the root hands every standing grant the key it was handed when made.
    for (const auto& [id, key] : standing_grant_keys(m, kRealm, root, check.standing)) {
      EXPECT_EQ(key.verifying_key(), handed.at(id).verifying_key()) << c.name << " " << id;
    }
    EXPECT_TRUE(check_realm_membership(m, kRealm, "").standing.empty()) << c.name;
  }
}

TEST(MembershipChain, ARevocationCountsOnlyFromAStandingSigner) {
  const SigningKey root = new_signing_key();
  model::RealmMembership m;
  model::RealmRevocation by_root{{"ann", "ssh", "k", 1}, 5, "left"};
  sign_realm_revocation(root, kRealm, by_root);
  // This copy keeps the root's signature, which was made over the reason "left" and the recipient
  // ann.
  model::RealmRevocation forged = by_root;
  forged.reason = "changed";
  model::RealmRevocation by_stranger{{"eve", "ssh", "k2", 1}, 5, std::nullopt};
  sign_realm_revocation(new_signing_key(), kRealm, by_stranger);
  m.revoked = {{"ann", by_root}, {"bob", forged}, {"eve", by_stranger}};
  // Makes the recipient agree with its map key, so that the two ids do not contradict each other.
  m.revoked.at("bob").recipient.id = "bob";
  const MembershipCheck check =
      check_realm_membership(m, kRealm, encode(root.verifying_key().bytes()));
  // Ann's revocation is as the root signed it, so it is not listed. No grants exist here, so the
  // root is the one signer that can count, and eve's was signed by another key.
  EXPECT_EQ(check.unverified_revocations, (std::set<std::string>{"bob", "eve"}));
}

}  // namespace
}  // namespace tessal_core::sealing
