// The realm index against the segment it is derived from: every answer it gives (ids, first lines,
// attestations, counts, digests) is what parsing the segment gives, however the index file was
// damaged, cut short, removed or left behind by a segment that changed under it.
#include "server/root/realm_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/table/format.h"
#include "server/root/access.h"
#include "server/root/commit.h"
#include "server/root/fork.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/root/server_root.h"
#include "server/testing/records.h"
#include "server/testing/root_fixture.h"
#include "sync/log_chain.h"
#include "sync/manifest_buckets.h"
#include "sync/payloads.h"

namespace tessal_server {
namespace {

namespace sync = tessal_sync;
using testing::attestation_line;
using testing::content_line;

constexpr std::string_view kRepo = "repo-a";
constexpr std::string_view kRealm = "realm-r";

// What parsing a segment's text line by line says, written without the index's code: the
// distinct ids ascending with their first lines, and the attestation lines.
struct Parsed {
  std::vector<std::string> ids;
  std::map<std::string, LineSpan> first;
  std::vector<LineSpan> attestations;
  std::uint64_t lines = 0;
};

Parsed parse_text(std::string_view text) {
  Parsed out;
  std::uint64_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      auto record = tessal_core::model::parse_segment_line(line);
      EXPECT_TRUE(record.ok()) << line;
      std::string id(record->id());
      out.first.try_emplace(id, LineSpan{at, line.size()});
      if (record->index() == tessal_core::model::SegmentRecord::Kind::kAttestation) {
        out.attestations.push_back(LineSpan{at, line.size()});
      }
      ++out.lines;
    }
    at = end + 1;
  }
  for (const auto& [id, line] : out.first) out.ids.push_back(id);
  return out;
}

