#include "repo/history/realm_summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/read/graph.h"
#include "core/table/format.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;

// The bytes RealmSummary::write_built streams into a file of its own, for comparing with the body
// built in memory.
std::string streamed_bytes(std::span<const CachedChangeOps> changes, std::uint64_t segment_len,
                           std::string_view tail) {
  std::string pattern = ::testing::TempDir() + "summary-streamed-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  const fs::path file = fs::path(pattern) / "summary.bin";
  const Status written = RealmSummary::write_built(file, changes, segment_len, tail);
  std::string bytes =
      written.ok() ? testing::slurp(file) : "not written: " + error_text(written.error());
  fs::remove_all(pattern);
  return bytes;
}
using testing::HistoryStore;
using testing::put;
using testing::remove;
using testing::slurp;

class RealmSummaryTest : public HistoryStore {
 public:
  // Appends one change of public with the given parents (none: the one before is the parent),
  // without reading any summary or table.
  std::string append(std::optional<std::vector<std::string>> parents, std::vector<PendingOp> ops,
                     std::int64_t at = 1000) {
    return append_change(public_, std::move(parents), std::move(ops), at);
  }

  RealmSummaryPtr summary(const Repository& handle, RealmSummaryStats* stats = nullptr,
                          RealmSummaryPtr known = nullptr) {
    auto s = realm_summary(handle, public_.id, std::move(known), stats);
    EXPECT_TRUE(s.ok()) << error_text(s.error());
    return s.ok() ? *s : nullptr;
  }

  fs::path file() const { return realm_summary_path(repo_, public_.id); }

  // The summary against what the operations table and the change graph say.
  void expect_agrees(const RealmSummary& s) {
    const std::vector<CachedChangeOps> ops = changes(fresh(), public_.id);
    ASSERT_EQ(s.size(), ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(s.change(i).id, ops[i].id);
      EXPECT_EQ(s.change(i).position, ops[i].position);
      EXPECT_EQ(s.change(i).recorded_at, ops[i].recorded_at);
      EXPECT_EQ(s.lower_bound_position(ops[i].position), i);
    }
    ASSERT_TRUE(s.heads());
    EXPECT_EQ(*s.heads(), analyze_merge(ops, false).heads);
    const ContentMap map = content_map_from_ops(ops);
    ASSERT_TRUE(s.contents_known());
    ASSERT_EQ(s.content_count(), map.size());
    for (const auto& [hash, entry] : map) {
      EXPECT_EQ(s.content_for(hash), std::optional<std::string_view>(entry.content_id));
    }
    // The time lookups agree with a walk over every change, whatever the bounds.
    std::vector<std::optional<std::int64_t>> bounds{std::nullopt};
    for (const CachedChangeOps& c : ops) {
      for (std::int64_t d : {-1, 0, 1}) bounds.emplace_back(c.recorded_at + d);
    }
    for (const auto& since : bounds) {
      for (const auto& until : bounds) {
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < ops.size(); ++i) {
          const std::int64_t at = ops[i].recorded_at;
          if ((!since || at >= *since) && (!until || at <= *until)) want.push_back(i);
        }
        EXPECT_EQ(s.changes_in_time(since, until), want);
      }
    }
    const PathContents paths(ops);
    const auto listed = s.path_contents();
    EXPECT_EQ(listed.size(), paths.size());
    for (const auto& [path, id] : listed) EXPECT_EQ(paths.current(path), id);
    for (const char* path : {"a", "b", "c", "d", "e", "f"}) {
      EXPECT_EQ(s.path_content(path), paths.current(path)) << path;
    }
    // Each change's straight run and each path's last writer up to it, against the operations.
    ASSERT_TRUE(s.history_known());
    auto continues = [&](std::size_t k) {
      return k > 0 &&
             (!ops[k].parents || *ops[k].parents == std::vector<std::string>{ops[k - 1].id});
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::size_t run = i;
      while (continues(run)) --run;
      EXPECT_EQ(s.run_start(i), run) << i;
      for (const char* path : {"a", "b", "c", "d", "e", "f"}) {
        std::optional<std::size_t> last;
        for (std::size_t k = 0; k <= i; ++k) {
          for (const ChangeOp& op : ops[k].ops) {
            if (std::visit([](const auto& o) { return o.path; }, op) == path) last = k;
          }
        }
        EXPECT_EQ(s.last_change_on(path, i), last) << path << " at " << i;
      }
    }
  }

  // The log text with change id's signature replaced by donor's (both as they stand in `text`);
  // empty where the two differ in length.
  static std::string forged(std::string log, const std::string& text, const std::string& id,
                            const std::string& donor) {
    auto signature_at = [](const std::string& of, const std::string& change) {
      const std::string key = "\"signature\":\"";
      const std::size_t line = of.find("\"id\":\"" + change + "\"");
      if (line == std::string::npos) return std::string_view::npos;
      const std::size_t start = of.rfind('\n', line);
      return of.find(key, start == std::string::npos ? 0 : start) + key.size();
    };
    const std::size_t at = signature_at(log, id);
    const std::size_t other = signature_at(text, donor);
    const std::size_t len = log.find('"', at) - at;
    if (text.find('"', other) - other != len) return std::string();
    log.replace(at, len, text.substr(other, len));
    return log;
  }
};

