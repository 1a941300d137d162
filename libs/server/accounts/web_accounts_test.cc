// The account layer in memory: sessions, one-time challenges, the session cookie, and the two
// writes that look at every stored account first (registration and key links).
#include "server/accounts/web_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "platform/testing/test_util.h"
#include "sync/payloads.h"

namespace tessal_server::accounts {
namespace {

namespace crypto = tessal_core::crypto;
using txq::platform::testing::ScratchDir;
using txq::platform::testing::slurp;

// Exercises the session and challenge tables, the cookie helpers, and the writes that register
// accounts and link keys. The tests on the WebAccountsTest fixture work on a fresh scratch
// directory of account files and on a clock read from now_, so that things expire by adding
// seconds and not by waiting. Refused links are checked by comparing the bytes of the account
// files before and after, accepted ones by loading the accounts again. Signing keys are made anew
// in each run, and the proofs are real signatures over a challenge and an account id.
bool all_of_alphabet(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

class WebAccountsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so dir_ must stay above layer_,
  // whose store path is taken from it.
  WebAccountsTest() : layer_(AccountStore(dir_.path() / "accounts"), {true, "https://e.org"}) {
    // The lambda reads now_ at each call, so a change to now_ takes effect at once. It is set in
    // the constructor's body, when now_ already has its value.
    layer_.set_clock([this] { return now_; });
  }

  // Builds an account in memory with one passkey and saves nothing; a test stores it through
  // register_account or the store.
  Account account(std::string id, std::string credential) {
    Account a;
    a.id = std::move(id);
    a.name = "N";
    PasskeyCredential c;
    c.credential_id = std::move(credential);
    a.credentials.push_back(c);
    return a;
  }

  ScratchDir dir_;
  WebAccounts layer_;
  std::int64_t now_ = 1700000000;
};

// What a save killed before its rename left is swept while the host runs, not only at its start
// (which spares temporaries younger than a minute): by the first account change, and again ten
// minutes of the host's clock later; a temporary still young, and the accounts, stay.
TEST_F(WebAccountsTest, StaleAccountTemporariesAreSweptWhileServing) {
  const fs::path dir = dir_.path() / "accounts";
  fs::create_directories(dir);
  // With a one-digit n the suffix keeps the 8-4-4-4-12 shape of a UUID.
  auto temporary = [&](int n, bool stale) {
    const fs::path p =
        dir / ("account-a.json.tmp-0000000" + std::to_string(n) + "-0000-4000-8000-000000000000");
    std::ofstream(p) << "partial";
    // Staleness is set on the file itself, since the sweep is not given the layer's clock; now_
    // only decides when a sweep is due.
    if (stale) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return p;
  };
  ASSERT_TRUE(layer_.store().save(account("account-a", "c")).ok());
  const fs::path first = temporary(1, true);
  const fs::path young = temporary(2, false);
  // The returned lock is a temporary released at the end of the statement, so the later calls for
  // the same account do not block. last_sweep_ starts at 0, and 1700000000 - 0 is at least 600, so
  // this first call sweeps.
  layer_.lock_account("account-a");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(young));
  const fs::path second = temporary(3, true);
  // Only 60 seconds since the last sweep, below the interval of 600.
  now_ += 60;
  layer_.lock_account("account-a");
  EXPECT_TRUE(fs::exists(second)) << "swept again within ten minutes";
  // Now 660 seconds since the last sweep: a call that does not sweep leaves last_sweep_ as it was.
  now_ += 600;
  layer_.lock_account("account-a");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(dir / "account-a.json"));
}

TEST_F(WebAccountsTest, TokensAndChallengesAre32RandomBytes) {
  std::string token = layer_.open_session("account-a");
  std::string challenge = layer_.mint_challenge(pending::Login{});
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(all_of_alphabet(token, "+/")) << token;
  EXPECT_EQ(crypto::decode(token)->size(), 32u);
  EXPECT_EQ(challenge.size(), 43u);
  // A challenge is in the URL-safe alphabet, a session token in the standard one, hence the
  // different extra characters.
  EXPECT_TRUE(all_of_alphabet(challenge, "-_")) << challenge;
  EXPECT_EQ(crypto::decode_url_safe(challenge)->size(), 32u);
  EXPECT_NE(layer_.open_session("account-a"), token);
}