class RealmIndexTest : public testing::RootFixture {
 protected:
  fs::path realm_path() const { return root_path() / "repos" / kRepo / "realms" / kRealm; }
  fs::path index_path() const { return realm_path() / kRealmIndexFileName; }
  std::string segment() const {
    return txq::platform::testing::slurp(realm_path() / "segment.txqs");
  }
  void put_segment(std::string_view text) const {
    put(fs::path("repos") / kRepo / "realms" / kRealm / "segment.txqs", text);
  }
  void put_intro(std::string_view created_by) const {
    put(fs::path("repos") / kRepo / "realms" / kRealm / "realm.json",
        R"({"realm_id":"realm-r","kind":"public","name":"team","created_at":1,"created_by":")" +
            std::string(created_by) + R"("})");
  }

  // A commit of these lines through the commit engine, as a push makes it; with
  // `flat_digest_unknown`, as a push in the bucketed form makes it (knowing the index and the
  // records, leaving the flat digest unknown).
  void commit(std::vector<std::string> records, bool flat_digest_unknown = false) {
    KnownRealmState known_state;
    std::vector<KnownRecord> known;
    if (flat_digest_unknown) {
      auto index = realm_index(root(), kRepo, kRealm);
      ASSERT_TRUE(index.ok());
      for (const std::string& line : records) {
        known.push_back(
            KnownRecord{std::string(tessal_core::model::parse_segment_line(line)->id()), false});
      }
      known_state = KnownRealmState{*index, &known, std::string()};
    }
    CommitIntent intent;
    intent.repo_id = std::string(kRepo);
    intent.realm_id = std::string(kRealm);
    intent.records = std::move(records);
    auto key = tessal_core::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    auto last = log_entries(root(), kRepo, kRealm);
    ASSERT_TRUE(last.ok());
    std::optional<sync::LogEntry> prev;
    if (!last->empty()) prev = last->back();
    intent.entry =
        *sync::chain_log_entry(prev, sync::sign_push_cert(key, kRepo, kRealm, "b", "a", 1, 1));
    auto lock = lock_repo(root(), kRepo);
    ASSERT_TRUE(lock.ok());
    Status applied = apply_commit(root(), *lock, intent, std::move(known_state));
    ASSERT_TRUE(applied.ok()) << applied.error().message();
  }

  // Every answer the index gives about the realm equals what parsing the segment says.
  void expect_answers_match(const std::string& why) {
    SCOPED_TRACE(why);
    const Parsed want = parse_text(segment());
    auto ids = sorted_ids(root(), kRepo, kRealm);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    EXPECT_EQ(*ids, want.ids);
    auto index = realm_index(root(), kRepo, kRealm);
    ASSERT_TRUE(index.ok()) << index.error().message();
    const RealmIndex& i = **index;
    // The id list a push sends is read from the id text alone, a piece at a time: what was
    // handed out before any damage is sound.
    std::vector<std::string> listed;
    if (i.for_each_id_text({}, [&](std::string_view text) {
          for (std::size_t nul; (nul = text.find('\0')) != std::string_view::npos;) {
            listed.emplace_back(text.substr(0, nul));
            text.remove_prefix(nul + 1);
          }
          return true;
        })) {
      EXPECT_EQ(listed, want.ids);
    } else {
      EXPECT_LE(listed.size(), want.ids.size());
      EXPECT_EQ(listed,
                std::vector<std::string>(want.ids.begin(),
                                         want.ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                listed.size(), want.ids.size()))));
      EXPECT_TRUE(i.damaged());
    }
    EXPECT_EQ(i.state().count, want.ids.size());
    EXPECT_EQ(i.state().lines, want.lines);
    EXPECT_EQ(i.state().covered_len, segment().size());
    // The flat digest: named by the state, or computed where a bucketed push left it unknown.
    if (!i.state().manifest_blake3.empty()) {
      EXPECT_EQ(i.state().manifest_blake3, sync::manifest_blake3(want.ids));
    }
    const std::string flat = i.manifest();
    if (!i.damaged()) {
      EXPECT_EQ(flat, sync::manifest_blake3(want.ids));
    }
    for (const auto& [id, line] : want.first) {
      std::optional<LineSpan> found = i.find(id);
      if (i.damaged()) break;
      EXPECT_EQ(found, std::optional<LineSpan>(line)) << id;
    }
    EXPECT_FALSE(i.find("txq-" + std::string(64, '9')).has_value());
    // Counts between bounds (held ids and ids between them), looked up in the body and in the
    // ids appended beyond it.
    std::vector<std::string> bounds{"", "txq-" + std::string(64, '9')};
    for (std::size_t k = 0; k < want.ids.size(); k += want.ids.size() / 8 + 1) {
      bounds.push_back(want.ids[k]);
      bounds.push_back(want.ids[k] + "0");
    }
    for (const std::string& after : bounds) {
      for (std::size_t u = 0; u <= bounds.size() && !i.damaged(); ++u) {
        const std::optional<std::string_view> upto =
            u == bounds.size() ? std::nullopt : std::optional<std::string_view>(bounds[u]);
        const auto expected = static_cast<std::uint64_t>(std::count_if(
            want.ids.begin(), want.ids.end(),
            [&](const std::string& id) { return id > after && (!upto || id <= *upto); }));
        const std::optional<std::uint64_t> counted = i.count_between(after, upto);
        if (i.damaged()) break;
        EXPECT_EQ(counted, std::optional<std::uint64_t>(expected)) << after << " .. " << u;
      }
    }
    // Held or not, for lists of ids walked beside the index: every bound and id, and sparser
    // lists whose steps skip ever more of it.
    {
      std::vector<std::string> asked(bounds.begin(), bounds.end());
      asked.insert(asked.end(), want.ids.begin(), want.ids.end());
      std::sort(asked.begin(), asked.end());
      asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
      for (std::size_t stride : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
        std::vector<std::string_view> list;
        for (std::size_t k = 0; k < asked.size(); k += stride) list.push_back(asked[k]);
        const std::vector<bool> held = i.holds(list);
        if (i.damaged()) break;
        ASSERT_EQ(held.size(), list.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
          EXPECT_EQ(held[k],
                    std::binary_search(want.ids.begin(), want.ids.end(), std::string(list[k])))
              << list[k] << " stride " << stride;
        }
      }
    }
    // The id text between two bounds, as a bucket of the bucketed digest is read.
    for (std::size_t f = 0; f < bounds.size() && !i.damaged(); f += 2) {
      for (std::size_t b = 0; b < bounds.size() && !i.damaged(); b += 3) {
        const std::string& from = bounds[f];
        const std::string& below = bounds[b];
        std::string expected;
        for (const std::string& id : want.ids) {
          if (id >= from && (below.empty() || id < below)) expected += id + '\0';
        }
        std::string text;
        const bool read = i.id_text_between(from, below, text);
        if (i.damaged()) break;
        EXPECT_TRUE(read);
        EXPECT_EQ(text, expected) << from << " .. " << below;
      }
    }
    std::vector<LineSpan> attestations = i.attestations();
    if (!i.damaged()) {
      EXPECT_EQ(attestations, want.attestations);
    }
    // What a reader that found the index damaged falls back to.
    if (i.damaged()) {
      auto rebuilt = rebuild_realm_index(root(), kRepo, kRealm);
      ASSERT_TRUE(rebuilt.ok());
      EXPECT_EQ((*rebuilt)->attestations(), want.attestations);
      EXPECT_FALSE((*rebuilt)->damaged());
    }
    fs::remove(realm_path() / "summary-cache.json");
    auto summaries = realm_summaries(root(), kRepo);
    ASSERT_TRUE(summaries.ok()) << summaries.error().message();
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ(summaries->front().count, want.ids.size());
    EXPECT_EQ(summaries->front().manifest_blake3, sync::manifest_blake3(want.ids));
  }

  tessal_core::crypto::SigningKey key_ =
      tessal_core::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{3});
};

