/*
 * Checks the id of each record kind against two other computations, b3sum over bytes written by
 * printf and the generic record_id over a list of parts. Further tests alter one field at a time
 * to see which ones the id depends on, make sure that content kinds and generations give distinct
 * ids, and take content records to store records and back. The envelope builders at the top supply
 * the shared field values, and their id stays empty because the expected id is worked out without
 * it.
 */
#include "core/sealing/record_ids.h"

#include <gtest/gtest.h>

#include "core/sealing/payloads.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::sealing {
namespace {

using model::StoreRecord;
using K = StoreRecord::Kind;

// Fields of realistic shape: base64 texts with "+" and "/", a 68-character realm id.
const std::string kRealm = "realm-1b4e28ba-2fa1-4d2b-a3c5-7e0f5a6b8c9d";
const std::string kNonce = "q+3/AAAAAAAAAAAA";
const std::string kCiphertext = "c2VhbGVkIHBheWxvYWQ/+w";
const std::string kVerifyKey = "1gXx/vZlUE8b3o0Jm7zQ3kx+9v0r5m7D4jXkQ2n8ZsE";
// 43 + 1 + 42 makes 86 characters, the length of 64 bytes in base64 without padding.
const std::string kSignature = std::string(43, 'S') + "/" + std::string(42, 'x');

// The fields are set by position, so this list must follow the order in which the envelope
// declares them.
model::ChangeEnvelope change(std::uint32_t generation) {
  return {"",         kRealm,     kNonce,    kCiphertext, {"Ada", "ada@example.org", kVerifyKey},
          kSignature, 1700000000, generation};
}

// Used for all three content kinds, since the kind is chosen only when the envelope is put into a
// store record or a ContentRecord.
model::ContentEnvelope content(std::uint32_t generation) {
  return {"", kRealm, kNonce, kCiphertext, 1700000000, generation};
}

model::AttestationEnvelope attestation(std::uint64_t sequence, std::vector<std::string> keys,
                                       std::int64_t created_at) {
  return {"",        kRealm, sequence, std::move(keys), created_at, {"Ada", "a@x", kVerifyKey},
          kSignature};
}

// Works only for text without a single quote, which would end the quoting early. The quotes also
// keep an empty part as an argument of its own, which the attestation without push keys needs.
std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// b3sum over bytes that printf writes: the tag, then "\000" and each part as a %s argument (so
// that a part beginning with a digit is never read as part of an octal escape).
std::string b3sum_id(const std::string& tag, const std::vector<std::string>& parts) {
  // The tag becomes part of printf's format, so it must hold no percent sign or backslash. For the
  // parts "a" and "7" the format ends in \000%s\000%s and the arguments are 'a' '7'.
  std::string format = tag;
  std::string args;
  for (const auto& part : parts) {
    format += "\\000%s";
    args += " " + shell_quote(part);
  }
  auto out = crypto::testing::run_command("printf " + shell_quote(format) + args +
                                          " | /usr/bin/b3sum --no-names");
  EXPECT_EQ(out.status, 0);
  // The program's closing newline is not part of the id.
  if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return "txq-" + out.out;
}

TEST(RecordIds, EveryKindAgreesWithB3sumOverPrintfBytes) {
  if (!crypto::testing::program_exists("/usr/bin/b3sum")) {
    GTEST_FAIL() << "b3sum is not installed (scripts/setup.sh)";
  }
  const std::vector<std::string> sealed = {kRealm, kNonce, kCiphertext};
  const std::vector<std::string> signed_ = {kRealm, kNonce, kCiphertext, kVerifyKey, kSignature};
  // Takes the list by value, so the shared lists stay without a generation part for the other
  // cases.
  auto with = [](std::vector<std::string> parts, std::string last) {
    parts.push_back(std::move(last));
    return parts;
  };
  struct Case {
    const char* name;
    StoreRecord record;
    std::string tag;
    // The expected hash input, written out by hand, so that it does not depend on the code that
    // picks the fields from the record.
    std::vector<std::string> parts;
  };
  // The checks after the loop use cases 1 and 6 by position, so new cases belong at the end.
  const Case cases[] = {
      {"change g0", StoreRecord(std::in_place_index<K::kChange>, change(0)), "tessal-change-id-v1",
       signed_},
      {"change g3", StoreRecord(std::in_place_index<K::kChange>, change(3)), "tessal-change-id-v1",
       with(signed_, "g3")},
      {"review g0",
       StoreRecord(
           std::in_place_index<K::kReview>,
           model::ReviewEnvelope{
               "", kRealm, kNonce, kCiphertext, {"Ada", "a@x", kVerifyKey}, kSignature, 5, 0}),
       "tessal-review-id-v1", signed_},
      {"review g12",
       StoreRecord(
           std::in_place_index<K::kReview>,
           model::ReviewEnvelope{
               "", kRealm, kNonce, kCiphertext, {"Ada", "a@x", kVerifyKey}, kSignature, 5, 12}),
       "tessal-review-id-v1", with(signed_, "g12")},
      {"content g0", StoreRecord(std::in_place_index<K::kContent>, content(0)),
       "tessal-content-id-v1", sealed},
      {"content g1", StoreRecord(std::in_place_index<K::kContent>, content(1)),
       "tessal-content-id-v1", with(sealed, "g1")},
      {"content_deflate g0", StoreRecord(std::in_place_index<K::kContentDeflate>, content(0)),
       "tessal-content-deflate-id-v1", sealed},
      {"content_delta g4294967295",
       StoreRecord(std::in_place_index<K::kContentDelta>, content(4294967295u)),
       "tessal-content-delta-id-v1", with(sealed, "g4294967295")},
      {"attestation: sequence 0, no keys, negative time",
       StoreRecord(std::in_place_index<K::kAttestation>, attestation(0, {}, -5)),
       "tessal-attestation-id-v1",
       {kRealm, "0", "", "-5", kVerifyKey, kSignature}},
      {"attestation: two keys, largest sequence",
       StoreRecord(std::in_place_index<K::kAttestation>,
                   attestation(18446744073709551615ull, {kVerifyKey, "k2"}, 1700000000)),
       "tessal-attestation-id-v1",
       {kRealm, "18446744073709551615", kVerifyKey + ",k2", "1700000000", kVerifyKey, kSignature}},
  };
  for (const auto& c : cases) {
    const std::string id = expected_record_id(c.record);
    EXPECT_EQ(id, b3sum_id(c.tag, c.parts)) << c.name;
    // Holds the part-list function to the same bytes as the streaming hasher, so the two ways of
    // building an id cannot drift apart.
    EXPECT_EQ(id, record_id(c.tag, c.parts)) << c.name;
    ASSERT_EQ(id.size(), 68u) << c.name;
    // With position 0, rfind can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(id.rfind("txq-", 0), 0u) << c.name;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << c.name;
  }
  // The per-kind functions are what the dispatch calls.
  const auto& e = std::get<K::kChange>(cases[1].record);
  // Passes generation 3 by hand, which must equal the one stored in the "change g3" case.
  EXPECT_EQ(
      change_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.signature, 3),
      expected_record_id(cases[1].record));
  EXPECT_EQ(content_deflate_record_id(kRealm, kNonce, kCiphertext, 0),
            expected_record_id(cases[6].record));
}

