#include "repo/history/realm_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "platform/testing/test_util.h"
#include "repo/history/realm_ops_format.h"
#include "repo/history/record_change.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_index.h"
#include "repo/store/state_files.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using testing::HistoryStore;
using testing::put;
using testing::slurp;

class RealmOps : public HistoryStore {
 protected:
  // Appends n changes of realm straight through record_change_raw (which reads no operations).
  // The first gets parents `first_parents`; the others none, so each follows the one before.
  std::vector<std::string> append_changes(
      int n, const RealmManifest& realm,
      std::optional<std::vector<std::string>> first_parents = std::nullopt) {
    std::vector<std::string> ids;
    ContentMap map;
    for (int i = 0; i < n; ++i) {
      ChangeRequest request;
      request.realm = realm;
      request.message = "c" + std::to_string(i);
      request.recorded_at = 1000 + i;
      if (i == 0) request.parents = first_parents;
      auto env = record_change_raw(
          repo_, testing::take_lock(repo_),
          std::vector<PendingOp>{put("f" + std::to_string(i % 5), std::to_string(i))}, request,
          map);
      EXPECT_TRUE(env.ok()) << error_text(env.error());
      ids.push_back(env->id);
    }
    return ids;
  }

  std::vector<CachedChangeOps> ops_of(const Repository& handle, const std::string& realm_id,
                                      RealmOpsStats* stats = nullptr) {
    return changes(handle, realm_id, stats);
  }

  fs::path cache_path() const { return realm_ops_cache_path(repo_); }

  // Appends a review record of the public realm and makes the index cache claim it is a change
  // (an index cache that lies about a line): opening the realm then fails at that record.
  void append_review_indexed_as_change(const RealmManifest& realm) {
    tessal_core::model::ReviewEnvelope review{
        "txq-review", realm.id, "bm9uY2U", "Y2lwaGVy", {"A", "a@example.invalid", "dmVyaWZ5"},
        "c2ln",       1,        0};
    append({tessal_core::model::StoreRecord(
        std::in_place_index<tessal_core::model::StoreRecord::kReview>, review)});
    // The lie goes in as the JSON copy of the index an older build kept, which a store without a
    // sidecar reads; it carries a matching hash, so that it is the reading of the line that
    // catches it.
    ::unlink(repo_.log().segment_index_sidecar_path().c_str());
    const std::uint64_t n = repo_.log().segment_len();
    SegmentIndexCache lying{kSegmentIndexCacheVersion, n, *repo_.log().segment_tail_blake3(n),
                            *repo_.log().parse_segment_index_from(0), ""};
    std::size_t reviews = 0;
    for (SegmentIndexCacheEntry& e : lying.entries) {
      if (e.kind != "review") continue;
      e.kind = "change";
      ++reviews;
    }
    ASSERT_EQ(reviews, 1u);
    lying.entries_blake3 = entries_blake3_of(lying.segment_len, lying.entries);
    ASSERT_TRUE(platform::write_atomic(repo_.store() / kCacheDirName / kSegmentIndexCacheName,
                                       *tessal_core::json::to_compact(lying))
                    .ok());
  }

  // The cache file's text before its check line, which must hold.
  static std::string checked_text(const fs::path& path) {
    Result<CacheFileBytes> file = read_checked_cache_file(path);
    EXPECT_TRUE(file.ok());
    return file.ok() ? std::string(file->bytes()) : std::string();
  }
  RealmOpsCache read_cache() const {
    Result<CacheFileBytes> file = read_checked_cache_file(cache_path());
    EXPECT_TRUE(file.ok());
    if (!file.ok()) return RealmOpsCache{};
    auto cache = ops_format::decode(file->bytes());
    EXPECT_TRUE(cache.ok());
    return cache.ok() ? *cache : RealmOpsCache{};
  }
  // The bytes of the file holding this one table, without the check line.
  static std::string encoded(const RealmOpsCache& table) {
    auto shared = std::make_shared<const RealmOpsCache>(table);
    auto pieces = realm_ops_cache_text(std::span(&shared, 1));
    EXPECT_TRUE(pieces.ok());
    std::string out;
    if (pieces.ok()) {
      for (const std::string& piece : *pieces) out += piece;
    }
    return out;
  }
};