// An id-like text of its own for every i and tag, its first bytes as scattered as a derived id's
// (a multiply by an odd number is one to one).
std::string scattered_id(std::size_t i, char tag) {
  char text[80];
  std::snprintf(text, sizeof text, "txq-%016llx%c%047d",
                static_cast<unsigned long long>(i) * 0x9e3779b97f4a7c15ULL, tag, 0);
  return std::string(text);
}

// Histories whose heads the summary must find as the graph does, whether it is built at once
// from the table, read back from its file, or extended one change at a time.
TEST_F(RealmSummaryTest, HeadsContentsAndTimesAgreeWithTheGraph) {
  struct Case {
    const char* name;
    // Appends the history; `ids` holds the ids appended so far.
    std::function<void(RealmSummaryTest&, std::vector<std::string>&)> build;
  };
  const std::string unknown = "txq-" + std::string(64, 'e');
  const Case cases[] = {
      {"linear, absent parents follow the change before",
       [](RealmSummaryTest& t, std::vector<std::string>& ids) {
         ids.push_back(t.append(std::vector<std::string>{}, {put("a", "1")}, 5));
         ids.push_back(t.append(std::nullopt, {put("a", "2"), put("b", "1")}, 7));
         ids.push_back(t.append(std::nullopt, {remove("b"), put("c", "2")}, 6));
       }},
      {"two roots, then a merge of both",
       [](RealmSummaryTest& t, std::vector<std::string>& ids) {
         ids.push_back(t.append(std::vector<std::string>{}, {put("a", "1")}));
         ids.push_back(t.append(std::vector<std::string>{}, {put("b", "1")}));
         ids.push_back(t.append(std::vector<std::string>{ids[0], ids[1]}, {put("c", "1")}));
       }},
      {"a fork left open: two heads in log order",
       [](RealmSummaryTest& t, std::vector<std::string>& ids) {
         ids.push_back(t.append(std::vector<std::string>{}, {put("a", "1")}));
         ids.push_back(t.append(std::vector<std::string>{ids[0]}, {put("a", "2")}));
         ids.push_back(t.append(std::vector<std::string>{ids[0]}, {put("a", "3")}));
       }},
      {"a parent that is no change of the realm, and a self-parent",
       [unknown](RealmSummaryTest& t, std::vector<std::string>& ids) {
         ids.push_back(t.append(std::vector<std::string>{unknown}, {put("a", "1")}));
         ids.push_back(t.append(std::vector<std::string>{ids[0]}, {put("a", "1")}));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_ = testing::init_store(dir_ / ("case" + std::to_string(n++)));
    public_ = resolve_realm(repo_, "public").value();
    std::vector<std::string> ids;
    c.build(*this, ids);
    RealmSummaryStats stats;
    RealmSummaryPtr built = summary(fresh(), &stats);
    ASSERT_TRUE(built);
    EXPECT_TRUE(stats.rebuilt);
    EXPECT_TRUE(stats.file_written);
    expect_agrees(*built);
    RealmSummaryPtr loaded = summary(fresh(), &stats);
    EXPECT_TRUE(stats.loaded);
    EXPECT_FALSE(stats.rebuilt);
    EXPECT_EQ(loaded->bytes(), built->bytes());

    // Extended change by change from an empty realm: the same bytes.
    std::filesystem::remove(file());
    std::filesystem::remove(realm_ops_cache_path(repo_));
    const std::string log = log_text();
    ASSERT_TRUE(platform::write_atomic_cache(repo_.log().segment_path(), "").ok());
    // The log is emptied in place: its index caches would name that as damage.
    std::filesystem::remove(repo_.log().segment_index_sidecar_path());
    RealmSummaryPtr step = summary(fresh());
    std::size_t start = 0;
    while (start < log.size()) {
      const std::size_t end = log.find('\n', start) + 1;
      ASSERT_TRUE(
          repo_.log()
              .append_segment_lines(testing::take_lock(repo_),
                                    std::vector<std::string>{log.substr(start, end - start - 1)})
              .ok());
      step = summary(fresh(), &stats, step);
      start = end;
    }
    EXPECT_EQ(step->compacted()->bytes(), built->bytes());
    expect_agrees(*step);
  }
}

// A summary built straight from a realm's changes holds the bytes that extending an empty one by
// them and compacting it gives, also where heads or contents cannot be known.
TEST(RealmSummaryBuilt, SameBytesAsExtendingAnEmptySummary) {
  auto id = [](char c) { return "txq-" + std::string(64, c); };
  // An id or hash whose first 32 characters are the same for every c.
  auto alike = [](char c) { return "txq-" + std::string(28, '0') + std::string(36, c); };
  auto put_op = [](std::string path, std::string hash, std::string content) -> ChangeOp {
    return PutFile{std::move(path), std::move(content), std::move(hash), 1, false, std::nullopt};
  };
  auto change = [](std::string change_id, std::uint64_t position,
                   std::optional<std::vector<std::string>> parents, std::int64_t at,
                   std::vector<ChangeOp> ops) {
    return CachedChangeOps{std::move(change_id), position, std::move(parents), at, std::move(ops)};
  };
  const std::string too_long(80, 'x');
  struct Case {
    const char* name;
    std::vector<CachedChangeOps> changes;
  };
  const Case cases[] = {
      {"no changes", {}},
      {"a path put, deleted and put again; a hash put twice, latest wins",
       {change(id('a'), 0, std::vector<std::string>{}, 9, {put_op("p", id('h'), id('1'))}),
        change(id('b'), 100, std::nullopt, 3, {DeleteFile{"p"}, put_op("q", id('h'), id('2'))}),
        change(id('c'), 200, std::nullopt, 3, {put_op("p", id('g'), id('3')), DeleteFile{"q"}})}},
      {"two roots, a merge and a parent that is no change",
       {change(id('b'), 0, std::vector<std::string>{}, 1, {put_op("a", id('h'), id('1'))}),
        change(id('a'), 50, std::vector<std::string>{id('z')}, 2, {put_op("b", id('g'), id('2'))}),
        change(id('c'), 90, std::vector<std::string>{id('a'), id('b')}, 2, {})}},
      {"an id stored twice",
       {change(id('a'), 0, std::nullopt, 1, {put_op("a", id('h'), id('1'))}),
        change(id('a'), 10, std::nullopt, 1, {})}},
      {"ids and hashes alike in their first bytes, ordered by the rest",
       {change(alike('c'), 0, std::vector<std::string>{}, 5, {put_op("a", alike('h'), id('1'))}),
        change(alike('a'), 10, std::nullopt, 4, {put_op("b", alike('g'), id('2'))}),
        change(alike('b'), 20, std::nullopt, 5, {put_op("c", alike('h'), id('3'))}),
        change(id('0'), 30, std::nullopt, 4, {put_op("d", alike('f'), id('4'))})}},
      {"an id and a hash too long to keep",
       {change(id('a'), 0, std::nullopt, 1, {put_op("a", too_long, id('1'))}),
        change(too_long, 10, std::nullopt, 1, {put_op("b", id('h'), id('2'))})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t len = (c.changes.empty() ? 0 : c.changes.back().position) + 10;
    const std::string tail(64, 'f');
    const RealmSummaryPtr built = RealmSummary::built(c.changes, len, tail);
    const RealmSummaryPtr extended =
        RealmSummary::empty(0, std::string(64, '0'))->extended(c.changes, len, tail)->compacted();
    ASSERT_TRUE(built);
    ASSERT_TRUE(extended);
    EXPECT_EQ(built->bytes(), extended->bytes());
    // Written as it is made, the file is the body built whole.
    EXPECT_EQ(streamed_bytes(c.changes, len, tail), built->bytes());
    EXPECT_EQ(built->size(), c.changes.size());
    EXPECT_EQ(built->heads(), extended->heads());
  }
}

// A history long enough that its body is written by several threads, each a run of the changes
// and of the contents: everything read back is what was given, at every change.
TEST(RealmSummaryBuilt, ALongHistoryReadsBackWhereverItWasWritten) {
  constexpr std::size_t kChanges = 40000;
  const auto hex = scattered_id;
  std::vector<CachedChangeOps> changes;
  std::map<std::string, std::string> latest_content;  // hash -> content id of its last put
  std::map<std::string, std::string> path_content;
  for (std::size_t i = 0; i < kChanges; ++i) {
    // Every seventh change puts again the hash of the change before it, with content of its own.
    const std::string hash = hex(i % 7 == 0 && i > 0 ? i - 1 : i, 'h');
    const std::string path = "d/" + std::to_string(i % 50);
    changes.push_back(
        CachedChangeOps{hex(i, 'c'),
                        100 * i,
                        i == 0 ? std::optional(std::vector<std::string>{}) : std::nullopt,
                        static_cast<std::int64_t>(1000 + i / 3),
                        {PutFile{path, hex(i, 'k'), hash, 1, false, std::nullopt}}});
    latest_content[hash] = hex(i, 'k');
    path_content[path] = hex(i, 'k');
  }
  const RealmSummaryPtr built = RealmSummary::built(changes, 100 * kChanges, std::string(64, 'f'));
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), kChanges);
  // Streamed in many pieces, each cutting blocks of the check table, the file is the same body.
  const std::string streamed = streamed_bytes(changes, 100 * kChanges, std::string(64, 'f'));
  ASSERT_GT(streamed.size(), std::size_t{4} << 20);
  ASSERT_TRUE(streamed == built->bytes());
  for (std::size_t i = 0; i < kChanges; ++i) {
    const RealmSummaryChange c = built->change(i);
    ASSERT_EQ(c.id, changes[i].id) << i;
    ASSERT_EQ(c.position, changes[i].position) << i;
    ASSERT_EQ(c.recorded_at, changes[i].recorded_at) << i;
    ASSERT_TRUE(built->has_change(changes[i].id)) << i;
    ASSERT_EQ(built->run_start(i), 0u) << i;
  }
  ASSERT_TRUE(built->contents_known());
  EXPECT_EQ(built->content_count(), latest_content.size());
  for (const auto& [hash, content] : latest_content) {
    ASSERT_EQ(built->content_for(hash), std::optional<std::string_view>(content)) << hash;
  }
  for (const auto& [path, content] : path_content) {
    ASSERT_EQ(built->path_content(path), std::optional<std::string_view>(content)) << path;
  }
  EXPECT_EQ(built->heads(), std::optional(std::vector<std::string>{changes.back().id}));
  EXPECT_EQ(built->changes_in_time(1000 + 9000, 1000 + 9000),
            (std::vector<std::size_t>{27000, 27001, 27002}));
}

// What the appended blocks add by id, content and path is taken in when first asked for: a
// summary read back from a body and many blocks answers every lookup as the changes say, asked
// from several threads at once.
TEST(RealmSummaryBuilt, AppendedBlocksAnswerFromEveryThreadAtOnce) {
  constexpr std::size_t kBody = 60;
  constexpr std::size_t kChanges = 180;
  const auto text = scattered_id;
  std::vector<CachedChangeOps> changes;
  std::map<std::string, std::string> latest_content;
  std::map<std::string, std::string> path_content;
  std::map<std::string, std::size_t> last_writer;
  for (std::size_t i = 0; i < kChanges; ++i) {
    // Later changes put again hashes and paths of earlier ones, some of them in the body.
    const std::string hash = text(i % 3 == 0 ? i / 3 : i, 'h');
    const std::string path = "d/" + std::to_string(i % 40);
    changes.push_back(
        CachedChangeOps{text(i, 'c'),
                        100 * i,
                        i == 0 ? std::optional(std::vector<std::string>{}) : std::nullopt,
                        static_cast<std::int64_t>(i),
                        {PutFile{path, text(i, 'k'), hash, 1, false, std::nullopt}}});
    latest_content[hash] = text(i, 'k');
    path_content[path] = text(i, 'k');
    last_writer[path] = i;
  }
  RealmSummaryPtr s =
      RealmSummary::built(std::span(changes).first(kBody), 100 * kBody, std::string(64, 'f'));
  for (std::size_t i = kBody; i < kChanges; ++i) {
    s = s->extended(std::span(changes).subspan(i, 1), 100 * (i + 1), std::string(64, 'f'));
  }
  ASSERT_EQ(s->block_count(), kChanges - kBody);
  const RealmSummaryPtr read = RealmSummary::parse(s->bytes());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->block_count(), kChanges - kBody);
  std::vector<std::string> wrong(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const CachedChangeOps& c : changes) {
        if (!read->has_change(c.id)) wrong[t] += " change " + c.id;
      }
      for (const auto& [hash, content] : latest_content) {
        if (read->content_for(hash) != std::optional<std::string_view>(content)) {
          wrong[t] += " content " + hash;
        }
      }
      for (const auto& [path, content] : path_content) {
        if (read->path_content(path) != std::optional<std::string_view>(content)) {
          wrong[t] += " path " + path;
        }
        if (read->last_change_on(path, kChanges - 1) != std::optional(last_writer.at(path))) {
          wrong[t] += " writer " + path;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  EXPECT_EQ(read->contents().size(), latest_content.size());
  EXPECT_EQ(read->path_contents().size(), path_content.size());
}

TEST_F(RealmSummaryTest, ARepeatedIdLeavesTheHeadsToTheGraph) {
  const std::string first = append(std::vector<std::string>{}, {put("a", "1")});
  append(std::nullopt, {put("a", "2")});
  // The first change's line once more.
  const std::string log = log_text();
  const std::size_t at = log.find("\"id\":\"" + first + "\"");
  const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::size_t end = log.find('\n', at);
  ASSERT_TRUE(repo_.log()
                  .append_segment_lines(testing::take_lock(repo_),
                                        std::vector<std::string>{log.substr(begin, end - begin)})
                  .ok());
  RealmSummaryPtr s = summary(fresh());
  EXPECT_FALSE(s->heads());
  EXPECT_EQ(s->size(), 3u);
  // Recording still goes on top of what the graph finds.
  const std::string after = record({put("b", "1")}).id;
  const std::vector<CachedChangeOps> ops = changes(fresh(), public_.id);
  EXPECT_EQ(ops.back().id, after);
  EXPECT_EQ(ops.back().parents, analyze_merge(std::span(ops.data(), ops.size() - 1), false).heads);
}

// A summary file that is damaged, cut, foreign or stale is rebuilt to the same bytes.
TEST_F(RealmSummaryTest, DamagedOrStaleFilesAreRebuiltAlike) {
  append(std::vector<std::string>{}, {put("a", "1")});
  append(std::nullopt, {put("b", "1")});
  const RealmSummaryPtr good = summary(fresh());
  const std::string bytes = good->bytes();
  auto flipped = [&bytes](std::size_t at, char mask) {
    std::string b = bytes;
    b.at(at) = static_cast<char>(b.at(at) ^ mask);
    return b;
  };
  // A sound file of the earlier format (its magic's last byte 5, the BLAKE3 of the check table in
  // the header) describing the same log with no change at all: were it read, the realm would look
  // empty.
  std::string earlier = bytes.substr(0, 88) + std::string(56, '\0');
  earlier[7] = '\x05';
  const tessal_core::crypto::Blake3Digest empty_table = tessal_core::crypto::blake3("");
  earlier.append(reinterpret_cast<const char*>(empty_table.data()), empty_table.size());
  // The same file as the version before wrote it: no chunk sums after the one block sum, the
  // header sum over the block sums.
  ASSERT_EQ(RealmSummary::parse(bytes)->block_count(), 0u);
  std::string previous = bytes.substr(0, bytes.size() - tessal_core::table::kSumSize);
  previous[7] = '\x06';
  tessal_core::binary::store_le32(
      previous.data() + 144,
      tessal_core::table::header_sum(
          std::string_view(previous).substr(0, 176), 144,
          std::string_view(previous).substr(previous.size() - tessal_core::table::kSumSize)));
  const std::pair<const char*, std::string> damages[] = {
      {"the earlier format", earlier},
      {"the version before", previous},
      {"a byte of the body flipped", flipped(bytes.size() - 3, 1)},
      {"a byte of the header flipped", flipped(90, 1)},
      {"the segment length of another log", flipped(16, 4)},
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"empty", std::string()},
  };
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::write_atomic_cache(file(), damaged).ok());
    RealmSummaryStats stats;
    RealmSummaryPtr again = summary(fresh(), &stats);
    EXPECT_FALSE(stats.loaded);
    EXPECT_TRUE(stats.rebuilt);
    EXPECT_EQ(again->bytes(), bytes);
    EXPECT_EQ(slurp(file()), bytes);
  }
  // Deleted with the operations table and the index: the same again.
  std::filesystem::remove_all(repo_.store() / kCacheDirName);
  EXPECT_EQ(summary(fresh())->bytes(), bytes);
}

