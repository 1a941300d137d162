// The operations only servers use: realm introductions checked on their own, the push-log chain
// and the signed heads.
#include <gtest/gtest.h>

#include "core/sealing/envelopes.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_sync {
namespace {

using tessal_core::model::RealmKind;

// Makes an introduction that passes validation, for the tests to spoil. Pass only Public or
// Private: any other kind would be signed as "private".
RealmIntro signed_intro(RealmKind kind) {
  auto key = testing::fixed_key(3);
  RealmIntro intro;
  intro.realm_id = "realm-x";
  intro.kind = kind;
  intro.created_at = 5;
  intro.created_by = testing::key_text(key);
  const char* kind_text = kind == RealmKind::Public ? "public" : "private";
  intro.creator_sig = tessal_core::sealing::sign_realm_intro(key, "realm-x", kind_text, 5);
  // The name is not passed to the signing call, so removing or adding one later leaves the
  // signature valid and reaches the rules about names.
  if (kind == RealmKind::Public) intro.name = "n";
  return intro;
}

// Where a row breaks several rules at once, the expected text shows which is tested first.
TEST(RealmIntroValidate, FirstFailureWins) {
  struct Case {
    std::string name;
    RealmIntro intro;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases;
  cases.push_back({"public", signed_intro(RealmKind::Public), ""});
  cases.push_back({"private", signed_intro(RealmKind::Private), ""});
  // `c` is reused: each block starts from a newly signed value, and the table keeps its own copy.
  RealmIntro c = signed_intro(RealmKind::Public);
  // Breaks two rules, no name and a sealed manifest; the message expected is the one about the
  // name, so that rule comes first.
  c.name.reset();
  c.sealed_manifest = "m";
  cases.push_back({"public unnamed", c, "public realm introduction must carry its plaintext name"});
  c = signed_intro(RealmKind::Public);
  c.sealed_manifest = "m";
  cases.push_back(
      {"public sealed", c, "public realm introduction must not carry a sealed manifest"});
  c = signed_intro(RealmKind::Private);
  // Again two faults: the plaintext name is reported ahead of the realm key.
  c.name = "n";
  c.realm_key = "k";
  cases.push_back(
      {"private named", c, "private realm introduction must not carry a plaintext name"});
  c = signed_intro(RealmKind::Private);
  c.realm_key = "k";
  cases.push_back({"private keyed", c, "private realm introduction must not carry a realm key"});
  c = signed_intro(RealmKind::Public);
  // The signature was made for "public", yet the message expected is the one about local realms,
  // not the signature's.
  c.kind = RealmKind::Local;
  cases.push_back({"local", c, "local realms never leave a clone"});
  c = signed_intro(RealmKind::Public);
  c.kind = RealmKind::Private;
  // Without this the rule against a named private realm would answer first and the signature would
  // not be reached.
  c.name.reset();
  cases.push_back(
      {"kind changed after signing", c, "realm introduction signature failed verification"});
  c = signed_intro(RealmKind::Public);
  c.creator_sig.reset();
  // With no signature present the introduction is valid, even though this text could not be read
  // as a key.
  c.created_by = "not a key";
  cases.push_back({"unsigned", c, ""});
  for (const Case& k : cases) {
    Status s = k.intro.validate();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), k.error) << k.name;
  }
}

TEST(LogChain, EntriesChainAndHeadsNameTheirRepository) {
  auto key = testing::fixed_key(4);
  // The certificates follow each other: the first ends at digest "a", where the second begins.
  PushCert c1 = sign_push_cert(key, "repo-a", "realm-x", "b", "a", 1, 10);
  PushCert c2 = sign_push_cert(key, "repo-a", "realm-x", "a", "c", 1, 11);
  // With no previous entry the chain starts at index 0 and takes the fixed genesis text as its
  // previous digest.
  auto first = chain_log_entry(std::nullopt, c1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(first->prev_blake3, "tessal-log-genesis-v1");
  auto second = chain_log_entry(*first, c2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(second->prev_blake3, first->entry_blake3);
  // Same predecessor, other certificate: the digest must differ. The next line repeats the second
  // entry's inputs and must reproduce its digest.
  EXPECT_NE(chain_log_entry(*first, c1)->entry_blake3, second->entry_blake3);
  EXPECT_EQ(chain_log_entry(*first, c2)->entry_blake3, second->entry_blake3);
  std::vector<LogEntry> log = {*first, *second};
  EXPECT_TRUE(verify_log_chain(log).ok());

  auto server = testing::fixed_key(5);
  SignedLogHead head = sign_log_head(server, "repo-a", "realm-x", *second);
  EXPECT_EQ(head.index, 1u);
  EXPECT_TRUE(verify_log_head(head, testing::key_text(server)).ok());
  // The repository id is a signed field, so the unchanged signature stops matching.
  head.repo_id = "repo-b";
  EXPECT_FALSE(verify_log_head(head, testing::key_text(server)).ok());
}

TEST(ClientAuth, OuterMessageAndKeyErrors) {
  auto key = testing::fixed_key(6);
  // "K" need not be a real key: on this path the remote key is only a text inside the payload.
  ClientAuth good = sign_client_auth(key, "ch", "repo-a", "K");
  EXPECT_TRUE(verify_client_auth(good, "ch", "repo-a", "K").ok());
  struct Case {
    ClientAuth auth;
    std::string error;
  };
  // Each row is checked against the challenge "other", so even the genuine signature fails. The
  // unreadable key still reports its own error, since it is read before the signature. The last
  // signature is too short to hold 64 bytes.
  const Case cases[] = {
      {{good.verify_key, good.signature}, "client authentication signature failed verification"},
      {{"@@", good.signature}, "invalid base64 data"},
      {{good.verify_key, "c2hvcnQ"}, "client authentication signature failed verification"},
  };
  for (const Case& c : cases) {
    Status s = verify_client_auth(c.auth, "other", "repo-a", "K");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// A link proof holds for the challenge and the account it was made for, and no other.
TEST(WebLink, ProofBindsChallengeAndAccount) {
  auto key = testing::fixed_key(7);
  WebLinkProof good = sign_web_link(key, "ch", "account-a");
  EXPECT_TRUE(verify_web_link(good, "ch", "account-a").ok());
  // `has_cause` tells a message wrapped around another error from one that stands alone.
  struct Case {
    WebLinkProof proof;
    std::string challenge, account;
    std::string error;
    bool has_cause;
  };
  const char* kFailed = "web account link signature failed verification";
  // The third row swaps the two texts, which shows that their order is signed too. A key of the
  // wrong length is a single error passed on as it is, hence no cause; the unreadable base64 key
  // brings a cause of its own.
  const Case cases[] = {
      {good, "other", "account-a", kFailed, true},
      {good, "ch", "account-b", kFailed, true},
      {good, "account-a", "ch", kFailed, true},
      {{good.verify_key, "c2hvcnQ"}, "ch", "account-a", kFailed, true},
      {{"@@", good.signature}, "ch", "account-a", "invalid base64 data", true},
      {{"AAAA", good.signature}, "ch", "account-a", "verify key must be 32 bytes", false},
  };
  for (const Case& c : cases) {
    Status s = verify_web_link(c.proof, c.challenge, c.account);
    ASSERT_FALSE(s.ok()) << c.challenge << " " << c.account;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(!s.error().causes().empty(), c.has_cause) << c.error;
  }
}

}  // namespace
}  // namespace tessal_sync