TEST_F(RealmOps, RealmWithoutChangesIsListedEmpty) {
  RealmOpsStats stats;
  EXPECT_TRUE(ops_of(repo_, public_.id, &stats).empty());
  EXPECT_FALSE(stats.memo_hit);
  EXPECT_TRUE(ops_of(repo_, public_.id, &stats).empty());
  EXPECT_TRUE(stats.memo_hit);
  ASSERT_EQ(repo_.memos().ops->value->tables.size(), 1u);
  EXPECT_TRUE(repo_.memos().ops->value->tables.front()->realms.contains(public_.id));
}

// A tree recorded in one large change is cached though it is a single change.
TEST_F(RealmOps, OneChangeOfManyOperationsIsCached) {
  std::vector<PendingOp> files;
  for (std::size_t i = 0; i < kRealmOpsRewriteOpsThreshold; ++i) {
    files.push_back(put("f" + std::to_string(i), std::to_string(i)));
  }
  ChangeRequest request;
  request.realm = public_;
  ContentMap map;
  ASSERT_TRUE(record_change_raw(repo_, testing::take_lock(repo_), files, request, map).ok());
  RealmOpsStats stats;
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats).size(), 1u);
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_TRUE(stats.cache_written);
  EXPECT_EQ(read_cache().realms.at(public_.id).front().ops.size(), files.size());
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats).size(), 1u);
  EXPECT_EQ(stats.opened, 0u);
}

// In a program that lets the file's write go on beside the caller: the write is done once the
// handle goes and holds what a write made before returning holds, and a later write of the same
// handle waits for the one left going.
TEST_F(RealmOps, AWriteLeftBesideTheCallerEndsWithTheHandle) {
  append_changes(64, public_);
  const std::vector<CachedChangeOps> want = ops_of(fresh(), public_.id);
  const std::string written_before_returning = slurp(cache_path());
  ASSERT_EQ(::unlink(cache_path().c_str()), 0);
  struct Beside {
    Beside() { write_realm_ops_beside(true); }
    ~Beside() { write_realm_ops_beside(false); }
  };
  const Beside beside;
  RealmOpsStats stats;
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats), want);
  EXPECT_TRUE(stats.cache_written);
  EXPECT_EQ(slurp(cache_path()), written_before_returning);

  ASSERT_EQ(::unlink(cache_path().c_str()), 0);
  {
    Repository handle = fresh();
    EXPECT_EQ(ops_of(handle, public_.id, &stats), want);
    append_changes(64, public_);
    EXPECT_EQ(ops_of(handle, public_.id, &stats).size(), 128u);
    EXPECT_TRUE(stats.cache_written);
  }
  EXPECT_EQ(read_cache().realms.at(public_.id).size(), 128u);
  EXPECT_EQ(read_cache().segment_len, repo_.log().segment_len());
}

TEST_F(RealmOps, SmallAppendsCostSmallScansAndTheFileWaitsFor64) {
  const std::vector<std::string> first = append_changes(64, public_, std::vector<std::string>{});
  RealmOpsStats stats;
  const std::vector<CachedChangeOps> all = ops_of(fresh(), public_.id, &stats);
  EXPECT_EQ(stats.opened, 64u);
  EXPECT_TRUE(stats.cache_written);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all[0].id, first[0]);
  EXPECT_EQ(all[0].parents, std::vector<std::string>{}) << "an empty list stays present";
  EXPECT_FALSE(all[1].parents) << "an absent list stays absent";
  EXPECT_EQ(all[5].recorded_at, 1005);
  EXPECT_EQ(read_cache().realms.at(public_.id), all);

  // The positions are the lines' offsets in the log.
  auto index = repo_.log().segment_index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(all[7].position, (*index)->first_with_id(all[7].id)->offset);

  // The same log again: nothing is opened.
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats).size(), 64u);
  EXPECT_EQ(stats.opened, 0u);

  // One more change: one record opened, the file left alone.
  append_changes(1, public_, std::vector<std::string>{all[3].id});
  const std::string file_before = slurp(cache_path());
  std::vector<CachedChangeOps> grown = ops_of(fresh(), public_.id, &stats);
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_FALSE(stats.cache_written);
  EXPECT_EQ(grown.back().parents, std::vector<std::string>{all[3].id});

  // 62 more: 63 counted from the file, still left alone; one more makes 64 and rewrites it.
  append_changes(62, public_);
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats).size(), 64u + 63u);
  EXPECT_EQ(stats.opened, 63u);
  EXPECT_EQ(slurp(cache_path()), file_before);
  append_changes(1, public_);
  Repository handle = fresh();
  EXPECT_EQ(ops_of(handle, public_.id, &stats).size(), 128u);
  EXPECT_EQ(stats.opened, 64u);
  EXPECT_TRUE(stats.cache_written);
  EXPECT_EQ(read_cache().realms.at(public_.id).size(), 128u);
  EXPECT_EQ(read_cache().segment_len, repo_.log().segment_len());

  // The memo answers an unchanged log with one stamp.
  EXPECT_EQ(ops_of(handle, public_.id, &stats).size(), 128u);
  EXPECT_TRUE(stats.memo_hit);
}