// Recording keeps the summary current, and a record after any cache was lost writes the same
// change as with every cache in place.
TEST_F(RealmSummaryTest, RecordingFollowsAndLostCachesChangeNothing) {
  const std::string a = record({put("a", "1")}).id;
  const std::string b = record({put("b", "1")}).id;
  RealmSummaryStats stats;
  RealmSummaryPtr s = summary(fresh(), &stats);
  EXPECT_TRUE(stats.loaded);
  EXPECT_EQ(stats.opened, 0u) << "the record brought the file up to date";
  EXPECT_EQ(s->heads(), std::vector<std::string>{b});
  expect_agrees(*s);

  // The same bytes again reuse the content record: with the summary, and with no cache at all.
  const ChangeEnvelope c = record({put("c", "1")});
  std::filesystem::remove_all(repo_.store() / kCacheDirName);
  const ChangeEnvelope d = record({put("d", "1")});
  const std::vector<CachedChangeOps> ops = changes(fresh(), public_.id);
  ASSERT_EQ(ops.size(), 4u);
  const auto content_of = [](const CachedChangeOps& change) {
    return std::get<PutFile>(change.ops.front()).content_id;
  };
  EXPECT_EQ(content_of(ops[2]), content_of(ops[0]));
  EXPECT_EQ(content_of(ops[3]), content_of(ops[0]));
  EXPECT_EQ(ops[2].parents, std::vector<std::string>{b});
  EXPECT_EQ(ops[3].parents, std::vector<std::string>{c.id});
  expect_agrees(*summary(fresh()));
  (void)a;
  (void)d;
}

