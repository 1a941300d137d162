/*
 * Checks the realm readers against real files: a test puts segment.txqs, realm.json or log.jsonl
 * into the fixture's root, calls a reader and compares the outcome with values worked out by other
 * means. Manifest digests are compared with the b3sum program, the last log entry with the full
 * log listing, and the cached stamp with a direct stat call. The summary tests depend on order,
 * since the first realm_summaries call leaves a summary-cache.json that later calls may use. They
 * then alter the cache, the segment's time or the realm's files to show which changes force a
 * recount and which fail the call.
 */
#include "server/root/realm_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "platform/process.h"
#include "server/root/server_root.h"
#include "server/testing/records.h"
#include "server/testing/root_fixture.h"

namespace tessal_server {
namespace {

using testing::content_line;
using testing::RootFixture;

// Debian's b3sum over each text followed by one NUL byte, the bytes written by printf.
std::string b3sum_of_ids(const std::vector<std::string>& ids) {
  // The shell takes the argument after the script as $0, so the trailing "sh" fills that place and
  // the ids start at $1, where "$@" picks them up. printf repeats its format for each id, which
  // puts one NUL after every one.
  std::vector<std::string> argv = {"sh", "-c", "printf '%s\\000' \"$@\" | b3sum --no-names", "sh"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  // With no arguments printf still runs its format once and would emit a single NUL, so the empty
  // list needs a script that feeds b3sum no bytes at all.
  if (ids.empty()) argv[2] = "printf '' | b3sum --no-names";
  auto out = txq::platform::testing::run_captured(argv);
  EXPECT_TRUE(out.status.success()) << out.err;
  // A digest is 64 hex digits; cutting there drops the line feed that b3sum prints after it.
  return out.out.substr(0, 64);
}

// A record of a kind the parser does not know, with the plaintext id and realm_id that any kind
// must carry. The id is chosen by the caller, which lets a test place it at a known position in
// the sort order.
std::string unknown_line(std::string_view id, std::string_view realm = "realm-a") {
  return R"({"record_type":"later_kind","id":")" + std::string(id) + R"(","realm_id":")" +
         std::string(realm) + R"(","extra":[1,2]})";
}

class RealmStoreTest : public RootFixture {
 protected:
  // Must be passed to every reader under test, because realm_rel puts the files below this
  // repository's directory.
  static constexpr const char* kRepo = "repo-a";
  fs::path realm_rel(std::string_view realm) const {
    return fs::path("repos") / kRepo / "realms" / realm;
  }
  void put_segment(std::string_view realm, std::string_view text) {
    put(realm_rel(realm) / "segment.txqs", text);
  }
  // An empty `id` means the intro names its own directory; passing one writes a realm.json whose
  // realm_id disagrees with the directory it lies in.
  void put_intro(std::string_view realm, std::string_view kind = "private",
                 std::string_view created_by = "creator-key", std::string_view id = "") {
    std::string realm_id(id.empty() ? realm : id);
    put(realm_rel(realm) / "realm.json",
        R"({"realm_id":")" + realm_id + R"(","kind":")" + std::string(kind) +
            R"(","name":"team","created_at":1700000000,"created_by":")" + std::string(created_by) +
            R"(","creator_sig":"sig"})");
  }
};

// ---- Listing ------------------------------------------------------------------------------------

TEST_F(RealmStoreTest, RealmIdsAreDirectoriesInByteOrder) {
  // A repository without realm directories gives an empty list, not an error.
  auto none = realm_ids(root(), kRepo);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Created out of order on purpose. Byte order puts "Realm-Z" first, since 'R' is below the
  // lower-case letters, and "realm-a" before "realm-a0", its own extension. "not-a-realm" has to
  // be listed too: names are not filtered by prefix.
  for (const char* d : {"realm-b", "realm-a", "Realm-Z", "not-a-realm", "realm-a0"}) {
    fs::create_directories(root_path() / realm_rel(d));
  }
  // Neither a regular file nor a symbolic link to a realm directory may show up in the list.
  put(realm_rel("realm-file"), "");
  fs::create_directory_symlink(root_path() / realm_rel("realm-a"),
                               root_path() / realm_rel("realm-link"));
  // 0xff cannot occur in UTF-8, so the name comes back with U+FFFD (ef bf bd) in its place and
  // sorts after "realm-b".
  fs::create_directories(root_path() / realm_rel("realm-\xff"));
  auto ids = realm_ids(root(), kRepo);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"Realm-Z", "not-a-realm", "realm-a", "realm-a0",
                                            "realm-b", "realm-\xef\xbf\xbd"}));
}

