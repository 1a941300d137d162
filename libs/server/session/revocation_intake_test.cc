// The server's intake of the realm creator's revocation statements: each offered statement must
// be the creator's, of this realm, in form and verify, or the push is refused whole and the realm
// keeps what it held; of a recipient's statements the latest is kept, whatever order they come in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/model/keychain.h"
#include "core/sealing/revocation_statement.h"
#include "platform/testing/test_util.h"
#include "server/session/session.h"
#include "server/testing/records.h"
#include "server/testing/serve_driver.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_server {
namespace {

namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
namespace sync = tessal_sync;
using tessal_core::model::RealmRevocationStatement;

constexpr std::string_view kRevocRealm = "realm-team";
constexpr std::string_view kRevocOtherRealm = "realm-else";
constexpr std::string_view kRevocRepo = "repo-a";

RealmRevocationStatement revoc_statement(const crypto::SigningKey& by, std::string_view realm,
                                         std::string_view key_text, std::int64_t at,
                                         bool lifted = false) {
  return sealing::sign_revocation_statement(
      by, realm, tessal_core::model::device_recipient_id(key_text), "device", key_text, at, lifted);
}

TEST(RevocationIntake, OnlyTheCreatorsStatementsOfThisRealmAreTakenAndTheLatestHolds) {
  const crypto::SigningKey creator = tessal_sync::testing::fixed_key(1);
  const crypto::SigningKey member = tessal_sync::testing::fixed_key(2);
  const std::string creator_vk = crypto::encode(creator.verifying_key().bytes());
  const RealmRevocationStatement revoked = revoc_statement(creator, kRevocRealm, "age1rogue", 100);
  const RealmRevocationStatement lifted =
      revoc_statement(creator, kRevocRealm, "age1rogue", 101, true);
  const RealmRevocationStatement other = revoc_statement(creator, kRevocRealm, "age1other", 50);
  RealmRevocationStatement forged = revoked;
  forged.at = 200;  // a later time the signature does not cover: would undo a lift
  RealmRevocationStatement renamed = revoc_statement(creator, kRevocOtherRealm, "age1rogue", 300);
  // A member (revoked or not) naming the creator's own key.
  const RealmRevocationStatement by_member =
      revoc_statement(member, kRevocRealm, "age1creatorsdevice", 300);
  // Signed, but its id is not its key's: a statement naming one key would revoke another.
  RealmRevocationStatement misnamed = sealing::sign_revocation_statement(
      creator, kRevocRealm, tessal_core::model::device_recipient_id("age1else"), "device",
      "age1rogue", 300, false);
  RealmRevocationStatement bad_kind =
      sealing::sign_revocation_statement(creator, kRevocRealm, "ssh-0000", "age", "k", 300, false);

  struct Case {
    const char* name;
    std::vector<RealmRevocationStatement> held;
    std::vector<RealmRevocationStatement> offered;
    std::vector<RealmRevocationStatement> kept;  // when taken in
    bool refused;
  };
  const Case cases[] = {
      {"a first statement", {}, {revoked}, {revoked}, false},
      {"the lift replaces the revocation", {revoked}, {lifted}, {lifted}, false},
      {"a replayed revocation leaves the lift", {lifted}, {revoked}, {lifted}, false},
      {"both at once, in either order", {}, {lifted, revoked}, {lifted}, false},
      {"one statement per recipient", {other}, {revoked}, {other, revoked}, false},
      {"the same statement again", {revoked}, {revoked}, {revoked}, false},
      {"a forged time", {revoked}, {forged}, {}, true},
      {"another realm's statement", {}, {renamed}, {}, true},
      {"a member's statement", {}, {by_member}, {}, true},
      {"an id that is not its key's", {}, {misnamed}, {}, true},
      {"a kind out of form", {}, {bad_kind}, {}, true},
      {"a good statement beside a bad one", {}, {revoked, by_member}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = take_revocations(c.held, c.offered, kRevocRealm, creator_vk);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(out));
      EXPECT_EQ(std::get<Refusal>(out).code, tessal_core::ErrorCode::Verification);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<RealmRevocationStatement>>(out))
        << std::get<Refusal>(out).message;
    std::vector<RealmRevocationStatement> want = c.kept;
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return a.recipient_id < b.recipient_id; });
    EXPECT_EQ(std::get<0>(out), want);
  }
}

