#include "repo/sync/store_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/json/json.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "sync/manifest_buckets.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {

using testing::change_line;
using testing::content_line;
using testing::record_id;

class StoreSide : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.emplace(testing::init_store(dir_.path() / "r"));
    const auto realms = list_realms(*repo_).value();
    for (const auto& realm : realms) {
      if (realm.kind == tessal_core::model::RealmKind::Public) public_ = realm.id;
    }
  }
  std::string log_text() const { return testing::slurp(repo_->log().segment_path()); }

  testing::ScratchDir dir_;
  std::optional<Repository> repo_;
  std::string public_;
};

TEST_F(StoreSide, StatesListNonLocalRealmsWithSortedUniqueIds) {
  auto empty = sync_realm_states(*repo_);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);  // "local" is never listed
  EXPECT_EQ((*empty)[0].manifest.id, public_);
  EXPECT_TRUE((*empty)[0].record_ids.empty());

  const std::string b = record_id("b"), a = record_id("a");
  std::vector<std::string> lines{content_line(b, public_), change_line(a, public_),
                                 content_line(b, public_), content_line(record_id("x"), "realm-x")};
  {
    StoreLock lock = testing::take_lock(*repo_);
    ASSERT_TRUE(repo_->log().append_segment_lines(lock, lines).ok());
  }
  auto states = sync_realm_states(*repo_);
  ASSERT_TRUE(states.ok());
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].record_ids, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));

  // Lines come back byte for byte in log order; ids of other realms are ignored.
  auto got = realm_record_lines(*repo_, public_, {a, b, record_id("x")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{lines[0], lines[1], lines[2]}));
  EXPECT_TRUE(realm_record_lines(*repo_, public_, {}).value().empty());
}

// The digests a sync compares first are those of the states' ids, kept while the log stands and
// computed again once it grows.
TEST_F(StoreSide, DigestsAgreeWithTheStatesAndFollowTheLog) {
  auto expect_agree = [&](const char* why) {
    auto digests = sync_realm_digests(*repo_);
    auto states = sync_realm_states(*repo_);
    ASSERT_TRUE(digests.ok() && states.ok()) << why;
    ASSERT_EQ(digests->size(), states->size()) << why;
    for (std::size_t i = 0; i < states->size(); ++i) {
      EXPECT_EQ((*digests)[i].manifest.id, (*states)[i].manifest.id) << why;
      EXPECT_EQ((*digests)[i].count, (*states)[i].record_ids.size()) << why;
      // The kept digests are of the bucketed form; the flat one is computed on demand.
      EXPECT_EQ((*digests)[i].manifest_blake3,
                tessal_sync::manifest_buckets_blake3((*states)[i].record_ids))
          << why;
    }
    auto side = SyncSide::open(*repo_);
    ASSERT_TRUE(side.ok()) << why;
    for (const SyncRealmState& state : *states) {
      EXPECT_EQ(side->digest(state.manifest.id, tessal_sync::ManifestForm::kFlat),
                tessal_sync::manifest_blake3(state.record_ids))
          << why;
    }
  };
  expect_agree("no records");
  const std::string a = record_id("a");
  ASSERT_EQ(apply_remote_records(*repo_, public_,
                                 std::vector<std::string>{content_line(a, public_),
                                                          change_line(record_id("b"), public_)})
                .value(),
            2u);
  expect_agree("two records");
  const fs::path cache = repo_->store() / "cache" / "sync-digests.json";
  ASSERT_TRUE(fs::exists(cache));
  const std::string kept = testing::slurp(cache);
  expect_agree("the log unchanged");
  EXPECT_EQ(testing::slurp(cache), kept);
  // A cache that does not describe the log is not taken.
  std::string wrong = kept;
  wrong.replace(wrong.find("\"count\":2"), 9, "\"count\":7");
  std::ofstream(cache, std::ios::trunc) << wrong;
  ASSERT_TRUE(apply_remote_records(*repo_, public_,
                                   std::vector<std::string>{content_line(record_id("c"), public_)})
                  .ok());
  expect_agree("grown");
  // Counts alone leave the cache as it was; once every realm's digest has been asked for, it is
  // written, and agrees.
  ASSERT_TRUE(apply_remote_records(*repo_, public_,
                                   std::vector<std::string>{content_line(record_id("d"), public_)})
                  .ok());
  const std::string stale = testing::slurp(cache);
  {
    auto side = SyncSide::open(*repo_);
    ASSERT_TRUE(side.ok());
    auto counts = side->counts();
    ASSERT_TRUE(counts.ok());
    for (const SyncRealmDigest& d : *counts) {
      if (d.count == 0) continue;
      EXPECT_EQ(testing::slurp(cache), stale);
      EXPECT_TRUE(d.manifest_blake3.empty());
      // The flat form is computed, never kept.
      side->digest(d.manifest.id, tessal_sync::ManifestForm::kFlat);
      EXPECT_EQ(testing::slurp(cache), stale);
      side->digest(d.manifest.id);
    }
  }
  EXPECT_NE(testing::slurp(cache), stale);
  expect_agree("hashed after counting");
}

