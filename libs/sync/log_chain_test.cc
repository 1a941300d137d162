// The push-log chain over real signed certificates, and key pinning through rotation statements
// minted by the independent Python peer.
#include "sync/log_chain.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/blake3.h"
#include "sync/payloads.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_sync {
namespace {

using testing::fixed_key;
using testing::key_text;
using testing::seed_text;
namespace json = tessal_core::json;

std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// A well-formed log of `n` entries, each with its own certificate.
std::vector<LogEntry> make_log(std::size_t n) {
  std::vector<LogEntry> log;
  for (std::size_t i = 0; i < n; ++i) {
    LogEntry e;
    e.index = i;
    e.prev_blake3 = i == 0 ? std::string(kLogGenesis) : log.back().entry_blake3;
    e.cert = sign_push_cert(fixed_key(static_cast<std::uint8_t>(10 + i)), "repo-1", "realm-1",
                            "b" + std::to_string(i), "a" + std::to_string(i), i + 1,
                            1700000000 + static_cast<std::int64_t>(i));
    e.entry_blake3 = log_entry_blake3(e.index, e.prev_blake3, e.cert).value();
    log.push_back(std::move(e));
  }
  return log;
}

void rehash(LogEntry& e) {
  e.entry_blake3 = log_entry_blake3(e.index, e.prev_blake3, e.cert).value();
}

TEST(LogChain, ChecksIndexLinkHashAndCertificateInOrder) {
  using Edit = std::function<void(std::vector<LogEntry>&)>;
  struct Case {
    const char* what;
    std::size_t size;
    Edit edit;
    std::string want;
  };
  const Case cases[] = {
      {"empty log", 0, [](auto&) {}, "ok"},
      {"three entries", 3, [](auto&) {}, "ok"},
      {"first index 1", 2, [](auto& l) { l[0].index = 1; }, "log entry index 1 breaks the chain"},
      {"index skipped", 3, [](auto& l) { l[2].index = 3; }, "log entry index 3 breaks the chain"},
      {"genesis replaced by a hash", 1,
       [](auto& l) {
         l[0].prev_blake3 = tessal_core::crypto::blake3_hex("x");
         rehash(l[0]);
       },
       "log entry 0 does not link to its predecessor"},
      {"genesis tag in upper case", 1, [](auto& l) { l[0].prev_blake3 = "TESSAL-LOG-GENESIS-V1"; },
       "log entry 0 does not link to its predecessor"},
      // Equal content in swapped order: the first of them already has the wrong index.
      {"two entries swapped", 3, [](auto& l) { std::swap(l[1], l[2]); },
       "log entry index 2 breaks the chain"},
      {"link to an older entry", 3,
       [](auto& l) {
         l[2].prev_blake3 = l[0].entry_blake3;
         rehash(l[2]);
       },
       "log entry 2 does not link to its predecessor"},
      {"certificate changed after hashing", 2, [](auto& l) { l[1].cert.records_added = 99; },
       "log entry 1 hash mismatch"},
      {"stored hash in upper case", 1,
       [](auto& l) {
         for (char& c : l[0].entry_blake3) c = static_cast<char>(std::toupper(c));
       },
       "log entry 0 hash mismatch"},
      // Index, link and hash all right; only the third certificate's signature is wrong.
      {"third certificate forged", 3,
       [](auto& l) {
         l[2].cert.pushed_at += 1;
         rehash(l[2]);
       },
       "push certificate failed signature verification"},
      {"certificate of an unknown format", 1,
       [](auto& l) {
         l[0].cert.cert = "txq-push-cert/3";
         rehash(l[0]);
       },
       "unknown push certificate format \"txq-push-cert/3\""},
      // The second format signs under its own tag: a first-format signature relabelled fails.
      {"certificate relabelled to the second format", 1,
       [](auto& l) {
         l[0].cert.cert = "txq-push-cert/2";
         rehash(l[0]);
       },
       "push certificate failed signature verification"},
      // The entry hash cannot be computed: the writer's refusal is the result.
      {"certificate text not UTF-8", 1, [](auto& l) { l[0].cert.repo_id = "\xff"; },
       json::invalid_utf8_error().message()},
  };
  for (const Case& c : cases) {
    auto log = make_log(c.size);
    c.edit(log);
    EXPECT_EQ(outcome(verify_log_chain(log)), c.want) << c.what;
  }
}

TEST(LogChain, CertificatesOfOtherRealmsAreNotTheChainsConcern) {
  auto log = make_log(2);
  log[1].cert = sign_push_cert(fixed_key(30), "repo-9", "realm-9", "b", "a", 1, 0);
  rehash(log[1]);
  EXPECT_TRUE(verify_log_chain(log).ok());
}

class KeyPinning : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::peer_missing(); !why.empty()) GTEST_FAIL() << why;
    a_ = key_text(fixed_key(1));
    b_ = key_text(fixed_key(2));
    c_ = key_text(fixed_key(3));
    auto mint = [](std::uint8_t old_seed, const std::string& new_key, int signer = -1) {
      json::Value r = json::Object{
          {"op", "mint_rotation"}, {"old_seed", seed_text(old_seed)}, {"new_key", new_key}};
      if (signer >= 0) r.push("signer_seed", seed_text(static_cast<std::uint8_t>(signer)));
      return r;
    };
    auto replies = testing::ask_peer({mint(1, b_), mint(2, c_), mint(2, a_), mint(1, b_, 2)});
    ASSERT_EQ(replies.size(), 4u);
    RotationStatement* outs[] = {&a_to_b_, &b_to_c_, &b_to_a_, &a_to_b_signed_by_b_};
    for (std::size_t i = 0; i < 4; ++i) {
      auto s = read_message_value<RotationStatement>(*replies[i].find("statement"));
      ASSERT_TRUE(s.ok()) << s.error().message();
      *outs[i] = *s;
    }
  }
  std::string a_, b_, c_;
  RotationStatement a_to_b_, b_to_c_, b_to_a_, a_to_b_signed_by_b_;
};

