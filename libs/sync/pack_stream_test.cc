// The streamed pack form: every line comes back byte for byte however the stream is cut into
// chunks, and a stream that is damaged, cut short or over a limit is refused without a line of it
// being handed on past the fault.
#include "sync/pack_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "core/crypto/base64.h"
#include "sync/testing/records.h"

namespace tessal_sync {
namespace {

using testing::RecordMaker;

// The chunks a writer cuts for these lines, joined into one stream.
std::string stream_of(const std::vector<std::string>& lines) {
  PackStreamWriter writer;
  std::string out;
  const PackChunkSink sink = [&](std::string_view chunk) -> Status {
    EXPECT_LE(chunk.size(), kMaxPackChunk);
    out += chunk;
    return {};
  };
  for (const std::string& line : lines) EXPECT_TRUE(writer.add(line, sink).ok());
  EXPECT_TRUE(writer.finish(sink).ok());
  return out;
}

// The stream given to a reader in pieces of `step` bytes (0: whole); the lines it gave and how
// it ended.
struct ReadBack {
  std::vector<std::string> lines;
  Status status;
};
ReadBack read_back(std::string_view stream, std::uint64_t records, std::size_t step = 0) {
  PackStreamReader reader(records);
  ReadBack out;
  if (step == 0) step = std::max<std::size_t>(stream.size(), 1);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    out.status = reader.take(stream.substr(at, step), out.lines);
    if (!out.status.ok()) return out;
  }
  out.status = reader.finish();
  return out;
}

// Lines that the token form must spell exactly: real records of every kind, and texts that only
// look like base64 or hex in part (runs cut by escapes, runs of every length around a whole
// group, upper-case hex, digits outside strings, non-ASCII text, an empty line).
std::vector<std::string> tricky_lines() {
  RecordMaker maker("realm-a");
  std::vector<std::string> lines = maker.one_of_each();
  std::string runs;
  for (std::size_t n = 14; n <= 21; ++n) {
    runs += "\"" + std::string(n, 'a') + "\",\"" + std::string(n, 'Q') + "\",\"" +
            std::string(n, '7') + "\",";
  }
  lines.push_back("{\"x\":[" + runs + "1]}");
  lines.push_back(R"({"k":"abcdefABCDEF0123456789abcdef","n":12345678901234567890})");
  lines.push_back(R"({"s":"AAAA\/BBBBCCCCDDDD\u0041EEEEFFFFGGGGHHHH+/+/+/+/","t":"ümlaut-ɑ"})");
  lines.push_back("");
  lines.push_back(std::string(70000, 'z') + "-" + std::string(3 * 1024, 'f'));
  return lines;
}

TEST(PackStream, EveryLineComesBackExactlyHoweverTheStreamIsCut) {
  const std::vector<std::string> lines = tricky_lines();
  for (const std::string& line : lines) {
    EXPECT_EQ(decode_line_tokens(encode_line_tokens(line), kMaxLineBytes).value(), line);
  }
  const std::string stream = stream_of(lines);
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    ReadBack back = read_back(stream, lines.size(), step);
    ASSERT_TRUE(back.status.ok()) << back.status.error().message();
    EXPECT_EQ(back.lines, lines);
  }
  // An empty pack is a stream too: it ends with no lines.
  ReadBack empty = read_back(stream_of({}), 0);
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.lines.empty());
}

// What the form is for: a record's sealed bytes travel as bytes, and the JSON around them is
// compressed; the frame form sends each line as base64 with its id, realm and hash beside it.
TEST(PackStream, ARecordTravelsInLessThanItsStoredLine) {
  RecordMaker maker("realm-a");
  std::vector<std::string> lines;
  std::size_t stored = 0;
  for (int i = 0; i < 50; ++i) {
    for (const std::string& line : maker.one_of_each()) {
      stored += line.size();
      lines.push_back(line);
    }
  }
  EXPECT_LT(stream_of(lines).size(), stored * 4 / 5);
}

