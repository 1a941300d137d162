/*
 * Seals records of each kind under freshly made random keys, then takes the results apart with the
 * lower-level pieces (decryption, raw signing, id derivation, JSON) to show that both roads agree.
 * The writers that hand out a line in pieces are held to the same standard: their output is parsed
 * back and must be the canonical line of a record that opens to the input. The checking functions
 * are driven by tables that alter one good envelope at a time and compare the whole chain of error
 * texts, so the order of the checks is pinned as well as their outcome. A shared fixture supplies
 * one realm key, one author and a small change.
 */
#include "core/sealing/envelopes.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/sealing/payloads.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::sealing {

using crypto::Bytes;
using crypto::ByteView;
using crypto::decode;
using crypto::decrypt;
using crypto::encode;
using crypto::kSealPieceLength;
using crypto::new_signing_key;
using crypto::random_bytes;
using crypto::random_key;
using crypto::sign;
using crypto::SigningKey;
using crypto::SymmetricKey;

namespace {

using crypto::testing::as_text;
using crypto::testing::chain;
using Chain = std::vector<std::string>;

// The error texts from the outermost to the innermost cause; the first is what `message()` alone
// returns. The same chain is expected of reviews, attestations and realm introductions, so the
// word "change" in it does not tell which kind of record failed.
const Chain kVerificationFailed = {"change signature verification failed",
                                   "signature error: Verification equation was not satisfied",
                                   "Verification equation was not satisfied"};

// A change and a review have the same fields; the tests move them from one to the other.
template <typename To, typename From>
To same_fields(const From& e) {
  // The fields are filled by position, so this list must follow the order in which the target type
  // declares them. Several neighbours are strings, and swapping two of those would still compile.
  // The id and signature are carried over as they are, so a converted review still holds a
  // review's signature.
  return To{e.id,     e.realm_id,  e.nonce,      e.ciphertext,
            e.author, e.signature, e.created_at, e.key_generation};
}

// One realm with a key under generation 2 and one author.
class Envelopes : public ::testing::Test {
 protected:
  // The two keys must stay declared ahead of `sealing_` and `signer_`: members are initialised in
  // declaration order, and those two only borrow the keys. Each test runs on its own fixture
  // object, so no key is shared between tests.
  SymmetricKey realm_key_ = random_key();
  SigningKey author_key_ = new_signing_key();
  SealingKey sealing_{"realm-e", 2, realm_key_};
  Signer signer_{author_key_, "Ada Lovelace", "ada@example.org"};

  // Returned by value, so each test can alter its own copy. The message holds double quotes and a
  // dash outside ASCII, which takes both JSON escaping and multi-byte UTF-8 through the sealing.
  model::ChangePlaintext plaintext() const {
    model::ChangePlaintext p;
    p.message = "add \"a.txt\" — first";
    p.recorded_at = 1700000000;
    // A list that is present but empty, which differs from no list at all; the test of changes
    // written in pieces resets the field to cover the other case.
    p.parents = std::vector<std::string>{};
    p.ops.push_back(model::PutFile{"a.txt", "txq-c", "h", 3, false, std::nullopt});
    return p;
  }
};

TEST_F(Envelopes, SealedChangeVerifiesOpensAndCarriesItsId) {
  // The same input is sealed twice, so the nonce drawn for each record is the one thing that can
  // make the two results differ. A repeated nonce under one realm key would break the cipher's
  // secrecy, hence the check that the nonces are unequal.
  auto a = seal_change(plaintext(), sealing_, signer_, 1700000001);
  auto b = seal_change(plaintext(), sealing_, signer_, 1700000001);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->realm_id, "realm-e");
  EXPECT_EQ(a->key_generation, 2u);
  EXPECT_EQ(a->created_at, 1700000001);
  EXPECT_EQ(a->author, (model::Author{"Ada Lovelace", "ada@example.org",
                                      encode(author_key_.verifying_key().bytes())}));
  // The id is derived again from the finished record alone, as a reader of the store would do it,
  // and must equal the one the sealing wrote.
  EXPECT_EQ(a->id, expected_record_id(model::StoreRecord(*a)));
  EXPECT_TRUE(verify_change_envelope(*a).ok());
  // The ciphertext seals the compact JSON under the change associated data of generation 2.
  auto opened = decrypt(realm_key_, change_aad("realm-e", 2), a->nonce, a->ciphertext);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(as_text(*opened), json::to_compact(plaintext()).value_or(""));
  // Key, nonce, ciphertext, realm and generation are all right here and only the kind in the
  // associated data differs, so the failure shows that a change cannot be opened as a review.
  EXPECT_FALSE(decrypt(realm_key_, review_aad("realm-e", 2), a->nonce, a->ciphertext).ok());
  // Text that is not UTF-8 cannot be written, so nothing is sealed.
  model::ChangePlaintext bad = plaintext();
  // The byte 0xff occurs in no valid UTF-8 text, so the JSON writer has to refuse the message.
  bad.message = "\xff";
  EXPECT_FALSE(seal_change(bad, sealing_, signer_, 0).ok());
}