TEST_F(RealmOps, AGrownLogKeepsOnlyTheRealmComputed) {
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  append_changes(64, public_);
  RealmOpsStats stats;
  ASSERT_EQ(ops_of(fresh(), public_.id, &stats).size(), 64u);
  ASSERT_TRUE(stats.cache_written);

  append_changes(2, *local);
  Repository handle = fresh();
  EXPECT_EQ(ops_of(handle, local->id, &stats).size(), 2u);
  EXPECT_EQ(stats.opened, 2u) << "a realm the file does not list is read from the start";
  ASSERT_EQ(handle.memos().ops->value->tables.size(), 1u);
  const auto& memo_realms = handle.memos().ops->value->tables.front()->realms;
  EXPECT_EQ(memo_realms.size(), 1u);
  EXPECT_TRUE(memo_realms.contains(local->id));

  // The public realm is answered from the file, extended by its changes since: none.
  EXPECT_EQ(ops_of(handle, public_.id, &stats).size(), 64u);
  EXPECT_EQ(stats.opened, 0u);
}

// A second realm of the same log is opened beside the first one's table, without reading back the
// file the first one wrote, and the file written then holds both.
TEST_F(RealmOps, ASecondRealmOfTheSameLogJoinsTheFirstInTheFile) {
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  append_changes(64, public_);
  append_changes(64, *local);
  Repository handle = fresh();
  RealmOpsStats stats;
  const std::vector<CachedChangeOps> public_ops = ops_of(handle, public_.id, &stats);
  ASSERT_TRUE(stats.cache_written);
  // The file now lists the public realm only; were it read back, the local realm would be
  // opened on top of it all the same. A file that says otherwise shows whether it was.
  RealmOpsCache planted = read_cache();
  planted.realms.at(public_.id).pop_back();
  ASSERT_TRUE(write_checked_cache(cache_path(), encoded(planted)).ok());

  const std::vector<CachedChangeOps> local_ops = ops_of(handle, local->id, &stats);
  EXPECT_EQ(stats.opened, 64u);
  EXPECT_TRUE(stats.cache_written);
  ASSERT_EQ(handle.memos().ops->value->tables.size(), 2u);
  RealmOpsCache want;
  want.segment_len = repo_.log().segment_len();
  want.tail_blake3 = planted.tail_blake3;
  want.realms = {{public_.id, public_ops}, {local->id, local_ops}};
  EXPECT_EQ(read_cache(), want);

  // Both are answered from the memo, and the next process answers both from the file.
  EXPECT_EQ(ops_of(handle, public_.id, &stats), public_ops);
  EXPECT_TRUE(stats.memo_hit);
  EXPECT_EQ(ops_of(handle, local->id, &stats), local_ops);
  EXPECT_TRUE(stats.memo_hit);
  for (const std::string& realm : {public_.id, local->id}) {
    EXPECT_EQ(ops_of(fresh(), realm, &stats).size(), 64u);
    EXPECT_EQ(stats.opened, 0u);
  }
}