// A realm's ids come from its cache while that describes a prefix of the log, extended by the
// records appended since; a cache that is damaged or describes another log is never believed.
TEST_F(StoreSide, IdsFollowTheLogThroughTheirCacheAndADamagedOneIsNotTaken) {
  auto expect_ids = [&](const std::string& why) {
    auto states = sync_realm_states(*repo_);
    ASSERT_TRUE(states.ok()) << why;
    auto side = SyncSide::open(*repo_);
    ASSERT_TRUE(side.ok()) << why;
    std::span<const std::string_view> ids = side->ids(public_);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (*states)[0].record_ids) << why;
  };
  auto append = [&](const std::vector<std::string>& lines) {
    StoreLock lock = testing::take_lock(*repo_);
    ASSERT_TRUE(repo_->log().append_segment_lines(lock, lines).ok());
  };
  append({content_line(record_id("a"), public_), change_line(record_id("b"), public_)});
  expect_ids("first read");
  const fs::path cache = repo_->store() / "cache" / ("sync-ids-" + public_);
  ASSERT_TRUE(fs::exists(cache));
  // Grown by records of this realm and another: the cache is extended from the log's tail and
  // left as it is until the tail grows to a share of it.
  const std::string first = testing::slurp(cache);
  append({content_line(record_id("c"), public_), content_line(record_id("x"), "realm-x"),
          content_line(record_id("a"), public_), content_line(record_id("d"), public_),
          content_line(record_id("e"), public_), content_line(record_id("c"), public_)});
  expect_ids("grown");
  EXPECT_EQ(testing::slurp(cache), first);
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kIdsCacheSlack; ++i) {
    many.push_back(content_line(record_id("y" + std::to_string(i)), "realm-x"));
  }
  append(many);
  expect_ids("grown past the slack");
  EXPECT_NE(testing::slurp(cache).find(record_id("c")), std::string::npos);
  const std::string good = testing::slurp(cache);

  struct Damage {
    std::string why;
    std::string text;
  };
  std::string flipped = good;
  flipped[flipped.find(record_id("c")) + 10] ^= 1;
  std::string unsorted = good;  // the first two ids swapped, the header left as it was
  {
    const std::size_t first = unsorted.find('\n') + 1;
    const std::size_t second = unsorted.find('\n', first) + 1;
    const std::size_t third = unsorted.find('\n', second) + 1;
    unsorted = unsorted.substr(0, first) + unsorted.substr(second, third - second) +
               unsorted.substr(first, second - first) + unsorted.substr(third);
  }
  std::string other_log = good;
  other_log.replace(other_log.find(' ') + 1, 0, "1");  // a longer log than there is
  for (const Damage& d : std::vector<Damage>{{"a flipped id byte", flipped},
                                             {"cut short", good.substr(0, good.size() - 5)},
                                             {"ids out of order", unsorted},
                                             {"another log's length", other_log},
                                             {"no header", good.substr(good.find('\n') + 1)}}) {
    std::ofstream(cache, std::ios::trunc | std::ios::binary) << d.text;
    expect_ids(d.why);
    EXPECT_EQ(testing::slurp(cache), good) << d.why;  // rebuilt from the index
  }
}

