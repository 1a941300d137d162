#include "repo/store/segment_sidecar.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "core/table/format.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_index.h"
#include "testing/record_log_test_util.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::change_line;
using testing::content_line;
using testing::error_text;
using testing::record_id;
using testing::slurp;

class Sidecar : public testing::RecordLogTest {
 protected:
  // The entries of the log as the full parser of each line sees them.
  std::vector<SegmentIndexCacheEntry> parsed_truth() {
    std::vector<SegmentIndexCacheEntry> out;
    const std::string bytes = slurp(log());
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t nl = bytes.find('\n', at);
      const std::string line = bytes.substr(at, nl - at);
      auto record = tessal_core::model::parse_segment_line(line);
      EXPECT_TRUE(record.ok()) << line;
      if (record.ok()) {
        out.emplace_back(std::string(record->id()), std::string(record->realm_id()),
                         std::string(record->record_type()), at, line.size());
      }
      at = nl + 1;
    }
    return out;
  }
};

// Lookups by id agree with a search of the sorted ids where the ids' leading bytes tie or end
// early: ids sharing their first 16 bytes, ids that are prefixes of others, short ids, an id
// holding a zero byte, equal ids, and keys that fall between, before and after them all.
TEST(SidecarLookup, FindsWhereTheLeadingBytesTieOrEndEarly) {
  using namespace std::string_literals;
  const std::vector<std::string> ids = {"txq-0123456789abcdef-b",
                                        "txq-0123456789abcdef-a",
                                        "txq-0123456789ab",
                                        "txq-0123456789abc",
                                        "txq-0123456789abcdef",
                                        "a",
                                        "a\0"s,
                                        "a\0b"s,
                                        "txq-0123456789abcdef-a",
                                        "zz",
                                        ""};
  std::vector<SegmentIndexEntry> entries;
  std::uint64_t offset = 0;
  for (const std::string& id : ids) {
    entries.push_back(SegmentIndexEntry{id, "realm", "change", offset, 10});
    offset += 11;
  }
  const auto image = segment_sidecar::Image::build(entries, offset, std::string(64, '0'));
  const auto read = segment_sidecar::Image::from_bytes(std::string(image->bytes()));
  ASSERT_NE(read, nullptr);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> keys = ids;
  for (const std::string& more : {"txq-0123456789abcdef-0"s, "txq-0123456789abcdef-z"s,
                                  "txq-0123456789abcdee"s, "txq-1"s, "a\0a"s, "b"s, "zzz"s}) {
    keys.push_back(more);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto want = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), key) -
                                               sorted.begin());
    const std::size_t got = read->lower_bound(key);
    EXPECT_EQ(got, want);
    if (got < read->size()) {
      EXPECT_EQ(read->id_at(read->sorted_position(got)), sorted[got]);
    }
  }
  EXPECT_FALSE(read->damaged());
}

