/*
 * Exercises the record log against real files: what an append leaves on disk, what readers make of
 * blank, torn or malformed lines, and how lookups by id, prefix and kind behave on top of the
 * index. A test puts bytes into the log either through the append path, which needs the store
 * lock, or by replacing the whole file, which lets it plant content an append would refuse. It
 * then compares the raw file, the parsed records or the exact error text and code. Reads often go
 * through a log made from the bare path, whose index memo is separate from that of the repository
 * handle.
 */
#include "repo/store/record_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::change_line;
using testing::content_line;
using testing::error_text;
using ::testing::HasSubstr;
using testing::init_store;
using testing::record_id;
using testing::ScratchDir;
using testing::slurp;

// Gives a test its own initialised repository in a scratch directory, so that log bytes and cache
// files do not carry over between tests.
class RecordLogTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_.emplace(init_store(dir_ / "repo")); }

  const fs::path& store() const { return repo_->store(); }
  fs::path log() const { return RecordLog(store()).segment_path(); }
  // Replaces the whole file without the store lock or any check of the lines, which is how torn,
  // blank and non-UTF-8 content gets in. The assertion returns only from this helper, so a failed
  // write is recorded but the calling test runs on.
  void set_log(const std::string& bytes) { ASSERT_TRUE(platform::write_atomic(log(), bytes).ok()); }
  // The lock is a temporary that lives until the append has returned, so consecutive calls take
  // and release it one at a time.
  Status append(std::vector<std::string> lines) {
    return repo_->log().append_segment_lines(testing::take_lock(*repo_), lines);
  }

  ScratchDir dir_;
  // Empty until SetUp, because the store is created inside dir_. Declared after dir_, it is
  // destroyed first, while the directory still exists.
  std::optional<Repository> repo_;
};

TEST_F(RecordLogTest, AppendsWholeLinesAndParsesThemBack) {
  const std::string c1 = content_line(record_id("c1"));
  const std::string d1 = content_line(record_id("d1"), "realm-a", StoreRecord::kContentDeflate);
  const std::string ch = change_line(record_id("ch"));
  ASSERT_TRUE(append({c1, d1}).ok());
  // The record is parsed and then serialised again by append_record, so the byte comparison below
  // also relies on change_line giving the compact canonical form.
  StoreRecord change = *tessal_core::json::from_str<StoreRecord>(ch);
  ASSERT_TRUE(repo_->log().append_record(testing::take_lock(*repo_), change).ok());
  EXPECT_EQ(slurp(log()), c1 + "\n" + d1 + "\n" + ch + "\n");

  auto records = RecordLog(store()).segment_records();
  ASSERT_TRUE(records.ok()) << error_text(records.error());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].index(), static_cast<std::size_t>(StoreRecord::kContentDeflate));
  EXPECT_EQ((*records)[2].id(), record_id("ch"));

  // No lines: nothing happens, and a missing log is not created.
  ASSERT_EQ(::unlink(log().c_str()), 0);
  ASSERT_TRUE(append({}).ok());
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(RecordLog(store()).segment_len(), 0u);
  auto stamp = RecordLog(store()).segment_stamp();
  ASSERT_FALSE(stamp.ok());
  EXPECT_EQ(stamp.error().message(), "failed to stat " + log().string());
  // Reading records from a missing log is an error, unlike asking for its length, which gives 0.
  auto missing = RecordLog(store()).segment_records();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to open " + log().string());
  // The first append creates it.
  ASSERT_TRUE(append({c1}).ok());
  EXPECT_EQ(slurp(log()), c1 + "\n");

  // A line with a line feed would break the framing.
  auto split = append({c1 + "\n" + d1});
  ASSERT_FALSE(split.ok());
  // The refusal comes without a partial write: not even the first half, a valid record by itself,
  // reaches the log.
  EXPECT_EQ(slurp(log()), c1 + "\n");
}