TEST_F(KeyPinning, AcceptsOnlyKeysReachedThroughSignedRotations) {
  const std::string pin(kPinMismatch);
  const std::string bad = "remote key rotation statement failed verification";
  struct Case {
    const char* what;
    std::string pinned, presented;
    std::vector<RotationStatement> statements;
    std::string want;
  };
  const Case cases[] = {
      {"same key, no statements", a_, a_, {}, "ok"},
      {"other key, no statements", a_, b_, {}, pin},
      {"one signed step", a_, b_, {a_to_b_}, "ok"},
      // Not in chain order: each step looks the statement up by its old key.
      {"two steps listed backwards", a_, c_, {b_to_c_, a_to_b_}, "ok"},
      {"chain stops short", a_, c_, {a_to_b_}, pin},
      {"statement signed by the new key", a_, b_, {a_to_b_signed_by_b_}, bad},
      // The first statement for the current key is the one used.
      {"forged statement listed first", a_, b_, {a_to_b_signed_by_b_, a_to_b_}, bad},
      // A cycle ends when the steps are used up.
      {"cycle without the presented key", a_, c_, {a_to_b_, b_to_a_}, pin},
      {"presented key reached inside a cycle", a_, b_, {b_to_a_, a_to_b_}, "ok"},
      // Keys are compared as texts: the same bytes written otherwise are another key.
      {"presented key with padding", a_, a_ + "=", {}, pin},
      // Rotations away from a key nobody pinned do not matter.
      {"statements about other keys", c_, a_, {a_to_b_, b_to_a_}, pin},
  };
  for (const Case& c : cases) {
    Status s = pin_accepts_key(c.pinned, c.presented, c.statements);
    EXPECT_EQ(outcome(s), c.want) << c.what;
    if (!s.ok() && c.want == bad) {
      EXPECT_EQ(s.error().causes().front(), "change signature verification failed") << c.what;
    }
  }
}

TEST(KeyPinningWithoutPeer, UnreadableOldKeyOnThePathRefusesWithTheReadingError) {
  std::string a = key_text(fixed_key(1));
  RotationStatement broken{a, "anything", "AAAA"};
  EXPECT_EQ(outcome(pin_accepts_key(a, "anything", std::vector<RotationStatement>{broken})),
            "remote key rotation statement failed verification");
  RotationStatement unreadable{"not a key", "b", "AAAA"};
  EXPECT_EQ(outcome(pin_accepts_key("not a key", "b", std::vector<RotationStatement>{unreadable})),
            "invalid base64 data");
}

}  // namespace
}  // namespace tessal_sync
