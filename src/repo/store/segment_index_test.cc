#include "repo/store/segment_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/log_rewrite.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_sidecar.h"
#include "testing/record_log_test_util.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::content_line;
using testing::error_text;
using testing::record_id;
using testing::slurp;

class Index : public testing::RecordLogTest {
 protected:
  // The JSON copy of the index an older build kept.
  fs::path cache() const { return json(); }

  // The entries the sidecar on disk holds, its frames included.
  std::vector<SegmentIndexCacheEntry> sidecar_entries() {
    const auto image = segment_sidecar::Image::map_file(sidecar());
    EXPECT_TRUE(image);
    if (!image) return {};
    std::vector<SegmentIndexCacheEntry> out;
    for (std::size_t i = 0; i < image->size(); ++i) out.emplace_back(image->entry(i));
    for (const SegmentIndexEntry& e : image->appended().entries) out.emplace_back(e);
    EXPECT_FALSE(image->damaged());
    return out;
  }
};

TEST_F(Index, FreshStoreCachesTheEmptyLogInTheSidecarAlone) {
  auto index = repo_->log().segment_index();
  ASSERT_TRUE(index.ok()) << error_text(index.error());
  EXPECT_EQ((*index)->size(), 0u);
  const auto image = segment_sidecar::Image::map_file(sidecar());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), 0u);
  EXPECT_EQ(image->covered_len(), 0u);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Index, EntriesCarryPositionsKindsAndBlankLines) {
  const std::string a = content_line(record_id("a"));
  const std::string odd = R"({"record_type":"hologram","id":"txq-h","realm_id":"realm-z"})";
  const std::string d =
      content_line(record_id("d"), "realm-b", tessal_core::model::StoreRecord::kContentDelta);
  ASSERT_TRUE(platform::write_atomic(log(), a + "\n \n" + odd + "\r\n" + d + "\n").ok());
  auto index = *repo_->log().segment_index();
  ASSERT_EQ(index->size(), 3u);
  const auto& e = index->entries();
  EXPECT_EQ(e[0], (SegmentIndexEntry{record_id("a"), "realm-a", "content", 0, a.size()}));
  EXPECT_EQ(e[1],
            (SegmentIndexEntry{"txq-h", "realm-z", "hologram", a.size() + 3, odd.size() + 1}));
  EXPECT_EQ(e[2], (SegmentIndexEntry{record_id("d"), "realm-b", "content_delta",
                                     a.size() + 3 + odd.size() + 2, d.size()}));
  EXPECT_EQ(index->covered_len(), RecordLog(store()).segment_len());
  EXPECT_EQ(sidecar_entries(), owned_entries(e));
  EXPECT_EQ(*RecordLog(store()).parse_segment_index_from(e[1].offset),
            owned_entries(std::span(e).subspan(1)));
}

TEST_F(Index, ParseFailuresAreCorruptAndNameTheByte) {
  const std::string a = content_line(record_id("a"));
  ASSERT_TRUE(platform::write_atomic(log(), a + "\n{\"record_type\":\"content\"}\n").ok());
  auto index = repo_->log().segment_index();
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(error_code(index.error()), ErrorCode::Corrupt);
  EXPECT_THAT(index.error().message(),
              ::testing::StartsWith("failed to parse segment record at byte " +
                                    std::to_string(a.size() + 1) + " of " + log().string() + ": "));
  EXPECT_FALSE(repo_->memos().index->value);  // nothing memoised on failure

  ASSERT_EQ(::unlink(log().c_str()), 0);
  ::unlink(cache().c_str());
  auto missing = repo_->log().segment_index();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to open " + log().string());
}