// A recording brings the summary up to date from the operations it sealed, not from its change
// read back: the file it leaves has the bytes of one built from the log, for a realm's first
// change (written whole), for the changes after it (appended blocks) and for a join.
TEST_F(RealmSummaryTest, ARecordingsOwnSummaryIsTheOneTheLogGives) {
  const auto expect_as_built = [&](const char* step) {
    const RealmSummaryPtr written = RealmSummary::parse(slurp(file()));
    ASSERT_TRUE(written) << step;
    ASSERT_TRUE(fs::remove(file())) << step;
    RealmSummaryStats stats;
    const RealmSummaryPtr built = summary(fresh(), &stats);
    ASSERT_TRUE(built && stats.rebuilt) << step;
    EXPECT_EQ(written->compacted()->bytes(), built->compacted()->bytes()) << step;
    expect_agrees(*written);
  };
  const std::string first = record({put("a", "1"), put("b", "1"), put("c", "same")}).id;
  expect_as_built("first");
  record({put("a", "2"), remove("b"), put("d", "same")});
  expect_as_built("second");
  // Two heads that touch different paths: the next recording joins them and restates what the
  // merge took from each side.
  const std::string side = append(std::vector<std::string>{first}, {put("e", "side")});
  (void)side;
  record({put("f", "1")});
  expect_as_built("join");
}