// Every way the sidecar can be damaged leaves the index what the log says; the damaged file is
// replaced by the one a clean rebuild writes.
TEST_F(Sidecar, DamagedSidecarsAreRebuilt) {
  // Enough records that the sidecar is written whole for all of them.
  constexpr std::size_t kCount = 70;
  append_records("d", kCount);
  auto first = fresh_index();
  ASSERT_NE(first, nullptr);
  const std::vector<SegmentIndexCacheEntry> truth = owned_entries(first->entries());
  const std::string good = slurp(sidecar());
  ASSERT_GT(good.size(), segment_sidecar::kHeaderSize + kCount * segment_sidecar::kEntrySize);
  const std::size_t entries_at = segment_sidecar::kHeaderSize;
  const std::size_t sorted_at = entries_at + kCount * segment_sidecar::kEntrySize;
  const std::size_t blob_at = sorted_at + kCount * 8;

  struct Case {
    const char* name;
    std::string bytes;
  };
  auto flip = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // A file of the earlier format (version 4, eight bytes per block checksum) naming the same log
  // but holding no entries: were it read, every lookup would miss.
  std::string earlier = good.substr(0, segment_sidecar::kHeaderSize);
  tessal_core::binary::store_le32(earlier.data() + 8, 4);
  for (const std::size_t count_at : {88, 96, 160}) {
    tessal_core::binary::store_le64(earlier.data() + count_at, 0);
  }
  // The checks after the body: the block sums, then the chunk sums.
  std::size_t checks_at = good.size();
  while (checks_at + tessal_core::table::checks_len(checks_at - segment_sidecar::kHeaderSize) >
         good.size()) {
    --checks_at;
  }
  const std::size_t body_len = checks_at - segment_sidecar::kHeaderSize;
  ASSERT_EQ(checks_at + tessal_core::table::checks_len(body_len), good.size());
  // The same image as the version before wrote it: no chunk sums, the header sum over the block
  // sums.
  std::string previous = good.substr(0, checks_at + tessal_core::table::chunk_sums_at(body_len));
  tessal_core::binary::store_le32(previous.data() + 8, segment_sidecar::kVersion - 1);
  tessal_core::binary::store_le64(
      previous.data() + 144, tessal_core::table::header_sum(
                                 std::string_view(previous).substr(0, segment_sidecar::kHeaderSize),
                                 144, std::string_view(previous).substr(checks_at)));
  const Case cases[] = {
      {"empty", ""},
      {"cut inside the header", good.substr(0, 100)},
      {"cut after the header", good.substr(0, entries_at)},
      {"cut inside the entries", good.substr(0, entries_at + 7 * segment_sidecar::kEntrySize + 3)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"magic", flip(0)},
      {"version", flip(8)},
      {"covered length", flip(16)},
      {"tail hash", flip(30)},
      {"entry count", flip(88)},
      {"reserved", flip(112)},
      {"checksum", flip(144)},
      {"an entry's offset", flip(entries_at + 5 * segment_sidecar::kEntrySize)},
      {"an entry's realm and kind", flip(entries_at + 5 * segment_sidecar::kEntrySize + 28)},
      {"the pair count", flip(104)},
      {"the sorted ids", flip(sorted_at + 8)},
      {"the count listed apart", flip(160)},
      {"the change count", flip(168)},
      {"an id's text", flip(blob_at + 10)},
      {"a block's sum", flip(checks_at + 1)},
      {"the chunk sum", flip(good.size() - 4)},
      {"the last byte", flip(good.size() - 1)},
      {"the earlier format", earlier},
      {"the version before", previous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::write_atomic(sidecar(), c.bytes).ok());
    EXPECT_EQ(segment_sidecar::Image::from_bytes(c.bytes), nullptr);
    // Opening checks the header and the chunk sums; damage in a block or a block's sum is found
    // when a read reaches it.
    for (std::size_t map_at_least : {std::size_t{0}, segment_sidecar::kMapAtLeast}) {
      auto opened = segment_sidecar::Image::map_file(sidecar(), map_at_least);
      EXPECT_TRUE(opened == nullptr || !opened->check_all());
    }
    {
      // A lookup on its own either reads around the damage or finds it and answers from the log.
      auto index = fresh_index();
      ASSERT_NE(index, nullptr);
      const SegmentIndexEntry* found = index->first_content(record_id("d17"));
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->offset, truth[17].offset);
      EXPECT_EQ(found->id, truth[17].id);
      EXPECT_EQ(index->count_from(truth[60].offset), kCount - 60);
      EXPECT_EQ(owned_entries(index->entries_from(truth[60].offset)),
                std::vector(truth.begin() + 60, truth.end()));
      EXPECT_EQ(index->ids_with_prefix(record_id("d3"), 10).size(), 1u);
      ASSERT_NE(index->base(), nullptr);
      EXPECT_FALSE(index->base()->damaged());
    }
    ASSERT_TRUE(platform::write_atomic(sidecar(), c.bytes).ok());
    auto index = fresh_index();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(owned_entries(index->entries()), truth);
    const SegmentIndexEntry* found = index->first_content(record_id("d17"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->offset, truth[17].offset);
    EXPECT_TRUE(slurp(sidecar()) == good);
  }
  // Read or mapped, the good file gives the same entries; so does one with a stray byte after
  // the image, which reads as an appended frame cut short: it adds nothing.
  for (const std::string& bytes : {good, good + "x"}) {
    ASSERT_TRUE(platform::write_atomic(sidecar(), bytes).ok());
    for (std::size_t map_at_least : {std::size_t{0}, segment_sidecar::kMapAtLeast}) {
      auto image = segment_sidecar::Image::map_file(sidecar(), map_at_least);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->size(), truth.size());
      for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_EQ(truth[i], image->entry(i));
      const segment_sidecar::Appended more = image->appended();
      EXPECT_EQ(more.frames, 0u);
      EXPECT_EQ(more.to_end, bytes == good);
    }
    auto index = fresh_index();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(owned_entries(index->entries()), truth);
  }
}