TEST_F(WebAccountsTest, SessionsLastFourteenDaysAndCloseOnRequest) {
  std::string token = layer_.open_session("account-a");
  std::string second = layer_.open_session("account-a");
  // One second short of expires_at. The next step makes the two equal, and a session is valid only
  // while expires_at is greater than the time.
  now_ += kSessionLifetime - 1;
  EXPECT_EQ(layer_.session_account(token), "account-a");
  now_ += 1;
  EXPECT_EQ(layer_.session_account(token), std::nullopt);
  EXPECT_EQ(layer_.session_account("unknown"), std::nullopt);
  // Reading an expired session does not erase it; only the next open_session does. Turning the
  // clock back therefore makes both valid again, and the null for `second` below can only come
  // from closing it.
  now_ -= 10;
  layer_.close_session(second);
  layer_.close_session("unknown");
  EXPECT_EQ(layer_.session_account(second), std::nullopt);
  EXPECT_EQ(layer_.session_account(token), "account-a");
}

TEST_F(WebAccountsTest, ChallengesAreTakenOnceWithinTenMinutes) {
  std::string login = layer_.mint_challenge(pending::Login{});
  std::string link = layer_.mint_challenge(pending::Link{"account-a"});
  std::string late = layer_.mint_challenge(pending::Registration{"account-b", "Bea"});
  auto taken = layer_.take_challenge(link);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<pending::Link>(*taken).account_id, "account-a");
  EXPECT_FALSE(layer_.take_challenge(link));
  // At 599 seconds a challenge is still good; at 600 it is not.
  now_ += kChallengeLifetime - 1;
  EXPECT_TRUE(std::holds_alternative<pending::Login>(*layer_.take_challenge(login)));
  now_ += 1;
  // challenge_count counts entries as they stand, expired ones included; they go when taken or at
  // the next mint.
  EXPECT_EQ(layer_.challenge_count(), 1u);
  EXPECT_FALSE(layer_.take_challenge(late));  // expired, and gone
  EXPECT_EQ(layer_.challenge_count(), 0u);
}

TEST_F(WebAccountsTest, AFloodOfChallengesKeepsTheTableBounded) {
  std::vector<std::string> minted;
  for (int i = 0; i < 10000; ++i) {
    // The clock moves once per thousand mints, ten seconds in all, so nothing expires and only the
    // cap holds the table down. The steps also give the challenges different ages, as the eviction
    // goes by expires_at.
    if (i % 1000 == 0) ++now_;
    minted.push_back(layer_.mint_challenge(pending::Registration{"account-x", "a name"}));
    ASSERT_LE(layer_.challenge_count(), kMaxChallenges);
  }
  EXPECT_EQ(layer_.challenge_count(), kMaxChallenges);
  // The newest stay; the oldest made room for them.
  EXPECT_TRUE(layer_.take_challenge(minted.back()));
  // 10000 - 4096 = 5904 challenges were evicted, more than the thousand of the first second. Among
  // challenges of one second the order of eviction is not fixed, so only the two ends are checked.
  EXPECT_FALSE(layer_.take_challenge(minted.front()));
  // Once they expire, the next mint sweeps them all.
  now_ += kChallengeLifetime;
  // The last thousand were minted exactly kChallengeLifetime ago, and expiry includes that second.
  layer_.mint_challenge(pending::Login{});
  EXPECT_EQ(layer_.challenge_count(), 1u);
}