// A file written afresh beside the caller: another handle's call meanwhile waits for the write and
// reads the file, and once the handles are gone the file is whole with no temporary left.
TEST_F(RealmSummaryTest, AFileWrittenBesideIsWaitedForAndReadBack) {
  for (int i = 0; i < 40; ++i)
    append(std::nullopt, {put(i % 2 == 0 ? "a" : "b", std::to_string(i))});
  write_summaries_beside(true);
  struct Off {
    ~Off() { write_summaries_beside(false); }
  } off;
  {
    const Repository handle = fresh();
    RealmSummaryStats first;
    const RealmSummaryPtr built = summary(handle, &first);
    EXPECT_TRUE(first.rebuilt);
    EXPECT_TRUE(first.file_written);
    RealmSummaryStats second;
    const RealmSummaryPtr read = summary(fresh(), &second);
    EXPECT_TRUE(second.loaded);
    EXPECT_FALSE(second.rebuilt);
    ASSERT_TRUE(built && read);
    EXPECT_EQ(read->bytes(), built->bytes());
  }
  ASSERT_TRUE(fs::exists(file()));
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  RealmSummaryStats third;
  expect_agrees(*summary(fresh(), &third));
  EXPECT_TRUE(third.loaded);
  EXPECT_EQ(third.opened, 0u);
}