TEST_F(Envelopes, SealedReviewAndContentUseTheirOwnKinds) {
  // The bytes are sealed as they stand, so the test can compare the opened text with a literal and
  // needs no review plaintext.
  auto review = seal_review_bytes("{\"recorded_at\":1}", sealing_, signer_, 7);
  ASSERT_TRUE(review.ok());
  EXPECT_TRUE(verify_review_envelope(*review).ok());
  EXPECT_EQ(review->id, review_record_id(review->realm_id, review->nonce, review->ciphertext,
                                         review->author.verify_key, review->signature, 2));
  // A failed decryption becomes empty bytes through `value_or({})`, which cannot equal the
  // expected text, so it shows up as a mismatch.
  EXPECT_EQ(as_text(decrypt(realm_key_, review_aad("realm-e", 2), review->nonce, review->ciphertext)
                        .value_or({})),
            "{\"recorded_at\":1}");
  // A review's signature is not a change's.
  EXPECT_EQ(chain(verify_change_envelope(same_fields<model::ChangeEnvelope>(*review))),
            kVerificationFailed);

  // Pairs each content kind with the function that makes its associated data. The loop below opens
  // each record with its own function, so a kind sealed under another kind's data would fail to
  // open.
  const std::pair<ContentKind, std::string (*)(std::string_view, std::uint32_t)> kinds[] = {
      {ContentKind::Content, content_aad},
      {ContentKind::ContentDeflate, content_deflate_aad},
      {ContentKind::ContentDelta, content_delta_aad}};
  for (const auto& [kind, aad] : kinds) {
    auto record = seal_content(kind, "file bytes", sealing_, 9);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->kind, kind);
    EXPECT_EQ(record->envelope.id, expected_content_record_id(*record));
    EXPECT_EQ(record->envelope.key_generation, 2u);
    EXPECT_EQ(record->envelope.created_at, 9);
    EXPECT_EQ(as_text(decrypt(realm_key_, aad("realm-e", 2), record->envelope.nonce,
                              record->envelope.ciphertext)
                          .value_or({})),
              "file bytes");
    // The key is the right one, yet a record sealed under generation 2 does not open when
    // generation 0 is claimed: the generation is bound by the associated data and not merely noted
    // in the envelope.
    EXPECT_FALSE(
        decrypt(realm_key_, aad("realm-e", 0), record->envelope.nonce, record->envelope.ciphertext)
            .ok());
  }
}