class RevocationIntakeSession : public ::testing::Test {
 protected:
  void SetUp() override { testing::open_root(root()); }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path realm_dir() const { return root() / "repos" / kRevocRepo / "realms" / kRevocRealm; }
  std::string realm_file(std::string_view name) const {
    return txq::platform::testing::slurp(realm_dir() / name);
  }

  // push_realm with the introduction and the lines; the certificate follows a receipt. Returns
  // the error code of the refusal, or empty when the push was committed.
  std::string push(testing::ServeSession& s, const crypto::SigningKey& key,
                   const sync::RealmIntro& intro, const std::vector<std::string>& lines) {
    EXPECT_TRUE(s.send_msg(
        sync::Request(sync::request::PushRealm{std::string(kRevocRealm), intro, std::nullopt})));
    std::string reply = s.recv().value_or("");
    if (auto frame = tessal_core::json::from_str<sync::ErrorFrame>(reply); frame.ok()) {
      return frame->error.code;
    }
    auto frames = testing::frames_of(lines);
    EXPECT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()}));
    for (const auto& f : frames) EXPECT_TRUE(s.send_msg(f));
    EXPECT_TRUE(s.send_msg(sync::PackEnd{true, frames.size()}));
    auto receipt = s.recv_msg<sync::PushReceipt>();
    sync::PushCert cert = sync::sign_push_cert(
        key, kRevocRepo, kRevocRealm, receipt.before_manifest_blake3, receipt.after_manifest_blake3,
        receipt.records_added, 1700000100, sync::ManifestForm::kFlat);
    EXPECT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
    reply = s.recv().value_or("");
    EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply;
    return "";
  }

  txq::platform::testing::ScratchDir scratch_;
  crypto::SigningKey alice_ = tessal_sync::testing::fixed_key(1);
  crypto::SigningKey mallory_ = tessal_sync::testing::fixed_key(3);
};

// A crafted statement pushed by a client that skips every check of the client's own is refused
// with nothing changed, on a new realm and on one held; the creator's statement, pushed alone or
// by another member who forwards it, is kept and told in the summaries.
TEST_F(RevocationIntakeSession, CraftedStatementsAreRefusedAndTheCreatorsAreKept) {
  const sync::RealmIntro intro = testing::public_intro(kRevocRealm, alice_);
  const RealmRevocationStatement good = revoc_statement(alice_, kRevocRealm, "age1rogue", 100);
  RealmRevocationStatement forged = good;
  forged.lifted = true;
  const std::vector<RealmRevocationStatement> crafted = {
      forged, revoc_statement(alice_, kRevocOtherRealm, "age1rogue", 100),
      revoc_statement(mallory_, kRevocRealm, "age1creator", 100)};

  testing::ServeSession s(root(), kRevocRepo);
  s.hello(kRevocRepo);
  ASSERT_TRUE(s.auth(mallory_));
  for (const RealmRevocationStatement& statement : crafted) {
    sync::RealmIntro with = intro;
    with.revocations = {statement};
    EXPECT_EQ(push(s, mallory_, with, {testing::content_line(kRevocRealm, "new")}), "verification");
  }
  EXPECT_FALSE(fs::exists(realm_dir()));

  ASSERT_TRUE(push(s, mallory_, intro, {testing::content_line(kRevocRealm, "first")}).empty());
  const std::string realm_json = realm_file("realm.json");
  const std::string segment = realm_file("segment.txqs");
  for (const RealmRevocationStatement& statement : crafted) {
    sync::RealmIntro with = intro;
    with.revocations = {good, statement};
    EXPECT_EQ(push(s, mallory_, with, {testing::content_line(kRevocRealm, "more")}),
              "verification");
    EXPECT_EQ(realm_file("realm.json"), realm_json);
    EXPECT_EQ(realm_file("segment.txqs"), segment);
  }

  // Forwarded by a pusher who is not the creator, and with no record: still the creator's word.
  sync::RealmIntro with = intro;
  with.revocations = {good};
  ASSERT_TRUE(push(s, mallory_, with, {}).empty());
  EXPECT_EQ(realm_file("segment.txqs"), segment);
  ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
  auto summaries = s.recv_msg<sync::SummariesResponse>();
  ASSERT_EQ(summaries.summaries.size(), 1u);
  EXPECT_EQ(summaries.summaries[0].revocations, std::vector<RealmRevocationStatement>{good});
  EXPECT_EQ(s.finish().code, 0);
}

}  // namespace
}  // namespace tessal_server
