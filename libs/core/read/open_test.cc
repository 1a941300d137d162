/*
 * Tests the openers by sealing records with fresh keys, opening them, and comparing either the
 * plaintext or the whole chain of error messages. Most tests are tables whose rows each break one
 * stage of opening, so the expected chain also fixes the order in which the stages run. To reach a
 * later stage, a change altered after sealing has to be signed again, which the fixture's resign
 * does. Content and delta records have no signature check when opened, so their envelopes are
 * altered directly.
 */
#include "core/read/open.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/encoding.h"
#include "core/sealing/payloads.h"
#include "core/testing/crypto_test_util.h"
#include "core/testing/open_test_util.h"

namespace tessal_core::read {
namespace {

using crypto::Bytes;
using crypto::SymmetricKey;
using crypto::testing::as_text;
using crypto::testing::chain;
using sealing::ContentKind;
using sealing::ContentRecord;
using Chain = std::vector<std::string>;
using model::RealmKeys;
using testing::fresh_keys;
using testing::keys_of;

// Holds keys for generations 0, 1 and 2 and one signer. GoogleTest builds a new fixture for each
// test, so tests share no keys.
class Open : public ::testing::Test {
 protected:
  // The generation must be one that keys_ holds (0 to 2), because the looked-up pointer is
  // dereferenced without a check.
  sealing::SealingKey sealing(std::uint32_t generation) const {
    return {"realm-o", generation, *keys_.for_generation(generation)};
  }

  // Here parents is present but empty, which is a different value from an absent one;
  // ChangesOpenUnderTheKeyOfTheirGeneration covers both.
  model::ChangePlaintext plaintext() const {
    model::ChangePlaintext p;
    p.message = "m";
    p.recorded_at = 5;
    p.parents = std::vector<std::string>{};
    p.ops.push_back(model::PutFile{"a.txt", "txq-c", "h", 3, false, std::nullopt});
    return p;
  }

  // A change sealed over any bytes, as a faulty or foreign writer would make it.
  model::ChangeEnvelope change_of_bytes(crypto::ByteView bytes, std::uint32_t generation) const {
    // Encrypts the bytes as given instead of going through seal_change, so text that is no valid
    // ChangePlaintext still decrypts and reaches the JSON reader. The envelope's id stays unset,
    // which opening does not mind.
    auto sealed = crypto::encrypt(*keys_.for_generation(generation),
                                  sealing::change_aad("realm-o", generation), bytes);
    EXPECT_TRUE(sealed.ok());
    model::ChangeEnvelope e;
    e.realm_id = "realm-o";
    e.nonce = sealed->nonce;
    e.ciphertext = sealed->ciphertext;
    e.author = sealing::author_of(signer_);
    e.key_generation = generation;
    // Must come last: the signature covers the realm id, nonce, ciphertext, verify key and
    // generation set above.
    resign(e);
    return e;
  }

  // Signs the envelope's fields again, so that a later check than the signature's is reached.
  template <typename Envelope>
  void resign(Envelope& e) const {
    // The record id is not among the signed fields, so a change to any of the five fields listed
    // here calls for a new signature, but a change to the id does not.
    e.signature = crypto::sign(
        author_, sealing::change_signature_payload(e.realm_id, e.nonce, e.ciphertext,
                                                   e.author.verify_key, e.key_generation));
  }

  // Seals the stored bytes without converting them to suit the kind. A caller wanting a valid
  // deflated record compresses first, and one wanting a corrupt record passes garbage.
  ContentRecord content(ContentKind kind, crypto::ByteView stored, std::uint32_t generation = 0) {
    auto record = sealing::seal_content(kind, stored, sealing(generation), 1);
    EXPECT_TRUE(record.ok());
    return *record;
  }