// A log of tens of megabytes is indexed in parts side by side; the index and its sidecar are the
// ones a single pass gives, whether or not a cut falls inside a long line, and the
// first bad line in the log is the one reported.
TEST_F(Index, ALongLogIsIndexedInPartsAsInOnePass) {
  struct Layout {
    const char* name;
    std::size_t long_every;     // a line of more than a mebibyte after every this many lines
    std::set<std::size_t> bad;  // lines that do not parse
    bool cut_short;             // the last line has no line feed yet
  };
  const std::vector<Layout> layouts = {
      {"short lines", 0, {}, false},
      {"long lines among them", 20000, {}, true},
      {"two bad lines", 0, {90000, 110000}, false},
  };
  constexpr std::size_t kLines = 140000;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string text;
    std::vector<SegmentIndexEntry> want;
    std::vector<std::string> ids;
    ids.reserve(kLines);
    std::optional<std::uint64_t> first_bad;
    for (std::size_t i = 0; i < kLines; ++i) {
      const std::uint64_t at = text.size();
      ids.push_back(record_id("p" + std::to_string(i)));
      std::string line;
      std::string_view kind = "content";
      if (layout.bad.contains(i)) {
        line = "{\"record_type\":\"content\"}";
        if (!first_bad) first_bad = at;
      } else if (layout.long_every > 0 && i % layout.long_every == layout.long_every / 2) {
        line = "{\"record_type\":\"hologram\",\"id\":\"" + ids.back() +
               "\",\"realm_id\":\"realm-z\",\"pad\":\"" + std::string(1536 * 1024, 'p') + "\"}";
        kind = "hologram";
      } else {
        line = content_line(ids.back());
      }
      const std::string_view realm = kind == "hologram" ? "realm-z" : "realm-a";
      text += line;
      if (i + 1 < kLines || !layout.cut_short) {
        text += '\n';
        want.push_back(SegmentIndexEntry{ids.back(), realm, kind, at, line.size()});
      }
    }
    ASSERT_GT(text.size(), 24u << 20);
    ASSERT_TRUE(platform::write_atomic(log(), text).ok());
    ::unlink(cache().c_str());
    ::unlink(sidecar().c_str());
    Repository handle = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
    auto index = handle.log().segment_index();
    if (first_bad) {
      ASSERT_FALSE(index.ok());
      EXPECT_THAT(index.error().message(),
                  ::testing::StartsWith("failed to parse segment record at byte " +
                                        std::to_string(*first_bad) + " of "));
      continue;
    }
    ASSERT_TRUE(index.ok()) << error_text(index.error());
    // Compared whole, reported by the first entry that differs.
    auto first_difference = [&](const std::vector<SegmentIndexEntry>& got) {
      const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
      return std::to_string(a - got.begin()) + " of " + std::to_string(got.size());
    };
    EXPECT_TRUE((*index)->entries() == want) << first_difference((*index)->entries());
    EXPECT_EQ((*index)->covered_len(), want.back().offset + want.back().len + 1);
    EXPECT_TRUE(sidecar_entries() == owned_entries(want));
    EXPECT_FALSE(fs::exists(cache()));
    // The next process takes the sidecar; it answers by position and by id.
    const std::shared_ptr<const SegmentIndex> next = fresh_index();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), want.size());
    for (std::size_t i = 0; i < want.size(); i += 997) {
      const SegmentIndexEntry* found = next->first_with_id(want[i].id);
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(*found, want[i]);
    }
    EXPECT_TRUE(next->entries() == want) << first_difference(next->entries());
  }
}