TEST_F(RealmIndexTest, AnswersAsTheSegmentDoesForEveryShapeOfLine) {
  std::string a = content_line(kRealm, "a");
  std::string b = content_line(kRealm, "b");
  std::string att = attestation_line(kRealm, 1, {"k1"}, key_);
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"one line", a + "\n"},
           {"a line twice, the first one counts", a + "\n" + b + "\n" + a + "\n"},
           {"blank lines and CRLF", "\n  \n" + a + "\r\n\n" + att + "\n"},
           {"a last line without its line feed", a + "\n" + b},
           {"attestations among contents", att + "\n" + a + "\n" + att + "\n" + b + "\n"},
       }) {
    put_intro("k");
    put_segment(c.text);
    fs::remove(index_path());
    expect_answers_match(c.name);
    // The index written by the first read answers the second.
    expect_answers_match(std::string(c.name) + ", from the file");
  }
}

TEST_F(RealmIndexTest, CommitsAppendBlocksThatTheNextReaderTakes) {
  put_intro("k");
  const std::string first = content_line(kRealm, "first");
  commit({first});
  ASSERT_TRUE(fs::exists(index_path()));
  struct stat before {};
  ASSERT_EQ(::stat(index_path().c_str(), &before), 0);
  std::vector<std::string> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(content_line(kRealm, "more " + std::to_string(i)));
    commit({more.back(), content_line(kRealm, "same")});
  }
  // Appended in place: the same file, longer.
  struct stat after {};
  ASSERT_EQ(::stat(index_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_size, before.st_size);
  auto file = root().files().view(index_path(), 0);
  ASSERT_TRUE(file.ok() && *file);
  auto parsed = RealmIndex::parse(*file);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->state().covered_len, segment().size());
  EXPECT_EQ(parsed->file_len(), static_cast<std::uint64_t>(after.st_size));
  expect_answers_match("after the commits");

  // A segment line written by hand, without a line feed: a commit keeps it a line of its own.
  put_segment(segment() + content_line(kRealm, "by hand"));
  commit({content_line(kRealm, "after it")});
  expect_answers_match("after a line written by hand");

  // Lines of ids the realm holds already, written by hand (one of the body, one of an earlier
  // block), then a commit: its block carries them, and the next reader counts none of them again.
  put_segment(segment() + first + "\n" + more[2] + "\n");
  commit({content_line(kRealm, "new again"), first});
  expect_answers_match("after lines of held ids");
  auto reread = root().files().view(index_path(), 0);
  ASSERT_TRUE(reread.ok() && *reread);
  auto blocks = RealmIndex::parse(*reread);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->state().covered_len, segment().size());
  EXPECT_EQ(blocks->ids(), parse_text(segment()).ids);
}