TEST(SessionCookie, ReadsTheFirstNonEmptyValueAsItStands) {
  // The name must match exactly, in case and with no space before "=". The piece is split at its
  // first "=", so a value keeps its own "=" signs and quotes. Trimming covers Unicode white space
  // too: the bytes in the "nbsp" row are U+00A0 and U+2003.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"txq_session=abc", "abc"},
      {"a=1; txq_session=abc; b=2", "abc"},
      {"  txq_session=abc\t ;x=1", "abc"},
      {"txq_session=; txq_session=second", "second"},
      {"TXQ_SESSION=abc", std::nullopt},
      {"txq_session =abc", std::nullopt},
      {"txq_session=a+b/c==", "a+b/c=="},
      {"txq_session=\"quoted\"", "\"quoted\""},
      {"\xc2\xa0txq_session=nbsp\xe2\x80\x83", "nbsp"},
      {"other; txq_session", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    // The second argument is left at its default, false, so the plain cookie name is looked for.
    EXPECT_EQ(session_token_from_cookie(header), want) << header.value_or("(none)");
  }
  // The token goes into the header unescaped, and 14 days of 86400 seconds make 1209600.
  EXPECT_EQ(session_cookie("T+/", false),
            "txq_session=T+/; Path=/; HttpOnly; SameSite=Strict; Max-Age=1209600");
  EXPECT_EQ(session_cookie("T", true),
            "__Host-txq_session=T; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=1209600");
}

// Behind an https origin only the "__Host-" cookie names a session; a plain one is some other
// site's. Either way every value of the session cookie is found, so that a second one (planted
// for a longer path, or through a sibling's Domain) is seen and the request refused.
TEST(SessionCookie, EveryValueOfTheSessionCookieByTheOriginsScheme) {
  struct Case {
    std::optional<std::string> header;
    bool secure;
    std::vector<std::string> values;
  };
  // The scheme picks the one name that is looked for, and the other name is passed over. An empty
  // value is not counted, so a cleared cookie beside a live one does not look like two sessions.
  const Case cases[] = {
      {"txq_session=mine", false, {"mine"}},
      {"txq_session=planted; txq_session=mine", false, {"planted", "mine"}},
      {"txq_session=; txq_session=mine", false, {"mine"}},
      {"__Host-txq_session=mine", false, {}},
      {"__Host-txq_session=mine", true, {"mine"}},
      {"txq_session=planted; __Host-txq_session=mine", true, {"mine"}},
      {"__Host-txq_session=a; x=1; __Host-txq_session=b", true, {"a", "b"}},
      {"__host-txq_session=a", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_cookie_values(c.header, c.secure), c.values)
        << c.header.value_or("(none)") << (c.secure ? " (https)" : " (http)");
  }
  EXPECT_EQ(cleared_session_cookie(false), kClearedSessionCookie);
  EXPECT_EQ(cleared_session_cookie(true),
            "__Host-txq_session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0");
}

TEST(Base64Url, IsStrict) {
  EXPECT_EQ(*b64url("AQID"), (Bytes{1, 2, 3}));
  // The characters stand for 62, 63 and 60: 111110 111111 111100, which is 0xfb, 0xff and two
  // spare zero bits.
  EXPECT_EQ(*b64url("-_8"), (Bytes{0xfb, 0xff}));
  // Padding, the standard alphabet and a space are refused, and so is text that is no exact
  // encoding: "AQJ" leaves the spare bits 01 where they must be zero, and "A" has too few bits for
  // one byte.
  for (std::string_view bad : {"AQID=", "AQ==", "+/8", "AQJ", "A", "AQ ID"}) {
    Result<Bytes> r = b64url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid base64url data") << bad;
    // b64url replaces only the top message; the decoder's own fault stays below it as a cause.
    EXPECT_FALSE(r.error().causes().empty()) << bad;
  }
}

TEST(WebAccountsOpen, NeedsAnEnabledConfiguration) {
  for (const char* file : {"", "{}", R"({"enabled": false})", "not json"}) {
    ScratchDir dir;
    // The empty string stands for no file at all. The stream is a temporary, so the text is
    // flushed and closed before open reads it.
    if (*file != '\0') std::ofstream(dir.path() / "accounts.json") << file;
    EXPECT_EQ(WebAccounts::open(dir.path()), nullptr) << file;
  }
  ScratchDir dir;
  std::ofstream(dir.path() / "accounts.json") << R"({"enabled": true, "origin": "https://e"})";
  auto layer = WebAccounts::open(dir.path());
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->https());
  EXPECT_EQ(layer->store().dir(), dir.path() / "accounts");
}