// The file's bytes read back as one table holding every realm, however many tables and parts
// they are written from, and the file holds exactly those bytes (its parts are written while
// later ones are still being formatted). The changes mix what the form writes short (record ids
// and hashes, parents that are the change before, paths met before in the part) with what it
// writes as it is (other texts, times before the one before).
TEST(RealmOpsText, ReadsBackAsTheTablesAsOne) {
  platform::testing::ScratchDir dir;
  auto table_of = [](std::vector<std::pair<std::string, std::size_t>> realms) {
    auto table = std::make_shared<RealmOpsCache>();
    table->segment_len = 123456;
    table->tail_blake3 = std::string(64, 'a');
    for (const auto& [realm, n] : realms) {
      std::vector<CachedChangeOps>& list = table->realms[realm];
      for (std::size_t i = 0; i < n; ++i) {
        CachedChangeOps change;
        change.id = i % 2 == 0 ? realm + "-" + std::to_string(i)
                               : testing::record_id(realm + std::to_string(i));
        change.position = i * 100;
        change.recorded_at = static_cast<std::int64_t>(i % 5) * 1'000'000'007 - 5;
        if (i % 3 == 1) change.parents = std::vector<std::string>{};
        if (i % 3 == 2) change.parents = std::vector<std::string>{list.back().id, "x\"y"};
        if (i % 4 == 0) {
          change.ops.push_back(tessal_core::model::DeleteFile{"f" + std::to_string(i % 7)});
        } else {
          tessal_core::model::PutFile put{"d/f" + std::to_string(i % 7),
                                          testing::record_id("c" + std::to_string(i)),
                                          tessal_core::crypto::blake3_hex(std::to_string(i)),
                                          i * 3,
                                          i % 4 == 1,
                                          std::nullopt};
          if (i % 4 == 2) put.renamed_from = "old/" + std::to_string(i % 3);
          if (i % 4 == 3) put.content_id = "TXQ-" + std::string(64, 'A');
          change.ops.push_back(put);
          change.ops.push_back(tessal_core::model::DeleteFile{"f" + std::to_string(i % 7)});
        }
        list.push_back(std::move(change));
      }
    }
    return std::shared_ptr<const RealmOpsCache>(std::move(table));
  };
  auto text_of = [](std::vector<std::shared_ptr<const RealmOpsCache>> tables) {
    auto pieces = realm_ops_cache_text(tables);
    EXPECT_TRUE(pieces.ok());
    std::string text;
    if (pieces.ok()) {
      for (const std::string& piece : *pieces) text += piece;
    }
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::string, std::size_t>>> tables;
  };
  const std::vector<Case> cases = {
      {"no realm", {{}}},
      {"an empty realm", {{{"r1", 0}}}},
      {"one change", {{{"r1", 1}}}},
      {"many parts", {{{"r1", 5000}}}},
      {"two realms, one table", {{{"r2", 3000}, {"r1", 2500}}}},
      {"two tables, out of name order", {{{"r2", 3000}}, {{"r1", 2500}, {"r3", 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const RealmOpsCache>> tables;
    RealmOpsCache merged;
    for (const auto& realms : c.tables) {
      tables.push_back(table_of(realms));
      merged.segment_len = tables.back()->segment_len;
      merged.tail_blake3 = tables.back()->tail_blake3;
      for (const auto& [realm, list] : tables.back()->realms) merged.realms[realm] = list;
    }
    const std::string text = text_of(tables);
    Result<RealmOpsCache> decoded = ops_format::decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_TRUE(*decoded == merged);
    ASSERT_TRUE(write_ops_cache(dir / "realm-ops.bin", tables).ok());
    // The file is the bytes and their check line.
    Result<CacheFileBytes> read = read_checked_cache_file(dir / "realm-ops.bin");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(read->bytes() == text);
  }
}

// Bytes that are not a whole table are refused, never read past or taken in part: every cut of a
// table, and every byte of it changed, either fails or reads as some table (the check line is
// what tells those from the file written).
TEST(RealmOpsText, CutOrDamagedBytesAreRefusedWithinBounds) {
  RealmOpsCache table;
  table.segment_len = 99;
  table.tail_blake3 = std::string(64, 'b');
  std::vector<CachedChangeOps>& list = table.realms["realm-x"];
  for (int i = 0; i < 3; ++i) {
    CachedChangeOps change;
    change.id = testing::record_id("k" + std::to_string(i));
    change.position = 1000 * static_cast<std::uint64_t>(i);
    change.recorded_at = 1'800'000'000 + i;
    if (i > 0) change.parents = std::vector<std::string>{list.back().id};
    change.ops.push_back(tessal_core::model::PutFile{"a", testing::record_id("v"),
                                                     std::string(64, 'c'), 5, true, "b"});
    change.ops.push_back(tessal_core::model::DeleteFile{"a"});
    list.push_back(std::move(change));
  }
  auto shared = std::make_shared<const RealmOpsCache>(table);
  auto pieces = realm_ops_cache_text(std::span(&shared, 1));
  ASSERT_TRUE(pieces.ok());
  std::string text;
  for (const std::string& piece : *pieces) text += piece;
  ASSERT_TRUE(ops_format::decode(text).ok());
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(ops_format::decode(text.substr(0, n)).ok()) << "cut at " << n;
  }
  EXPECT_FALSE(ops_format::decode(text + '\0').ok());
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const unsigned char x : {0x01, 0x80, 0xff}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ x);
      (void)ops_format::decode(changed);  // only bounds are asked of it here
    }
  }
}

