// Whole records against an independent peer: tests/peers/record_peer.py, run by Debian's Python
// with the cryptography package and the standard json and zlib modules, writes and reads record
// lines from the format's description alone. It seals and signs records that we must open, and
// checks a record log that we wrote: ids derived again, signatures verified, payloads decrypted,
// inflated, rebuilt and read.
#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/random.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/json/schema.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/testing/crypto_test_util.h"
#include "core/testing/open_test_util.h"

namespace tessal_core::read {
namespace {

using crypto::Bytes;
using crypto::encode;
using crypto::SymmetricKey;
using crypto::testing::as_text;
using crypto::testing::run_command;
using crypto::testing::TempFile;
using model::StoreRecord;
using sealing::ContentKind;
using K = StoreRecord::Kind;

constexpr const char* kPython = "/usr/bin/python3";
// TXQ_SOURCE_DIR has to be a string literal, since it is joined to the path after it at compile
// time.
const std::string kPeer = TXQ_SOURCE_DIR "/tests/peers/record_peer.py";

// One line of the peer's verify-log output.
struct PeerVerdict {
  // Counted from 1 over the log's lines, blank ones included, so it can run ahead of the verdict's
  // place in the output.
  std::uint64_t line = 0;
  std::string record_type;
  std::string id;
  // The tests below meet four values: "ok", "bad" for a fault, "unopened" where a key or a delta's
  // base is not at hand, and "unknown" for a record type the peer does not know.
  std::string verdict;
  std::string error;
  // Set for records whose plaintext is JSON; the tests read it for a change and a review.
  std::optional<json::Value> plaintext;
  // Length and hash are those of the content after inflating and rebuilding, not of the bytes that
  // were sealed.
  std::uint64_t byte_len = 0;
  std::string sha256;
  std::optional<DeltaHeader> delta;
};
TXQ_JSON_STRUCT(PeerVerdict, "PeerVerdict", TXQ_REQ(line), TXQ_DEF(record_type), TXQ_DEF(id),
                TXQ_REQ(verdict), TXQ_DEF(error), TXQ_OMIT(plaintext), TXQ_DEF(byte_len),
                TXQ_DEF(sha256), TXQ_OMIT(delta));

// A final newline opens no further line, while an empty line in the middle is kept: "a\nb\n" gives
// {"a", "b"} and "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string sha256_hex(crypto::ByteView bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

class RecordPeer : public ::testing::Test {
 protected:
  // A missing tool fails the test instead of skipping it, so a machine without the peer cannot
  // pass unnoticed. A fatal failure in SetUp also keeps the test's body from running. The import
  // is tried last, once the interpreter is known to exist.
  void SetUp() override {
    if (!crypto::testing::program_exists(kPython) ||
        !crypto::testing::program_exists("/usr/bin/b3sum") ||
        run_command(std::string(kPython) + " -c 'import cryptography' 2>/dev/null").status != 0) {
      GTEST_FAIL() << "the record peer needs " << kPython
                   << " with python3-cryptography and b3sum (scripts/setup.sh)";
    }
  }

  // The key is dereferenced without a check, so ask for generations 0 and 2 only, the ones keys_
  // is made with.
  sealing::SealingKey sealing(std::uint32_t generation) const {
    return {"realm-a", generation, *keys_.for_generation(generation)};
  }

  // Values chosen to strain two independent JSON writers: letters outside ASCII, quotes, a
  // backslash and a newline in the message, a negative time, and one operation of each kind, with
  // a rename on the put. The content id is a parameter so that a log can name a record it really
  // holds.
  model::ChangePlaintext change_plaintext(std::string content_id) const {
    model::ChangePlaintext p;
    p.message = "Grüße, \"quoted\" \\ and\na new line";
    p.recorded_at = -3;
    p.parents = std::vector<std::string>{"txq-parent"};
    p.ops.push_back(model::PutFile{"docs/a.txt", std::move(content_id), std::string(64, 'a'), 12,
                                   true, std::string("old.txt")});
    p.ops.push_back(model::DeleteFile{"gone.txt"});
    return p;
  }

  std::string key_text(std::uint32_t generation) const {
    return encode(keys_.for_generation(generation)->span());
  }

  // Runs the peer's verify-log over the lines; returns its exit status and verdicts.
  std::pair<int, std::vector<PeerVerdict>> verify_log(const std::string& log) {
    // The file lives until this method returns, which is after the command has run and its output
    // has been taken.
    TempFile file(log);
    // The key of generation 0 goes under the bare realm name and that of generation 2 under
    // "realm-a:2"; records sealed with other keys are meant to stay closed to the peer.
    auto out = run_command(std::string(kPython) + " " + kPeer + " verify-log " + file.path() +
                           " --key realm-a=" + key_text(0) + " --key realm-a:2=" + key_text(2));
    std::vector<PeerVerdict> verdicts;
    for (const auto& line : lines_of(out.out)) {
      auto v = json::from_str<PeerVerdict>(line);
      // A line that does not parse is reported and left out, so the callers' checks on the number
      // of verdicts fail as well.
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) verdicts.push_back(std::move(*v));
    }
    return {out.status, std::move(verdicts)};
  }