TEST_F(WebAccountsTest, RegistrationRefusesAPasskeyStoredAnywhere) {
  ASSERT_TRUE(layer_.register_account(account("account-a", "cred-1")).ok());
  Account b = account("account-b", "cred-2");
  // One new passkey and one already taken: a single match refuses the whole account. The nameless
  // account only lends its credential.
  b.credentials.push_back(account("", "cred-1").credentials[0]);
  Status refused = layer_.register_account(b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "this passkey is already registered here");
  // Every passkey is checked before the save, so a refusal leaves no file.
  EXPECT_FALSE(layer_.store().load("account-b")->has_value());

  // The passkeys are looked up in the layer's index: an account stored before it was read is in
  // it, one that no longer holds its passkey (its file deleted) is dropped from it, and the
  // passkey's new holder is found.
  ASSERT_TRUE(layer_.find_by_credential("cred-1")->has_value());
  EXPECT_EQ((*layer_.find_by_credential("cred-1"))->id, "account-a");
  // The file goes behind the layer's back, so the index still names account-a until the next
  // lookup loads that account, finds it gone and erases the entry.
  fs::remove(layer_.store().path_of("account-a"));
  EXPECT_FALSE(layer_.find_by_credential("cred-1")->has_value());
  ASSERT_TRUE(layer_.register_account(account("account-c", "cred-1")).ok());
  EXPECT_EQ((*layer_.find_by_credential("cred-1"))->id, "account-c");
  // Refused again, now because the index names account-c.
  EXPECT_FALSE(layer_.register_account(account("account-d", "cred-1")).ok());
  EXPECT_FALSE(layer_.find_by_credential("cred-9")->has_value());
}

TEST(WebAccountsIndex, AccountsStoredBeforeTheFirstLookupAreFound) {
  ScratchDir dir;
  AccountStore store(dir.path() / "accounts");
  Account a;
  a.id = "account-early";
  a.name = "N";
  a.credentials.push_back(PasskeyCredential{"cred-early", "k", -8, 0, false, "s", 0});
  // Saved straight through the store, so no registration tells the index of it.
  ASSERT_TRUE(store.save(a).ok());
  // Constructing the layer reads no passkeys; the index is built from the files inside
  // register_account below.
  WebAccounts layer(store, {true, "https://e.org"});
  Account b = a;
  b.id = "account-late";
  Status refused = layer.register_account(b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "this passkey is already registered here");
}