// An append written in pieces keeps its bytes only when committed after a whole line; anything
// else leaves the log as it was, with the lines before it intact.
TEST_F(RecordLogTest, AppendsInPiecesKeepOnlyCommittedWholeLines) {
  const std::string before = content_line(record_id("before"));
  const std::string c1 = content_line(record_id("c1"));
  const std::string ch = change_line(record_id("ch"));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool commit;
    std::string error;  // empty: the commit succeeds
  };
  // The first case splits a line after 10 bytes, since piece boundaries need not fall on line
  // ends; only the last byte before the commit matters. The third ends without a line feed, and
  // its complete first line is dropped along with the unfinished one.
  const Case cases[] = {
      {"committed lines", {c1.substr(0, 10), c1.substr(10) + "\n", ch + "\n"}, true, ""},
      {"dropped without commit", {c1 + "\n", ch + "\n"}, false, ""},
      {"committed inside a line",
       {c1 + "\n", ch},
       true,
       "refusing to append record lines without their last line feed to " + display_path(log())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same single line, so a rollback that cut too far would show as
    // well as one that cut too little.
    set_log(before + "\n");
    {
      // The block ends the append before the log is read: a dropped append is undone when it is
      // destroyed. Being declared after the lock, it goes first, so the undoing still happens
      // under the lock.
      StoreLock lock = testing::take_lock(*repo_);
      auto append = repo_->log().begin_append(lock);
      ASSERT_TRUE(append.ok()) << error_text(append.error());
      // Writes succeed even in the case that is refused later, because the missing line feed is
      // judged at commit and not piece by piece.
      for (const std::string& piece : c.pieces) ASSERT_TRUE(append->write(piece).ok());
      if (c.commit) {
        Status committed = append->commit();
        EXPECT_EQ(committed.ok() ? "" : committed.error().message(), c.error);
      }
    }
    const bool kept = c.commit && c.error.empty();
    EXPECT_EQ(slurp(log()), before + "\n" + (kept ? c1 + "\n" + ch + "\n" : ""));
  }
}

TEST_F(RecordLogTest, ParseErrorsCountBlankLinesAndCarriageReturnsPass) {
  const std::string a = content_line(record_id("a"));
  const std::string b = content_line(record_id("b"));
  // Four lines, two of them records: the second is empty and the third holds only spaces and a
  // tab. The carriage returns before the line feeds do not disturb the parse.
  set_log(a + "\r\n\n  \t\n" + b + "\r\n");
  auto records = RecordLog(store()).segment_records();
  ASSERT_TRUE(records.ok()) << error_text(records.error());
  EXPECT_EQ(records->size(), 2u);

  // The bad text is the third line because the blank second one is counted, which keeps the
  // reported number in step with what an editor shows.
  set_log(a + "\n\nnot json\n" + b + "\n");
  auto bad = RecordLog(store()).segment_records();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(error_code(bad.error()), ErrorCode::Corrupt);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to parse segment record at " +
                                                           log().string() + ":3: "));

  // Invalid UTF-8 is reported by byte offset instead of line number. The offset is the length of
  // the first record plus one for its line feed, where the first bad byte sits.
  set_log(a + "\n\xff\xfe\n");
  auto binary = RecordLog(store()).segment_records();
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message(), "failed to parse segment record at byte " +
                                          std::to_string(a.size() + 1) + " of " + log().string() +
                                          ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_code(binary.error()), ErrorCode::Corrupt);
}