// ---- Record lines -------------------------------------------------------------------------------

TEST_F(RealmStoreTest, RecordLinesWithTheirOffsets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<RecordLine> want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "ab\ncd\n", {{0, "ab"}, {3, "cd"}}},
           {"blank lines count in offsets", "ab\n\n \t\ncd\n", {{0, "ab"}, {7, "cd"}}},
           {"unicode white space is blank", "\xc2\xa0\xe2\x80\x83\nab\n", {{6, "ab"}}},
           {"carriage return stays", "ab\r\ncd\r\n", {{0, "ab\r"}, {4, "cd\r"}}},
           {"lone carriage return is blank", "\r\nab", {{2, "ab"}}},
           {"last line without newline", "ab\ncd", {{0, "ab"}, {3, "cd"}}},
           {"only newlines", "\n\n\n", {}},
           {"empty file", "", {}},
           {"inner spaces kept", " a b \n", {{0, " a b "}}},
       }) {
    put_segment("realm-a", c.text);
    auto lines = record_lines_with_offsets(root(), kRepo, "realm-a");
    ASSERT_TRUE(lines.ok()) << c.name << ": " << lines.error().message();
    EXPECT_EQ(*lines, c.want) << c.name;
  }
}

// Segments are read in pieces of 1 MiB: lines that straddle a boundary come out whole, with
// offsets into the whole file.
TEST_F(RealmStoreTest, LargeSegmentsReadInPieces) {
  std::string text;
  std::vector<std::string> lines;
  // Text lengths run from 100 to 1599 bytes, so piece boundaries fall at varying places within
  // lines. The total of 5 MiB needs several pieces.
  for (int i = 0; text.size() < (5u << 20); ++i) {
    std::string line = content_line("realm-a", std::string(100 + i % 1500, 'p'));
    // The carriage return belongs to the expected line, because the reader strips only the line
    // feed.
    if (i % 7 == 0) line += "\r";
    lines.push_back(line);
    // Every eleventh record is followed by a line holding one space, which must be skipped and
    // still move the later offsets on by two bytes.
    text += line + (i % 11 == 0 ? "\n \n" : "\n");
  }
  text.pop_back();  // the last line ends without "\n"
  put_segment("realm-a", text);
  auto got = record_lines_with_offsets(root(), kRepo, "realm-a");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ((*got)[i].line, lines[i]) << i;
    // Comparing the source text at the reported offset proves that offsets run from the start of
    // the file and not from the start of a piece.
    ASSERT_EQ(text.compare((*got)[i].offset, lines[i].size(), lines[i]), 0) << i;
    // An offset must also be a line start: position 0 or the byte right after a line feed.
    ASSERT_TRUE((*got)[i].offset == 0 || text[(*got)[i].offset - 1] == '\n') << i;
  }
  auto ids = sorted_ids(root(), kRepo, "realm-a");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // Holds only while content_line gives every call its own id, even where i % 1500 comes round to
  // the same text.
  EXPECT_EQ(ids->size(), lines.size());

  // A byte that is not UTF-8 far into the file still fails the read.
  text[text.size() - 3] = '\xff';
  put_segment("realm-a", text);
  EXPECT_FALSE(record_lines(root(), kRepo, "realm-a").ok());
}

// A missing segment reads as an empty realm, while one with bad bytes fails the readers that
// decode it. Its stored length is still reported.
TEST_F(RealmStoreTest, MissingAndUnreadableSegments) {
  auto missing = record_lines(root(), kRepo, "realm-none");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  // The fallback 99 differs from the expected 0, so a failed call cannot pass for an empty realm.
  EXPECT_EQ(realm_stored_bytes(root(), kRepo, "realm-none").value_or(99), 0u);
  EXPECT_TRUE(sorted_ids(root(), kRepo, "realm-none")->empty());

  put_segment("realm-a", "ab\n\xff\xfe\n");
  EXPECT_FALSE(record_lines(root(), kRepo, "realm-a").ok());
  EXPECT_FALSE(sorted_ids(root(), kRepo, "realm-a").ok());
  // Six bytes: "ab\n" and the two bad bytes with their line feed. The size does not depend on the
  // text being readable.
  EXPECT_EQ(realm_stored_bytes(root(), kRepo, "realm-a").value_or(0), 6u);
}