TEST(PackStream, ADamagedOrShortStreamIsRefused) {
  RecordMaker maker("realm-a");
  const std::vector<std::string> lines = maker.one_of_each();
  const std::string stream = stream_of(lines);
  auto flipped = [&](std::size_t at) {
    std::string s = stream;
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };
  // A zlib stream of these bytes as the stream's content; `tokens` gets its length put first.
  auto raw_stream = [](std::string_view content, bool tokens = true) {
    std::string record;
    if (tokens) record.push_back(static_cast<char>(content.size()));
    record += content;
    std::string deflated(compressBound(static_cast<uLong>(record.size())), '\0');
    uLongf length = static_cast<uLongf>(deflated.size());
    EXPECT_EQ(
        compress(reinterpret_cast<Bytef*>(deflated.data()), &length,
                 reinterpret_cast<const Bytef*>(record.data()), static_cast<uLong>(record.size())),
        Z_OK);
    deflated.resize(length);
    return deflated;
  };
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t records;
    std::string message;  // what the refusal says after "the remote's pack stream is damaged: "
  };
  const std::vector<Case> cases = {
      {"cut short", stream.substr(0, stream.size() / 2), lines.size(), "it stops before its end"},
      {"nothing at all", "", lines.size(), "it stops before its end"},
      {"not zlib", "not a zlib stream at all", lines.size(), "incorrect header check"},
      {"a byte flipped in its checksum", flipped(stream.size() - 1), lines.size(),
       "incorrect data check"},
      {"more records than declared", stream, lines.size() - 1, "more records than the header's 5"},
      {"fewer records than declared", stream, lines.size() + 1,
       "it holds 6 records, not the header's 7"},
      {"bytes after its end", stream + "x", lines.size(), "bytes after the end of its stream"},
      {"a token of an unknown kind", raw_stream(std::string("\x09\x00", 2)), 1,
       "a token of an unknown kind"},
      {"a token past its line", raw_stream(std::string("\x00\x05xy", 4)), 1,
       "a token runs past its line"},
      {"a base64 token past its line", raw_stream(std::string("\x01\x7f", 2)), 1,
       "a token runs past its line"},
      {"a length cut short", raw_stream(std::string("\x00", 1)), 1,
       "a token's length is cut short"},
      {"a line longer than any", raw_stream("\xff\xff\xff\xff\x7f", false), 1,
       "a record line over 134217728 bytes"},
      {"ends inside a record", raw_stream(std::string("\x05\x00\x01", 3), false), 1,
       "it ends inside a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBack back = read_back(c.stream, c.records);
    ASSERT_FALSE(back.status.ok());
    EXPECT_EQ(back.status.error().message(), "the remote's pack stream is damaged: " + c.message);
    EXPECT_EQ(tessal_core::errors::error_code(back.status.error()), ErrorCode::Verification);
  }
  // A chunk over the limit is refused before it is inflated, and nothing is taken after.
  PackStreamReader reader(1);
  std::vector<std::string> got;
  EXPECT_FALSE(reader.take(std::string(kMaxPackChunk + 1, '\0'), got).ok());
  EXPECT_FALSE(reader.take(stream, got).ok());
  EXPECT_TRUE(got.empty());
}

// Random lines of the alphabets the token form picks out, seeded: each spelt back exactly.
TEST(PackStream, RandomLinesOfRunsComeBackExactly) {
  std::mt19937 rng(92);
  const std::string alphabet = "ABCabc0129+/f\"-\\_ ";
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::string line(rng() % 200, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    if (i % 3 == 0) line += tessal_core::crypto::encode(std::string(rng() % 90, 'q'));
    lines.push_back(std::move(line));
  }
  ReadBack back = read_back(stream_of(lines), lines.size(), 13);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.lines, lines);
}

}  // namespace
}  // namespace tessal_sync