TEST_F(RecordLogTest, UnknownKindsSurviveARewriteByteForByte) {
  // The space after a comma and the key b before a are deliberate: parsing and serialising this
  // line again could change it, so equal bytes show that the original text was carried through.
  const std::string unknown =
      R"({"record_type":"hologram","id":"txq-9","realm_id":"realm-z","payload":{"b":1, "a":[2]}})";
  const std::string known = content_line(record_id("k"));
  // A known record written in another key order comes back in canonical form.
  set_log(unknown + "\n" + known + "\n");
  auto records = RecordLog(store()).segment_records();
  ASSERT_TRUE(records.ok()) << error_text(records.error());
  ASSERT_TRUE((*records)[0].is_unknown());
  const fs::path copy = dir_ / "copy.txqs";
  ASSERT_TRUE(RecordLog::write_segment_lines(copy, *records).ok());
  EXPECT_EQ(slurp(copy), unknown + "\n" + known + "\n");
  // An empty list still replaces the file, leaving it with no bytes instead of its former lines.
  ASSERT_TRUE(RecordLog::write_segment_lines(copy, {}).ok());
  EXPECT_EQ(slurp(copy), "");
}

TEST_F(RecordLogTest, TailHash) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a hash window that is off by a few bytes covers
  // different text and fails the comparison.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
  set_log(bytes);
  using tessal_core::crypto::blake3_hex;
  EXPECT_EQ(*RecordLog(store()).segment_tail_blake3(0), blake3_hex(""));
  EXPECT_EQ(*RecordLog(store()).segment_tail_blake3(10), blake3_hex(bytes.substr(0, 10)));
  // With n = 5000 the window is capped at 4096 bytes and so starts at 5000 - 4096 = 904; with n =
  // 10 above it is the whole prefix.
  EXPECT_EQ(*RecordLog(store()).segment_tail_blake3(5000), blake3_hex(bytes.substr(904, 4096)));
  // A position one byte past the end is an error, not a hash of the shorter tail.
  EXPECT_FALSE(RecordLog(store()).segment_tail_blake3(5001).ok());
  // n = 0 never opens the file.
  ASSERT_EQ(::unlink(log().c_str()), 0);
  EXPECT_EQ(*RecordLog(store()).segment_tail_blake3(0), blake3_hex(""));
  EXPECT_FALSE(RecordLog(store()).segment_tail_blake3(1).ok());
}

TEST_F(RecordLogTest, UnterminatedTailIsNotWrittenAndIsCutBeforeTheNextAppend) {
  const std::string a = content_line(record_id("a"));
  const std::string b = content_line(record_id("b"));
  // The first 40 bytes of a record with no line feed, as an append cut short would leave them.
  const std::string torn = content_line(record_id("torn")).substr(0, 40);
  set_log(a + "\n" + torn);
  // Readers take the fragment for a line still being written.
  auto records = RecordLog(store()).segment_records();
  ASSERT_TRUE(records.ok()) << error_text(records.error());
  EXPECT_EQ(records->size(), 1u);
  auto index = repo_->log().segment_index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->size(), 1u);
  // Coverage stops just after the last complete line. Were the fragment counted as covered,
  // extending the index from there would begin in the middle of a line.
  EXPECT_EQ((*index)->covered_len(), a.size() + 1);
  // The next append starts on a fresh line.
  ASSERT_TRUE(append({b}).ok());
  EXPECT_EQ(slurp(log()), a + "\n" + b + "\n");
  // A log that is one fragment entirely.
  set_log(torn);
  // With no line feed anywhere in the log, the cut goes back to byte 0 and the new line becomes
  // the first.
  ASSERT_TRUE(append({b}).ok());
  EXPECT_EQ(slurp(log()), b + "\n");
}