  // Members are initialised in declaration order, so author_ has to stay above signer_, which is
  // built from it.
  RealmKeys keys_ = fresh_keys({0, 1, 2});
  crypto::SigningKey author_ = crypto::new_signing_key();
  sealing::Signer signer_{author_, "Ada", "ada@example.org"};
};

TEST_F(Open, ChangesOpenUnderTheKeyOfTheirGeneration) {
  // All three generations are opened with the same key set, so the key must be picked by the
  // envelope's generation and not by position or age.
  for (std::uint32_t g : {0u, 1u, 2u}) {
    auto sealed = sealing::seal_change(plaintext(), sealing(g), signer_, 1);
    ASSERT_TRUE(sealed.ok());
    auto opened = open_change(*sealed, keys_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plaintext());
  }
  // An absent `parents` stays absent.
  model::ChangePlaintext no_parents = plaintext();
  no_parents.parents.reset();
  auto sealed = sealing::seal_change(no_parents, sealing(1), signer_, 1);
  ASSERT_TRUE(sealed.ok());
  // With value_or, a failed open shows up as a mismatch against a default plaintext instead of
  // reading an error result as a value.
  EXPECT_EQ(open_change(*sealed, keys_).value_or({}), no_parents);
}

TEST_F(Open, ChangeFailures) {
  auto sealed = sealing::seal_change(plaintext(), sealing(2), signer_, 1);
  ASSERT_TRUE(sealed.ok());
  const std::string missing_g2 = "record " + sealed->id +
                                 " is sealed under realm key generation 2, which this keychain "
                                 "does not hold";
  // g01 holds the true keys but lacks generation 2, so the lookup fails. The set below has a
  // different key under generation 2, so the lookup succeeds and decryption fails instead.
  const RealmKeys g01 = keys_of(keys_, {0, 1});
  const RealmKeys wrong = fresh_keys({2});
  // Chains run from the outermost message to the innermost cause.
  const Chain failed = {"change signature verification failed",
                        "signature error: Verification equation was not satisfied",
                        "Verification equation was not satisfied"};
  struct Case {
    const char* name;
    model::ChangeEnvelope envelope;
    const RealmKeys* keys;
    Chain want;
  };
  // Works on a copy, so each row starts from the same valid envelope and differs from it only by
  // its own edit.
  auto altered = [&](std::function<void(model::ChangeEnvelope&)> f) {
    model::ChangeEnvelope e = *sealed;
    f(e);
    return e;
  };
  // The JSON columns show where reading stopped. The text {"message":"m"} is 15 characters long,
  // so the missing recorded_at is noticed at the closing brace, column 15.
  const Case cases[] = {
      {"no key for generation 2", *sealed, &g01, {missing_g2}},
      {"a bad signature is reported before the missing key",
       altered([](auto& e) { e.realm_id = "realm-p"; }), &g01, failed},
      {"an unreadable author key likewise",
       altered([](auto& e) { e.author.verify_key = "AAAA"; }),
       &g01,
       {"verify key must be 32 bytes"}},
      {"another key under generation 2", *sealed, &wrong, {"decryption failed"}},
      {"ciphertext altered and signed again",
       altered([&](auto& e) {
         // Flips one bit of the first ciphertext byte. It is signed again, so the signature passes
         // and it is decryption that must notice the change.
         Bytes raw = crypto::decode(e.ciphertext).value_or({});
         raw[0] ^= 1;
         e.ciphertext = crypto::encode(raw);
         resign(e);
       }),
       &keys_,
       {"decryption failed"}},
      {"nonce of 13 bytes, signed again",
       altered([&](auto& e) {
         // One byte over the required 12. The length is reported by itself, not as a failed
         // decryption.
         e.nonce = crypto::encode(Bytes(13, 0));
         resign(e);
       }),
       &keys_,
       {"nonce must be 12 bytes"}},
      {"ciphertext not base64, signed again",
       altered([&](auto& e) {
         e.ciphertext = "***";
         resign(e);
       }),
       &keys_,
       {"invalid base64 data", "Invalid symbol 42, offset 0."}},
      {"a JSON document of another shape",
       change_of_bytes("{\"message\":\"m\"}", 1),
       &keys_,
       {"invalid change plaintext", "missing field `recorded_at` at line 1 column 15"}},
      {"bytes that are not JSON",
       change_of_bytes("\x01\x02", 0),
       &keys_,
       {"invalid change plaintext", "expected value at line 1 column 1"}},
  };
  for (const auto& c : cases) {
    auto opened = open_change(c.envelope, *c.keys);
    // No row expects an empty chain, so an envelope that opened by mistake would fail here.
    EXPECT_EQ(chain(opened), c.want) << c.name;
    // The record library's failures are plain: callers attach the codes they need.
    if (!opened.ok()) {
      EXPECT_EQ(error_code(opened.error()), ErrorCode::Error) << c.name;
    }
  }
}

TEST_F(Open, Reviews) {
  const model::ReviewPlaintext comment{5, model::ReviewRecordKind::Comment{"s1", "ok"}};
  auto review = sealing::seal_review(comment, sealing(1), signer_, 5);
  ASSERT_TRUE(review.ok());
  // Sealed compact, and read back typed.
  EXPECT_EQ(as_text(open_review_bytes(*review, keys_).value_or({})),
            R"({"recorded_at":5,"kind":{"kind":"comment","subject_id":"s1","body":"ok"}})");
  auto opened = open_review(*review, keys_);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, comment);
  EXPECT_EQ(review->created_at, 5);
  // The sealed id must equal the one computed from the record itself; the openers do not compare
  // it.
  EXPECT_EQ(review->id, sealing::expected_record_id(model::StoreRecord(*review)));

