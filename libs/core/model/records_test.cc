// Record-log lines: the canonical compact form of every kind, the parser's typed and generic
// reads, unknown kinds kept byte for byte, and the accessors of a parsed line.
#include "core/model/records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// Holds a key and its object with no outer braces and no comma, so the pieces around it must
// supply both. Its own keys stand in canonical order, which lets the same text serve as input and
// as expected output.
const std::string kAuthor =
    R"("author":{"name":"Ann","email":"ann@example.org","verify_key":"vk"})";

// "kind|id|realm_id|line written again", or "ERR " and the message.
std::string parse_and_write(const std::string& line) {
  // A refused line ends here with its message, so one string comparison covers both good and bad
  // lines.
  auto r = parse_segment_line(line);
  if (!r.ok()) return "ERR " + r.error().message();
  // This prefix and the one below match no expected text, so a failed write or an unstable record
  // shows up as a mismatch.
  auto written = segment_line(*r);
  if (!written.ok()) return "WRITE FAILED " + written.error().message();
  // Written again and parsed again, a record is the same record.
  auto again = parse_segment_line(*written);
  if (!again.ok() || !(*again == *r)) return "NOT STABLE " + *written;
  return std::string(r->record_type()) + "|" + std::string(r->id()) + "|" +
         std::string(r->realm_id()) + "|" + *written;
}