TEST_F(WebAccountsTest, LinkingChecksTheProofAndWhereTheKeyIsLinked) {
  crypto::SigningKey bob = crypto::new_signing_key();
  Account a = account("account-a", "c-a");
  Account b = account("account-b", "c-b");
  ASSERT_TRUE(layer_.register_account(a).ok());
  ASSERT_TRUE(layer_.register_account(b).ok());
  // The bytes of the file, to show later that refused links wrote nothing.
  std::string saved_a = slurp(layer_.store().path_of("account-a"));

  // A proof for another account, or over another challenge, and a key that is not a key.
  auto refused = [&](Account& who, const tessal_sync::WebLinkProof& proof, std::string_view ch) {
    Status s = layer_.link_key(who, proof, ch);
    EXPECT_FALSE(s.ok());
    return s.ok() ? std::vector<std::string>{} : [&] {
      std::vector<std::string> chain{s.error().message()};
      for (const std::string& c : s.error().causes()) chain.push_back(c);
      return chain;
    }();
  };
  // The proof is signed for account-b but checked against the id of the account passed in,
  // account-a. The challenges here are plain strings: link_key checks the proof against the text
  // it is given and does not look into the challenge table.
  auto other_account = refused(a, tessal_sync::sign_web_link(bob, "ch1", "account-b"), "ch1");
  EXPECT_EQ(other_account.at(0), "web account link signature failed verification");
  ASSERT_GE(other_account.size(), 2u);  // over the verifier's error
  EXPECT_EQ(other_account.back(), "Verification equation was not satisfied");
  auto other_challenge = refused(a, tessal_sync::sign_web_link(bob, "ch0", "account-a"), "ch1");
  EXPECT_EQ(other_challenge.at(0), "web account link signature failed verification");
  tessal_sync::WebLinkProof not_a_key = tessal_sync::sign_web_link(bob, "ch1", "account-a");
  // small_order_key answers false for text that does not decode, so this refusal comes from
  // verify_web_link.
  not_a_key.verify_key = "not base64!";
  EXPECT_EQ(refused(a, not_a_key, "ch1").at(0), "invalid base64 data");
  EXPECT_EQ(slurp(layer_.store().path_of("account-a")), saved_a);

  now_ = 1700000123;
  ASSERT_TRUE(layer_.link_key(a, tessal_sync::sign_web_link(bob, "ch2", "account-a"), "ch2").ok());
  Account stored = **layer_.store().load("account-a");
  ASSERT_EQ(stored.linked_keys.size(), 1u);
  EXPECT_EQ(stored.linked_keys[0].verify_key, crypto::encode(bob.verifying_key().bytes()));
  EXPECT_EQ(stored.linked_keys[0].linked_at, 1700000123);
  // On success link_key hands the saved account back through its argument.
  EXPECT_EQ(stored, a);
  std::string linked_a = slurp(layer_.store().path_of("account-a"));
  std::string saved_b = slurp(layer_.store().path_of("account-b"));

  // The proof itself is good, with a challenge of its own, so it is the list of linked keys that
  // refuses it.
  EXPECT_EQ(refused(a, tessal_sync::sign_web_link(bob, "ch3", "account-a"), "ch3").at(0),
            "this key is already linked to this account");
  // Another key's proof naming Bob's key moves nothing.
  tessal_sync::WebLinkProof posing =
      tessal_sync::sign_web_link(crypto::new_signing_key(), "ch4", "account-b");
  // The signature is checked before the key's holder is looked up, so a borrowed verify key gets
  // no further than that.
  posing.verify_key = crypto::encode(bob.verifying_key().bytes());
  EXPECT_EQ(refused(b, posing, "ch4").at(0), "web account link signature failed verification");
  EXPECT_EQ(slurp(layer_.store().path_of("account-a")), linked_a);
  EXPECT_EQ(slurp(layer_.store().path_of("account-b")), saved_b);
  // The caller's account is assigned only after a successful save.
  EXPECT_TRUE(b.linked_keys.empty());

  // Bob's own proof for the other account moves his key there; the account it left keeps a
  // notice of the move.
  now_ = 1700000200;
  ASSERT_TRUE(layer_.link_key(b, tessal_sync::sign_web_link(bob, "ch5", "account-b"), "ch5").ok());
  EXPECT_EQ(**layer_.store().load("account-b"), b);
  ASSERT_EQ(b.linked_keys.size(), 1u);
  // The moved key is a new link: it takes the time of the move, not of the first link, and names
  // the account it came from.
  EXPECT_EQ(b.linked_keys[0],
            (LinkedKey{stored.linked_keys[0].verify_key, 1700000200, std::string("account-a")}));
  Account left = **layer_.store().load("account-a");
  EXPECT_TRUE(left.linked_keys.empty());
  EXPECT_EQ(left.moved_keys,
            (std::vector<MovedKey>{{stored.linked_keys[0].verify_key, "account-b", 1700000200}}));
  EXPECT_EQ((**layer_.attribution()).at(stored.linked_keys[0].verify_key), "N");
}

// An account holds at most 32 linked keys: a 33rd, moved here or new, is refused and nothing of
// either account changes.
TEST_F(WebAccountsTest, ALinkBeyondTheBoundIsRefused) {
  Account full = account("account-full", "c-f");
  for (std::size_t i = 0; i < kMaxLinkedKeys; ++i) {
    // These texts are no real keys. Registration checks only passkeys, and link_key compares
    // linked keys as text, so they fill the list all the same.
    full.linked_keys.push_back({"key-" + std::to_string(i), 1, {}});
  }
  ASSERT_TRUE(layer_.register_account(full).ok());
  const crypto::SigningKey key = crypto::new_signing_key();
  Account holder = account("account-holder", "c-h");
  holder.linked_keys.push_back({crypto::encode(key.verifying_key().bytes()), 1, {}});
  ASSERT_TRUE(layer_.register_account(holder).ok());
  const std::string before_full = slurp(layer_.store().path_of("account-full"));
  const std::string before_holder = slurp(layer_.store().path_of("account-holder"));
  // The first key would be moved from account-holder, the second is linked nowhere. The bound is
  // checked before the holder is looked up, so both meet the same refusal.
  for (const crypto::SigningKey& k : {key, crypto::new_signing_key()}) {
    Status refused = layer_.link_key(full, tessal_sync::sign_web_link(k, "ch", full.id), "ch");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "this account has 32 linked keys, the most this host keeps; unlink one first");
  }
  EXPECT_EQ(slurp(layer_.store().path_of("account-full")), before_full);
  EXPECT_EQ(slurp(layer_.store().path_of("account-holder")), before_holder);
}