// A commit that leaves the flat digest unknown (a push in the bucketed form) writes a block that
// says so; the next reader, and one that finds lines appended after it, computes the digest when
// asked, and a later commit that knows it names it again.
TEST_F(RealmIndexTest, AFlatDigestLeftUnknownIsComputedWhenAsked) {
  put_intro("k");
  commit({content_line(kRealm, "known")});
  commit({content_line(kRealm, "u1"), content_line(kRealm, "u2")}, true);
  auto file = root().files().view(index_path(), 0);
  ASSERT_TRUE(file.ok() && *file);
  auto parsed = RealmIndex::parse(*file);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->state().covered_len, segment().size());
  EXPECT_EQ(parsed->state().manifest_blake3, "");
  EXPECT_EQ(parsed->manifest(), sync::manifest_blake3(parse_text(segment()).ids));
  expect_answers_match("after a commit that left the digest unknown");

  // Lines appended after the file: the reader extends it and the digest stays unknown.
  put_segment(segment() + content_line(kRealm, "by hand") + "\n");
  auto extended = realm_index(root(), kRepo, kRealm);
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ((*extended)->state().manifest_blake3, "");
  expect_answers_match("after lines appended by hand");

  commit({content_line(kRealm, "known again")});
  auto again = realm_index(root(), kRepo, kRealm);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->state().manifest_blake3, sync::manifest_blake3(parse_text(segment()).ids));
}

TEST_F(RealmIndexTest, ManyBlocksAreWrittenWholeAgain) {
  auto line_of = [&](int i) { return content_line(kRealm, "record " + std::to_string(i)); };
  put_intro("k");
  put_segment(line_of(0) + "\n");
  auto index = realm_index(root(), kRepo, kRealm);
  ASSERT_TRUE(index.ok());
  std::shared_ptr<const RealmIndex> grown = *index;
  std::uint64_t len = segment().size();
  int i = 1;
  while (!grown->wants_rewrite()) {
    std::string line = line_of(i++);
    IndexedLines more;
    more.add(tessal_core::model::parse_segment_line(line)->id(), LineSpan{len, line.size()}, false);
    len += line.size() + 1;
    grown = grown->extended(more, len, std::string(64, 'a'));
  }
  EXPECT_GT(i, 1000);
  EXPECT_LT(i, 1100);
}

// Any byte of the index flipped, the file cut at any length, or removed: every answer still
// comes from the segment, and a reader that meets the damage builds the index again.
TEST_F(RealmIndexTest, DamagedCutOrRemovedIndexesAreNeverTrusted) {
  put_intro(testing::key_text(key_));
  commit({content_line(kRealm, "one"), attestation_line(kRealm, 1, {"k1"}, key_)});
  commit({content_line(kRealm, "two"), content_line(kRealm, "three")});
  commit({attestation_line(kRealm, 2, {"k2"}, key_)});
  const std::string sound = txq::platform::testing::slurp(index_path());
  ASSERT_GT(sound.size(), 200u);
  auto put_index = [&](const std::string& bytes) {
    fs::remove(index_path());
    std::ofstream(index_path(), std::ios::binary) << bytes;
  };
  auto push_rights = [&] {
    auto k1 = push_allowed(root(), kRepo, kRealm, "k1");
    auto k2 = push_allowed(root(), kRepo, kRealm, "k2");
    EXPECT_TRUE(k1.ok() && k2.ok());
    return std::pair(std::move(k1).value_or(true), std::move(k2).value_or(false));
  };
  put_index(sound);
  EXPECT_EQ(push_rights(), std::pair(false, true));

  for (std::size_t at = 0; at < sound.size(); ++at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    put_index(bytes);
    expect_answers_match("byte " + std::to_string(at) + " flipped");
    put_index(bytes);
    EXPECT_EQ(push_rights(), std::pair(false, true)) << "byte " << at;
    // Once read whole, the file on disk is a sound index of the segment or of a prefix of it.
    auto file = root().files().view(index_path(), 0);
    ASSERT_TRUE(file.ok() && *file);
    auto reread = RealmIndex::parse(*file);
    ASSERT_NE(reread, nullptr) << "byte " << at;
    EXPECT_TRUE(reread->check_all()) << "byte " << at;
    EXPECT_LE(reread->state().covered_len, segment().size());
    if (::testing::Test::HasFailure()) return;
  }
  for (std::size_t len = 0; len < sound.size(); ++len) {
    put_index(sound.substr(0, len));
    expect_answers_match("cut to " + std::to_string(len) + " bytes");
    if (::testing::Test::HasFailure()) return;
  }
  fs::remove(index_path());
  expect_answers_match("removed");
  EXPECT_TRUE(fs::exists(index_path()));
}