TEST(RecordLine, CanonicalLinesOfEveryKind) {
  // The order is that of the variant's alternatives, since the loop checks each index against a
  // counter. The lines also reach edges: a negative time, the largest 32-bit generation
  // (4294967295), the largest 64-bit sequence, and push keys that must stay in the order k2, k1.
  const std::string lines[] = {
      R"({"record_type":"content","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":5})",
      R"({"record_type":"content_deflate","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":-5,"key_generation":4294967295})",
      R"({"record_type":"content_delta","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":5,"key_generation":2})",
      R"({"record_type":"change","id":"txq-2","realm_id":"r","nonce":"n","ciphertext":"c",)" +
          kAuthor + R"(,"signature":"s","created_at":6,"key_generation":1})",
      R"({"record_type":"review","id":"txq-3","realm_id":"r","nonce":"n","ciphertext":"c",)" +
          kAuthor + R"(,"signature":"s","created_at":6})",
      R"({"record_type":"attestation","id":"txq-4","realm_id":"r","sequence":18446744073709551615,"push_keys":["k2","k1"],"created_at":7,)" +
          kAuthor + R"(,"signature":"s"})",
  };
  // Runs from 0 for content to 5 for attestation, so a line put in the wrong place fails at the
  // index check.
  std::size_t kind = 0;
  for (const auto& line : lines) {
    auto r = parse_segment_line(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().message();
    EXPECT_EQ(r->index(), kind++);
    EXPECT_EQ(segment_line(*r).value(), line);
    // The typed record writes the same bytes.
    EXPECT_EQ(json::to_compact(json::from_str<StoreRecord>(line).value()).value(), line);
  }
}

TEST(RecordLine, ParserCases) {
  const std::string change_head =
      R"({"record_type":"change","id":"txq-2","realm_id":"r","nonce":"n","ciphertext":"c",)" +
      kAuthor;
  // Has no key_generation: the first case gives an explicit 0 and must still come out as this
  // text, because a generation of 0 is written by leaving the key out.
  const std::string change_canonical = change_head + R"(,"signature":"s","created_at":6})";
  // This text is 97 characters long, so the case that adds {} to it reports trailing characters at
  // column 98.
  const std::string content_canonical =
      R"({"record_type":"content","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":5})";
  // Has spaces, a tab, a carriage return and an id ahead of the tag. Writing the JSON anew would
  // lose some of this, so a match shows that the stored line itself was written.
  const std::string unknown_line =
      " \t{\"id\" : \"i1\", \"record_type\":\"future_kind\",\"realm_id\":\"r1\","
      "\"x\":[1,{\"a\":null}]}  \r";
  const std::string attestation_canonical =
      R"({"record_type":"attestation","id":"txq-4","realm_id":"r","sequence":1,"push_keys":[],"created_at":7,)" +
      kAuthor + R"(,"signature":"s"})";
  const std::string kMissing =
      " is missing the plaintext id and realm_id fields every record kind must carry";
  const std::string kKinds =
      "one of `content`, `content_deflate`, `content_delta`, `change`, `review`, `attestation`";
  // `want` has the form that parse_and_write returns. An error at the tag names a position: in
  // {"record_type":5 the 5 is character 16, hence column 16. An error in the fields of a known
  // kind, such as a missing `id`, carries none here. When an unknown kind repeats `id`, the last
  // value counts, so "a" then "b" gives b, while the line keeps both.
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      // Known kinds are written back canonical: explicit generation 0, another key order, spaces,
      // extra keys, the array form.
      {change_head + R"(,"signature":"s","created_at":6,"key_generation":0})",
       "change|txq-2|r|" + change_canonical},
      {R"({"created_at":5,"ciphertext":"c","nonce":"n","realm_id":"r","id":"txq-1","record_type":"content"})",
       "content|txq-1|r|" + content_canonical},
      {" \t" + content_canonical + " \r\n", "content|txq-1|r|" + content_canonical},
      {R"(["content","txq-1","r","n","c",5])", "content|txq-1|r|" + content_canonical},
      {R"({"record_type":"attestation","id":"txq-4","realm_id":"r","sequence":1,"push_keys":[],"created_at":7,)" +
           kAuthor + R"(,"signature":"s","extra":{"deep":[1,2]}})",
       "attestation|txq-4|r|" + attestation_canonical},
      // Unknown kinds keep their line byte for byte, spaces and key order included.
      {unknown_line, "future_kind|i1|r1|" + unknown_line},
      {R"({"record_type":"future","id":"a","realm_id":"r","id":"b"})",
       R"(future|b|r|{"record_type":"future","id":"a","realm_id":"r","id":"b"})"},
      {R"({"record_type":"","id":"","realm_id":""})",
       R"(|||{"record_type":"","id":"","realm_id":""})"},
      {R"({"record_type":"future","id":5,"realm_id":"r"})",
       "ERR record kind \"future\"" + kMissing},
      {R"({"record_type":"future","id":"i"})", "ERR record kind \"future\"" + kMissing},
      {R"({"record_type":"fu\"t\\ure","realm_id":"r"})",
       "ERR record kind \"fu\\\"t\\\\ure\"" + kMissing},
      // A malformed line of a known kind gets the typed error, never the unknown-kind one.
      {R"({"record_type":"change"})", "ERR missing field `id`"},
      {R"({"record_type":"review","id":"i","realm_id":"r","nonce":"n","ciphertext":"c","author":{"name":"a","verify_key":"k"},"signature":"s","created_at":1})",
       "ERR missing field `email`"},
      {R"({"record_type":"content","id":5,"realm_id":"r"})",
       "ERR invalid type: integer `5`, expected a string"},
      {R"({"id":"i","realm_id":"r"})", "ERR missing field `record_type` at line 1 column 25"},
      {R"({"record_type":5,"id":"i","realm_id":"r"})",
       "ERR invalid type: integer `5`, expected variant identifier at line 1 column 16"},
      {R"(["future","i","r"])",
       "ERR unknown variant `future`, expected " + kKinds + " at line 1 column 9"},
      {R"("future")",
       "ERR invalid type: string \"future\", expected internally tagged enum StoreRecord at line 1 "
       "column 8"},
      {"hello", "ERR expected value at line 1 column 1"},
      {content_canonical + "{}", "ERR trailing characters at line 1 column 98"},
      {R"({"record_type":"content","id":"tx)",
       "ERR EOF while parsing a string at line 1 column 33"},
      {R"({"record_type":"content","id":"txq-1")",
       "ERR EOF while parsing an object at line 1 column 37"},
      {"{\"record_type\":\"future\",\"id\":\"\xff\",\"realm_id\":\"r\"}",
       // Not JSON at all: the typed error stands.
       "ERR unknown variant `future`, expected " + kKinds + " at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_write(c.line), c.want) << c.line;
}