  // Two generations, so that a reader which ignored a record's generation and took one fixed key
  // would fail on some of the records.
  model::RealmKeys keys_ = testing::fresh_keys({0, 2});
  // Must stay declared before signer_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  crypto::SigningKey author_ = crypto::new_signing_key();
  sealing::Signer signer_{author_, "Ada", "ada@example.org"};
};

// Seven requests go to the peer in one run, and its answers come back in the same order. Each
// answer must be byte for byte the line we would write, carry the id we derive, and open to the
// plaintext that was sent.
TEST_F(RecordPeer, PeerSealsAndSignsWeOpen) {
  const Bytes base(5000, 'b');
  Bytes target = base;
  // An insertion in the middle makes the target 5003 bytes long and shifts what follows it, so the
  // delta has to copy from the base on both sides of the new bytes.
  target.insert(target.begin() + 2500, {'n', 'e', 'w'});
  const Bytes ops = delta::encode(base, target);
  // A delta's plaintext is its header as one line of JSON, a newline, and then the compressed
  // operations as raw bytes.
  std::string delta_plaintext =
      json::to_compact(DeltaHeader{"txq-base", 1, target.size()}).value_or("") + "\n";
  const Bytes compressed_ops = encoding::compress_content(ops);
  delta_plaintext.append(compressed_ops.begin(), compressed_ops.end());
  const std::string change_json = json::to_compact(change_plaintext("txq-c")).value_or("");
  // Written by hand, so that our reader is tested on text our own writer did not produce.
  const std::string review_json =
      R"({"recorded_at":1,"kind":{"kind":"comment","subject_id":"txq-s","body":"ok"}})";
  const std::string push_key = encode(crypto::new_signing_key().verifying_key().bytes());

  // The fields common to all kinds. The seed lets the peer sign as author_, and the plaintext
  // travels encoded because contents and deltas are not text.
  auto request = [&](const char* kind, std::uint32_t generation, crypto::ByteView plaintext) {
    json::Value r = json::Value::object();
    r.push("record_type", kind);
    r.push("realm_id", "realm-a");
    r.push("generation", generation);
    r.push("key", key_text(generation));
    r.push("seed", encode(author_.seed().span()));
    r.push("name", "Ada");
    r.push("email", "ada@example.org");
    r.push("created_at", std::int64_t{1700000000});
    r.push("plaintext", encode(plaintext));
    return r;
  };
  // The order here must match `kinds` below. The deflate request carries the target uncompressed,
  // leaving the compression to the peer, while the delta's operations are already compressed.
  std::vector<json::Value> requests = {
      request("change", 0, change_json),     request("change", 2, change_json),
      request("review", 2, review_json),     request("content", 0, target),
      request("content_deflate", 2, target), request("content_delta", 0, delta_plaintext),
  };
  // An attestation is signed but not encrypted, so its plaintext is empty and what it states goes
  // in fields of its own.
  json::Value attestation = request("attestation", 0, "");
  attestation.push("sequence", std::uint64_t{7});
  json::Value keys = json::Value::array();
  keys.push(push_key);
  keys.push(encode(author_.verifying_key().bytes()));
  attestation.push("push_keys", std::move(keys));
  requests.push_back(std::move(attestation));

  std::string input;
  for (const auto& r : requests) input += json::to_compact(r).value_or("") + "\n";
  TempFile file(input);
  auto out = run_command(std::string(kPython) + " " + kPeer + " seal < " + file.path());
  ASSERT_EQ(out.status, 0);
  const auto lines = lines_of(out.out);
  // Fatal, because the loop below indexes `kinds` by line and more than seven lines would run past
  // its end.
  ASSERT_EQ(lines.size(), requests.size()) << out.out;

  const std::size_t kinds[] = {K::kChange,         K::kChange,       K::kReview,     K::kContent,
                               K::kContentDeflate, K::kContentDelta, K::kAttestation};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto record = json::from_str<StoreRecord>(lines[i]);
    ASSERT_TRUE(record.ok()) << record.error().message();
    ASSERT_EQ(record->index(), kinds[i]);
    // The peer's line is our canonical line, and its id is the one we derive.
    EXPECT_EQ(json::to_compact(*record).value_or(""), lines[i]);
    // The visit goes through the variant that StoreRecord is built on; the generic lambda needs
    // each alternative to have an id.
    auto stored_id = std::visit([](const auto& e) { return e.id; },
                                static_cast<const StoreRecord::variant&>(*record));
    EXPECT_EQ(sealing::expected_record_id(*record), stored_id);
    switch (record->index()) {
      case K::kChange: {
        // The same keys_ open the change of generation 0 and that of generation 2, so the right
        // key must be picked by the record's own generation.
        auto opened = open_change(std::get<K::kChange>(*record), keys_);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(*opened, change_plaintext("txq-c"));
        break;
      }
      case K::kReview:
        // A failed opening becomes a default plaintext, which differs from the expected one and so
        // fails the comparison.
        EXPECT_EQ(open_review(std::get<K::kReview>(*record), keys_).value_or({}),
                  (model::ReviewPlaintext{1, model::ReviewRecordKind::Comment{"txq-s", "ok"}}));
        break;
      case K::kContent:
      case K::kContentDeflate:
        EXPECT_EQ(open_content(*sealing::as_content_record(*record), keys_).value_or({}), target);
        break;
      case K::kContentDelta: {
        // Opened in parts because "txq-base" names no record here; the base's bytes are at hand
        // and the delta is applied to them directly.
        auto parts = open_delta_parts(std::get<K::kContentDelta>(*record), keys_);
        ASSERT_TRUE(parts.ok()) << parts.error().message();
        EXPECT_EQ(parts->header, (DeltaHeader{"txq-base", 1, target.size()}));
        auto rebuilt =
            delta::apply(base, encoding::decompress_content(parts->compressed_delta).value_or({}),
                         parts->header.target_len);
        EXPECT_EQ(std::move(rebuilt).value_or({}), target);
        break;
      }
      case K::kAttestation: {
        const auto& e = std::get<K::kAttestation>(*record);
        // This checks the id and the signature together, so the peer must have joined the two push
        // keys in the same way and order as we do.
        EXPECT_TRUE(sealing::verify_attestation_envelope(e).ok());
        EXPECT_EQ(e.push_keys.size(), 2u);
        EXPECT_EQ(e.created_at, 1700000000);
        break;
      }
    }
  }
}