// An index of an earlier format, whether under its own name or the one it had then (the name of
// the client's log sidecar), or of the version before, is never read: the index is built afresh
// from the segment, and the file of the retired name is removed once the new one is written.
TEST_F(RealmIndexTest, AnIndexOfTheEarlierFormatOrNameIsRebuiltNotRead) {
  put_intro(testing::key_text(key_));
  commit({content_line(kRealm, "one"), attestation_line(kRealm, 1, {"k1"}, key_)});
  commit({content_line(kRealm, "two")});
  const std::string sound = txq::platform::testing::slurp(index_path());
  // Version 2 (eight bytes per block checksum), naming this segment but holding no id: were it
  // read, the realm would look empty.
  std::string earlier = sound.substr(0, 192);
  tessal_core::binary::store_le32(earlier.data() + 8, 2);
  for (const std::size_t count_at : {96, 168, 176}) {
    tessal_core::binary::store_le64(earlier.data() + count_at, 0);
  }
  // The same index as the version before wrote it, blocks appended after it and all: no chunk
  // sums after the block sums, the header sum over the block sums.
  const std::uint64_t body_len = tessal_core::binary::load_le64(sound.data() + 96) * 32 +
                                 tessal_core::binary::load_le64(sound.data() + 168) * 16 +
                                 tessal_core::binary::load_le64(sound.data() + 176);
  const std::size_t checks_at = 192 + body_len;
  std::string previous = sound.substr(0, checks_at + tessal_core::table::chunk_sums_at(body_len)) +
                         sound.substr(checks_at + tessal_core::table::checks_len(body_len));
  tessal_core::binary::store_le32(previous.data() + 8, 3);
  tessal_core::binary::store_le64(
      previous.data() + 184,
      tessal_core::table::header_sum(
          std::string_view(previous).substr(0, 192), 184,
          std::string_view(sound).substr(checks_at, tessal_core::table::chunk_sums_at(body_len))));
  const fs::path retired = realm_path() / kRetiredRealmIndexFileName;
  struct Case {
    const char* name;
    fs::path path;
    const std::string& bytes;
  };
  for (const Case& c : {Case{"under its own name", index_path(), earlier},
                        Case{"under the retired name", retired, earlier},
                        Case{"the version before", index_path(), previous}}) {
    fs::remove(index_path());
    std::ofstream(c.path, std::ios::binary) << c.bytes;
    expect_answers_match(c.name);
    EXPECT_FALSE(fs::exists(retired)) << c.name;
    auto file = root().files().view(index_path(), 0);
    ASSERT_TRUE(file.ok() && *file) << c.name;
    auto reread = RealmIndex::parse(*file);
    ASSERT_NE(reread, nullptr) << c.name;
    EXPECT_EQ(reread->size(), parse_text(segment()).ids.size()) << c.name;
  }
}