// The entries of a long list of ids, found by one walk in parts, are those a lookup of each id
// gives, in log order: an id written twice gives both of its lines, an id the log lacks nothing.
TEST_F(Index, EntriesOfManyIdsAreThoseOfEachIdInLogOrder) {
  constexpr std::size_t kLines = 50000;
  std::string text;
  for (std::size_t i = 0; i < kLines; ++i)
    text += content_line(record_id("p" + std::to_string(i))) + "\n";
  // Written again, late in the log: its id sorts among the others, its lines far apart.
  text += content_line(record_id("p7")) + "\n";
  ASSERT_TRUE(platform::write_atomic(log(), text).ok());
  ::unlink(sidecar().c_str());
  const std::shared_ptr<const SegmentIndex> index = fresh_index();
  ASSERT_TRUE(index);
  struct Case {
    const char* name;
    std::size_t every;  // every this many lines' ids are asked for
    bool absent;        // with ids the log lacks among them
  };
  for (const Case& c : {Case{"every id", 1, false}, Case{"every third id and absent ones", 3, true},
                        Case{"a sparse few", 4999, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < kLines; i += c.every)
      owned.push_back(record_id("p" + std::to_string(i)));
    if (c.absent) {
      for (int i = 0; i < 50; ++i) owned.push_back(record_id("absent" + std::to_string(i)));
    }
    std::sort(owned.begin(), owned.end());
    const std::vector<std::string_view> wanted(owned.begin(), owned.end());
    std::vector<SegmentIndexEntry> want;
    for (const std::string_view id : wanted) {
      for (const SegmentIndexEntry& e : index->entries_with_id(id)) want.push_back(e);
    }
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    EXPECT_TRUE(index->entries_with_ids(wanted) == want);
    EXPECT_EQ(std::count_if(want.begin(), want.end(),
                            [](const auto& e) { return e.id == record_id("p7"); }),
              c.every == 1 ? 2 : 0);
  }
}

// A long log indexed whole in a program that lets the index files be made beside its work: the
// index is handed out before its image and files are made, answers every kind of lookup as one
// built in place, and once its handle is gone leaves the files a later process takes.
TEST_F(Index, FilesMadeBesideGiveTheSameIndex) {
  constexpr int kCount = 6000;  // past the length that is built on the calling thread anyway
  append_records("b", kCount);
  const std::string apart = record_id("apart");
  append_lines(
      {"{\"record_type\":\"attestation\",\"id\":\"" + apart + "\",\"realm_id\":\"realm-a\"}"});
  const std::shared_ptr<const SegmentIndex> in_place = fresh_index();
  ASSERT_TRUE(in_place);
  const std::vector<SegmentIndexCacheEntry> want = owned_entries(in_place->entries());
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kCount) + 1);
  ::unlink(cache().c_str());
  ::unlink(sidecar().c_str());

  struct Beside {
    Beside() { build_index_files_beside(true); }
    ~Beside() { build_index_files_beside(false); }
  };
  {
    const Beside beside;
    Repository handle = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
    auto index = handle.log().segment_index();
    ASSERT_TRUE(index.ok()) << error_text(index.error());
    const SegmentIndex& got = **index;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(owned_entries(got.entries()) == want);
    const std::vector<SegmentIndexEntry> attestations = got.entries_of_kind("attestation");
    ASSERT_EQ(attestations.size(), 1u);
    EXPECT_EQ(attestations[0].id, apart);
    for (int k = 0; k < kCount; k += 499) {
      const std::string id = record_id("b" + std::to_string(k));
      const SegmentIndexEntry* found = got.first_with_id(id);
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(*found, *in_place->first_with_id(id));
    }
    ASSERT_NE(got.at_offset(want[17].offset), nullptr);
    EXPECT_EQ(got.at_offset(want[17].offset)->id, want[17].id);
    EXPECT_EQ(got.entries_of_kind("attestation"), attestations);
    EXPECT_EQ(got.ids_with_prefix(apart, 2), std::vector<std::string_view>{apart});
  }
  EXPECT_TRUE(sidecar_entries() == want);
  const std::shared_ptr<const SegmentIndex> next = fresh_index();
  ASSERT_TRUE(next);
  EXPECT_TRUE(owned_entries(next->entries()) == want);
  EXPECT_NE(next->first_with_id(apart), nullptr);
}

