// Pack frames: every step of the frame check and every kind check, over real records made by the
// record library and then damaged one field at a time; making a frame; finding missing ids.
#include "sync/pack.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/seal.h"
#include "core/sealing/record_ids.h"
#include "sync/testing/records.h"

namespace tessal_sync {
namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
using model::StoreRecord;
using testing::RecordMaker;

std::vector<std::string> chain(const Error& e) {
  std::vector<std::string> out;
  for (const auto& layer : e.layers()) out.push_back(layer.message);
  return out;
}

// A frame over any bytes, its hash made anew.
PackFrame raw_frame(std::string id, std::string realm_id, std::string_view bytes) {
  return PackFrame{std::move(id), std::move(realm_id), "change", crypto::blake3_hex(bytes),
                   crypto::encode(bytes)};
}

StoreRecord parsed(const std::string& line) { return json::from_str<StoreRecord>(line).value(); }

// The line with its record changed by `edit`.
template <std::size_t I>
std::string edited(const std::string& line,
                   std::function<void(std::variant_alternative_t<I, StoreRecord::variant>&)> edit) {
  StoreRecord r = parsed(line);
  edit(std::get<I>(r));
  return RecordMaker::line(r);
}

class PackFrames : public ::testing::Test {
 protected:
  RecordMaker realm_{"realm-a"};
  RecordMaker other_{"realm-b"};
  std::vector<std::string> lines_ = realm_.one_of_each();
  const std::string& content_ = lines_[0];
  const std::string& deflate_ = lines_[1];
  const std::string& delta_ = lines_[2];
  const std::string& change_ = lines_[3];
  const std::string& review_ = lines_[4];
  const std::string& attestation_ = lines_[5];
};

TEST_F(PackFrames, EveryKindMadeAndCheckedGivesBackItsBytes) {
  std::vector<std::string> lines = lines_;
  lines.push_back(realm_.unknown_line("txq-" + std::string(64, '0')));
  const char* kinds[] = {"content", "content_deflate", "content_delta", "change",
                         "review",  "attestation",     "hologram"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto frame = make_pack_frame(lines[i]);
    ASSERT_TRUE(frame.ok()) << lines[i];
    EXPECT_EQ(frame->record_type, kinds[i]);
    EXPECT_EQ(frame->realm_id, "realm-a");
    EXPECT_EQ(frame->blake3, crypto::blake3_hex(lines[i]));
    auto verified = verify_pack_frame(*frame, "realm-a");
    ASSERT_TRUE(verified.ok()) << kinds[i] << ": " << verified.error().message();
    EXPECT_EQ(verified->line, lines[i]);
    EXPECT_EQ(verified->record.record_type(), kinds[i]);
    EXPECT_EQ(verified->record.id(), frame->id);
  }
  // The unknown kind keeps its whole line.
  auto unknown = verify_pack_frame(*make_pack_frame(lines.back()), "realm-a");
  ASSERT_TRUE(unknown->record.is_unknown());
  EXPECT_EQ(std::get<model::SegmentRecord::kUnknown>(unknown->record).line, lines.back());
}

// A sender plans its packs from the size of each frame line, known before the frame is made: it
// must be the size of the line as written, whatever the kind, the line's length modulo three (the
// base64 padding) or a text that needs escaping.
TEST_F(PackFrames, AFrameLineIsTheSizePlannedForIt) {
  std::vector<std::string> lines = lines_;
  lines.push_back(realm_.unknown_line("txq-" + std::string(64, '0')));
  for (const std::string& line : lines) {
    const PackFrame frame = make_pack_frame(line).value();
    EXPECT_EQ(pack_frame_size(frame.id, frame.realm_id, frame.record_type, line.size()),
              write_message(frame).value().size())
        << frame.record_type;
  }
  for (std::size_t n = 0; n < 6; ++n) {
    const std::string bytes(n, 'x');
    for (const std::string type : {"change", "odd \"kind\"\x01\\"}) {
      const PackFrame frame{"txq-1", "realm-\t", type, crypto::blake3_hex(bytes),
                            crypto::encode(bytes)};
      EXPECT_EQ(pack_frame_size(frame.id, frame.realm_id, frame.record_type, n),
                write_message(frame).value().size())
          << n << " " << type;
    }
  }
}

TEST_F(PackFrames, MakingAFrameFailsOnlyOnALineThatDoesNotParse) {
  auto frame = make_pack_frame(R"({"record_type":"change","id":"x"})");
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message(),
            model::parse_segment_line(R"({"record_type":"change","id":"x"})").error().message());
}