// An id covers exactly the fields it names: altering one of them changes it, altering any other
// field leaves it as it was.
TEST(RecordIds, CoverExactlyTheBoundFields) {
  // Every call starts from a new envelope, so alterations do not add up. The lambda passed in must
  // take it by reference, or its change would be lost.
  auto id_of_change = [](auto alter) {
    model::ChangeEnvelope e = change(2);
    alter(e);
    return expected_record_id(StoreRecord(std::in_place_index<K::kChange>, e));
  };
  const std::string base = id_of_change([](auto&) {});
  // Puts an "A" in the middle, or a "B" where an "A" already is, so the text always changes while
  // its length stays the same: "abc" has its middle at 3 / 2 = 1 and becomes "aAc". The text must
  // not be empty.
  auto flip = [](std::string& s) { s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A'; };
  EXPECT_EQ(id_of_change([](auto& e) { e.created_at = 1; }), base);
  EXPECT_EQ(id_of_change([](auto& e) { e.author.name = "Bob"; }), base);
  EXPECT_EQ(id_of_change([](auto& e) { e.author.email = "bob@example.org"; }), base);
  // The stored id is not part of its own input, so whatever text it holds, the derived id is the
  // same.
  EXPECT_EQ(id_of_change([](auto& e) { e.id = "txq-anything"; }), base);
  EXPECT_NE(id_of_change([&](auto& e) { flip(e.realm_id); }), base);
  EXPECT_NE(id_of_change([&](auto& e) { flip(e.nonce); }), base);
  EXPECT_NE(id_of_change([&](auto& e) { flip(e.ciphertext); }), base);
  EXPECT_NE(id_of_change([&](auto& e) { flip(e.author.verify_key); }), base);
  EXPECT_NE(id_of_change([&](auto& e) { flip(e.signature); }), base);
  // Going from generation 2 to 0 removes the "g2" part together with its NUL.
  EXPECT_NE(id_of_change([](auto& e) { e.key_generation = 0; }), base);

  // An attestation binds its time, but not its author's name.
  auto id_of_attestation = [](auto alter) {
    model::AttestationEnvelope e = attestation(1, {"k"}, 10);
    alter(e);
    return expected_record_id(StoreRecord(std::in_place_index<K::kAttestation>, e));
  };
  const std::string att = id_of_attestation([](auto&) {});
  EXPECT_EQ(id_of_attestation([](auto& e) { e.author.name = "Bob"; }), att);
  EXPECT_NE(id_of_attestation([](auto& e) { e.created_at = 11; }), att);
  EXPECT_NE(id_of_attestation([](auto& e) { e.sequence = 2; }), att);
  // The keys are joined as they come, "k,k" against "k", so a repeated key counts and is not
  // merged.
  EXPECT_NE(id_of_attestation([](auto& e) { e.push_keys = {"k", "k"}; }), att);
}

TEST(RecordIds, ContentKindsAndGenerationsNeverShareAnId) {
  // Collects six ids, three kinds by two generations. All other fields are equal, so only the tag
  // and the generation part can tell them apart.
  std::vector<std::string> ids;
  for (ContentKind kind :
       {ContentKind::Content, ContentKind::ContentDeflate, ContentKind::ContentDelta}) {
    for (std::uint32_t generation : {0u, 1u}) {
      ContentRecord record{kind, content(generation)};
      ids.push_back(expected_content_record_id(record));
      // The direct route and the one through a store record must agree, which shows that the
      // conversion keeps the kind.
      EXPECT_EQ(expected_record_id(to_store_record(record)), ids.back());
    }
  }
  // std::unique drops only neighbouring equals, so the ids are sorted first. Getting the end back
  // means that it found no duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Generation 0 adds no part at all: "g0" is never hashed.
  EXPECT_EQ(
      content_record_id(kRealm, kNonce, kCiphertext, 0),
      record_id("tessal-content-id-v1", std::vector<std::string>{kRealm, kNonce, kCiphertext}));
  // A written "g0" would be one more part and thus another id, so code that builds part lists
  // itself has to leave it out.
  EXPECT_NE(content_record_id(kRealm, kNonce, kCiphertext, 0),
            record_id("tessal-content-id-v1",
                      std::vector<std::string>{kRealm, kNonce, kCiphertext, "g0"}));
}

TEST(ContentRecord, StoreRecordConversions) {
  const std::pair<ContentKind, const char*> kinds[] = {
      {ContentKind::Content, "content"},
      {ContentKind::ContentDeflate, "content_deflate"},
      {ContentKind::ContentDelta, "content_delta"}};
  for (const auto& [kind, text] : kinds) {
    ContentRecord record{kind, content(3)};
    StoreRecord stored = to_store_record(record);
    // The enum values 0, 1 and 2 equal the variant's indexes for these kinds. Reordering either
    // side alone would break this.
    EXPECT_EQ(stored.index(), static_cast<std::size_t>(kind));
    // The round trip has to return the kind and the whole envelope, including fields that the id
    // does not cover, such as created_at.
    EXPECT_EQ(as_content_record(stored), record);
    EXPECT_EQ(content_kind_text(kind), text);
  }
  // Records that hold no content envelope give an empty optional and do not throw.
  EXPECT_EQ(as_content_record(StoreRecord(std::in_place_index<K::kChange>, change(0))),
            std::nullopt);
  EXPECT_EQ(
      as_content_record(StoreRecord(std::in_place_index<K::kAttestation>, attestation(0, {}, 0))),
      std::nullopt);
}

}  // namespace
}  // namespace tessal_core::sealing