TEST_F(Index, MemoServesAnUnchangedLog) {
  append_records("m", 3);
  auto first = *repo_->log().segment_index();
  // The cache file is not read again while the log is unchanged.
  ASSERT_TRUE(platform::write_atomic(sidecar(), "garbage").ok());
  ASSERT_TRUE(platform::write_atomic(log().parent_path() / "unrelated", "x").ok());
  auto second = *repo_->log().segment_index();
  EXPECT_EQ(first.get(), second.get());
  // Handles of one family share it.
  Repository wt = repo_->worktree_handle(dir_ / "wt", "wt-1", std::nullopt);
  EXPECT_EQ((*wt.log().segment_index()).get(), first.get());
  // A grown log is indexed anew.
  append_records("n", 1);
  auto third = *repo_->log().segment_index();
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(third->size(), 4u);
}

// A store of an older build holds a JSON copy of the index beside its sidecar: one that checks
// out against the log is read once to build the sidecar (what it says is believed, as a sidecar's
// entries are), then removed; one that does not is passed over for the log.
TEST_F(Index, AnOlderBuildsJsonCopyIsReadOnceThenRemoved) {
  append_records("v", 5);
  const std::vector<SegmentIndexCacheEntry> truth = owned_entries(fresh_index()->entries());
  ASSERT_EQ(truth.size(), 5u);
  const std::uint64_t n = RecordLog(store()).segment_len();
  const SegmentIndexCache good{kSegmentIndexCacheVersion, n,
                               *RecordLog(store()).segment_tail_blake3(n), truth,
                               entries_blake3_of(n, truth)};

  // Each lying cache carries the hash of what it says, so that the other checks are what catch it.
  auto with = [&](auto change) {
    SegmentIndexCache c = good;
    change(c);
    c.entries_blake3 = entries_blake3_of(c.segment_len, c.entries);
    return tessal_core::json::to_compact(c).value();
  };
  auto unsealed = [&](auto change) {
    SegmentIndexCache c = good;
    change(c);
    return tessal_core::json::to_compact(c).value();
  };
  SegmentIndexCacheEntry fake{record_id("fake"), "realm-f", "content", 0, 10};
  std::vector<SegmentIndexCacheEntry> believed = truth;
  believed[1].realm_id = "realm-q";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no cache file
    const std::vector<SegmentIndexCacheEntry>& want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, truth},
      {"garbage", std::string("{\"version\":1,\"segment"), truth},
      {"wrong type", std::string("[1,2,3]"), truth},
      {"other version", with([&](SegmentIndexCache& c) {
         c.version = 2;
         c.entries.push_back(fake);
       }),
       truth},
      {"longer than the log", with([&](SegmentIndexCache& c) {
         c.segment_len = n + 10;
         c.entries.push_back(fake);
       }),
       truth},
      {"tail mismatch", with([&](SegmentIndexCache& c) {
         c.tail_blake3 = tessal_core::crypto::blake3_hex("other");
         c.entries = {fake};
       }),
       truth},
      {"ends inside a line", with([&](SegmentIndexCache& c) {
         c.segment_len = truth[2].offset + 5;
         c.tail_blake3 = *RecordLog(store()).segment_tail_blake3(c.segment_len);
         c.entries.resize(2);
       }),
       truth},
      {"an entry changed under its hash", unsealed([&](SegmentIndexCache& c) {
         c.entries[1].offset += 1;
         c.entries[1].len -= 1;
       }),
       truth},
      {"an id changed under its hash",
       unsealed([&](SegmentIndexCache& c) { c.entries[3].id = record_id("other"); }), truth},
      {"no hash", unsealed([&](SegmentIndexCache& c) { c.entries_blake3.clear(); }), truth},
      {"valid", with([](SegmentIndexCache&) {}), truth},
      {"valid, covering a prefix", with([&](SegmentIndexCache& c) {
         c.segment_len = truth[2].offset;
         c.tail_blake3 = *RecordLog(store()).segment_tail_blake3(c.segment_len);
         c.entries.resize(2);
       }),
       truth},
      {"valid, read rather than the log",
       with([&](SegmentIndexCache& c) { c.entries[1].realm_id = "realm-q"; }), believed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(sidecar().c_str());
    if (c.text) {
      ASSERT_TRUE(platform::write_atomic(cache(), *c.text).ok());
    } else {
      ::unlink(cache().c_str());
    }
    auto index = fresh_index();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(owned_entries(index->entries()), c.want);
    EXPECT_EQ(index->covered_len(), n);
    // The sidecar now holds the index alone; the next process reads it, not the copy.
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(sidecar_entries(), c.want);
  }
}