// A record appends one block to the file; lookups see body and blocks alike, and once the
// blocks grow past their share the file is written afresh, sorted, with the same answers.
TEST_F(RealmSummaryTest, RecordsAppendBlocksUntilTheFileIsCompacted) {
  record({put("a", "1"), put("b", "1")});
  RealmSummaryStats stats;
  summary(fresh(), &stats);
  std::string before = slurp(file());
  bool compacted = false;
  for (int i = 0; i < 40; ++i) {
    const std::vector<PendingOp> ops =
        i % 3 == 2 ? std::vector<PendingOp>{remove("b"), put("c", std::to_string(i))}
                   : std::vector<PendingOp>{put("a", std::to_string(i)), put("b", "x")};
    record(ops);
    const std::string now = slurp(file());
    if (now.size() > before.size() && now.starts_with(before)) {
      // Appended: what was there is kept byte for byte.
    } else {
      compacted = true;
      EXPECT_EQ(RealmSummary::parse(now)->block_count(), 0u);
    }
    before = now;
    RealmSummaryPtr s = summary(fresh(), &stats);
    EXPECT_TRUE(stats.loaded);
    EXPECT_EQ(stats.opened, 0u);
    expect_agrees(*s);
    // The same file read by another process: the same summary.
    RealmSummaryPtr parsed = RealmSummary::parse(slurp(file()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->compacted()->bytes(), s->compacted()->bytes());
  }
  EXPECT_TRUE(compacted) << "the blocks were never merged into the body";
}

// A file cut or damaged at any byte is either still a summary of a prefix of the log (a block
// cut short or damaged is left out, and the summary extended past it) or seen as damaged and
// rebuilt: the answers are the same either way.
TEST_F(RealmSummaryTest, CutOrFlippedAtAnyByteGivesTheSameSummary) {
  record({put("a", "1"), put("b", "1")});
  summary(fresh());
  record({put("a", "2"), remove("b")});
  record({put("b", "3")});
  RealmSummaryPtr good = summary(fresh());
  const std::string bytes = slurp(file());
  ASSERT_GE(good->block_count(), 2u) << "the fixture wants a body and blocks after it";
  const std::string expected = good->compacted()->bytes();
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int flip = 0; flip < 2; ++flip) {
      std::string damaged = flip ? bytes : bytes.substr(0, at);
      if (flip) damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      ASSERT_TRUE(platform::write_atomic_cache(file(), damaged).ok());
      RealmSummaryPtr s = summary(fresh());
      ASSERT_TRUE(s) << at;
      ASSERT_EQ(s->compacted()->bytes(), expected) << (flip ? "flipped at " : "cut at ") << at;
      // Whatever the call wrote is read back as the whole summary.
      RealmSummaryStats stats;
      RealmSummaryPtr again = summary(fresh(), &stats);
      ASSERT_EQ(stats.opened, 0u) << at;
      ASSERT_EQ(again->compacted()->bytes(), expected) << at;
    }
  }
}