TEST_F(RealmOps, ACacheFileThatDoesNotMatchIsRebuiltSilently) {
  append_changes(64, public_);
  const std::vector<CachedChangeOps> want = ops_of(fresh(), public_.id);
  const std::string good = slurp(cache_path());
  RealmOpsCache cache = read_cache();

  RealmOpsCache longer = cache;
  longer.segment_len += 1;
  RealmOpsCache wrong_tail = cache;
  wrong_tail.tail_blake3 = tessal_core::crypto::blake3_hex(std::string_view("other"));
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool check_line = true;
  };
  const std::string whole_text = encoded(cache);
  std::string flipped = whole_text;
  flipped[flipped.size() / 2] ^= 1;
  std::string other_version = whole_text;
  other_version[7] = '\x02';
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"not a table", "{"},
      {"another version", other_version},
      {"longer than the log", encoded(longer)},
      {"tail mismatch", encoded(wrong_tail)},
      {"without its check line", whole_text, false},
      {"a bit flipped under its check line", flipped + good.substr(whole_text.size()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text && c.check_line) {
      ASSERT_TRUE(write_checked_cache(cache_path(), *c.text).ok());
    } else if (c.text) {
      ASSERT_TRUE(platform::write_atomic(cache_path(), *c.text).ok());
    } else {
      ASSERT_EQ(::unlink(cache_path().c_str()), 0);
    }
    RealmOpsStats stats;
    EXPECT_EQ(ops_of(fresh(), public_.id, &stats), want);
    EXPECT_EQ(stats.opened, 64u);
    EXPECT_EQ(slurp(cache_path()), good) << "rebuilt and written again";
  }
}

// A store of an older build holds the table as JSON: one that describes the log is read instead
// of opening the changes, and written at once in this build's form, which removes it; one that
// does not is passed over as any stale cache is.
TEST_F(RealmOps, AnOlderBuildsJsonTableIsReadOnceThenReplaced) {
  append_changes(64, public_);
  const std::vector<CachedChangeOps> want = ops_of(fresh(), public_.id);
  const std::string good = slurp(cache_path());
  const RealmOpsCache cache = read_cache();
  const fs::path legacy = cache_path().parent_path() / kLegacyRealmOpsCacheName;
  RealmOpsCache stale = cache;
  stale.tail_blake3 = tessal_core::crypto::blake3_hex(std::string_view("other"));
  struct Case {
    const char* name;
    const RealmOpsCache& table;
    std::size_t opened;
  };
  for (const Case& c : {Case{"describes the log", cache, 0}, Case{"stale", stale, 64}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(cache_path().c_str()), 0);
    ASSERT_TRUE(write_checked_cache(legacy, *tessal_core::json::to_compact(c.table)).ok());
    RealmOpsStats stats;
    EXPECT_EQ(ops_of(fresh(), public_.id, &stats), want);
    EXPECT_EQ(stats.opened, c.opened);
    EXPECT_EQ(slurp(cache_path()), good);
    EXPECT_FALSE(fs::exists(legacy));
  }
}

TEST_F(RealmOps, AMissingKeyIsNeededOnlyForUncoveredChanges) {
  append_changes(64, public_);
  Repository handle = fresh();
  const std::vector<CachedChangeOps> want = ops_of(handle, public_.id);

  auto keychain = txq::repo::keychain(repo_);
  ASSERT_TRUE(keychain.ok());
  keychain->realms.erase(public_.id);
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());

  EXPECT_EQ(ops_of(handle, public_.id), want) << "from the memo";
  EXPECT_EQ(ops_of(fresh(), public_.id), want) << "from the file";

  // A change the file does not cover needs the key. Record it with a keychain that has it.
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  append_changes(1, *local);
  auto no_key = realm_ops(fresh(), public_.id);
  ASSERT_TRUE(no_key.ok()) << "the new change is of another realm";
  const fs::path keychain_path = repo_.store() / kKeychainFileName;
  keychain->realms.erase(local->id);
  ASSERT_TRUE(write_json(keychain_path, *keychain).ok());
  auto locked = realm_ops(fresh(), local->id);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(error_code(locked.error()), ErrorCode::Locked);
  EXPECT_EQ(locked.error().message(), "no local key for realm " + local->id);
}

TEST_F(RealmOps, AnIndexedChangeThatIsAnotherKindIsCorrupt) {
  append_changes(1, public_);
  append_review_indexed_as_change(public_);
  auto ops = realm_ops(fresh(), public_.id);
  ASSERT_FALSE(ops.ok());
  EXPECT_EQ(ops.error().message(),
            "record txq-review is indexed as a change but parses as another kind");
  EXPECT_EQ(error_code(ops.error()), ErrorCode::Corrupt);
}