TEST(RecordLine, AccessorsReturnTheStoredTexts) {
  auto change =
      parse_segment_line(
          R"({"record_type":"change","id":"txq-2","realm_id":"r","nonce":"n","ciphertext":"c",)" +
          kAuthor + R"(,"signature":"s","created_at":6})")
          .value();
  // std::get throws on the wrong alternative, so the index is checked first.
  ASSERT_EQ(change.index(), SegmentRecord::Kind::kChange);
  // A reference, not a copy: the checks below compare addresses, and copied strings would have
  // other ones.
  const auto& env = std::get<SegmentRecord::Kind::kChange>(change);
  // Equal data() pointers show that the accessor gives a view of the stored field; equal text in
  // another buffer would fail.
  EXPECT_EQ(change.id().data(), env.id.data());
  EXPECT_EQ(change.realm_id().data(), env.realm_id.data());
  EXPECT_FALSE(change.is_unknown());

  auto unknown = parse_segment_line(R"({"record_type":"later","id":"i","realm_id":"r"})").value();
  ASSERT_TRUE(unknown.is_unknown());
  // An unknown kind keeps its id and realm_id in a record type of its own, and the same accessors
  // must point into it.
  const auto& rec = std::get<SegmentRecord::kUnknown>(unknown);
  EXPECT_EQ(unknown.id().data(), rec.id.data());
  EXPECT_EQ(unknown.realm_id().data(), rec.realm_id.data());
  EXPECT_EQ(unknown.record_type(), "later");
}

TEST(RecordLine, WriterLeavesTheBufferAsItWasOnFailure) {
  // The byte 0xff cannot occur in UTF-8, so this id has no JSON form and the write must fail. The
  // alternative is chosen by index because content and content_delta both hold a ContentEnvelope,
  // so the type alone could not select one.
  SegmentRecord bad(std::in_place_index<SegmentRecord::Kind::kContent>,
                    ContentEnvelope{"txq-\xff", "r", "n", "c", 1, 0});
  // Earlier text makes the check strict: a failed append must take back what it added without
  // clearing the whole buffer.
  std::string out = "kept\n";
  EXPECT_FALSE(append_segment_line(out, bad).ok());
  EXPECT_EQ(out, "kept\n");
  SegmentRecord good(std::in_place_index<SegmentRecord::Kind::kContentDelta>,
                     ContentEnvelope{"txq-1", "r", "n", "c", 1, 3});
  // The new line goes behind the kept text, and no line break is added after it.
  ASSERT_TRUE(append_segment_line(out, good).ok());
  EXPECT_EQ(
      out,
      "kept\n"
      R"({"record_type":"content_delta","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":1,"key_generation":3})");
}

TEST(RecordLine, EnvelopesInPrettyAndValueForms) {
  // An envelope on its own is written without a record_type. The final 0 is the generation and is
  // left out.
  ChangeEnvelope env{"txq-2", "r", "n", "c", Author{"Ann", "ann@example.org", "vk"}, "s", 6, 0};
  testing::expect_form(
      env,
      R"({"id":"txq-2","realm_id":"r","nonce":"n","ciphertext":"c","author":{"name":"Ann","email":"ann@example.org","verify_key":"vk"},"signature":"s","created_at":6})");
  EXPECT_EQ(json::to_pretty(Author{"Ann", "a@b", "vk"}).value(),
            "{\n  \"name\": \"Ann\",\n  \"email\": \"a@b\",\n  \"verify_key\": \"vk\"\n}");
}

}  // namespace
}  // namespace tessal_core::model