// Deleting the sidecar at any point gives the same index, and the sidecar written again.
TEST_F(Sidecar, ADeletedSidecarGivesTheSameResults) {
  append_records("a", 70);
  fresh_index();
  append_records("b", 10);  // not yet in the sidecar's image
  const std::vector<SegmentIndexCacheEntry> truth = parsed_truth();
  auto baseline = fresh_index();
  ASSERT_NE(baseline, nullptr);
  ASSERT_EQ(owned_entries(baseline->entries()), truth);
  ::unlink(sidecar().c_str());
  auto index = fresh_index();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(owned_entries(index->entries()), truth);
  EXPECT_EQ(index->covered_len(), RecordLog(store()).segment_len());
  const auto image = segment_sidecar::Image::map_file(sidecar());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), truth.size());
  EXPECT_FALSE(fs::exists(json()));
}

// Appending shares the old storage; the sidecar follows after enough entries or one large line.
TEST_F(Sidecar, ExtendingSharesTheBase) {
  append_records("s", 5);
  auto first = *repo_->log().segment_index();
  append_lines({content_line(record_id("s1"), "realm-b"), content_line(record_id("t"))});
  auto second = *repo_->log().segment_index();
  EXPECT_EQ(second->base(), first->base());
  EXPECT_EQ(second->size(), 7u);
  // Lookups see the base and the appended run together: the first occurrence wins.
  EXPECT_EQ(second->first_with_id(record_id("s1"))->realm_id, "realm-a");
  EXPECT_EQ(second->first_with_id(record_id("t"))->offset, second->entries()[6].offset);
  EXPECT_TRUE(second->contains(record_id("t")));
  // Entries by where their lines start, in the base and in the run; none between lines.
  for (const SegmentIndexEntry& e : second->entries()) EXPECT_EQ(*second->at_offset(e.offset), e);
  EXPECT_EQ(second->at_offset(second->entries()[3].offset + 1), nullptr);
  EXPECT_EQ(second->at_offset(second->covered_len()), nullptr);
  // Looking among the neighbours before an offset: the run first, latest first, then the base.
  const std::uint64_t end = second->covered_len();
  EXPECT_EQ(second->near_before(record_id("s1"), end, 8)->realm_id, "realm-b");
  EXPECT_EQ(second->near_before(record_id("s3"), end, 8), second->first_with_id(record_id("s3")));
  EXPECT_EQ(second->near_before(record_id("s3"), end, 3), nullptr);  // s4, t and s1 are nearer
  const std::uint64_t s2 = second->first_with_id(record_id("s2"))->offset;
  EXPECT_EQ(second->near_before(record_id("s1"), s2, 1)->realm_id, "realm-a");
  EXPECT_EQ(second->near_before(record_id("s2"), s2, 8), nullptr);  // only lines before it
  EXPECT_FALSE(second->contains(record_id("u")));
  EXPECT_EQ(second->ids_with_prefix("txq-", 100).size(), 6u);
  EXPECT_EQ(second->ids_with_prefix(record_id("s1"), 100),
            std::vector<std::string_view>{record_id("s1")});
  // The tail from any offset spans the base and the appended run; an offset inside a line starts
  // at the next one.
  const std::vector<SegmentIndexEntry>& all = second->entries();
  for (std::size_t from = 0; from <= all.size(); ++from) {
    const std::uint64_t offset = from < all.size() ? all[from].offset : second->covered_len();
    const auto want = owned_entries(std::span(all).subspan(from));
    EXPECT_EQ(owned_entries(second->entries_from(offset)), want) << from;
    EXPECT_EQ(second->count_from(offset), want.size()) << from;
    if (from > 0) {
      EXPECT_EQ(owned_entries(second->entries_from(all[from - 1].offset + 1)), want);
      EXPECT_EQ(second->count_from(all[from - 1].offset + 1), want.size()) << from;
    }
  }
  // The base's own length, where only the appended run is left, and past the end.
  ASSERT_NE(second->base(), nullptr);
  EXPECT_EQ(second->count_from(second->base()->covered_len()), 2u);
  EXPECT_EQ(second->count_from(second->covered_len() + 100), 0u);
  const std::string sidecar_before = slurp(sidecar());

  // A large record moves the sidecar on, so that later processes do not read it again.
  std::string large = content_line(record_id("big"));
  large.insert(large.find("\"ciphertext\":\"") + 14, std::string(2 << 20, 'A'));
  append_lines({large});
  auto third = *repo_->log().segment_index();
  EXPECT_NE(third->base(), first->base());
  EXPECT_EQ(third->base()->covered_len(), RecordLog(store()).segment_len());
  EXPECT_NE(slurp(sidecar()), sidecar_before);
  EXPECT_EQ(owned_entries(third->entries()), parsed_truth());
}