TEST_F(PackFrames, StepsAndKindChecksRefuseInOrder) {
  auto id_of = [](const std::string& line) {
    return std::string(model::parse_segment_line(line).value().id());
  };
  const std::string change_id = id_of(change_);
  auto frame_of = [](const std::string& line) { return make_pack_frame(line).value(); };
  auto with = [](PackFrame f, std::function<void(PackFrame&)> edit) {
    edit(f);
    return f;
  };

  // Damaged records whose ids and frames are made anew, so that only the kind check can fail.
  auto rederive_change = [](model::ChangeEnvelope& e) {
    e.id = sealing::change_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key,
                                     e.signature, e.key_generation);
  };
  auto foreign_signature = crypto::sign(crypto::new_signing_key(), "something else");
  std::string change_bad_sig = edited<3>(change_, [&](model::ChangeEnvelope& e) {
    e.signature = foreign_signature;
    rederive_change(e);
  });
  std::string review_bad_sig = edited<4>(review_, [&](model::ReviewEnvelope& e) {
    e.signature = foreign_signature;
    e.id = sealing::review_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key,
                                     e.signature, e.key_generation);
  });
  const std::string fake_id = "txq-" + std::string(64, 'e');
  auto with_id = [&]<std::size_t I>(const std::string& line) {
    return edited<I>(line, [&](auto& e) { e.id = fake_id; });
  };
  std::string change_new_id = with_id.operator()<3>(change_);
  // The author's name is outside both the id and the signature: it passes.
  std::string change_renamed =
      edited<3>(change_, [](model::ChangeEnvelope& e) { e.author.name = "Eve"; });
  std::string attestation_more_keys = edited<5>(
      attestation_, [](model::AttestationEnvelope& e) { e.push_keys.push_back("a2V5LTM"); });
  std::string attestation_id = id_of(attestation_);
  // A validly signed change with a line feed between two tokens.
  std::string change_with_lf = "{\n" + change_.substr(1);
  std::string other_realm_line = other_.one_of_each()[3];
  std::string other_id = id_of(other_realm_line);

  struct Case {
    const char* what;
    PackFrame frame;
    std::vector<std::string> want;  // the chain of the refusal; empty: accepted
  };
  const Case cases[] = {
      // 1. base64.
      {"not base64",
       with(frame_of(change_), [](PackFrame& f) { f.bytes = "e30*"; }),
       {"record " + change_id + " carries invalid base64", "invalid base64 data",
        "Invalid symbol 42, offset 3."}},
      {"padded base64",
       with(frame_of(change_), [](PackFrame& f) { f.bytes = "e30="; }),
       {"record " + change_id + " carries invalid base64", "invalid base64 data",
        "Invalid padding"}},
      // 2. the hash, exactly as written.
      {"upper-case hash",
       with(frame_of(change_),
            [](PackFrame& f) {
              for (char& c : f.blake3) c = static_cast<char>(std::toupper(c));
            }),
       {"record " + change_id + " bytes do not match the frame's blake3"}},
      {"hash of other bytes",
       with(frame_of(change_), [&](PackFrame& f) { f.blake3 = crypto::blake3_hex(review_); }),
       {"record " + change_id + " bytes do not match the frame's blake3"}},
      // 3. UTF-8.
      {"not UTF-8",
       raw_frame("x", "realm-a", "{\"a\":\"\xc3\x28\"}"),
       {"record x is not valid UTF-8", "invalid utf-8 sequence of 1 bytes from index 6"}},
      {"ends inside a character",
       raw_frame("x", "realm-a", "{}\xe2\x82"),
       {"record x is not valid UTF-8", "incomplete utf-8 byte sequence from index 2"}},
      // A line feed inside the line: a valid record otherwise, but no store could read it back.
      {"line feed between tokens",
       raw_frame(change_id, "realm-a", change_with_lf),
       {"record " + change_id + " contains a line break"}},
      // 4. the parse.
      {"not a record",
       raw_frame("x", "realm-a", "[1,2]"),
       {"record x does not parse", model::parse_segment_line("[1,2]").error().message()}},
      {"known kind missing a field",
       raw_frame("x", "realm-a", R"({"record_type":"content","id":"x","realm_id":"realm-a"})"),
       {"record x does not parse", "missing field `nonce`"}},
      // 5. the id.
      {"frame names another id",
       with(frame_of(change_), [&](PackFrame& f) { f.id = fake_id; }),
       {"record id mismatch: frame says " + fake_id + ", bytes say " + change_id}},
      // 6. the realm: the record's own, the frame's and the one being transferred must agree.
      {"record of another realm, frame honest",
       frame_of(other_realm_line),
       {"record " + other_id + " belongs to realm realm-b, not the realm being transferred"}},
      {"frame claims the transferred realm",
       with(frame_of(other_realm_line), [](PackFrame& f) { f.realm_id = "realm-a"; }),
       {"record " + other_id + " belongs to realm realm-b, not the realm being transferred"}},
      {"frame names another realm",
       with(frame_of(change_), [](PackFrame& f) { f.realm_id = "realm-b"; }),
       {"record " + change_id + " belongs to realm realm-a, not the realm being transferred"}},
      // 7. kind checks; the frame's record_type is not consulted.
      {"record_type says content, bytes hold a change",
       with(frame_of(change_), [](PackFrame& f) { f.record_type = "content"; }),
       {}},
      {"content with another id",
       frame_of(with_id.operator()<0>(content_)),
       {"content " + fake_id + " has an invalid derived id"}},
      {"deflated content with another id",
       frame_of(with_id.operator()<1>(deflate_)),
       {"content " + fake_id + " has an invalid derived id"}},
      {"delta content with another id",
       frame_of(with_id.operator()<2>(delta_)),
       {"content " + fake_id + " has an invalid derived id"}},
      // The id is checked before the signature.
      {"change with another id",
       frame_of(change_new_id),
       {"change " + fake_id + " has an invalid derived id"}},
      {"change signed by someone else",
       frame_of(change_bad_sig),
       {"change " + id_of(change_bad_sig) + " failed signature verification",
        "change signature verification failed",
        "signature error: Verification equation was not satisfied",
        "Verification equation was not satisfied"}},
      {"change with another author name", frame_of(change_renamed), {}},
      {"review with another id",
       frame_of(with_id.operator()<4>(review_)),
       {"review " + fake_id + " has an invalid derived id"}},
      {"review signed by someone else",
       frame_of(review_bad_sig),
       {"review " + id_of(review_bad_sig) + " failed signature verification",
        "change signature verification failed",
        "signature error: Verification equation was not satisfied",
        "Verification equation was not satisfied"}},
      {"attestation with a key added",
       frame_of(attestation_more_keys),
       {"attestation " + attestation_id + " failed verification",
        "attestation id " + attestation_id + " does not match its derived id " +
            sealing::expected_record_id(parsed(attestation_more_keys))}},
  };
  for (const Case& c : cases) {
    auto r = verify_pack_frame(c.frame, "realm-a");
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else if (r.ok()) {
      ADD_FAILURE() << c.what << ": accepted";
    } else {
      EXPECT_EQ(chain(r.error()), c.want) << c.what;
    }
  }
}

TEST(MissingIds, WalksBothSortedListsOnce) {
  using V = std::vector<std::string>;
  struct Case {
    V held, wanted, missing;
  };
  const Case cases[] = {
      {{}, {"a", "b"}, {"a", "b"}},
      {{"a", "b"}, {}, {}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {}},
      {{"b", "d"}, {"a", "b", "c", "d", "e"}, {"a", "c", "e"}},
      // A prefix sorts before the longer text.
      {{"ab"}, {"a", "ab", "abc"}, {"a", "abc"}},
      // The held list runs out: every later wanted id is missing.
      {{"a"}, {"a", "x", "y"}, {"x", "y"}},
      // Byte order: bytes above 0x7f sort after ASCII.
      {{"z", "\xc3\xa9"}, {"z", "\xc3\xa9", "\xc3\xaa"}, {"\xc3\xaa"}},
      // A repeated wanted id is reported each time it is missing, and not when present.
      {{"b"}, {"a", "a", "b", "b"}, {"a", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_ids(c.held, c.wanted), c.missing);
}

}  // namespace
}  // namespace tessal_sync