// A large body is checked a block at a time as lookups read it. Damage is found where it is read:
// that lookup answers as if the entry were absent, the file is removed, the time filters go by
// the index instead, and the next call builds the same summary afresh.
TEST_F(RealmSummaryTest, DamageInALargeBodyIsFoundWhereItIsRead) {
  constexpr std::size_t kChanges = 400;
  for (std::size_t i = 0; i < kChanges; ++i) {
    append(std::nullopt, {put("f" + std::to_string(i % 7), std::to_string(i))});
  }
  const std::string expected = summary(fresh())->compacted()->bytes();
  const std::string bytes = slurp(file());
  ASSERT_GT(bytes.size(), 80u * 1024) << "the body must be large enough to be checked lazily";
  // The changes start right after the 176-byte header; the contents follow the changes (88 bytes
  // each), their orders by id and by time and their runs (4 bytes each per change) and the one
  // head (72 bytes).
  constexpr std::size_t kHeader = 176;
  const std::pair<const char*, std::size_t> damages[] = {
      {"a change", kHeader + 100 * 88 + 3},
      {"a content", kHeader + kChanges * 100 + 72 + 100 * 144 + 3},
  };
  for (const auto& [name, at] : damages) {
    SCOPED_TRACE(name);
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    ASSERT_TRUE(platform::write_atomic_cache(file(), damaged).ok());
    RealmSummaryStats stats;
    RealmSummaryPtr lazy = summary(fresh(), &stats);
    ASSERT_TRUE(lazy);
    EXPECT_TRUE(stats.loaded);
    EXPECT_FALSE(lazy->damaged());

    // The time filter lists every change whatever the summary meets on the way.
    tessal_core::model::ChangeLogQuery since;
    since.since = 0;
    Result<FilteredChanges> all = reveal_changes_filtered(fresh(), since);
    ASSERT_TRUE(all.ok()) << error_text(all.error());
    EXPECT_EQ(all->changes.size(), kChanges);

    // Reading every entry reaches the damage.
    ASSERT_TRUE(platform::write_atomic_cache(file(), damaged).ok());
    lazy = summary(fresh(), &stats);
    ASSERT_TRUE(stats.loaded);
    for (std::size_t i = 0; i < lazy->size(); ++i) (void)lazy->change(i);
    (void)lazy->contents();
    EXPECT_TRUE(lazy->damaged());
    EXPECT_EQ(lazy->compacted(), nullptr);
    EXPECT_FALSE(fs::exists(file()));
    RealmSummaryPtr again = summary(fresh(), &stats);
    EXPECT_TRUE(stats.rebuilt);
    EXPECT_EQ(again->compacted()->bytes(), expected);
    EXPECT_EQ(slurp(file()), expected);
  }
}

// The state of one path at a change, walked back along its ancestry, is the graph's fold; so is
// the walk that opens changes from the log, wherever it settles the state on its own.
TEST_F(RealmSummaryTest, FileStateAtAChangeIsTheGraphsFold) {
  const std::string root = append(std::vector<std::string>{}, {put("a", "1"), put("b", "1")});
  const std::string left = append(std::vector<std::string>{root}, {put("a", "2"), remove("b")});
  const std::string right = append(std::vector<std::string>{root}, {put("b", "3")});
  append(std::vector<std::string>{left, right}, {put("c", "1")});
  append(std::nullopt, {remove("a"), put("a", "4"), put("d", "1")});
  const std::vector<CachedChangeOps> ops = changes(fresh(), public_.id);
  std::vector<tessal_core::read::RealmGraph::Change> copies;
  for (const CachedChangeOps& c : ops) {
    ChangePlaintext plaintext;
    plaintext.parents = c.parents;
    plaintext.recorded_at = c.recorded_at;
    plaintext.ops = c.ops;
    copies.emplace_back(c.id, std::move(plaintext));
  }
  const auto graph = tessal_core::read::RealmGraph::from_changes(std::move(copies));
  std::vector<std::string> ids;
  for (const CachedChangeOps& c : ops) ids.push_back(c.id);
  ids.push_back("txq-" + std::string(64, 'f'));  // no change of the realm
  const RealmSummaryPtr stored = summary(fresh());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const std::string heads[] = {id};
    const auto folded = graph.snapshot_at(heads);
    for (const char* path : {"a", "b", "c", "d", "e"}) {
      SCOPED_TRACE(id + " " + path);
      auto it = folded.find(path);
      const std::optional<tessal_core::read::FoldedFile> expected =
          it == folded.end() ? std::nullopt : std::optional(it->second);
      EXPECT_EQ(file_state_at(ops, id, path), expected);
      Result<WalkedFileState> walked = walk_file_state(fresh(), id, path, 100);
      ASSERT_TRUE(walked.ok()) << error_text(walked.error());
      if (walked->decided) {
        EXPECT_EQ(walked->file, expected);
      }
      // The last change, recorded without parents, leaves paths it does not touch to the table,
      // and so does the join for the paths it does not write (past it the fold order, not the
      // log, decides between its parents); an id of no change settles nothing either.
      const bool known = id != ids.back();
      const bool parentless = known && id == ops.back().id;
      const bool own = parentless && std::string_view(path) != "b" &&
                       std::string_view(path) != "c" && std::string_view(path) != "e";
      const bool joined_elsewhere = known && id == ops[3].id && std::string_view(path) != "c";
      EXPECT_EQ(walked->decided, known && (!parentless || own) && !joined_elsewhere);
      // The summary settles the state where the path's last writer is on the change's straight
      // run, opening that change alone, and where no change ever wrote the path ("e"), opening
      // none.
      if (known) {
        const Result<tessal_core::model::RevealedChange> change = change_details(fresh(), id);
        ASSERT_TRUE(change.ok());
        const std::optional<std::size_t> last = stored->last_change_on(path, i);
        const bool never = std::string_view(path) == "e";
        Result<std::optional<WalkedFileState>> settled =
            summary_file_state(fresh(), change->envelope, path);
        ASSERT_TRUE(settled.ok()) << error_text(settled.error());
        ASSERT_EQ(settled->has_value(), never || (last && *last >= stored->run_start(i)));
        if (*settled) {
          EXPECT_TRUE((*settled)->decided);
          EXPECT_EQ((*settled)->file, expected);
          EXPECT_EQ((*settled)->opened, never ? 0u : 1u);
        }
      }
      // A walk cut short settles only what the change itself did.
      Result<WalkedFileState> first = walk_file_state(fresh(), id, path, 1);
      ASSERT_TRUE(first.ok());
      EXPECT_LE(first->opened, 1u);
      if (first->decided) {
        EXPECT_EQ(first->file, expected);
      }
    }
  }
}