// What must hold of the frames appended to the sidecar: every index read from the file (a new
// process) or extended in memory (the same process) holds exactly the entries the full parser
// reads from the log, whatever happened to the frames meanwhile (cut short by a crash, stray
// bytes after them, two processes appending at once, a damaged byte), and once a process has
// indexed the log's newest lines, the next one finds them in the file without reading the log.
// Seeded random sequences of those events, judged against the parser of each line.
TEST_F(Sidecar, FramesHoldWhatTheLogHoldsThroughCutsStraysAndRaces) {
  append_records("base", 80);
  ASSERT_NE(fresh_index(), nullptr);
  std::size_t taken_from_frames = 0;
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
    };
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string file = slurp(sidecar());
      const auto image = segment_sidecar::Image::map_file(sidecar());
      ASSERT_NE(image, nullptr);
      const std::size_t image_len = image->bytes().size();
      const bool has_frames = file.size() > image_len;
      switch (below(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: {
          const std::string tag = std::to_string(seed) + "-" + std::to_string(step) + "-";
          append_records(tag, 1 + static_cast<int>(below(12)));
          // Indexed by this process first (its memo), or straight by a new one.
          if (below(2) == 0) {
            ASSERT_TRUE(repo_->log().segment_index().ok());
          }
          break;
        }
        case 6:  // an append cut short by a crash
          if (has_frames) {
            const std::size_t cut = image_len + 1 + below(file.size() - image_len - 1);
            ASSERT_TRUE(platform::write_atomic(sidecar(), file.substr(0, cut)).ok());
          }
          break;
        case 7:  // stray bytes, or the last frame written twice (two processes at once)
          if (has_frames && below(2) == 0) {
            std::string_view rest = std::string_view(file).substr(image_len);
            std::string_view last;
            while (auto frame =
                       tessal_core::table::next_frame(segment_sidecar::kFrameMagic, rest)) {
              last = *frame;
              rest.remove_prefix(frame->size());
            }
            ASSERT_TRUE(platform::write_atomic(sidecar(), file + std::string(last)).ok());
          } else {
            ASSERT_TRUE(platform::write_atomic(sidecar(), file + "stray").ok());
          }
          break;
        case 8:  // a damaged byte in the frames
          if (has_frames) {
            std::string damaged = file;
            damaged[image_len + below(file.size() - image_len)] ^= 0x20;
            ASSERT_TRUE(platform::write_atomic(sidecar(), damaged).ok());
          }
          break;
        default:
          break;
      }
      const std::vector<SegmentIndexCacheEntry> truth = parsed_truth();
      auto fresh = fresh_index();
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(owned_entries(fresh->entries()), truth);
      auto same = repo_->log().segment_index();
      ASSERT_TRUE(same.ok());
      EXPECT_EQ(owned_entries((*same)->entries()), truth);
      // The next process finds the newest lines in the file: the frames run to its end and reach
      // the log's (a cut or stray frame made the file be written afresh).
      const auto after = segment_sidecar::Image::map_file(sidecar());
      ASSERT_NE(after, nullptr);
      const segment_sidecar::Appended more = after->appended();
      EXPECT_TRUE(more.to_end);
      EXPECT_EQ(more.covered_len, RecordLog(store()).segment_len());
      taken_from_frames += more.entries.size();
      auto again = fresh_index();
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(owned_entries(again->entries()), truth);
    }
  }
  EXPECT_GT(taken_from_frames, 0u);
}