  // A kind this build does not know: the whole plaintext is refused under the opener's context.
  auto unknown = sealing::seal_review_bytes(
      R"({"recorded_at":5,"kind":{"kind":"merge","subject_id":"s1"}})", sealing(0), signer_, 5);
  ASSERT_TRUE(unknown.ok());
  // Column 39 is the closing quote of "merge": the inner object opens at column 25, its key takes
  // 26 to 31, the colon 32, and the value 33 to 39.
  const Chain unknown_kind = {
      "invalid review plaintext",
      "unknown variant `merge`, expected one of `promotion`, `proposal`, `comment`, `approval`, "
      "`rejection`, `abandonment`, `supersession`, `amendment`, `authority_grant`, "
      "`authority_revocation`, `custody_rule`, `path_rule`, `path_rule_removal`, `conflict`, "
      "`resolution` at line 1 column 39"};
  EXPECT_EQ(chain(open_review(*unknown, keys_)), unknown_kind);

  const RealmKeys g0 = keys_of(keys_, {0});
  EXPECT_EQ(chain(open_review(*review, g0)),
            (Chain{"record " + review->id +
                   " is sealed under realm key generation 1, which this keychain does not hold"}));
  model::ReviewEnvelope forged = *review;
  // g0 does hold generation 0, so the key lookup would succeed. The signature covers the
  // generation, and its check comes first.
  forged.key_generation = 0;
  EXPECT_EQ(chain(open_review(forged, g0)).front(), "change signature verification failed");
  // A change's signature does not pass as a review's.
  auto change = sealing::seal_change(plaintext(), sealing(0), signer_, 1);
  ASSERT_TRUE(change.ok());
  // The fields are copied unchanged from a validly signed change, so only the difference between
  // the two kinds' signed payloads can make the check fail. Reviews report the same "change
  // signature" message.
  model::ReviewEnvelope as_review{change->id,         change->realm_id,      change->nonce,
                                  change->ciphertext, change->author,        change->signature,
                                  change->created_at, change->key_generation};
  EXPECT_EQ(chain(open_review(as_review, keys_)).front(), "change signature verification failed");
}

TEST_F(Open, Content) {
  // The length of 1000 sets the cap rows below: a cap of 1000 opens the file and 999 does not, so
  // the limit is inclusive.
  const Bytes file(1000, 'a');
  const Bytes deflated = encoding::compress_content(file);
  const ContentRecord plain = content(ContentKind::Content, file, 1);
  const ContentRecord deflate = content(ContentKind::ContentDeflate, deflated, 2);
  const ContentRecord empty = content(ContentKind::ContentDeflate, encoding::compress_content({}));
  // The plaintext is never read in this test, since open_content_limited refuses the kind before
  // decrypting.
  const ContentRecord delta = content(ContentKind::ContentDelta, "{}\n", 2);
  // As raw DEFLATE, the low three bits of 0xff announce a final block of type 3, which the format
  // reserves, so inflating fails at once.
  const ContentRecord garbage = content(ContentKind::ContentDeflate, "\xff\xff\xff");
  // Half of a valid stream ends before its final block does, which gives a different cause from
  // the garbage record.
  const ContentRecord truncated = content(
      ContentKind::ContentDeflate, Bytes(deflated.begin(), deflated.begin() + deflated.size() / 2));
  ContentRecord wrong_kind = plain;  // sealed as plain content, opened as deflated
  // Only the label changes. The ciphertext stays bound to the plain content's associated data, so
  // decryption fails before inflating is tried.
  wrong_kind.kind = ContentKind::ContentDeflate;
  ContentRecord bad_nonce = plain;
  bad_nonce.envelope.nonce = crypto::encode(Bytes(11, 0));

  // Generation 5 is used by no record here, so the delta row shows that its refusal comes before
  // the key lookup.
  const RealmKeys none = fresh_keys({5});  // none of the generations sealed under
  auto corrupt = [](const ContentRecord& r, const char* why) {
    return Chain{"content record " + r.envelope.id + " is corrupt",
                 std::string("content record does not inflate: ") + why};
  };
  struct Case {
    const char* name;
    ContentRecord record;
    const RealmKeys* keys;
    std::uint64_t cap;
    Chain want;
    // Compared only when opening succeeds; failing rows leave it empty.
    Bytes bytes;
  };
  const Case cases[] = {
      {"plain", plain, &keys_, encoding::kContentSizeCap, {}, file},
      {"plain above the cap: the cap is for inflating", plain, &keys_, 10, {}, file},
      {"deflated", deflate, &keys_, encoding::kContentSizeCap, {}, file},
      {"deflated to exactly the cap", deflate, &keys_, 1000, {}, file},
      {"deflated beyond the cap",
       deflate,
       &keys_,
       999,
       corrupt(deflate, "Output size exceeded the specified limit"),
       {}},
      {"an empty file", empty, &keys_, encoding::kContentSizeCap, {}, {}},
      {"not deflate data",
       garbage,
       &keys_,
       encoding::kContentSizeCap,
       corrupt(garbage, "Invalid input data"),
       {}},
      {"cut-off deflate data",
       truncated,
       &keys_,
       encoding::kContentSizeCap,
       corrupt(truncated, "Truncated input stream"),
       {}},
      {"a delta, even without any key",
       delta,
       &none,
       encoding::kContentSizeCap,
       {"content record " + delta.envelope.id + " is a delta and needs a base resolver to open"},
       {}},
      {"no key for the generation",
       deflate,
       &none,
       encoding::kContentSizeCap,
       {"record " + deflate.envelope.id +
        " is sealed under realm key generation 2, which this keychain does not hold"},
       {}},
      {"another kind's associated data",
       wrong_kind,
       &keys_,
       encoding::kContentSizeCap,
       {"decryption failed"},
       {}},
      {"nonce of 11 bytes",
       bad_nonce,
       &keys_,
       encoding::kContentSizeCap,
       {"nonce must be 12 bytes"},
       {}},
  };
  for (const auto& c : cases) {
    auto opened = open_content_limited(c.record, *c.keys, c.cap);
    EXPECT_EQ(chain(opened), c.want) << c.name;
    if (opened.ok()) {
      EXPECT_EQ(*opened, c.bytes) << c.name;
    }
    // open_content takes no cap and uses kContentSizeCap, so only rows with that cap must agree.
    // The row with cap 999 would open there.
    if (c.cap == encoding::kContentSizeCap) {
      EXPECT_EQ(chain(open_content(c.record, *c.keys)), c.want) << c.name;
    }
  }
}

TEST_F(Open, DeltaParts) {
  // This header is 41 characters long, so the row that adds an x after it expects trailing
  // characters at column 42.
  const std::string header = "{\"base\":\"txq-b\",\"depth\":2,\"target_len\":7}";
  struct Case {
    const char* name;
    std::string plaintext;
    Chain want;  // with "{id}" standing for the record's id
    Bytes stream;
  };
  // The first row's stream holds a newline of its own, which must survive the split. The row with
  // white space passes because JSON allows spaces, tabs and carriage returns around a value. For
  // an empty first line the reader gets no text at all, hence column 0.
  const Case cases[] = {
      {"header and stream", header + "\n\x01\x02\n\x03", {}, {1, 2, '\n', 3}},
      {"ends after the newline", header + "\n", {}, {}},
      {"white space around the header", " \t" + header + " \r\n\x05", {}, {5}},
      {"no newline", header, {"content record {id} has no delta header"}, {}},
      {"an empty object",
       "{}\n",
       {"content record {id} has an invalid delta header",
        "missing field `base` at line 1 column 2"},
       {}},
      {"more after the header on its line",
       header + "x\n",
       {"content record {id} has an invalid delta header",
        "trailing characters at line 1 column 42"},
       {}},
      {"an empty first line",
       "\n",
       {"content record {id} has an invalid delta header",
        "EOF while parsing a value at line 1 column 0"},
       {}},
  };
  for (const auto& c : cases) {
    const ContentRecord record = content(ContentKind::ContentDelta, c.plaintext, 1);
    Chain want = c.want;
    for (auto& m : want) {
      // The id is known only after sealing, so the four characters of "{id}" are replaced in a
      // copy of the expected chain.
      if (auto at = m.find("{id}"); at != std::string::npos) m.replace(at, 4, record.envelope.id);
    }
    auto parts = open_delta_parts(record.envelope, keys_);
    EXPECT_EQ(chain(parts), want) << c.name;
    if (parts.ok()) {
      // The rows that succeed all use the same header text, so one expected value serves them all.
      EXPECT_EQ(parts->header, (DeltaHeader{"txq-b", 2, 7})) << c.name;
      EXPECT_EQ(parts->compressed_delta, c.stream) << c.name;
    }
  }

  const ContentRecord record = content(ContentKind::ContentDelta, header + "\n", 2);
  const RealmKeys g0 = keys_of(keys_, {0});
  EXPECT_EQ(chain(open_delta_parts(record.envelope, g0)),
            (Chain{"record " + record.envelope.id +
                   " is sealed under realm key generation 2, which this keychain does not hold"}));
  // Sealed as a delta, read with the plain content associated data: the kinds do not mix.
  ContentRecord as_plain = record;
  // With the kind relabelled, open_content no longer refuses the record as a delta, and the
  // associated data alone stops it.
  as_plain.kind = ContentKind::Content;
  EXPECT_EQ(chain(open_content(as_plain, keys_)), (Chain{"decryption failed"}));
}

}  // namespace
}  // namespace tessal_core::read
