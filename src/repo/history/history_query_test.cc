#include "repo/history/history_query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/read/open.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using tessal_core::model::ChangeLogQuery;
using testing::error_text;
using testing::HistoryStore;
using testing::put;
using testing::remove;
using testing::slurp;

// One change as a plain read of the log finds it: every line parsed, every change opened.
struct WalkedChange {
  std::string id;
  std::string realm_id;
  ChangePlaintext plaintext;
};

PendingOp renamed(std::string path, std::string_view text, std::string from) {
  PendingOp op = put(std::move(path), text);
  std::get<PendingFile>(op).renamed_from = std::move(from);
  return op;
}

// The caches' answers against a walk of the log, over two realms with a branch and its merge, a
// rename and deletes: with the caches as the commands left them, with them deleted, and with them
// damaged, each through a handle that has nothing in memory.
class HistoryQueryTest : public HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    auto docs = create_realm_with_kind(repo_, "docs", RealmKind::Public);
    ASSERT_TRUE(docs.ok()) << error_text(docs.error());
    docs_ = *docs;
    c1_ = append(public_, std::vector<std::string>{}, {put("a", "a1"), put("b", "b1")}, 100);
    c2_ = append(public_, std::nullopt, {put("a", "a2")}, 200);
    d1_ = append(docs_, std::vector<std::string>{}, {put("a", "docs-a1")}, 150);
    c3_ = append(public_, std::vector<std::string>{c1_}, {put("b", "b2")}, 300);
    c4_ = append(public_, std::vector<std::string>{c2_, c3_},
                 {renamed("c", "b2", "b"), remove("b")}, 400);
    d2_ = append(docs_, std::nullopt, {put("a", "docs-a2")}, 450);
    c5_ = append(public_, std::nullopt, {remove("a")}, 500);
  }

  std::string append(const RealmManifest& realm, std::optional<std::vector<std::string>> parents,
                     std::vector<PendingOp> ops, std::int64_t at) {
    return append_change(realm, std::move(parents), std::move(ops), at);
  }

  std::vector<WalkedChange> walk() const {
    std::vector<WalkedChange> out;
    auto records = repo_.log().segment_records();
    EXPECT_TRUE(records.ok()) << error_text(records.error());
    if (!records.ok()) return out;
    for (const auto& record : *records) {
      const auto* change = std::get_if<ChangeEnvelope>(&record);
      if (change == nullptr) continue;
      auto plaintext = tessal_core::read::open_change(*change, keys(change->realm_id));
      EXPECT_TRUE(plaintext.ok()) << error_text(plaintext.error());
      out.push_back({change->id, change->realm_id, std::move(plaintext).value()});
    }
    return out;
  }

  // The content id of path at a change by the walk: the last operation on it, in log order,
  // among the change and its ancestors (a change without parents listed follows the change of its
  // realm before it).
  static std::optional<std::string> walked_state(const std::vector<WalkedChange>& log,
                                                 const std::string& at, const std::string& path) {
    std::map<std::string, std::vector<std::string>> parents;
    std::map<std::string, std::string> previous;  // realm id -> its last change so far
    for (const WalkedChange& c : log) {
      parents[c.id] = c.plaintext.parents.value_or(
          previous.contains(c.realm_id) ? std::vector<std::string>{previous[c.realm_id]}
                                        : std::vector<std::string>{});
      previous[c.realm_id] = c.id;
    }
    std::set<std::string> ancestors;
    std::vector<std::string> todo{at};
    while (!todo.empty()) {
      const std::string id = todo.back();
      todo.pop_back();
      if (!ancestors.insert(id).second) continue;
      for (const std::string& p : parents[id]) todo.push_back(p);
    }
    std::optional<std::string> state;
    for (const WalkedChange& c : log) {
      if (!ancestors.contains(c.id)) continue;
      for (const ChangeOp& op : c.plaintext.ops) {
        if (const auto* p = std::get_if<PutFile>(&op); p != nullptr && p->path == path) {
          state = p->content_id;
        } else if (const auto* d = std::get_if<DeleteFile>(&op); d != nullptr && d->path == path) {
          state.reset();
        }
      }
    }
    return state;
  }

  // Every answer of the query against the walk.
  void expect_answers(const HistoryQuery& query) {
    const std::vector<WalkedChange> log = walk();
    ASSERT_EQ(log.size(), 7u);

    // A realm's changes with their operations, in log order.
    for (const RealmManifest* realm : {&public_, &docs_}) {
      SCOPED_TRACE(realm->name);
      auto listed = query.realm_changes(realm->id);
      ASSERT_TRUE(listed.ok()) << error_text(listed.error());
      std::vector<WalkedChange> expected;
      for (const WalkedChange& c : log) {
        if (c.realm_id == realm->id) expected.push_back(c);
      }
      ASSERT_EQ((*listed)->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((**listed)[i].id, expected[i].id);
        EXPECT_EQ((**listed)[i].parents, expected[i].plaintext.parents);
        EXPECT_EQ((**listed)[i].recorded_at, expected[i].plaintext.recorded_at);
        EXPECT_EQ((**listed)[i].ops, expected[i].plaintext.ops);
      }
    }

    // Changes by time, in log order across realms; and by path, following the rename back.
    struct TimeCase {
      std::optional<std::int64_t> since, until;
    };
    for (const TimeCase& t : {TimeCase{200, 450}, TimeCase{std::nullopt, 150},
                              TimeCase{401, std::nullopt}, TimeCase{600, std::nullopt}}) {
      SCOPED_TRACE(std::to_string(t.since.value_or(-1)) + ".." +
                   std::to_string(t.until.value_or(-1)));
      ChangeLogQuery q;
      q.since = t.since;
      q.until = t.until;
      auto found = query.changes(q);
      ASSERT_TRUE(found.ok()) << error_text(found.error());
      std::vector<std::string> got, expected;
      for (const auto& c : found->changes) got.push_back(c.envelope.id);
      for (const WalkedChange& c : log) {
        if ((!t.since || c.plaintext.recorded_at >= *t.since) &&
            (!t.until || c.plaintext.recorded_at <= *t.until)) {
          expected.push_back(c.id);
        }
      }
      EXPECT_EQ(got, expected);
    }
    ChangeLogQuery by_path;
    by_path.path = "c";
    by_path.realm = "public";
    auto traced = query.changes(by_path);
    ASSERT_TRUE(traced.ok()) << error_text(traced.error());
    std::vector<std::string> traced_ids;
    for (const auto& c : traced->changes) traced_ids.push_back(c.envelope.id);
    EXPECT_EQ(traced_ids, (std::vector<std::string>{c1_, c3_, c4_}));
    EXPECT_EQ(traced->path_then, (PathThenMap{{c1_, "b"}, {c3_, "b"}}));

    // A change by a prefix of its id.
    auto one = query.change(c3_.substr(0, 20));
    ASSERT_TRUE(one.ok()) << error_text(one.error());
    EXPECT_EQ(one->envelope.id, c3_);
    EXPECT_EQ(one->plaintext, log[3].plaintext);

    // A path's last writer at a change, by the graph: c3 branches off before c2 wrote a.
    std::map<std::string, std::string> text_of;  // content id -> the bytes put
    for (const WalkedChange& c : log) {
      for (const ChangeOp& op : c.plaintext.ops) {
        const auto* p = std::get_if<PutFile>(&op);
        if (p == nullptr) continue;
        auto bytes =
            query.content({c.realm_id, p->content_id, p->plaintext_blake3, p->byte_len, p->path});
        ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
        text_of[p->content_id] = std::string(bytes->begin(), bytes->end());
      }
    }
    const std::string paths[] = {"a", "b", "c"};
    for (const WalkedChange& c : log) {
      for (const std::string& path : paths) {
        SCOPED_TRACE(path + " at change " + c.id);
        auto file = query.file_at(c.id, repo_.root() / path);
        ASSERT_TRUE(file.ok()) << error_text(file.error());
        const std::optional<std::string> expected = walked_state(log, c.id, path);
        ASSERT_EQ(file->bytes.has_value(), expected.has_value());
        if (expected) {
          EXPECT_EQ(std::string(file->bytes->begin(), file->bytes->end()), text_of.at(*expected));
        }
      }
    }
    auto at_c3 = query.file_at(c3_, repo_.root() / "a");
    ASSERT_TRUE(at_c3.ok());
    EXPECT_EQ(std::string(at_c3->bytes->begin(), at_c3->bytes->end()), "a1");

    // Each path's last writer in its realm now, by log order: what a recording deltas against.
    struct Writer {
      const RealmManifest* realm;
      std::string path;
      std::optional<std::string> text;
    };
    for (const Writer& w : {Writer{&public_, "a", std::nullopt},
                            Writer{&public_, "b", std::nullopt}, Writer{&public_, "c", "b2"},
                            Writer{&docs_, "a", "docs-a2"}, Writer{&docs_, "c", std::nullopt}}) {
      SCOPED_TRACE(w.realm->name + ":" + w.path);
      const DeltaBaseSource source = query.last_writers(w.realm->id);
      const std::optional<DeltaBase> base = query.delta_base(source, w.path);
      ASSERT_EQ(base.has_value(), w.text.has_value());
      if (!base) continue;
      EXPECT_EQ(std::string(base->bytes.begin(), base->bytes.end()), *w.text);
      EXPECT_EQ(text_of.at(base->content_id), *w.text);
    }

    // A content by id held to the operation that names it.
    const PutFile& put_c = std::get<PutFile>(log[4].plaintext.ops[0]);
    auto wrong =
        query.content({public_.id, put_c.content_id, std::string(64, '0'), put_c.byte_len, "c"});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "content hash mismatch for c");
    auto missing =
        query.content({public_.id, "txq-nothing", put_c.plaintext_blake3, std::nullopt, "c"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing content record txq-nothing");
  }

  fs::path cache_dir() const { return repo_.store() / kCacheDirName; }

  // Every cache file rewritten by `damage`.
  void damage_caches(const std::function<std::string(std::string)>& damage) {
    for (const auto& entry : fs::directory_iterator(cache_dir())) {
      if (!entry.is_regular_file()) continue;
      ASSERT_TRUE(platform::write_atomic_cache(entry.path(), damage(slurp(entry.path()))).ok());
    }
  }

  RealmManifest docs_;
  std::string c1_, c2_, c3_, c4_, c5_, d1_, d2_;
};