// Entries that are neither changes nor content come from their own list, both in the sidecar and
// in the run appended since; a damaged list is answered from the log and the sidecar rewritten.
TEST_F(Sidecar, KindsListedApartAreFoundWithoutTheRest) {
  auto hologram = [](const std::string& seed) {
    return R"({"record_type":"hologram","id":")" + record_id(seed) + R"(","realm_id":"realm-z"})";
  };
  append_lines({content_line(record_id("a0")), hologram("h0"), change_line(record_id("c0")),
                hologram("h1")});
  append_records("p", 70);  // enough that the sidecar covers them all
  ASSERT_NE(fresh_index(), nullptr);
  append_lines({hologram("h2"), change_line(record_id("c1"))});

  auto ids = [](const std::vector<SegmentIndexEntry>& entries) {
    std::vector<std::string> out;
    for (const SegmentIndexEntry& e : entries) out.emplace_back(e.id);
    return out;
  };
  const std::vector<std::string> holograms{record_id("h0"), record_id("h1"), record_id("h2")};
  const std::vector<std::string> changes{record_id("c0"), record_id("c1")};
  auto index = fresh_index();
  ASSERT_NE(index, nullptr);
  ASSERT_NE(index->base(), nullptr);
  EXPECT_EQ(index->base()->apart_count(), 2u);
  // Changes are counted by the base's header and in the run appended past it.
  EXPECT_EQ(index->base()->change_count(), 1u);
  EXPECT_EQ(index->change_count(), changes.size());
  EXPECT_EQ(ids(index->entries_of_kind("hologram")), holograms);
  EXPECT_EQ(ids(index->entries_of_kind("change")), changes);
  EXPECT_TRUE(index->entries_of_kind("review").empty());
  for (const SegmentIndexEntry& e : index->entries_of_kind("hologram")) {
    EXPECT_EQ(e, *index->first_with_id(e.id));
  }

  const std::string good = slurp(sidecar());
  const std::size_t count = index->base()->size();
  std::string damaged = good;
  const std::size_t apart_at =
      segment_sidecar::kHeaderSize + count * (segment_sidecar::kEntrySize + 8) + 8;
  damaged[apart_at] = static_cast<char>(damaged[apart_at] ^ 0x01);
  ASSERT_TRUE(platform::write_atomic(sidecar(), damaged).ok());
  auto again = fresh_index();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ids(again->entries_of_kind("hologram")), holograms);
  EXPECT_EQ(again->change_count(), changes.size());
  // The image is written again as it was (the entries appended past it, once in frames after it,
  // are read from the log until the next rewrite).
  EXPECT_TRUE(slurp(sidecar()).starts_with(index->base()->bytes()));
}

// A large index's sidecar follows every few dozen entries appended, by frames and then whole.
TEST_F(Sidecar, LargeIndexesKeepTheirSidecarCurrent) {
  append_records("a", 1000);
  ASSERT_NE(fresh_index(), nullptr);
  const std::string sidecar_before = slurp(sidecar());
  append_records("b", 70);
  auto second = fresh_index();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->size(), 1070u);
  EXPECT_FALSE(slurp(sidecar()) == sidecar_before);
  append_records("c", 60);
  auto third = fresh_index();
  ASSERT_NE(third, nullptr);
  const auto image = segment_sidecar::Image::map_file(sidecar());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size() + image->appended().entries.size(), 1130u);
  EXPECT_FALSE(fs::exists(json()));
  EXPECT_EQ(owned_entries(third->entries()), parsed_truth());
  // Whatever the caches hold, a new process indexes the same.
  std::error_code ec;
  fs::remove(sidecar(), ec);
  EXPECT_EQ(owned_entries(fresh_index()->entries()), parsed_truth());
}