TEST_F(RealmIndexTest, ASegmentThatChangedUnderItsIndexIsIndexedAfresh) {
  put_intro("k");
  std::string a = content_line(kRealm, "aaaa");
  std::string b = content_line(kRealm, "bbbb");
  ASSERT_EQ(a.size(), b.size());
  put_segment(a + "\n");
  expect_answers_match("first");
  // The same length, other bytes.
  put_segment(b + "\n");
  expect_answers_match("replaced");
  // Grown by someone else: only the lines since are read.
  put_segment(b + "\n" + a + "\n");
  expect_answers_match("grown");
  // Cut back.
  put_segment(a + "\n");
  expect_answers_match("cut back");
  // Removed: no lines, and no index file is made for it.
  fs::remove(realm_path() / "segment.txqs");
  auto ids = sorted_ids(root(), kRepo, kRealm);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

// A mark is only ever the end of a whole line: a last line still being written is neither inside
// a mark nor listed after one, until its line feed is there.
TEST_F(RealmIndexTest, MarksEndAtWholeLines) {
  put_intro("k");
  const std::string a = content_line(kRealm, "aaaa");
  const std::string b = content_line(kRealm, "bbbb");
  const std::string a_id(tessal_core::model::parse_segment_line(a)->id());
  const std::string b_id(tessal_core::model::parse_segment_line(b)->id());
  const fs::path path = realm_path() / "segment.txqs";
  const auto tail = [](std::string_view bytes) {
    return tessal_core::crypto::blake3_hex(
        bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), kIndexTailWindow)));
  };
  const std::string whole = a + "\n";
  const std::string cut = whole + b.substr(0, b.size() / 2);
  const SegmentMark zero{0, tessal_core::crypto::blake3_hex(std::string_view())};
  struct Case {
    std::string segment;
    std::uint64_t covered;  // what an index of it would cover
    SegmentMark mark;       // the mark of its whole lines
    std::vector<std::string> since_zero;
  };
  const Case cases[] = {
      {whole, whole.size(), {whole.size(), tail(whole)}, {a_id}},
      {cut, cut.size(), {whole.size(), tail(whole)}, {a_id}},
      {b.substr(0, 9), 9, zero, {}},
      {whole + b + "\n" + a + "\n",
       whole.size() + b.size() + 1 + whole.size(),
       {whole.size() * 2 + b.size() + 1, tail(whole + b + "\n" + a + "\n")},
       {a_id, b_id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment.size());
    put_segment(c.segment);
    auto mark = segment_mark(root().files(), path, c.covered);
    ASSERT_TRUE(mark.ok()) << mark.error().message();
    EXPECT_EQ(mark->len, c.mark.len);
    EXPECT_EQ(mark->tail_blake3, c.mark.tail_blake3);
    const IndexState state{c.covered, tail(c.segment), 0, 0, ""};
    auto since = segment_ids_since(root(), kRepo, kRealm, state, zero, 1 << 20);
    ASSERT_TRUE(since.ok()) << since.error().message();
    ASSERT_TRUE(since->has_value());
    EXPECT_EQ((*since)->ids, c.since_zero);
    EXPECT_EQ((*since)->mark.len, c.mark.len);
    EXPECT_EQ((*since)->mark.tail_blake3, c.mark.tail_blake3);
    // More after the mark than an answer lists: no answer.
    auto bounded = segment_ids_since(root(), kRepo, kRealm, state, zero, c.covered - 1);
    ASSERT_TRUE(bounded.ok());
    EXPECT_EQ(bounded->has_value(), c.covered == 0);
  }
}

// Lines appended to an indexed segment: the ids the index lacks join it, each once, wherever
// the ones it holds already fall among them; its fresh file says the same.
TEST_F(RealmIndexTest, AnExtendedIndexTakesTheIdsItLacked) {
  IndexedLines held;
  held.add("txq-b", LineSpan{0, 10}, false);
  held.add("txq-d", LineSpan{11, 10}, false);
  const auto base = RealmIndex::build(held, 22, std::string(64, '1'));
  struct Case {
    const char* name;
    std::vector<std::string> appended;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"all new", {"txq-c", "txq-a", "txq-e"}, {"txq-a", "txq-b", "txq-c", "txq-d", "txq-e"}},
      {"held ones among them",
       {"txq-d", "txq-a", "txq-b", "txq-c"},
       {"txq-a", "txq-b", "txq-c", "txq-d"}},
      {"an id twice", {"txq-e", "txq-e"}, {"txq-b", "txq-d", "txq-e"}},
      {"none new", {"txq-b"}, {"txq-b", "txq-d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedLines more;
    std::uint64_t at = 22;
    for (const std::string& id : c.appended) {
      more.add(id, LineSpan{at, 10}, false);
      at += 11;
    }
    const auto grown = base->extended(more, at, std::string(64, '2'));
    EXPECT_EQ(grown->ids(), c.ids);
    EXPECT_EQ(grown->state().count, c.ids.size());
    const auto reread = RealmIndex::parse(std::make_shared<testing::BytesView>(grown->bytes()));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->ids(), c.ids);
    EXPECT_EQ(reread->find("txq-c").has_value(),
              std::find(c.ids.begin(), c.ids.end(), "txq-c") != c.ids.end());
  }
}