// A content line sealed in place, or handed out in pieces, is the line of a sealed record: same
// JSON, same id rule, and it opens to the stored bytes, for every kind and around the lengths
// where the pieces of the cipher and of the base64 text meet.
TEST_F(Envelopes, ContentSealedIntoItsLineIsTheRecordsLine) {
  // The quotes in the realm id must be escaped in JSON, so it takes more bytes in the line than
  // its 9 characters. A length worked out from the raw id would come out short and fail the size
  // check below.
  const SealingKey generation0{"realm-\"q\"", 0, realm_key_};
  struct Writer {
    const char* name;
    // The line of `stored` (appended after an earlier line, or joined from its pieces) and its id.
    std::function<Result<std::string>(std::string&, ContentKind, ByteView, const SealingKey&)>
        write;
  };
  // Both writers are brought to one signature so that the same checks run on each. The second
  // joins the pieces itself, appending them after whatever the line already holds, as the first
  // does on its own.
  const Writer writers[] = {
      {"in place",
       [](std::string& line, ContentKind kind, ByteView stored, const SealingKey& sealing) {
         return append_sealed_content_line(line, kind, stored, sealing, 1700000000);
       }},
      {"in pieces",
       [](std::string& line, ContentKind kind, ByteView stored, const SealingKey& sealing) {
         return write_sealed_content_line(kind, stored, sealing, 1700000000,
                                          [&line](std::string_view piece) {
                                            line.append(piece);
                                            return Status();
                                          });
       }},
  };
  for (const Writer& writer : writers) {
    for (const SealingKey* sealing : {static_cast<const SealingKey*>(&sealing_), &generation0}) {
      for (ContentKind kind :
           {ContentKind::Content, ContentKind::ContentDeflate, ContentKind::ContentDelta}) {
        // Base64 works on groups of 3 bytes. Whatever the piece length is, the last three lengths
        // leave three different remainders modulo 3, so the text ends in each possible way near a
        // piece boundary. The last one also runs a byte past a whole piece, and 0 covers an empty
        // file.
        for (std::size_t len : {std::size_t{0}, std::size_t{2}, kSealPieceLength - 16,
                                kSealPieceLength - 15, kSealPieceLength + 1}) {
          SCOPED_TRACE(::testing::Message() << writer.name << " " << sealing->generation << " "
                                            << static_cast<int>(kind) << " " << len);
          Bytes stored(len);
          random_bytes(stored);
          // The text already in the line is 13 bytes long, counting the line feed. It must survive
          // untouched, and everything from offset 13 on must be the new line alone, so a writer
          // that cleared or overwrote the line would be caught.
          std::string line = "earlier line\n";
          // Asked for before anything is sealed, so the length cannot depend on the nonce or the
          // id that is drawn later. The time must be the one the writers use, since its digits are
          // part of the line.
          const std::size_t expected_len =
              sealed_content_line_length(kind, len, *sealing, 1700000000).value();
          auto id = writer.write(line, kind, stored, *sealing);
          ASSERT_TRUE(id.ok());
          ASSERT_EQ(line.substr(0, 13), "earlier line\n");
          const std::string own = line.substr(13);
          EXPECT_EQ(own.size(), expected_len);

          auto record = json::from_str<model::StoreRecord>(own);
          ASSERT_TRUE(record.ok());
          std::optional<ContentRecord> content = as_content_record(*record);
          ASSERT_TRUE(content);
          EXPECT_EQ(content->kind, kind);
          EXPECT_EQ(content->envelope.id, *id);
          EXPECT_EQ(content->envelope.id, expected_content_record_id(*content));
          EXPECT_EQ(content->envelope.created_at, 1700000000);
          // Parsing the line and writing it again must give the same bytes, which fixes field
          // order, spacing and escaping and not just the values.
          EXPECT_EQ(json::to_compact(*record).value(), own);
          // The fallback is one byte rather than none: for the length 0 the stored bytes are
          // empty, and an empty fallback would let a failed decryption pass as a correct one.
          EXPECT_EQ(decrypt(realm_key_,
                            (kind == ContentKind::Content ? content_aad
                             : kind == ContentKind::ContentDeflate
                                 ? content_deflate_aad
                                 : content_delta_aad)(sealing->realm_id, sealing->generation),
                            content->envelope.nonce, content->envelope.ciphertext)
                        .value_or({1}),
                    stored);
        }
      }
    }
  }
}

// A sink that fails ends the line there: its error comes back and it is handed nothing more.
TEST_F(Envelopes, ContentLineInPiecesStopsAtTheSinksFailure) {
  // Several cipher pieces long, so that the line reaches the sink in enough calls for a failure at
  // the third one to happen midway.
  Bytes stored(3 * kSealPieceLength);
  random_bytes(stored);
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(fail_at);
    std::size_t calls = 0;
    // The counter goes up on the failing call too. With `fail_at` 2 the calls numbered 0 and 1
    // succeed, the next one returns the error, and the count must stay at 3; a further call after
    // the error would make it 4.
    auto id = write_sealed_content_line(ContentKind::Content, stored, sealing_, 1,
                                        [&](std::string_view) -> Status {
                                          if (calls++ == fail_at) return Error("disk full");
                                          return {};
                                        });
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "disk full");
    EXPECT_EQ(calls, fail_at + 1);
  }
}