// An image written a window at a time is the one made whole, byte for byte, wherever the windows
// cut its rows and texts: windows of one block, of a few blocks (never a multiple of a row), and
// one larger than the whole body.
TEST_F(Sidecar, AnImageWrittenByWindowsIsTheOneMadeWhole) {
  std::vector<std::string> ids;
  std::vector<SegmentIndexEntry> entries;
  const char* const realms[] = {"realm-a", "realm-b",
                                "realm-long-"
                                "0123456789abcdef"};
  const char* const kinds[] = {"content", "content_delta", "change", "review", "hologram"};
  constexpr std::size_t kCount = 3000;
  ids.reserve(kCount);
  for (std::size_t k = 0; k < kCount; ++k) {
    // Ids of every length up to well past the sorted key, some empty, some repeated.
    ids.push_back(k % 97 == 0 ? std::string()
                              : "id-" + std::string(k % 41, 'x') + std::to_string(k % 2900));
  }
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    const std::uint64_t len = 20 + k % 300;
    entries.push_back(SegmentIndexEntry{ids[k], realms[k % 3], kinds[(k / 7) % 5], offset, len});
    offset += len + 1;
  }
  const std::string tail(64, 'a');
  const auto image = segment_sidecar::Image::build(entries, offset, tail);
  const fs::path whole = store() / "whole.bin";
  ASSERT_TRUE(segment_sidecar::write_file(whole, *image, "store-1").ok());
  const std::string want = slurp(whole);
  ASSERT_GT(want.size(), 40 * tessal_core::table::kBlockSize);
  for (const std::size_t window :
       {tessal_core::table::kBlockSize, 3 * tessal_core::table::kBlockSize, std::size_t{1} << 22}) {
    SCOPED_TRACE(window);
    const fs::path path = store() / "windows.bin";
    Result<std::uint64_t> written =
        segment_sidecar::write_built(path, entries, offset, tail, "store-1", window);
    ASSERT_TRUE(written.ok()) << error_text(written.error());
    EXPECT_EQ(*written, want.size());
    EXPECT_TRUE(slurp(path) == want);
  }
}