// A push's counts come from each realm's ids cache header and the records appended since, the
// ids unread; whatever state the caches are in, they equal the realms' distinct ids, and the ids
// the side holds for a compare (its cache text and the list beside it) are exactly the realm's.
TEST_F(StoreSide, CountsFromCacheHeadersEqualTheRealmsIds) {
  const std::string team =
      create_realm_with_kind(*repo_, "team", tessal_core::model::RealmKind::Public).value().id;
  const fs::path digests = repo_->store() / "cache" / "sync-digests.json";
  const fs::path cache = repo_->store() / "cache" / ("sync-ids-" + public_);
  auto append = [&](const std::vector<std::string>& lines) {
    StoreLock lock = testing::take_lock(*repo_);
    ASSERT_TRUE(repo_->log().append_segment_lines(lock, lines).ok());
  };
  // from_text: whether the public realm's ids are expected to be served from its cache's text.
  auto expect_counts = [&](const std::string& why, bool from_text) {
    auto states = sync_realm_states(*repo_);
    ASSERT_TRUE(states.ok()) << why;
    // Counts are taken from the digests cache only while it describes the log: without one,
    // every realm is counted from its ids cache.
    fs::remove(digests);
    auto side = SyncSide::open(*repo_);
    ASSERT_TRUE(side.ok()) << why;
    auto counts = side->counts();
    ASSERT_TRUE(counts.ok()) << why;
    ASSERT_EQ(counts->size(), states->size()) << why;
    for (std::size_t i = 0; i < states->size(); ++i) {
      const std::vector<std::string>& want = (*states)[i].record_ids;
      EXPECT_EQ((*counts)[i].count, want.size()) << why << " " << (*states)[i].manifest.id;
      const SyncSide::HeldIds held = side->held_ids((*states)[i].manifest.id);
      if ((*states)[i].manifest.id == public_) {
        EXPECT_EQ(!held.lines.empty(), from_text) << why;
      }
      std::vector<std::string> got(held.more.begin(), held.more.end());
      for (std::string_view rest = held.lines; !rest.empty();) {
        got.emplace_back(rest.substr(0, rest.find('\n')));
        rest.remove_prefix(std::min(rest.size(), got.back().size() + 1));
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << why << " " << (*states)[i].manifest.id;
    }
    // Counted for a mark, the public realm's records appended since its cache are counted
    // without a lookup (never fewer than its ids); its ids, asked for after, are still exactly
    // the realm's.
    fs::remove(digests);
    auto marked_side = SyncSide::open(*repo_);
    ASSERT_TRUE(marked_side.ok()) << why;
    auto marked = marked_side->counts({public_});
    ASSERT_TRUE(marked.ok()) << why;
    for (std::size_t i = 0; i < states->size(); ++i) {
      const std::vector<std::string>& want = (*states)[i].record_ids;
      if ((*states)[i].manifest.id == public_) {
        EXPECT_GE((*marked)[i].count, want.size()) << why;
      } else {
        EXPECT_EQ((*marked)[i].count, want.size()) << why << " " << (*states)[i].manifest.id;
      }
      const std::span<const std::string_view> ids = marked_side->ids((*states)[i].manifest.id);
      EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), want) << why;
    }
  };
  append({content_line(record_id("a"), public_), change_line(record_id("b"), public_),
          content_line(record_id("t1"), team), content_line(record_id("x"), "realm-x")});
  expect_counts("caches written", false);
  expect_counts("caches current", true);
  append({content_line(record_id("c"), public_), content_line(record_id("t2"), team)});
  expect_counts("stale by new ids", true);
  append({content_line(record_id("a"), public_), content_line(record_id("d"), public_),
          content_line(record_id("d"), public_), content_line(record_id("t1"), team)});
  expect_counts("stale by ids appended again", true);
  // An id the cache's realm never had, though another realm did before.
  append({content_line(record_id("t1"), public_), content_line(record_id("a"), team)});
  expect_counts("stale by ids of another realm", true);

  const std::string good = testing::slurp(cache);
  auto header_words = [&] {
    std::vector<std::string> words;
    std::string line = good.substr(0, good.find('\n'));
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    return words;
  };
  const std::vector<std::string> words = header_words();
  ASSERT_EQ(words.size(), 6u);
  const std::string body = good.substr(good.find('\n') + 1);
  std::string other_log;  // another clone's cache of its own log
  {
    testing::ScratchDir other_dir;
    Repository other = testing::init_store(other_dir.path() / "o");
    {
      StoreLock lock = testing::take_lock(other);
      ASSERT_TRUE(other.log()
                      .append_segment_lines(
                          lock, std::vector<std::string>{content_line(record_id("o1"), public_),
                                                         content_line(record_id("o2"), public_)})
                      .ok());
    }
    auto side = SyncSide::open(other);
    ASSERT_TRUE(side.ok());
    (void)side->ids(public_);
    other_log = testing::slurp(other.store() / "cache" / ("sync-ids-" + public_));
  }
  std::string count_changed = good;  // one more id than the lines hold, the header's hash stale
  count_changed.replace(good.find(" " + words[3] + " "), words[3].size() + 2,
                        " " + std::to_string(std::stoull(words[3]) + 1) + " ");
  std::string body_flipped = good;
  body_flipped[good.size() - 3] ^= 1;
  const std::string old_form =  // the older tag: no hash of the header's words
      "txq-sync-ids/1 " + words[1] + " " + words[2] + " " + words[3] + " " + words[4] + "\n" + body;
  struct Damage {
    std::string why;
    std::optional<std::string> text;  // none: the file removed
  };
  for (const Damage& d :
       std::vector<Damage>{{"cache missing", std::nullopt},
                           {"another log's cache", other_log},
                           {"count changed", count_changed},
                           {"a flipped id byte", body_flipped},
                           {"cut short", good.substr(0, good.size() - 4)},
                           {"older form", old_form},
                           {"header alone", good.substr(0, good.find('\n') + 1)}}) {
    if (d.text) {
      std::ofstream(cache, std::ios::trunc | std::ios::binary) << *d.text;
    } else {
      fs::remove(cache);
    }
    expect_counts(d.why, false);
    // Whatever the damage, the realm's ids were read again and the cache written in full.
    std::string lines;
    const std::vector<SyncRealmState> states = sync_realm_states(*repo_).value();
    for (const SyncRealmState& state : states) {
      if (state.manifest.id != public_) continue;
      for (const std::string& id : state.record_ids) lines += id + "\n";
    }
    const std::string now = testing::slurp(cache);
    EXPECT_EQ(now.substr(now.find('\n') + 1), lines) << d.why;
    EXPECT_TRUE(now.starts_with("txq-sync-ids/2 ")) << d.why;
  }
}

