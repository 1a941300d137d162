// The server's intake of rotation statements: only the realm creator's statement for the next
// generation extends the chain; a forged, skipping or second statement of a generation is refused
// whole.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/sealing/rotation.h"
#include "server/session/session.h"

namespace tessal_server {
namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
using tessal_core::model::RealmRotation;

constexpr std::string_view kRotationRealm = "realm-00000000-0000-4000-8000-000000000001";

// The seed is 32 copies of `fill`, so a fill names the same signer in every run: 1 is the creator
// below, 2 the member.
crypto::SigningKey intake_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}

// `key_fill` picks the new key, so two calls with the same signer and generation but different
// fills give rival statements, such as (creator, 1, 10) and (creator, 1, 13) in the conflict case.
// The time is 100 + generation in 32-bit unsigned arithmetic, so generation 4294967295 wraps to
// 99.
RealmRotation intake_statement(const crypto::SigningKey& by, std::uint32_t generation,
                               std::uint8_t key_fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(key_fill);
  return sealing::sign_realm_rotation(by, kRotationRealm, generation,
                                      crypto::ByteView(key.data(), 32), 100 + generation);
}

TEST(RotationIntake, OnlyTheCreatorsNextStatementExtendsTheChain) {
  const crypto::SigningKey creator = intake_key(1);
  const crypto::SigningKey member = intake_key(2);
  const std::string creator_vk = crypto::encode(creator.verifying_key().bytes());
  const RealmRotation g1 = intake_statement(creator, 1, 10);
  const RealmRotation g2 = intake_statement(creator, 2, 11);
  RealmRotation tampered = g2;
  // Only the commitment is swapped, for the one of key 12; the signature is still the one made
  // over key 11.
  tampered.key_commitment = intake_statement(creator, 2, 12).key_commitment;
  // A statement that names whom it left out signs them: one taken off is another statement.
  const std::array<std::uint8_t, 32> key3{};
  // The ids are given out of order on purpose: the check after the loop expects the signed
  // statement to hold them sorted.
  RealmRotation leaving = sealing::sign_realm_rotation(
      creator, kRotationRealm, 1, crypto::ByteView(key3), 7, {"ssh-b", "ssh-a"});
  RealmRotation forgiven = leaving;
  // Drops "ssh-a" but keeps the signature made over both ids, so it must fail to verify although
  // `leaving` itself is accepted.
  forgiven.revoked = {"ssh-b"};
  RealmRotation other_realm = g1;
  other_realm.realm_id = "realm-00000000-0000-4000-8000-000000000002";

  struct Case {
    const char* name;
    std::vector<RealmRotation> held;
    std::vector<RealmRotation> offered;
    std::size_t chain;  // the chain's length when taken in
    // Empty means the offer is accepted. When it is set, `chain` is not looked at, so the 0 in
    // those rows carries no meaning.
    std::optional<tessal_core::ErrorCode> refused;
  };
  // `chain` counts held and added statements together, without duplicates: holding g1 and being
  // offered g1 and g2 gives 2, not 3. Offering g2 alone to an empty chain is refused, since
  // generation 1 is missing, yet g2 and g1 offered together are accepted in that order.
  const std::vector<Case> cases = {
      {"nothing offered", {g1}, {}, 1, std::nullopt},
      {"the next generation", {}, {g1}, 1, std::nullopt},
      {"two at once, in any order", {}, {g2, g1}, 2, std::nullopt},
      {"a replay of what is held", {g1}, {g1, g2}, 2, std::nullopt},
      {"a generation skipped", {}, {g2}, 0, tessal_core::ErrorCode::Policy},
      {"generation 0", {}, {intake_statement(creator, 0, 9)}, 0, tessal_core::ErrorCode::Policy},
      {"a member's statement",
       {},
       {intake_statement(member, 1, 10)},
       0,
       tessal_core::ErrorCode::Verification},
      {"a commitment changed after signing",
       {g1},
       {tampered},
       0,
       tessal_core::ErrorCode::Verification},
      {"another realm's statement", {}, {other_realm}, 0, tessal_core::ErrorCode::Verification},
      {"the revoked it names", {}, {leaving}, 1, std::nullopt},
      {"a revoked id taken off after signing",
       {},
       {forgiven},
       0,
       tessal_core::ErrorCode::Verification},
      {"a second key for a held generation",
       {g1},
       {intake_statement(creator, 1, 13)},
       0,
       tessal_core::ErrorCode::Conflict},
      {"the largest generation",
       {},
       {intake_statement(creator, 4294967295u, 9)},
       0,
       tessal_core::ErrorCode::Policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = extend_rotations(c.held, c.offered, kRotationRealm, creator_vk);
    if (c.refused) {
      // Has to be an ASSERT: std::get on the next line would throw if the variant held the chain
      // instead.
      ASSERT_TRUE(std::holds_alternative<Refusal>(out));
      EXPECT_EQ(std::get<Refusal>(out).code, *c.refused) << std::get<Refusal>(out).message;
      // The wording is part of what is tested: each refusal must tell the client that the push
      // left nothing behind.
      EXPECT_NE(std::get<Refusal>(out).message.find("nothing was stored"), std::string::npos)
          << std::get<Refusal>(out).message;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<RealmRotation>>(out))
          << std::get<Refusal>(out).message;
      // Only the length is compared, so the order of the returned statements is not covered here.
      EXPECT_EQ(std::get<0>(out).size(), c.chain);
    }
  }
  EXPECT_EQ(leaving.revoked, (std::vector<std::string>{"ssh-a", "ssh-b"})) << "sorted once";
  // A realm without a known creator takes no statement.
  EXPECT_TRUE(std::holds_alternative<Refusal>(extend_rotations({}, {{g1}}, kRotationRealm, "")));
}

}  // namespace
}  // namespace tessal_server