TEST_F(Index, RewrittenLogsAndTheTailWindow) {
  // Enough records that the first lie before the last 4096 bytes of the log.
  append_records("w", 80);
  ASSERT_GT(RecordLog(store()).segment_len(), 3 * kSegmentTailWindow);
  fresh_index();
  std::string bytes = slurp(log());
  const std::uint64_t n = bytes.size();

  // A change before the window goes unnoticed: the cache is kept as it is.
  std::string early = bytes;
  early[early.find("realm-a") + 6] = 'q';  // the first record's realm, same length
  ASSERT_TRUE(platform::write_atomic(log(), early).ok());
  EXPECT_EQ(fresh_index()->entries()[0].realm_id, "realm-a");

  // A change inside the window, and a shorter log, are damage: named, and never indexed afresh
  // over the caches that remember the log as it was (only a rewrite of the log, which removes
  // them, may make it shorter).
  const std::string sidecar_before = slurp(store() / "cache" / "segment-index.bin");
  std::string late = early;
  late[late.rfind("realm-a") + 6] = 'q';
  const std::string shorter = content_line(record_id("w0")) + "\n";
  for (const std::string& damaged : {late, shorter}) {
    ASSERT_TRUE(platform::write_atomic(log(), damaged).ok());
    Result<std::shared_ptr<const SegmentIndex>> index = RecordLog(store()).segment_index();
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(error_code(index.error()), ErrorCode::Corrupt);
    EXPECT_THAT(index.error().message(), ::testing::HasSubstr("segment-index.bin"));
    EXPECT_EQ(slurp(store() / "cache" / "segment-index.bin"), sidecar_before);
  }
  EXPECT_LT(shorter.size(), n);

  // With the caches gone, as a rewrite leaves them, the log is indexed as it stands.
  remove_caches(store());
  auto compacted = fresh_index();
  EXPECT_EQ(compacted->size(), 1u);
  const auto image = segment_sidecar::Image::map_file(sidecar());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->covered_len(), shorter.size());
}

TEST_F(Index, UnwritableCacheNeverFailsARead) {
  append_records("u", 2);
  ASSERT_EQ(::rmdir((store() / "cache").c_str()), 0);
  ASSERT_TRUE(platform::write_atomic(store() / "cache", "in the way").ok());
  auto index = repo_->log().segment_index();
  ASSERT_TRUE(index.ok()) << error_text(index.error());
  EXPECT_EQ((*index)->size(), 2u);
  EXPECT_EQ(slurp(store() / "cache"), "in the way");
}

TEST_F(Index, LookupsByIdAndPrefix) {
  append_records("p", 100);
  ASSERT_TRUE(repo_->log()
                  .append_segment_lines(testing::take_lock(*repo_),
                                        std::vector<std::string>{content_line(record_id("p7"))})
                  .ok());
  auto index = fresh_index();
  EXPECT_TRUE(index->contains(record_id("p42")));
  EXPECT_FALSE(index->contains(record_id("p100")));
  EXPECT_EQ(index->first_with_id(record_id("p7"))->offset, index->entries()[7].offset);
  EXPECT_EQ(index->first_content(record_id("p7")), &index->entries()[7]);
  EXPECT_EQ(index->ids_with_prefix(record_id("p7"), 5).size(), 1u);
  EXPECT_EQ(index->ids_with_prefix("txq-", 1000).size(), 100u);
  EXPECT_EQ(index->ids_with_prefix("txq-", 2).size(), 2u);
  EXPECT_TRUE(index->ids_with_prefix("zzz", 2).empty());
}

}  // namespace
}  // namespace txq::repo