// Six records and one blank line reduce to four ids: c1 and zz each occur twice, c2 and aa once.
TEST_F(RealmStoreTest, SortedIdsParseEveryLineAndCountAnIdOnce) {
  std::string c1 = content_line("realm-a", "one");
  std::string c2 = content_line("realm-a", "two");
  auto id_of = [](const std::string& line) {
    return std::string(tessal_core::model::parse_segment_line(line)->id());
  };
  // Ids of all 'f' and all '0' bound the hexadecimal range, and zz is written first, so returning
  // ids in file order would fail the comparison.
  std::string zz = "txq-" + std::string(64, 'f');
  std::string aa = "txq-" + std::string(64, '0');
  // The carriage return after c2 stays in its line and has to be accepted as JSON white space.
  put_segment("realm-a", unknown_line(zz) + "\n" + c1 + "\n\n" + c2 + "\r\n" + c1 + "\n" +
                             unknown_line(aa) + "\n" + unknown_line(zz));
  auto ids = sorted_ids(root(), kRepo, "realm-a");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  std::vector<std::string> want = {aa, id_of(c1), id_of(c2), zz};
  // The ids of c1 and c2 are not known in advance, so their relative order has to be computed.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  // Duplicated lines stay in the lines.
  EXPECT_EQ(record_lines(root(), kRepo, "realm-a")->size(), 6u);
}

// A damaged record is never skipped: the ids of the good lines around it are not returned without
// it.
TEST_F(RealmStoreTest, SortedIdsFailOnTheFirstBadLine) {
  struct Case {
    std::string bad;
    const char* want;
  };
  // "not json" fails at column 2 because 'n' can only begin null, and the next character is not
  // 'u'. The last case cuts a real record after 40 bytes, inside a string.
  for (const Case& c : std::vector<Case>{
           {R"({"record_type":"content","id":"x"})", "missing field `realm_id`"},
           {R"({"record_type":"later_kind","id":"x"})",
            "record kind \"later_kind\" is missing the plaintext id and realm_id fields every "
            "record "
            "kind must carry"},
           {"not json", "expected ident at line 1 column 2"},
           // A record cut short by a crashed append.
           {content_line("realm-a", "x").substr(0, 40), "EOF while parsing a string"},
       }) {
    // A valid record comes first, so the error has to come from reading on to the second line.
    put_segment("realm-a", content_line("realm-a", "fine") + "\n" + c.bad + "\n");
    auto ids = sorted_ids(root(), kRepo, "realm-a");
    ASSERT_FALSE(ids.ok()) << c.bad;
    // Only part of the message is compared, as some of these texts are followed by a position.
    EXPECT_NE(ids.error().message().find(c.want), std::string::npos)
        << ids.error().message() << " / " << c.want;
  }
}

// ---- realm.json and the push log ----------------------------------------------------------------

TEST_F(RealmStoreTest, RealmIntroReadAndRefused) {
  put_intro("realm-a", "public");
  auto intro = read_realm_intro(root(), kRepo, "realm-a");
  ASSERT_TRUE(intro.ok()) << intro.error().message();
  EXPECT_EQ(intro->kind, tessal_core::model::RealmKind::Public);
  EXPECT_EQ(intro->name, "team");
  // realm.json without a realm key is valid and leaves the field unset.
  EXPECT_EQ(intro->realm_key, std::nullopt);

  // The message carries the full path and the system's reason is kept apart as a cause, so both
  // are checked on their own.
  auto missing = read_realm_intro(root(), kRepo, "realm-b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to read realm metadata " +
                (root_path() / realm_rel("realm-b") / "realm.json").native());
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});

  // An unknown kind is refused and not mapped to a default, which could misstate who may read the
  // realm.
  put_intro("realm-c", "shared");
  auto shared = read_realm_intro(root(), kRepo, "realm-c");
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().message().find("unknown variant `shared`"), std::string::npos)
      << shared.error().message();
}

TEST_F(RealmStoreTest, LogEntriesLineByLine) {
  const std::string cert =
      R"({"cert":"txq-push-cert/1","repo_id":"repo-a","realm_id":"realm-a",)"
      R"("before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":1,)"
      R"("pushed_at":5,"pusher_verify_key":"k","signature":"s"})";
  // The index also goes into entry_blake3 ("e0", "e1"), which tells the entries apart after
  // parsing.
  auto entry = [&](int index) {
    return R"({"index":)" + std::to_string(index) + R"(,"prev_blake3":"p","cert":)" + cert +
           R"(,"entry_blake3":"e)" + std::to_string(index) + R"("})";
  };
  EXPECT_TRUE(log_entries(root(), kRepo, "realm-a")->empty());
  // Covers a carriage return, an empty line, a line of spaces and a last line without its line
  // feed; two entries must remain.
  put(realm_rel("realm-a") / "log.jsonl", entry(0) + "\r\n\n  \n" + entry(1));
  auto entries = log_entries(root(), kRepo, "realm-a");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].entry_blake3, "e1");
  EXPECT_EQ((*entries)[0].cert.pushed_at, 5);

  put(realm_rel("realm-a") / "log.jsonl", entry(0) + "\n" + R"({"index":1})" + "\n");
  auto bad = log_entries(root(), kRepo, "realm-a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "missing field `prev_blake3` at line 1 column 11");
}