// A change written in pieces is the line of its envelope as sealing it whole makes it under the
// same nonce: the same canonical line, the signature (deterministic) and id of its ciphertext, and
// the compact JSON of its plaintext sealed, for changes from no operation to several pieces of
// ciphertext, with and without parents, origin and key generation.
TEST_F(Envelopes, ChangeLineInPiecesIsTheSealedChangesLine) {
  const SealingKey generation0{"realm-\"q\"", 0, realm_key_};
  const model::ChangePlaintext one = plaintext();
  // No operations and no parents field, against `one`, whose parents list is present but empty.
  // Together they cover both forms of the optional field.
  model::ChangePlaintext empty = plaintext();
  empty.ops.clear();
  empty.parents.reset();
  model::ChangePlaintext large = one;
  large.origin = model::ChangeOrigin{"git", "abc", "Grace \"H\"", "g@example.org", 1, 2};
  // Operations 0, 7, 14 and so on are deletions, the rest are puts with an old value on some.
  // Paths mix quotes, line feeds and two-byte letters, and the growing numbers vary the length of
  // each operation, so the piece boundaries fall at differing places in the text.
  for (int i = 0; i < 30000; ++i) {
    if (i % 7 == 0) {
      large.ops.push_back(model::DeleteFile{"gone/\u00e9t\u00e9-" + std::to_string(i)});
      continue;
    }
    large.ops.push_back(model::PutFile{
        "dir/\"quoted\"\n/file-" + std::to_string(i) + ".txt", "txq-" + std::string(64, 'a'),
        std::string(64, 'b'), static_cast<std::uint64_t>(i), i % 2 == 0,
        i % 5 == 0 ? std::optional<std::string>("old") : std::nullopt});
  }
  // Guards the test itself: should the piece length grow, this fails instead of letting the large
  // case shrink unnoticed to a single piece.
  ASSERT_GT(json::to_compact(large).value().size(), 3 * kSealPieceLength);
  for (const SealingKey* sealing : {static_cast<const SealingKey*>(&sealing_), &generation0}) {
    // Pointers spare copying the large change and let the end of the loop recognise it by its
    // address.
    for (const model::ChangePlaintext* text :
         std::vector<const model::ChangePlaintext*>{&empty, &one, &large}) {
      SCOPED_TRACE(::testing::Message() << sealing->generation << " " << text->ops.size());
      std::string line;
      std::size_t pieces = 0;
      auto written = write_streamed_change_line(*text, *sealing, signer_, 1700000005,
                                                [&](std::string_view piece) {
                                                  line.append(piece);
                                                  ++pieces;
                                                  return Status();
                                                });
      ASSERT_TRUE(written.ok()) << written.error().message();
      // The returned envelope leaves out the ciphertext, which exists only in the line; a caller
      // that needs it has to read it back from there.
      EXPECT_TRUE(written->ciphertext.empty());
      auto record = json::from_str<model::StoreRecord>(line);
      ASSERT_TRUE(record.ok());
      ASSERT_EQ(record->index(), model::StoreRecord::kChange);
      const model::ChangeEnvelope& e = std::get<model::StoreRecord::kChange>(*record);
      EXPECT_EQ(json::to_compact(*record).value(), line);
      // With the ciphertext taken from the line, one comparison covers each remaining field, so
      // the nonce, signature and id that were returned must be those that were written.
      model::ChangeEnvelope expected = *written;
      expected.ciphertext = e.ciphertext;
      EXPECT_EQ(e, expected);
      EXPECT_EQ(e.realm_id, sealing->realm_id);
      EXPECT_EQ(e.key_generation, sealing->generation);
      // Ed25519 gives one signature for one key and message. Signing the payload again from the
      // complete ciphertext must therefore give the same text as the signature that was computed
      // piece by piece, which is a stricter test than verifying it.
      EXPECT_EQ(e.signature,
                sign(author_key_, change_signature_payload(e.realm_id, e.nonce, e.ciphertext,
                                                           e.author.verify_key, e.key_generation)));
      EXPECT_EQ(e.id, expected_record_id(*record));
      auto opened = decrypt(realm_key_, change_aad(sealing->realm_id, sealing->generation), e.nonce,
                            e.ciphertext);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(as_text(*opened), json::to_compact(*text).value());
      // At least five calls are required, so a writer that gathered the whole line first and
      // handed it over at once would fail here.
      if (text == &large) {
        EXPECT_GT(pieces, 4u);
      }
    }
  }
}