TEST_F(RecordLogTest, LookupsThroughTheIndex) {
  const std::string c1 = record_id("content-1");
  const std::string ch = record_id("change-1");
  const std::string dl = record_id("delta-1");
  // Four lines but three ids: c1 is stored twice, so the lookups below must cope with a repeated
  // id.
  ASSERT_TRUE(append({content_line(c1), change_line(ch, "realm-b"),
                      content_line(dl, "realm-b", StoreRecord::kContentDelta), content_line(c1)})
                  .ok());

  auto changes = list_change_envelopes(*repo_);
  ASSERT_TRUE(changes.ok()) << error_text(changes.error());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].id, ch);
  EXPECT_EQ((*changes)[0].realm_id, "realm-b");

  auto content = content_record_by_id(*repo_, c1);
  ASSERT_TRUE(content.ok()) << error_text(content.error());
  ASSERT_TRUE(content->has_value());
  EXPECT_EQ((*content)->index(), static_cast<std::size_t>(StoreRecord::kContent));
  auto delta = content_record_by_id(*repo_, dl);
  ASSERT_TRUE(delta.ok() && delta->has_value());
  EXPECT_EQ((*delta)->index(), static_cast<std::size_t>(StoreRecord::kContentDelta));
  EXPECT_FALSE(content_record_by_id(*repo_, ch)->has_value());  // a change is not content
  EXPECT_FALSE(content_record_by_id(*repo_, "txq-none")->has_value());

  auto ids = record_ids(*repo_);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::set<std::string>{c1, ch, dl}));
  auto map = content_index(store());
  ASSERT_TRUE(map.ok());
  // Two entries from four lines: the repeated c1 takes one place and the change is left out.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_TRUE(map->contains(c1) && map->contains(dl));
}

TEST_F(RecordLogTest, ReferenceResolution) {
  // Two ids sharing their first 6 characters, and one id stored twice.
  const std::string x = "txq-abcdef0000";
  // x and y agree through "txq-abcdef" and part at the next character, so "txq-abcdef0" names x
  // alone while the shorter prefix names both.
  const std::string y = "txq-abcdef1111";
  const std::string z = "txq-777";
  ASSERT_TRUE(append({content_line(x), content_line(y), content_line(z), content_line(z)}).ok());
  struct Case {
    std::string reference;
    std::string id;  // empty: an error
    std::string message;
    ErrorCode code = ErrorCode::Error;
  };
  // The empty reference is a prefix of every id and so conflicts as soon as the log holds two.
  // "txq-7770" finds nothing, because a reference longer than the stored id is not a prefix of it.
  const Case cases[] = {
      {"txq-abcdef0", x, ""},
      {y, y, ""},
      {"txq-7", z, ""},  // equal ids count once
      {z, z, ""},
      {"txq-abcdef", "", "record reference txq-abcdef is ambiguous", ErrorCode::Conflict},
      {"", "", "record reference  is ambiguous", ErrorCode::Conflict},
      {"txq-abcdef2", "", "unknown record txq-abcdef2", ErrorCode::NotFound},
      {"txq-7770", "", "unknown record txq-7770", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = resolve_store_record_ref(*repo_, c.reference);
    testing::expect_text_outcome(r, c.id, c.message, c.code);
  }
  // An exact id takes no precedence over a longer id that starts with it.
  ASSERT_TRUE(append({content_line(z + "8")}).ok());
  // "txq-777" now matches both itself and "txq-7778", so a full id that resolved earlier can
  // become ambiguous through a later append.
  auto shadowed = resolve_store_record_ref(*repo_, z);
  ASSERT_FALSE(shadowed.ok());
  EXPECT_EQ(error_code(shadowed.error()), ErrorCode::Conflict);
}

TEST_F(RecordLogTest, IndexedLinesThatDisagreeAreCorrupt) {
  const std::string id = record_id("one");
  const std::string unknown = R"({"record_type":"hologram","id":"txq-9","realm_id":"r"})";
  set_log(content_line(id) + "\n" + unknown + "\n");
  // Holding the shared index keeps its entries alive for the references and modified copies used
  // through the rest of the test.
  auto index = *repo_->log().segment_index();
  const SegmentIndexEntry& content = index->entries()[0];
  const SegmentIndexEntry& hologram = index->entries()[1];
  EXPECT_EQ(hologram.kind, "hologram");

  auto lines = RecordLog(store()).read_segment_lines_at(index->entries());
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ((*lines)[1], unknown);
  auto refused = RecordLog::parse_known_record(hologram, unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "record txq-9 has kind \"hologram\" where an interpreted kind was indexed");
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Corrupt);

  // An entry whose kind says change but whose line is content.
  SegmentIndexEntry as_change = content;
  as_change.kind = "change";
  const SegmentIndexEntry* one[] = {&as_change};
  auto line = RecordLog(store()).read_segment_lines_at(one);
  ASSERT_TRUE(line.ok());
  auto parsed = RecordLog::parse_known_record(as_change, (*line)[0]);
  // parse_known_record compares the id but lets a differing known kind pass, so a caller that
  // needs a certain kind has to check the parsed record itself, as the kind lookups do.
  ASSERT_TRUE(parsed.ok());
  EXPECT_NE(parsed->index(), static_cast<std::size_t>(StoreRecord::kChange));

  // An entry pointing at another record's line.
  SegmentIndexEntry moved = content;
  const std::string other_id = record_id("other");  // the entry only views its id
  moved.id = other_id;
  // The line itself parses well; it is refused because its id is not the one the entry names.
  auto wrong = RecordLog::parse_known_record(moved, (*lines)[0]);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(error_code(wrong.error()), ErrorCode::Corrupt);

  // Reading past the end of the log.
  SegmentIndexEntry beyond = content;
  // Byte 1048576 lies far beyond this two-line log, so the read comes up short and the error names
  // the entry's id and offset.
  beyond.offset = 1 << 20;
  const SegmentIndexEntry* far[] = {&beyond};
  auto short_read = RecordLog(store()).read_segment_lines_at(far);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(),
            "failed to read record " + id + " at byte " + std::to_string(1 << 20));
}