TEST_F(HistoryQueryTest, AnswersAsTheLogWhateverStateTheCachesAreIn) {
  // Every question asked once leaves the caches as the commands do.
  const Repository first = fresh();
  expect_answers(HistoryQuery(first));
  ASSERT_TRUE(fs::exists(cache_dir()));
  std::size_t cache_files = 0;
  for (const auto& entry : fs::directory_iterator(cache_dir()))
    cache_files += entry.is_regular_file();
  ASSERT_GT(cache_files, 0u);

  struct State {
    const char* name;
    std::function<void()> make;
  };
  const State states[] = {
      {"caches in place", [] {}},
      {"caches deleted", [this] { fs::remove_all(cache_dir()); }},
      {"cache files cut short",
       [this] { damage_caches([](std::string b) { return b.substr(0, b.size() / 2); }); }},
      {"cache files emptied", [this] { damage_caches([](std::string) { return std::string(); }); }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    // Each state starts from caches as the commands leave them.
    const Repository before = fresh();
    expect_answers(HistoryQuery(before));
    state.make();
    const Repository handle = fresh();
    expect_answers(HistoryQuery(handle));
    // Asked again through the same handle: from whatever the first round left in memory.
    expect_answers(HistoryQuery(handle));
  }
}

// A byte flipped in the middle of one cache file at a time: each file on its own, so that a
// cache trusted with wrong contents is named. A flip that leaves valid JSON in the record log's
// index cache (a letter of an entry's realm id) was once believed: the second realm then listed
// one of its two changes, and the operations table built on that index was written back with
// the loss.
TEST_F(HistoryQueryTest, AByteFlippedInOneCacheFileChangesNoAnswer) {
  const Repository first = fresh();
  expect_answers(HistoryQuery(first));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cache_dir())) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Repository before = fresh();
    expect_answers(HistoryQuery(before));
    if (!fs::exists(file)) continue;
    std::string bytes = slurp(file);
    if (bytes.empty()) continue;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    ASSERT_TRUE(platform::write_atomic_cache(file, bytes).ok());
    const Repository handle = fresh();
    expect_answers(HistoryQuery(handle));
  }
}

}  // namespace
}  // namespace txq::repo