// Operations written by a caller's writer in place of the plaintext's own seal the text of the
// plaintext holding them, whole or in pieces (the plaintext's own list, a decoy here, is not
// read); the writer's failure fails the sealing before anything reaches the sink.
TEST_F(Envelopes, OperationsWrittenApartSealThePlaintextHoldingThem) {
  model::ChangePlaintext whole = plaintext();
  for (int i = 0; i < 5000; ++i) {
    whole.ops.push_back(
        model::PutFile{"d/\"f\"\n" + std::to_string(i), "txq-" + std::string(64, 'c'),
                       std::string(64, 'd'), static_cast<std::uint64_t>(i), i % 3 == 0,
                       i % 4 == 0 ? std::optional<std::string>("was") : std::nullopt});
    if (i % 9 == 0) whole.ops.push_back(model::DeleteFile{"gone " + std::to_string(i)});
  }
  ASSERT_GT(json::to_compact(whole).value().size(), kSealPieceLength);
  // Keeps the message, parents and other fields but swaps the operations for a decoy. If the
  // sealing read this list, the opened text would name "decoy" and differ from the expected JSON.
  model::ChangePlaintext fields = whole;
  fields.ops = {model::DeleteFile{"decoy"}};
  // Builds a writer for the first `count` operations of `whole`, failing at index `fail_at` if one
  // is given. `whole` is held by reference and must outlive the writer, while `fail_at` is copied
  // because the parameter is gone once this lambda returns.
  const auto writer = [&](std::size_t count, std::optional<std::size_t> fail_at) {
    return ChangeOpsWriter{count, [&whole, fail_at](std::string& text, std::size_t i) -> Status {
                             if (fail_at && i == *fail_at) return Error("op unreadable");
                             return json::append_compact(text, whole.ops[i]);
                           }};
  };
  // Zero, one and many operations take the separators between list items through their cases: an
  // empty list, no separator, and one between each two neighbours.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, whole.ops.size()}) {
    SCOPED_TRACE(count);
    model::ChangePlaintext expected = whole;
    // Cuts the expected change to the same leading operations that the writer will produce, so a
    // count of 1 is compared with a change holding just the first.
    expected.ops.resize(count);
    const std::string text = json::to_compact(expected).value();
    auto sealed = seal_change(fields, writer(count, std::nullopt), sealing_, signer_, 7);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(
        as_text(decrypt(realm_key_, change_aad("realm-e", 2), sealed->nonce, sealed->ciphertext)
                    .value()),
        text);
    std::string line;
    auto streamed = write_streamed_change_line(fields, writer(count, std::nullopt), sealing_,
                                               signer_, 7, [&](std::string_view piece) {
                                                 line.append(piece);
                                                 return Status();
                                               });
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    auto record = json::from_str<model::StoreRecord>(line);
    ASSERT_TRUE(record.ok());
    const model::ChangeEnvelope& e = std::get<model::StoreRecord::kChange>(*record);
    EXPECT_EQ(as_text(decrypt(realm_key_, change_aad("realm-e", 2), e.nonce, e.ciphertext).value()),
              text);
  }
  std::size_t calls = 0;
  // The failure sits at the very last operation, after more than a piece of text has been made.
  // That no call reaches the sink even so shows that the whole text is gone through once before
  // the first piece is handed out.
  const auto failing = writer(whole.ops.size(), whole.ops.size() - 1);
  EXPECT_EQ(seal_change(fields, failing, sealing_, signer_, 7).error().message(), "op unreadable");
  auto streamed =
      write_streamed_change_line(fields, failing, sealing_, signer_, 7, [&](std::string_view) {
        ++calls;
        return Status();
      });
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), "op unreadable");
  EXPECT_EQ(calls, 0u);
}
// What fails a change written in pieces: text that is not UTF-8 before anything reaches the sink,
// and a failing sink, whose error comes back and which is handed nothing more.
TEST_F(Envelopes, ChangeLineInPiecesFailsBeforeWritingOrAtTheSink) {
  model::ChangePlaintext bad = plaintext();
  for (int i = 0; i < 5000; ++i) bad.ops.push_back(model::DeleteFile{"f" + std::to_string(i)});
  // The unreadable path comes after thousands of good ones, so the error appears late in the text
  // and the zero count below is a real test of the order of work.
  bad.ops.push_back(model::DeleteFile{"\xff"});
  std::size_t calls = 0;
  const auto counting = [&](std::string_view) {
    ++calls;
    return Status();
  };
  EXPECT_FALSE(write_streamed_change_line(bad, sealing_, signer_, 1, counting).ok());
  EXPECT_EQ(calls, 0u);

  model::ChangePlaintext text = plaintext();
  // Enough operations for the line to be handed out in at least three pieces, which the last
  // `fail_at` needs in order to be reached.
  for (int i = 0; i < 100000; ++i) text.ops.push_back(model::DeleteFile{"f" + std::to_string(i)});
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(fail_at);
    // The counter is shared with the run above and between the rounds of this loop; without the
    // reset, `calls` would already be past `fail_at` and the sink would not fail.
    calls = 0;
    auto written =
        write_streamed_change_line(text, sealing_, signer_, 1, [&](std::string_view) -> Status {
          if (calls++ == fail_at) return Error("disk full");
          return {};
        });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "disk full");
    EXPECT_EQ(calls, fail_at + 1);
  }
}