// Two logs are checked: one the peer must accept, with records it may leave unopened, and one
// where each line has a single reason to be refused or left closed.
TEST_F(RecordPeer, PeerChecksTheLogWeWrote) {
  const Bytes base(3000, 'x');
  Bytes target = base;
  // One byte changed in the middle and four appended: the target has 3004 bytes against the base's
  // 3000.
  target[1500] = 'y';
  target.insert(target.end(), {'t', 'a', 'i', 'l'});

  // A record that failed to serialize would become a blank line, which gets no verdict, so the
  // count of verdicts would show it.
  auto line = [](StoreRecord record) { return json::to_compact(record).value_or("") + "\n"; };
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a lambda that returns a
  // value.
  auto content = [&](ContentKind kind, crypto::ByteView stored, std::uint32_t generation) {
    auto record = sealing::seal_content(kind, stored, sealing(generation), 1700000000);
    EXPECT_TRUE(record.ok());
    return *record;
  };
  // Sealing order matters from here on: the delta's header names this record's id, and the change
  // names the delta's. The base is of generation 0 and the delta of generation 2, so rebuilding
  // takes both keys.
  const auto plain = content(ContentKind::Content, base, 0);
  const auto deflated = content(ContentKind::ContentDeflate, encoding::compress_content(target), 2);
  std::string delta_plaintext =
      json::to_compact(DeltaHeader{plain.envelope.id, 1, target.size()}).value_or("") + "\n";
  const Bytes ops = encoding::compress_content(delta::encode(base, target));
  delta_plaintext.append(ops.begin(), ops.end());
  const auto delta = content(ContentKind::ContentDelta, delta_plaintext, 2);
  auto change = sealing::seal_change(change_plaintext(delta.envelope.id), sealing(2), signer_, 5);
  auto review = sealing::seal_review(
      model::ReviewPlaintext{9, model::ReviewRecordKind::Approval{"txq-p", std::nullopt}},
      sealing(0), signer_, 9);
  auto attestation = sealing::sign_attestation(
      "realm-a", 3, {encode(author_.verifying_key().bytes())}, -5, signer_);
  // Never given to the peer. Under realm-b it makes a record the peer has no key for; under
  // realm-a, further down, one that the key it does have cannot decrypt.
  const SymmetricKey other_key = crypto::random_key();
  auto elsewhere =
      sealing::seal_change(change_plaintext("txq-c"), {"realm-b", 0, other_key}, signer_, 5);
  ASSERT_TRUE(change.ok() && review.ok() && attestation.ok() && elsewhere.ok());

  std::string good_log = line(sealing::to_store_record(plain)) +
                         line(sealing::to_store_record(deflated)) +
                         line(sealing::to_store_record(delta)) + line(*change) + "\n" +
                         line(*review) + line(*attestation) + line(*elsewhere) +
                         "{\"record_type\":\"future_kind\",\"id\":\"x\",\"realm_id\":\"y\"}\n";
  auto [status, verdicts] = verify_log(good_log);
  // Neither an unopened record nor one of an unknown type counts as a fault for the exit status.
  EXPECT_EQ(status, 0);
  // Nine lines, one of them blank, make eight verdicts.
  ASSERT_EQ(verdicts.size(), 8u);
  for (const auto& v : verdicts) {
    SCOPED_TRACE(std::to_string(v.line) + ": " + v.error);
    if (v.line <= 3) {
      EXPECT_EQ(v.verdict, "ok");
      EXPECT_EQ(v.byte_len, v.line == 1 ? base.size() : target.size());
      EXPECT_EQ(v.sha256, sha256_hex(v.line == 1 ? base : target));
    }
  }
  EXPECT_EQ(verdicts[0].id, plain.envelope.id);
  EXPECT_EQ(verdicts[1].record_type, "content_deflate");
  EXPECT_EQ(verdicts[2].delta, (DeltaHeader{plain.envelope.id, 1, target.size()}));
  // The change: its line number counts the blank line after it; the peer read our plaintext.
  EXPECT_EQ(verdicts[3].line, 4u);
  EXPECT_EQ(verdicts[3].id, change->id);
  EXPECT_EQ(verdicts[3].verdict, "ok");
  ASSERT_TRUE(verdicts[3].plaintext.has_value());
  EXPECT_EQ(json::from_value<model::ChangePlaintext>(*verdicts[3].plaintext).value_or({}),
            change_plaintext(delta.envelope.id));
  EXPECT_EQ(verdicts[4].line, 6u);
  EXPECT_EQ(verdicts[4].verdict, "ok");
  EXPECT_EQ(json::to_compact(verdicts[4].plaintext.value_or(nullptr)).value_or(""),
            "{\"recorded_at\":9,\"kind\":{\"kind\":\"approval\",\"subject_id\":\"txq-p\","
            "\"message\":null}}");
  EXPECT_EQ(verdicts[5].record_type, "attestation");
  EXPECT_EQ(verdicts[5].verdict, "ok");
  EXPECT_EQ(verdicts[6].verdict, "unopened");  // realm-b's key was not given
  EXPECT_EQ(verdicts[7].verdict, "unknown");

  // Faults the peer must find: a record whose id no longer matches, a signature over other
  // fields, a ciphertext under another key, and a delta whose base is missing.
  model::ChangeEnvelope altered_id = *change;
  // A change's id does not cover created_at, so this edit alone would leave the id valid; it is
  // the altered nonce that breaks it. The swap between 'A' and 'B' always changes the character
  // and keeps the text decodable.
  altered_id.created_at = 6;
  altered_id.nonce[0] = altered_id.nonce[0] == 'A' ? 'B' : 'A';
  model::ChangeEnvelope forged = *change;
  // The signature covers the generation, so it no longer holds. The id is derived anew, or the
  // peer would stop at the id and never reach the signature.
  forged.key_generation = 0;
  forged.id = sealing::expected_record_id(StoreRecord(forged));
  // Its id and signature are genuine, being made by the normal sealing; it claims realm-a's
  // generation 2 but was encrypted under another key, so only decryption can fail.
  auto foreign =
      sealing::seal_change(change_plaintext("txq-c"), {"realm-a", 2, other_key}, signer_, 5);
  ASSERT_TRUE(foreign.ok());
  const std::string bad_log = line(altered_id) + line(forged) + line(*foreign) +
                              line(sealing::to_store_record(delta)) + "not json\n";
  auto [bad_status, bad] = verify_log(bad_log);
  EXPECT_EQ(bad_status, 1);
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad[0].verdict, "bad");
  EXPECT_NE(bad[0].error.find("does not match its derived id"), std::string::npos) << bad[0].error;
  EXPECT_EQ(bad[1].verdict, "bad");
  EXPECT_NE(bad[1].error.find("signature does not verify"), std::string::npos) << bad[1].error;
  EXPECT_EQ(bad[2].verdict, "bad");
  EXPECT_NE(bad[2].error.find("decryption failed"), std::string::npos) << bad[2].error;
  // A delta whose base is absent from the log is left unopened, not called bad; the status of 1
  // comes from the other lines.
  EXPECT_EQ(bad[3].verdict, "unopened");
  EXPECT_EQ(bad[4].verdict, "bad");
}

}  // namespace
}  // namespace tessal_core::read