// last_log_entry reads backwards from the end while log_entries reads the whole log, so the two
// must agree on every valid text.
TEST_F(RealmStoreTest, LastLogEntryIsTheLastOfLogEntries) {
  // `key_len` pads the verify key, which makes an entry as long as a case needs.
  auto entry = [](int index, std::size_t key_len = 1) {
    const std::string cert =
        R"({"cert":"txq-push-cert/1","repo_id":"repo-a","realm_id":"realm-a",)"
        R"("before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":1,)"
        R"("pushed_at":5,"pusher_verify_key":")" +
        std::string(key_len, 'k') + R"(","signature":"s"})";
    return R"({"index":)" + std::to_string(index) + R"(,"prev_blake3":"p","cert":)" + cert +
           R"(,"entry_blake3":"e)" + std::to_string(index) + R"("})";
  };
  std::string many;
  for (int i = 0; i < 40; ++i) many += entry(i) + "\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // The last two cases force the reader to look further back: one entry is itself over 9000 bytes
  // long, the other is hidden behind 6000 line feeds.
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"blank lines only", "\n  \r\n\n"},
           {"one line without its line feed", entry(0)},
           {"blank lines and a carriage return after the last",
            entry(0) + "\n" + entry(1) + "\r\n\n \n"},
           {"many entries, the window holds the last", many},
           {"a last line longer than the first window", many + entry(40, 9000) + "\n"},
           {"a long line before blank lines longer than the window",
            entry(0) + "\n" + entry(1, 5000) + "\n" + std::string(6000, '\n')},
       }) {
    SCOPED_TRACE(c.name);
    put(realm_rel("realm-a") / "log.jsonl", c.text);
    auto all = log_entries(root(), kRepo, "realm-a");
    ASSERT_TRUE(all.ok()) << all.error().message();
    auto last = last_log_entry(root(), kRepo, "realm-a");
    ASSERT_TRUE(last.ok()) << last.error().message();
    // A blank log must give an empty optional in a successful result, exactly when the full
    // listing is empty.
    ASSERT_EQ(last->has_value(), !all->empty());
    // back() on an empty vector is undefined, so the entries are compared only when there is one.
    if (!all->empty()) {
      EXPECT_EQ(**last, all->back());
    }
  }
  EXPECT_FALSE(last_log_entry(root(), kRepo, "realm-none")->has_value());
  // The first entry is valid, but a malformed last line must fail the call and not fall back to
  // the entry before it.
  put(realm_rel("realm-a") / "log.jsonl", entry(0) + "\n" + R"({"index":1})" + "\n");
  EXPECT_FALSE(last_log_entry(root(), kRepo, "realm-a").ok());
}

// ---- Summaries ----------------------------------------------------------------------------------