TEST_F(RealmIndexTest, BlocksThatDoNotContinueTheirIndexAreLeftOut) {
  IndexedLines lines;
  lines.add("txq-a", LineSpan{0, 10}, false);
  auto base = RealmIndex::build(lines, 11, std::string(64, '1'));
  ASSERT_FALSE(base->damaged());
  std::string file = base->bytes();
  auto parsed = RealmIndex::parse(std::make_shared<testing::BytesView>(file));
  ASSERT_NE(parsed, nullptr);
  IndexedLines more;
  more.add("txq-b", LineSpan{11, 5}, true);
  auto next = parsed->extended(more, 17, std::string(64, '2'));
  std::optional<std::string> block = next->block_since_file();
  ASSERT_TRUE(block.has_value());
  auto with_block = RealmIndex::parse(std::make_shared<testing::BytesView>(file + *block));
  ASSERT_NE(with_block, nullptr);
  EXPECT_EQ(with_block->state(), next->state());
  EXPECT_EQ(with_block->ids(), (std::vector<std::string>{"txq-a", "txq-b"}));
  EXPECT_EQ(with_block->attestations(), (std::vector<LineSpan>{{11, 5}}));
  // The same block after another index, or twice: left out.
  IndexedLines other;
  other.add("txq-c", LineSpan{0, 10}, false);
  auto foreign = RealmIndex::parse(std::make_shared<testing::BytesView>(
      RealmIndex::build(other, 11, std::string(64, '3'))->bytes() + *block));
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(foreign->ids(), (std::vector<std::string>{"txq-c"}));
  auto twice = RealmIndex::parse(std::make_shared<testing::BytesView>(file + *block + *block));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->state(), next->state());
  // The digest of what an index holds is the manifest digest of its ids.
  EXPECT_EQ(next->state().manifest_blake3,
            sync::manifest_blake3(std::vector<std::string>{"txq-a", "txq-b"}));
  std::string_view adding[] = {"txq-0", "txq-ab", "txq-z"};
  EXPECT_EQ(next->manifest_with(adding), sync::manifest_blake3(std::vector<std::string>{
                                             "txq-0", "txq-a", "txq-ab", "txq-b", "txq-z"}));
}