// A realm's list long enough to be written is written while its changes are opened, in parts
// formatted by the threads that open them; the file is exactly the compact form of the tables
// the call returns and keeps, whatever part boundary the list ends on and whichever realms the
// file holds beside it.
TEST_F(RealmOps, TheFileWrittenWhileChangesOpenIsTheTableKept) {
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  // Each step appends to both realms and opens them in turn from a fresh handle with no file,
  // so the second realm's list is written beside the first one's table.
  const std::vector<int> steps = {70, 1023 - 70, 1, 1, 1100};
  std::size_t total = 0;
  for (const int more : steps) {
    total += static_cast<std::size_t>(more);
    SCOPED_TRACE("changes per realm: " + std::to_string(total));
    append_changes(more, public_);
    append_changes(more, *local);
    ::unlink(cache_path().c_str());
    Repository handle = fresh();
    RealmOpsStats stats;
    const std::vector<CachedChangeOps> public_ops = ops_of(handle, public_.id, &stats);
    EXPECT_TRUE(stats.cache_written);
    const std::vector<CachedChangeOps> local_ops = ops_of(handle, local->id, &stats);
    EXPECT_TRUE(stats.cache_written);
    ASSERT_EQ(public_ops.size(), total);
    ASSERT_EQ(local_ops.size(), total);
    RealmOpsCache want;
    want.segment_len = repo_.log().segment_len();
    want.tail_blake3 = read_cache().tail_blake3;
    want.realms = {{public_.id, public_ops}, {local->id, local_ops}};
    EXPECT_EQ(read_cache(), want);
    EXPECT_EQ(ops_of(fresh(), local->id, &stats), local_ops);
    EXPECT_EQ(stats.opened, 0u) << "the next process reads the list from the file";
  }
}

// A list whose changes do not all open is never written, though its write had begun with the
// first parts: changes left out for want of their key generation leave the realm out of the file,
// a change that fails the call leaves no file; neither leaves a temporary file.
TEST_F(RealmOps, AListThatDoesNotOpenWholeLeavesNoFile) {
  auto cache_dir_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_path().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  auto no_temporary_file = [&] {
    EXPECT_THAT(cache_dir_names(),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("tmp"))));
  };

  // Changes sealed under a key generation the keychain then lacks.
  append_changes(2100, public_);
  auto keychain = txq::repo::keychain(repo_);
  ASSERT_TRUE(keychain.ok());
  const tessal_core::model::Keychain before = *keychain;
  tessal_core::model::RealmKeyEntry& entry = keychain->realms.at(public_.id);
  entry.previous.push_back({entry.generation, entry.key, entry.added_at});
  entry.key = new_realm_key_entry(public_).key;
  entry.generation += 1;
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());
  append_changes(100, public_);
  ASSERT_TRUE(write_json(repo_.store() / kKeychainFileName, before).ok());
  ::unlink(cache_path().c_str());
  RealmOpsStats stats;
  auto withheld = realm_ops(fresh(), public_.id, &stats);
  ASSERT_TRUE(withheld.ok()) << error_text(withheld.error());
  EXPECT_EQ((*withheld)->size(), 2100u);
  EXPECT_EQ(stats.withheld, (WithheldChanges{{entry.generation, 100}}));
  no_temporary_file();
  if (fs::exists(cache_path())) {
    EXPECT_FALSE(read_cache().realms.contains(public_.id));
  }

  // A change that fails the call, in the last part.
  ASSERT_TRUE(write_json(repo_.store() / kKeychainFileName, *keychain).ok());
  append_review_indexed_as_change(public_);
  ::unlink(cache_path().c_str());
  auto failed = realm_ops(fresh(), public_.id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_code(failed.error()), ErrorCode::Corrupt);
  no_temporary_file();
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(RealmOps, AnUnwritableCacheNeverFailsTheCall) {
  append_changes(64, public_);
  // The cache directory is a file: neither it nor the cache file can be made.
  ASSERT_EQ(::rename((repo_.store() / "cache").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_TRUE(platform::write_atomic(repo_.store() / "cache", "not a directory").ok());
  RealmOpsStats stats;
  EXPECT_EQ(ops_of(fresh(), public_.id, &stats).size(), 64u);
  EXPECT_FALSE(stats.cache_written);
}

}  // namespace
}  // namespace txq::repo