// Two links at once, each moving to its account the key the other account holds: neither waits
// for the other for good, both end, and each key ends on the other account.
TEST_F(WebAccountsTest, LinksMovingKeysBetweenTwoAccountsAtOnceBothEnd) {
  const crypto::SigningKey k1 = crypto::new_signing_key();
  const crypto::SigningKey k2 = crypto::new_signing_key();
  const std::string v1 = crypto::encode(k1.verifying_key().bytes());
  const std::string v2 = crypto::encode(k2.verifying_key().bytes());
  // Each round gives the threads another chance to overlap, with new ids that may fall on other
  // lock slots.
  for (int round = 0; round < 8; ++round) {
    const std::string ida = "account-x" + std::to_string(round);
    const std::string idb = "account-y" + std::to_string(round);
    // Accounts of earlier rounds stay stored, so each round needs passkeys of its own to be
    // registered.
    Account a = account(ida, "ca" + std::to_string(round));
    Account b = account(idb, "cb" + std::to_string(round));
    a.linked_keys.push_back({v1, 1, {}});
    b.linked_keys.push_back({v2, 1, {}});
    ASSERT_TRUE(layer_.register_account(a).ok());
    ASSERT_TRUE(layer_.register_account(b).ok());
    // Each thread writes only its own status, and both are read after the joins.
    Status sa, sb;
    std::thread ta([&] {
      Account mine = **layer_.store().load(ida);
      // The first attempt locks only the slot of `ida` and finds the key on `idb`. If that account
      // has another slot, the locks are dropped and both are taken, lower slot first, which is
      // also the order of the other thread.
      sa = layer_.link_key(mine, tessal_sync::sign_web_link(k2, "cha", ida), "cha");
    });
    std::thread tb([&] {
      Account mine = **layer_.store().load(idb);
      sb = layer_.link_key(mine, tessal_sync::sign_web_link(k1, "chb", idb), "chb");
    });
    ta.join();
    tb.join();
    // The streamed message is evaluated only when the check fails, so error() is not reached on a
    // good status.
    EXPECT_TRUE(sa.ok()) << round << ": " << sa.error().message();
    EXPECT_TRUE(sb.ok()) << round << ": " << sb.error().message();
    const std::vector<Account> all = *layer_.store().all();
    for (const std::string& v : {v1, v2}) {
      int holders = 0;
      for (const Account& x : all) {
        // The comparison adds 1 for a match and 0 otherwise, over every stored account.
        for (const LinkedKey& k : x.linked_keys) holders += k.verify_key == v;
      }
      EXPECT_EQ(holders, 1) << round;
    }
    // The order of the two links does not matter: if this account gains v2 first, it holds both
    // keys until the other link takes v1 away.
    EXPECT_EQ((**layer_.store().load(ida)).linked_keys.at(0).verify_key, v2) << round;
    EXPECT_EQ((**layer_.store().load(idb)).linked_keys.at(0).verify_key, v1) << round;
    // The keys are moved off for the next round's accounts.
    for (const std::string& id : {ida, idb}) {
      Account x = **layer_.store().load(id);
      // Otherwise v1 and v2 would stay on these accounts when the next round registers new holders
      // for them, and the count of holders would no longer be 1.
      x.linked_keys.clear();
      ASSERT_TRUE(layer_.store().save(x).ok());
    }
  }
}

}  // namespace
}  // namespace tessal_server::accounts