// The walk reads changes before their signatures are checked and checks them all after it: a
// forged change it opened fails it, naming the first forged change in the order the walk opened
// them (the latest first), and one it never reached does not.
TEST_F(RealmSummaryTest, AWalkFailsAtTheFirstForgedChangeItOpened) {
  const std::string root = append(std::vector<std::string>{}, {put("a", "1")});
  const std::string mid = append(std::vector<std::string>{root}, {put("b", "1")});
  const std::string top = append(std::vector<std::string>{mid}, {put("c", "1")});
  const std::string text = log_text();
  struct Case {
    const char* what;
    std::vector<std::string> forged;
    const char* path;
    std::optional<std::string> failing;
  };
  const Case cases[] = {
      {"an ancestor walked through", {mid}, "a", mid},
      {"two forged: the one opened first", {root, mid}, "a", mid},
      {"the change itself", {top}, "c", top},
      {"an ancestor never reached", {mid, root}, "c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log = text;
    for (const std::string& id : c.forged) {
      log = forged(log, text, id, id == top ? root : top);
      ASSERT_FALSE(log.empty());
    }
    ASSERT_TRUE(platform::write_atomic(repo_.log().segment_path(), log).ok());
    fs::remove_all(repo_.store() / "cache");
    Result<WalkedFileState> walked = walk_file_state(fresh(), top, c.path, 100);
    if (c.failing) {
      ASSERT_FALSE(walked.ok());
      EXPECT_EQ(walked.error().message().rfind("change " + *c.failing + " in the record log", 0),
                0u);
    } else {
      ASSERT_TRUE(walked.ok()) << error_text(walked.error());
      EXPECT_TRUE(walked->decided);
    }
  }
}

// Down a long straight history the summary finds the file's last writer and opens it alone, with
// the change asked for: a forged signature on either fails as the walk would, and the bytes
// returned are those the writer put.
TEST_F(RealmSummaryTest, AStraightHistoryOpensOnlyTheWriterAndTheChangeAskedFor) {
  const std::string writer = append(std::vector<std::string>{}, {put("a", "first"), put("n", "0")});
  std::string asked;
  for (int i = 1; i < 40; ++i) asked = append(std::nullopt, {put("n", std::to_string(i))});
  ASSERT_TRUE(summary(fresh()));
  const std::string text = log_text();

  struct Case {
    const char* what;
    std::string forged;
    std::optional<std::string> failing;
  };
  const Case cases[] = {
      {"nothing forged", "", std::nullopt},
      {"the writer", writer, writer},
      {"the change asked for", asked, asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log =
        c.forged.empty() ? text : forged(text, text, c.forged, c.forged == writer ? asked : writer);
    ASSERT_FALSE(log.empty());
    ASSERT_TRUE(platform::write_atomic(repo_.log().segment_path(), log).ok());
    // A forged log of the same length, written in place: the index sidecar would name it as
    // damage before the record check this test is about.
    std::filesystem::remove(repo_.log().segment_index_sidecar_path());
    const Repository handle = fresh();
    const Result<tessal_core::model::RevealedChange> change = change_details(handle, asked);
    if (c.failing == asked) {
      ASSERT_FALSE(change.ok());
    } else {
      ASSERT_TRUE(change.ok()) << error_text(change.error());
      Result<std::optional<WalkedFileState>> settled =
          summary_file_state(handle, change->envelope, "a");
      if (c.failing) {
        ASSERT_FALSE(settled.ok());
        EXPECT_EQ(settled.error().message().rfind("change " + *c.failing + " in the record log", 0),
                  0u);
      } else {
        ASSERT_TRUE(settled.ok() && settled->has_value());
        EXPECT_EQ((*settled)->opened, 1u);
      }
    }
    Result<FileAtChange> file = file_bytes_at_change(handle, asked, repo_.root() / "a");
    if (c.failing) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message().rfind("change " + *c.failing + " in the record log", 0), 0u);
    } else {
      ASSERT_TRUE(file.ok()) << error_text(file.error());
      ASSERT_TRUE(file->bytes);
      EXPECT_EQ(std::string(file->bytes->begin(), file->bytes->end()), "first");
    }
  }
}

}  // namespace
}  // namespace txq::repo