TEST_F(StoreSide, ApplyAppendsNewRecordsOnceAndAllOrNothing) {
  const std::string held = content_line(record_id("held"), public_);
  ASSERT_EQ(apply_remote_records(*repo_, public_, std::vector<std::string>{held}).value(), 1u);
  const auto stamp = repo_->log().segment_stamp().value();

  // Everything held: nothing written, not even the stamp changes.
  EXPECT_EQ(apply_remote_records(*repo_, public_, std::vector<std::string>{held}).value(), 0u);
  EXPECT_EQ(repo_->log().segment_stamp().value(), stamp);

  // The same new record twice is appended once; keys in an unusual order stay as received.
  std::string fresh = content_line(record_id("fresh"), public_);
  tessal_core::json::Value value = tessal_core::json::parse(fresh).value();
  std::reverse(value.as_object().begin(), value.as_object().end());
  const std::string reordered = tessal_core::json::to_compact(value).value();
  ASSERT_NE(reordered, fresh);
  ASSERT_TRUE(tessal_core::model::parse_segment_line(reordered).ok()) << reordered;
  EXPECT_EQ(
      apply_remote_records(*repo_, public_, std::vector<std::string>{reordered, reordered}).value(),
      1u);
  EXPECT_EQ(log_text(), held + "\n" + reordered + "\n");

  // A foreign record third in the batch: nothing of the batch is appended.
  const std::string before = log_text();
  auto refused =
      apply_remote_records(*repo_, public_,
                           std::vector<std::string>{content_line(record_id("n1"), public_),
                                                    content_line(record_id("n2"), public_),
                                                    content_line(record_id("n3"), "realm-other")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(tessal_core::errors::error_code(refused.error()), ErrorCode::Verification);
  EXPECT_NE(refused.error().message().find("belongs to realm realm-other, not the realm being "
                                           "applied"),
            std::string::npos);
  EXPECT_EQ(log_text(), before);
  EXPECT_FALSE(apply_remote_records(*repo_, public_, std::vector<std::string>{"{"}).ok());
  // A record that parses with a line feed between its tokens would be two lines in the log.
  std::string broken = content_line(record_id("n5"), public_);
  broken.insert(1, "\n");
  ASSERT_TRUE(tessal_core::model::parse_segment_line(broken).ok());
  auto split = apply_remote_records(
      *repo_, public_, std::vector<std::string>{content_line(record_id("n4"), public_), broken});
  ASSERT_FALSE(split.ok());
  EXPECT_NE(split.error().message().find("holds a line feed"), std::string::npos);
  EXPECT_EQ(log_text(), before);

  // Another process holding the store lock: busy at once.
  StoreLock lock = testing::take_lock(*repo_);
  Repository other =
      Repository::with_paths(repo_->root(), repo_->store(), std::nullopt, std::nullopt);
  auto busy = apply_remote_records(other, public_, std::vector<std::string>{});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(tessal_core::errors::error_code(busy.error()), ErrorCode::Busy);
}

// A pack written part by part as its frames are checked: what the log held and what an earlier part
// took goes once, and an append that fails in a later part, or is dropped, leaves the log as it
// was before its first part.
TEST_F(StoreSide, AnAppendInPartsTakesEachRecordOnceAndNothingUnlessCommitted) {
  const std::string held = content_line(record_id("held"), public_);
  ASSERT_EQ(apply_remote_records(*repo_, public_, std::vector<std::string>{held}).value(), 1u);
  const std::string before = log_text();
  auto line = [&](const std::string& name) {
    return CheckedLine{record_id(name), content_line(record_id(name), public_)};
  };
  auto with_feed = [&](const std::string& name) {
    CheckedLine split = line(name);
    split.line.insert(1, "\n");
    return split;
  };
  struct Case {
    const char* why;
    std::vector<std::vector<CheckedLine>> parts;
    bool commit;
    bool fails;  // the last part is refused
  };
  const Case cases[] = {
      {"committed", {{line("held"), line("p1")}, {line("p1"), line("p2")}, {}}, true, false},
      {"dropped", {{line("d1")}, {line("d2")}}, false, false},
      {"refused later", {{line("r1")}, {line("r2"), with_feed("r3")}}, true, true},
  };
  for (const Case& c : cases) {
    CheckedRecordsAppend append = CheckedRecordsAppend::begin(*repo_).value();
    Status last;
    for (const std::vector<CheckedLine>& part : c.parts) last = append.add(part);
    EXPECT_EQ(last.ok(), !c.fails) << c.why;
    if (c.fails) {
      EXPECT_NE(last.error().message().find("holds a line feed"), std::string::npos);
    } else if (c.commit) {
      EXPECT_EQ(append.commit().value(), 2u) << c.why;
    }
  }
  EXPECT_EQ(log_text(), before + line("p1").line + "\n" + line("p2").line + "\n");
}

}  // namespace
}  // namespace txq::repo