TEST_F(RealmStoreTest, SummariesDigestEveryRealmInOrder) {
  std::string c1 = content_line("realm-b", "one");
  std::string c2 = content_line("realm-b", "two");
  put_intro("realm-b", "public");
  // Three lines with c2 repeated: the count must be 2, and the digest must cover the distinct ids
  // in sorted order, not file order.
  put_segment("realm-b", c2 + "\n" + c1 + "\n" + c2 + "\n");
  // This realm has no segment, and its intro names a different realm id than its directory does.
  put_intro("realm-a", "private", "creator-key", "realm-elsewhere");

  auto s = realm_summaries(root(), kRepo);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->size(), 2u);
  const auto& a = (*s)[0];
  EXPECT_EQ(a.realm_id, "realm-a");  // the directory's name, not the intro's
  EXPECT_EQ(a.kind, tessal_core::model::RealmKind::Private);
  EXPECT_EQ(a.count, 0u);
  // An empty realm digests zero bytes, which is still a full 64-digit hash and not an empty
  // string.
  EXPECT_EQ(a.manifest_blake3, b3sum_of_ids({}));
  EXPECT_EQ(a.name, "team");
  EXPECT_EQ(a.created_at, 1700000000);
  EXPECT_EQ(a.created_by, "creator-key");
  EXPECT_EQ(a.creator_sig, "sig");
  EXPECT_EQ(a.realm_key, std::nullopt);
  // Without a segment there is no length and time to stamp a cache with, so none is written.
  EXPECT_FALSE(fs::exists(root_path() / realm_rel("realm-a") / "summary-cache.json"));

  const auto& b = (*s)[1];
  auto ids = sorted_ids(root(), kRepo, "realm-b").value();
  EXPECT_EQ(b.count, 2u);
  EXPECT_EQ(b.manifest_blake3, b3sum_of_ids(ids));
  auto cache = tessal_core::json::parse(get(realm_rel("realm-b") / "summary-cache.json"));
  ASSERT_TRUE(cache.ok());
  std::string cache_text = get(realm_rel("realm-b") / "summary-cache.json");
  struct stat st {};
  ASSERT_EQ(::stat((root_path() / realm_rel("realm-b") / "segment.txqs").c_str(), &st), 0);
  // Widened before the multiplication, so the seconds are scaled in 128 bits.
  unsigned __int128 nanos =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
  // Compared as text to pin the field order and to show that unset optional fields are left out.
  // The time is narrowed because std::to_string has no 128-bit overload; nanoseconds since 1970
  // fit 64 bits for centuries yet.
  EXPECT_EQ(cache_text, R"({"segment_len":)" + std::to_string(st.st_size) +
                            R"(,"segment_mtime_nanos":)" +
                            std::to_string(static_cast<std::uint64_t>(nanos)) +
                            R"(,"count":2,"manifest_blake3":")" + b.manifest_blake3 + R"("})");
}

TEST_F(RealmStoreTest, SummaryCacheIsTrustedOnlyWithItsExactStamp) {
  put_intro("realm-a");
  put_segment("realm-a", content_line("realm-a", "one") + "\n");
  // This first call writes the cache that the rest of the test alters.
  ASSERT_TRUE(realm_summaries(root(), kRepo).ok());
  fs::path cache = root_path() / realm_rel("realm-a") / "summary-cache.json";
  fs::path segment = root_path() / realm_rel("realm-a") / "segment.txqs";
  auto stored =
      tessal_core::json::from_str<SummaryCache>(get(realm_rel("realm-a") / "summary-cache.json"));
  ASSERT_TRUE(stored.ok());

  // A hit is believed without reading the segment, even with a wrong count.
  SummaryCache lie = *stored;
  // The segment holds one record, so 77 can come only from the cache, whose length and time still
  // match.
  lie.count = 77;
  put(realm_rel("realm-a") / "summary-cache.json", tessal_core::json::to_compact(lie).value());
  EXPECT_EQ(realm_summaries(root(), kRepo)->at(0).count, 77u);

  // Same length, another modification time: recomputed and rewritten.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, segment.c_str(), times, 0), 0);
  EXPECT_EQ(realm_summaries(root(), kRepo)->at(0).count, 1u);
  auto rewritten =
      tessal_core::json::from_str<SummaryCache>(get(realm_rel("realm-a") / "summary-cache.json"));
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten->segment_mtime_nanos,
            static_cast<unsigned __int128>(1600000000) * 1000000000u + 123);
  EXPECT_EQ(rewritten->count, 1u);

  // A damaged cache costs a recomputation, not a failure.
  for (const char* damaged : {"", "{", R"({"segment_len":1})", "[]"}) {
    put(realm_rel("realm-a") / "summary-cache.json", damaged);
    auto s = realm_summaries(root(), kRepo);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->at(0).count, 1u);
  }

  // A cache that cannot be written does not fail the call.
  fs::remove(cache);
  // A directory under the cache's name can be neither read as a file nor replaced by one, so the
  // summary must be computed and returned without being stored.
  fs::create_directories(cache);
  ASSERT_TRUE(::utimensat(AT_FDCWD, segment.c_str(), times, 0) == 0);
  EXPECT_TRUE(realm_summaries(root(), kRepo).ok());
}

TEST_F(RealmStoreTest, OneBrokenRealmFailsTheSummaries) {
  put_intro("realm-a");
  // realm-b is a directory without realm.json; the intact realm-a does not save the call, and the
  // error names the file that is missing.
  fs::create_directories(root_path() / realm_rel("realm-b"));
  auto s = realm_summaries(root(), kRepo);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to read realm metadata " +
                                     (root_path() / realm_rel("realm-b") / "realm.json").native());

  // With a valid intro in place, the remaining failure comes from the record line, which does not
  // parse when the ids are collected.
  put_intro("realm-b");
  put_segment("realm-b", "garbage\n");
  EXPECT_FALSE(realm_summaries(root(), kRepo).ok());
}

}  // namespace
}  // namespace tessal_server