// Every way a stored change or review can fail its check, and the changes it ignores.
TEST_F(Envelopes, SignedEnvelopeChecks) {
  auto sealed = seal_change(plaintext(), sealing_, signer_, 100);
  ASSERT_TRUE(sealed.ok());
  const Bytes sig = decode(sealed->signature).value_or({});
  // It has the full 32 bytes, so it passes the length check and fails only in the step after it,
  // where the bytes are read as a curve point.
  const std::string not_a_point = encode(
      crypto::testing::unhex("0200000000000000000000000000000000000000000000000000000000000000"));
  struct Case {
    const char* name;
    std::function<void(model::ChangeEnvelope&)> alter;
    Chain want;
  };
  // Each case names the whole error chain, an empty one meaning success. Changing the ciphertext
  // gives a failed signature and no base64 error, because the signature covers the encoded text
  // itself. The signature, in contrast, is decoded first: a space put at index 10 is reported as
  // symbol 32 at offset 10.
  const Case cases[] = {
      {"as sealed", [](auto&) {}, {}},
      {"author name, e-mail, time and id are not signed",
       [](auto& e) {
         e.author.name = "Mallory";
         e.author.email = "m@example.org";
         e.created_at = 1;
         e.id = "txq-0";
       },
       {}},
      {"another valid verify key",
       [](auto& e) { e.author.verify_key = encode(new_signing_key().verifying_key().bytes()); },
       kVerificationFailed},
      {"another generation", [](auto& e) { e.key_generation = 0; }, kVerificationFailed},
      {"another realm", [](auto& e) { e.realm_id = "realm-f"; }, kVerificationFailed},
      {"another nonce", [](auto& e) { e.nonce = encode(Bytes(12, 0)); }, kVerificationFailed},
      {"another ciphertext", [](auto& e) { e.ciphertext += "A"; }, kVerificationFailed},
      {"verify key of 31 bytes",
       [](auto& e) { e.author.verify_key = encode(Bytes(31, 1)); },
       {"verify key must be 32 bytes"}},
      {"verify key padded",
       [](auto& e) { e.author.verify_key += "="; },
       {"invalid base64 data", "Invalid padding"}},
      {"verify key not a curve point",
       [&](auto& e) { e.author.verify_key = not_a_point; },
       {"invalid verify key", "signature error: Cannot decompress Edwards point",
        "Cannot decompress Edwards point"}},
      {"signature of 63 bytes",
       [&](auto& e) { e.signature = encode(Bytes(sig.begin(), sig.end() - 1)); },
       {"signature must be 64 bytes"}},
      {"signature with white space",
       [](auto& e) { e.signature.insert(10, " "); },
       {"invalid base64 data", "Invalid symbol 32, offset 10."}},
      {"signature scalar with its high bit set",
       [&](auto& e) {
         // The second half of an Ed25519 signature is a little-endian number, so byte 63 is its
         // highest. The length stays 64 bytes, and the signature is turned down for its form
         // before the equation is tried, hence an innermost cause unlike that of the other cases.
         Bytes high = sig;
         high[63] |= 0x80;
         e.signature = encode(high);
       },
       {"change signature verification failed",
        "signature error: Cannot use scalar with high-bit set",
        "Cannot use scalar with high-bit set"}},
  };
  // A review, signed as a review, fails and passes alike.
  auto review = seal_review_bytes("{}", sealing_, signer_, 100);
  ASSERT_TRUE(review.ok());
  // The alterations are written for a change, so the review is brought into that shape, altered,
  // and turned back before its check. Each case starts from a new copy, so no alteration carries
  // over to the next.
  for (const auto& c : cases) {
    model::ChangeEnvelope change = *sealed;
    c.alter(change);
    EXPECT_EQ(chain(verify_change_envelope(change)), c.want) << c.name;
    auto as_change = same_fields<model::ChangeEnvelope>(*review);
    c.alter(as_change);
    EXPECT_EQ(chain(verify_review_envelope(same_fields<model::ReviewEnvelope>(as_change))), c.want)
        << "review: " << c.name;
  }
}