// A large base is written to the sidecar as it is made and read from the file, mapped: its lookups
// answer as the log does, the changes past an offset are found from the end, and damage found in
// the file under the mapping is repaired from the log.
TEST_F(Sidecar, ALargeBaseIsMappedFromTheFileItWrote) {
  append_records("a", 70);
  append_lines({change_line(record_id("c0"))});
  ASSERT_NE(fresh_index(), nullptr);
  // Far more than a megabyte appended: the next index folds them all into a new base.
  append_records("b", 12000);
  append_lines({change_line(record_id("c1"))});
  append_records("d", 8000);
  append_lines({change_line(record_id("c2"))});
  const std::vector<SegmentIndexCacheEntry> truth = parsed_truth();
  auto index = fresh_index();
  ASSERT_NE(index, nullptr);
  ASSERT_NE(index->base(), nullptr);
  EXPECT_TRUE(index->base()->file_state().has_value());  // mapped, not made in memory
  EXPECT_EQ(index->base()->size(), truth.size());
  EXPECT_TRUE(index->appended().empty());
  const std::string good = slurp(sidecar());
  EXPECT_TRUE(index->base()->bytes() == std::string_view(good));

  // A byte of an entry flipped in the file itself before any lookup checked its block, as the
  // mapping reads it.
  constexpr std::size_t kDamaged = 5000;
  const std::size_t at = segment_sidecar::kHeaderSize + kDamaged * segment_sidecar::kEntrySize;
  {
    platform::UniqueFd fd(::open(sidecar().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const char flipped = static_cast<char>(good[at] ^ 0x01);
    ASSERT_EQ(::pwrite(fd.get(), &flipped, 1, static_cast<off_t>(at)), 1);
  }
  const SegmentIndexEntry* found = index->at_offset(truth[kDamaged].offset);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SegmentIndexCacheEntry(*found), truth[kDamaged]);
  EXPECT_FALSE(index->base()->damaged());
  EXPECT_EQ(owned_entries(index->entries()), truth);
  EXPECT_TRUE(slurp(sidecar()) == good);  // written again as it was

  // The changes past an offset, read from the end of a mapped base.
  index = fresh_index();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->base()->file_state().has_value());
  for (const std::size_t from :
       {std::size_t{0}, std::size_t{71}, std::size_t{72}, std::size_t{12072}, truth.size() - 1}) {
    SCOPED_TRACE(from);
    std::vector<SegmentIndexCacheEntry> want;
    for (std::size_t i = from; i < truth.size(); ++i) {
      if (truth[i].kind == "change") want.push_back(truth[i]);
    }
    EXPECT_EQ(owned_entries(index->changes_from(truth[from].offset)), want);
  }
  EXPECT_TRUE(index->changes_from(index->covered_len()).empty());

  // Lookups by id: a search's first probes, far apart, read their blocks through the descriptor
  // and the rest read in place; each id is found at its first line.
  std::map<std::string, std::uint64_t> first_offset;
  for (const SegmentIndexCacheEntry& e : truth) first_offset.emplace(e.id, e.offset);
  auto each_found = [&] {
    std::size_t i = 0;
    for (const auto& [id, offset] : first_offset) {
      if (i++ % 53 != 0) continue;
      const SegmentIndexEntry* e = index->first_with_id(id);
      ASSERT_NE(e, nullptr) << id;
      EXPECT_EQ(e->offset, offset) << id;
    }
  };
  index = fresh_index();
  each_found();
  EXPECT_FALSE(index->base()->damaged());
  // A byte of the sorted table's middle entry (every search's first probe) flipped in the file:
  // the probe's block does not check out as read, and the lookup still answers from the log.
  const std::size_t middle = segment_sidecar::kHeaderSize +
                             truth.size() * segment_sidecar::kEntrySize +
                             truth.size() / 2 * segment_sidecar::kSortedSize + 8;
  {
    platform::UniqueFd fd(::open(sidecar().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const char flipped = static_cast<char>(good[middle] ^ 0x01);
    ASSERT_EQ(::pwrite(fd.get(), &flipped, 1, static_cast<off_t>(middle)), 1);
  }
  index = fresh_index();
  ASSERT_NE(index, nullptr);
  each_found();
  EXPECT_TRUE(slurp(sidecar()) == good);  // written again as it was
}

// Lines longer than the indexer holds whole are streamed past: in the writer's form their leading
// fields come from their heads, otherwise they are read again and parsed whole. Multi-byte
// characters cut by a read are whole again, and a byte that is not UTF-8 far past the head is
// still refused.
TEST_F(Sidecar, LongLinesAreStreamedPast) {
  auto with_payload = [](std::string line, const std::string& payload) {
    line.insert(line.find("\"ciphertext\":\"") + 14, payload);
    return line;
  };
  std::string euros;
  for (int i = 0; i < 100000; ++i) euros += "\u20ac";  // three bytes each
  std::string escaped = content_line(record_id("esc"));
  escaped.replace(escaped.find("txq-"), 4, "txq\\u002d");
  append_lines({with_payload(content_line(record_id("euro")), euros),
                with_payload(escaped, std::string(200000, 'A')), content_line(record_id("after"))});
  auto index = fresh_index();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(owned_entries(index->entries()), parsed_truth());
  EXPECT_NE(index->first_with_id(record_id("esc")), nullptr);

  const std::string bad = with_payload(content_line(record_id("bad")),
                                       std::string(150000, 'A') + "\xff" + std::string(99, 'A'));
  ASSERT_TRUE(platform::write_atomic(log(), slurp(log()) + bad + "\n").ok());
  std::error_code ec;
  fs::remove_all(store() / kCacheDirName, ec);
  Repository other = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
  auto broken = other.log().segment_index();
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(error_text(broken.error()), ::testing::HasSubstr("UTF-8"));
}

// Lines the leading-field reader takes and lines it leaves to the full parser index the same.
TEST_F(Sidecar, LeadingFieldsIndexLikeTheFullParse) {
  const std::string id = record_id("x");
  const std::string canonical = content_line(id);
  std::string escaped = canonical;
  escaped.replace(escaped.find("txq-"), 4, "txq\\u002d");
  std::string spaced = canonical;
  spaced.insert(1, " ");
  std::string crlf = canonical + "\r";
  const std::string reordered =
      R"({"id":"txq-r","record_type":"content","realm_id":"realm-a","nonce":"bm9uY2Vub25jZW4w","ciphertext":"Y2lwaGVy","created_at":7})";
  const std::string unknown = R"({"record_type":"hologram","id":"txq-h","realm_id":"realm-z"})";
  append_lines({canonical, escaped, spaced, crlf, reordered, unknown});
  auto index = fresh_index();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(owned_entries(index->entries()), parsed_truth());
  EXPECT_EQ(index->entries()[1].id, id);  // the escape decoded
  EXPECT_EQ(index->entries()[5].kind, "hologram");
}

}  // namespace
}  // namespace txq::repo