TEST_F(RecordLogTest, KindLookupsRefuseAnIndexThatDisagreesWithTheLine) {
  // A cache whose tail hash matches the log but whose entry names the wrong kind.
  auto forge = [&](const std::string& id, const std::string& line, const std::string& kind) {
    set_log(line + "\n");
    // The log is replaced in place, which the sidecar of the one before would name as damage.
    fs::remove(repo_->log().segment_index_sidecar_path());
    const std::uint64_t n = RecordLog(store()).segment_len();
    // The one entry starts at byte 0 and its length leaves out the line feed, while the covered
    // length n includes it. Everything but the kind agrees with the log, so the cache is accepted
    // and the lookup has to notice the mismatch.
    SegmentIndexCache cache{1,
                            n,
                            *RecordLog(store()).segment_tail_blake3(n),
                            {SegmentIndexCacheEntry{id, "realm-a", kind, 0, line.size()}},
                            ""};
    // Computed after the entries are in place, since the hash covers them together with the
    // length; an entry changed later would no longer match it.
    cache.entries_blake3 = entries_blake3_of(cache.segment_len, cache.entries);
    // As the JSON copy of the index an older build kept, which a store without a sidecar reads.
    ASSERT_TRUE(platform::write_atomic(store() / kCacheDirName / kSegmentIndexCacheName,
                                       tessal_core::json::to_compact(cache).value())
                    .ok());
  };
  const std::string id = record_id("masked");

  // If the index were built from the log, this line would be listed as content and the change
  // listing would succeed with no records. The failure therefore also shows that the planted cache
  // was used.
  forge(id, content_line(id), "change");
  auto changes = list_change_envelopes(*repo_);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().message(),
            "record " + id + " is indexed as a change but parses as another kind");
  EXPECT_EQ(error_code(changes.error()), ErrorCode::Corrupt);

  // The opposite case: a change line indexed as content, which the lookup by id must report as
  // corrupt instead of returning the change or finding nothing.
  forge(id, change_line(id), "content");
  auto content = content_record_by_id(*repo_, id);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message(),
            "record " + id + " is indexed as content but parses as another kind");
  EXPECT_EQ(error_code(content.error()), ErrorCode::Corrupt);
}

}  // namespace
}  // namespace txq::repo