TEST_F(Envelopes, AttestationChecks) {
  const std::string k1 = encode(new_signing_key().verifying_key().bytes());
  const std::string k2 = encode(new_signing_key().verifying_key().bytes());
  // The negative time shows that times before 1970 can be signed and checked as well.
  auto signed_ = sign_attestation("realm-e", 4, {k1, k2}, -5, signer_);
  ASSERT_TRUE(signed_.ok());
  EXPECT_EQ(signed_->id, attestation_record_id("realm-e", 4, signed_->push_keys, -5,
                                               signed_->author.verify_key, signed_->signature));
  EXPECT_TRUE(verify_attestation_envelope(*signed_).ok());
  // Attestation signatures are deterministic: the same fields give the same record.
  EXPECT_EQ(sign_attestation("realm-e", 4, {k1, k2}, -5, signer_).value_or({}), *signed_);

  // The check compares the id before it looks at the author's key and signature, so an altered
  // field would stop there. Deriving the id again lets a case get past that comparison and reach
  // the later checks.
  auto rederive = [](model::AttestationEnvelope& e) {
    e.id = attestation_record_id(e.realm_id, e.sequence, e.push_keys, e.created_at,
                                 e.author.verify_key, e.signature);
  };
  // `want` is a function of the altered envelope because the text of an id mismatch quotes both
  // the stored id and the one derived from the altered fields, and these are known only at run
  // time.
  struct Case {
    const char* name;
    std::function<void(model::AttestationEnvelope&)> alter;
    std::function<Chain(const model::AttestationEnvelope&)> want;
  };
  auto none = [](const auto&) { return Chain{}; };
  // Wraps a chain that does not depend on the envelope. The chain is copied into the inner lambda,
  // since the parameter does not live on after the call.
  auto fixed = [](Chain c) { return [c](const auto&) { return c; }; };
  auto mismatch = [](const model::AttestationEnvelope& e) {
    return Chain{"attestation id " + e.id + " does not match its derived id " +
                 attestation_record_id(e.realm_id, e.sequence, e.push_keys, e.created_at,
                                       e.author.verify_key, e.signature)};
  };
  const Case cases[] = {
      {"as signed", [](auto&) {}, none},
      {"author name is not bound", [](auto& e) { e.author.name = "Mallory"; }, none},
      {"sequence changed: the id fails before the signature", [](auto& e) { e.sequence = 5; },
       mismatch},
      {"signature replaced: the id fails first",
       [](auto& e) { e.signature = encode(Bytes(64, 0)); }, mismatch},
      {"time changed, id derived again",
       [&](auto& e) {
         e.created_at = -4;
         rederive(e);
       },
       fixed(kVerificationFailed)},
      {"a key dropped, id derived again",
       [&](auto& e) {
         e.push_keys.pop_back();
         rederive(e);
       },
       fixed(kVerificationFailed)},
      {"author key unreadable, id derived again",
       [&](auto& e) {
         // Two base64 characters decode to a single byte, so the text is valid base64 and fails on
         // its length.
         e.author.verify_key = "AA";
         rederive(e);
       },
       fixed({"verify key must be 32 bytes"})},
      // ["k1,k2"] and ["k1","k2"] join alike, so they would share the id and the signature.
      {"the two keys as one, id derived again",
       [&](auto& e) {
         // Both lists join to the same text, so deriving the id again gives the signed id back.
         // The id comparison could not tell the lists apart, which leaves the check of the push
         // keys themselves to refuse this one.
         e.push_keys = {k1 + "," + k2};
         rederive(e);
       },
       fixed({"attestation push key \"" + k1 + "," + k2 +
              "\" contains \",\", which separates push keys in an attestation's id and "
              "signature; list each verify key as a push key of its own"})},
      {"an empty key",
       [&](auto& e) {
         e.push_keys.push_back("");
         rederive(e);
       },
       fixed({"attestation push keys include an empty key, which an attestation's id and "
              "signature cannot tell apart from no key; leave it out"})},
  };
  for (const auto& c : cases) {
    model::AttestationEnvelope e = *signed_;
    c.alter(e);
    // `want` is called after `alter`, on the same envelope that is checked, so the ids in an
    // expected mismatch are those of the altered record.
    EXPECT_EQ(chain(verify_attestation_envelope(e)), c.want(e)) << c.name;
  }

  // The writer refuses the same keys, and an empty list is fine.
  EXPECT_EQ(chain(sign_attestation("realm-e", 1, {"a,b"}, 0, signer_)),
            (Chain{"attestation push key \"a,b\" contains \",\", which separates push keys in an "
                   "attestation's id and signature; list each verify key as a push key of its "
                   "own"}));
  // One empty key is enough to refuse the whole list, even beside an acceptable one.
  EXPECT_FALSE(sign_attestation("realm-e", 1, {"a", ""}, 0, signer_).ok());
  auto empty = sign_attestation("realm-e", 0, {}, 0, signer_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(verify_attestation_envelope(*empty).ok());
}

// Signs through `sign_realm_intro`, then changes the realm kind and the realm id one at a time;
// each change must break the signature by itself.
TEST_F(Envelopes, RealmIntroductionSignature) {
  const std::string created_by = encode(author_key_.verifying_key().bytes());
  const std::string sig = sign_realm_intro(author_key_, "realm-e", "private", 1700000000);
  EXPECT_TRUE(verify_realm_intro_sig(created_by, "realm-e", "private", 1700000000, sig).ok());
  EXPECT_EQ(chain(verify_realm_intro_sig(created_by, "realm-e", "public", 1700000000, sig)),
            kVerificationFailed);
  EXPECT_EQ(chain(verify_realm_intro_sig(created_by, "realm-f", "private", 1700000000, sig)),
            kVerificationFailed);
}

// Signs the payload directly rather than through `sign_realm_intro`. This ties the check to the
// payload function, so a mistake made alike in writer and checker would not cancel out.
TEST(SignVerify, RealmIntroductionSignature) {
  SigningKey creator = new_signing_key();
  const std::string created_by = encode(creator.verifying_key().bytes());
  const std::string sig =
      sign(creator, realm_intro_signature_payload("realm-x", "private", created_by, 1700000000));
  EXPECT_TRUE(verify_realm_intro_sig(created_by, "realm-x", "private", 1700000000, sig).ok());
  EXPECT_EQ(
      verify_realm_intro_sig(created_by, "realm-x", "public", 1700000000, sig).error().message(),
      "change signature verification failed");
  // The time is off by a single second and everything else is as signed, so the signature covers
  // the exact value.
  EXPECT_EQ(
      verify_realm_intro_sig(created_by, "realm-x", "private", 1700000001, sig).error().message(),
      "change signature verification failed");
  const std::string other = encode(new_signing_key().verifying_key().bytes());
  EXPECT_FALSE(verify_realm_intro_sig(other, "realm-x", "private", 1700000000, sig).ok());
  // The time is wrong here too, but the one error reported is the key's length: the key is read
  // before the signature is looked at.
  EXPECT_EQ(chain(verify_realm_intro_sig(encode(Bytes(31, 9)), "realm-x", "private", 1, sig)),
            (Chain{"verify key must be 32 bytes"}));
}

}  // namespace
}  // namespace tessal_core::sealing