// An index of some megabytes, rewritten with ids beyond its body: the pieces it is written in
// make one file that reads back as the same index, its ids merged in order.
TEST_F(RealmIndexTest, ALargeIndexIsWrittenAPieceAtATime) {
  const auto id_of = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "txq-%08d", i);
    return std::string(id);
  };
  IndexedLines lines;
  std::uint64_t at = 0;
  for (int i = 0; i < 120000; i += 2) {
    lines.add(id_of(i), LineSpan{at, 30}, i % 1000 == 0);
    at += 31;
  }
  const std::string file = RealmIndex::build(lines, at, std::string(64, '1'))->bytes();
  ASSERT_GT(file.size(), std::size_t{2} << 20);
  // A fresh index streamed to its file from the lines is the same bytes, never made whole.
  std::string streamed;
  std::size_t streamed_pieces = 0;
  RealmIndex::write_fresh(lines, at, std::string(64, '1'), [&](std::string_view piece) {
    ++streamed_pieces;
    streamed.append(piece);
  });
  EXPECT_EQ(streamed, file);
  EXPECT_GT(streamed_pieces, 2u);
  auto read = RealmIndex::parse(std::make_shared<testing::BytesView>(file));
  ASSERT_NE(read, nullptr);
  IndexedLines more;
  for (int i : {1, 59999, 119999}) {
    more.add(id_of(i), LineSpan{at, 30}, false);
    at += 31;
  }
  auto grown = read->extended(more, at, std::string(64, '2'));

  std::vector<std::size_t> pieces;
  std::string whole;
  ASSERT_TRUE(grown->write_to([&](std::string_view piece) {
    pieces.push_back(piece.size());
    whole.append(piece);
  }));
  EXPECT_GT(pieces.size(), 2u);
  auto reread = RealmIndex::parse(std::make_shared<testing::BytesView>(whole));
  ASSERT_NE(reread, nullptr);
  EXPECT_TRUE(reread->check_all());
  EXPECT_EQ(reread->state(), grown->state());
  std::vector<std::string> want;
  for (int i = 0; i < 120000; i += 2) want.push_back(id_of(i));
  for (int i : {1, 59999, 119999}) want.push_back(id_of(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reread->ids(), want);
  EXPECT_EQ(reread->find(id_of(59999)), (std::optional<LineSpan>(LineSpan{at - 62, 30})));
  EXPECT_EQ(reread->attestations().size(), 120u);

  // The id text in pieces, from the start or after any id, held or not, the ids beyond the body
  // in between where they sort.
  const auto text_after = [&](const RealmIndex& index, std::string_view after, bool& whole) {
    std::string text;
    whole = index.for_each_id_text(after, [&](std::string_view piece) {
      EXPECT_EQ(piece.back(), '\0');
      text.append(piece);
      return true;
    });
    return text;
  };
  for (const std::string& after : {std::string(), id_of(0), id_of(1), id_of(59998), id_of(59999),
                                   id_of(60001), id_of(119998), id_of(119999), id_of(200000)}) {
    SCOPED_TRACE(after);
    std::string expected;
    for (const std::string& id : want) {
      if (id > after) expected += id + std::string(1, '\0');
    }
    bool whole = false;
    for (const RealmIndex* index : {grown.get(), reread.get()}) {
      const std::string text = text_after(*index, after, whole);
      EXPECT_TRUE(whole);
      EXPECT_EQ(text, expected);
      if (expected.empty()) break;
    }
  }
  // A damaged block late in the text, in memory and in a mapped file read through its
  // descriptor: what was handed out before it is sound, and so is the digest that reads it.
  bool full = false;
  const std::string expected = text_after(*reread, {}, full);
  std::string flipped = whole;
  flipped[flipped.size() - flipped.size() / 10] ^= 1;
  put("flipped.bin", flipped);
  put("whole.bin", whole);
  const auto mapped = [&](const char* name) {
    auto view = root().files().view(root_path() / name, 0);
    EXPECT_TRUE(view.ok() && *view != nullptr);
    return view.ok() ? RealmIndex::parse(*view) : nullptr;
  };
  auto from_file = mapped("whole.bin");
  ASSERT_NE(from_file, nullptr);
  EXPECT_EQ(text_after(*from_file, {}, full), expected);
  EXPECT_TRUE(full);
  EXPECT_EQ(from_file->manifest_with({}), grown->state().manifest_blake3);
  // The digest with ids added, in pieces of the text and between them, against the ids'.
  for (const std::vector<int>& adding : std::vector<std::vector<int>>{
           {}, {3}, {7, 119997}, {5, 59997, 60003, 119999 + 6}, {200001}}) {
    std::vector<std::string> all = want, added;
    for (int i : adding) added.push_back(id_of(i));
    all.insert(all.end(), added.begin(), added.end());
    std::sort(all.begin(), all.end());
    const std::vector<std::string_view> views(added.begin(), added.end());
    EXPECT_EQ(from_file->manifest_with(views), sync::manifest_blake3(all)) << added.size();
  }
  for (auto damaged :
       {RealmIndex::parse(std::make_shared<testing::BytesView>(flipped)), mapped("flipped.bin")}) {
    ASSERT_NE(damaged, nullptr);
    if (damaged == nullptr) continue;
    bool sound = true;
    const std::string before = text_after(*damaged, {}, sound);
    EXPECT_FALSE(sound);
    EXPECT_TRUE(damaged->damaged());
    EXPECT_EQ(expected.substr(0, before.size()), before);
  }
  EXPECT_EQ(mapped("flipped.bin")->manifest_with({}), "");
}

TEST(IndexedLinesTest, IdsKeepTheirBytesAcrossArenas) {
  // Ids of every size around an arena's megabyte, one longer than an arena.
  IndexedLines lines;
  std::vector<std::string> ids;
  for (std::size_t size : {std::size_t{300} << 10, std::size_t{700} << 10, std::size_t{5},
                           std::size_t{1536} << 10, std::size_t{1} << 20, std::size_t{1}}) {
    ids.push_back(std::string(size, static_cast<char>('a' + ids.size())));
    lines.add(ids.back(), LineSpan{ids.size(), size}, false);
  }
  ASSERT_EQ(lines.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(lines.id(i), ids[i]) << i;
    EXPECT_EQ(lines.line(i).offset, i + 1);
  }
}

TEST_F(RealmIndexTest, AForkCopiesTheIndexWithTheSegment) {
  put_intro("k");
  put("claims.json", R"({"realm-r":"repo-a"})");
  commit({content_line(kRealm, "one"), content_line(kRealm, "two")});
  auto forked = fork_repo(root(), kRepo, std::string("repo-b"));
  ASSERT_TRUE(forked.ok()) << forked.error().message();
  EXPECT_EQ(forked->records, 2u);
  fs::path copy = root_path() / "repos/repo-b/realms" / kRealm / kRealmIndexFileName;
  EXPECT_EQ(txq::platform::testing::slurp(copy), txq::platform::testing::slurp(index_path()));
}

}  // namespace
}  // namespace tessal_server
