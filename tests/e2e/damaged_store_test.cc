// Stores damaged under the client: a record log cut short, grown by garbage or changed in place,
// and caches with flipped bits. A damaged log is named (the file, what the store recorded, the way
// out) and refused by every command that would read or build on it; nothing records or pushes on
// it, and the verifier reports it. A damaged cache is rebuilt, never believed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kLog[] = ".txq/segments/000000.txqs";

class DamagedStoreE2e : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    make_origin("a");
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    // Work after the push: the log's last records are not on the server yet.
    write_file(at("a") / "README", "hello again\n");
    ok("a", {"record", "-m", "Again", "README"});
    ok("a", {"status"});
    log_ = read_file(at("a") / kLog);
  }

  std::vector<std::string> lines() const { return lines_of(log_); }

  std::string log_;
};

TEST_F(DamagedStoreE2e, ADamagedLogIsNamedAndNothingRecordsOrPushesOnIt) {
  const std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 4u);
  struct Case {
    const char* name;
    std::function<std::string()> damaged;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"emptied", [] { return std::string(); }, "holds 0 bytes"},
      {"cut at a record boundary",
       [&] { return joined(std::vector<std::string>(all.begin(), all.end() - 1)); },
       "records were cut off"},
      {"cut mid-line", [&] { return log_.substr(0, log_.size() - 40); }, "records were cut off"},
      {"garbage appended", [&] { return log_ + "\xff\xfe garbage\n"; },
       "at byte " + std::to_string(log_.size())},
      {"one byte flipped",
       [&] {
         std::string text = log_;
         const std::size_t at = text.rfind("\"signature\":\"") + 14;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         return text;
       },
       "changed in place"},
      {"two records swapped",
       [&] {
         std::vector<std::string> swapped = all;
         std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
         return joined(swapped);
       },
       "changed in place"},
  };
  // What the server holds: its records and push logs (its caches may be written by a session that
  // then fails).
  auto held = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(server())) {
      const std::string name = e.path().filename().string();
      if (name == "segment.txqs" || name == "log.jsonl")
        out[e.path().string()] = read_file(e.path());
    }
    return out;
  };
  const auto server_before = held();
  write_file(at("a") / "new.txt", "not to be recorded\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at("a") / kLog, c.damaged());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"log"}, {"record", "-m", "x", "--all"}, {"push"}, {"fetch"}}) {
      Result r = in("a", args);
      EXPECT_EQ(r.status, 8) << testing_join(args) << r.err;
      EXPECT_THAT(r.err, HasSubstr("000000.txqs")) << testing_join(args);
      EXPECT_THAT(r.err, HasSubstr(c.says)) << testing_join(args);
    }
    // Nothing was recorded, and the server holds what it held.
    EXPECT_EQ(read_file(at("a") / kLog), c.damaged());
    EXPECT_EQ(held(), server_before);
    Result verified = in("a", {"verify"});
    EXPECT_NE(verified.status, 0) << verified.out;
    EXPECT_THAT(verified.out + verified.err, HasSubstr("000000.txqs"));
    // The way out the message names: the log put back.
    write_file(at("a") / kLog, log_);
    Result status = in("a", {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("new.txt"));
  }
}

TEST_F(DamagedStoreE2e, AFlippedBitInAnyCacheIsRebuiltNeverBelieved) {
  // A tree with an edit, a new file and a file left as it was: what status and log say of it,
  // with every cache in place, is what they must say after any one bit of any cache flipped.
  write_file(at("a") / "README", "edited\n");
  write_file(at("a") / "new.txt", "new\n");
  const std::string status = ok("a", {"status"});
  const std::string log = ok("a", {"log"});
  ASSERT_THAT(status, HasSubstr("new.txt"));
  const fs::path cache = at("a") / ".txq/cache";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(cache)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 4u);
  std::mt19937 rng(85);
  for (const fs::path& file : files) {
    const std::string clean = read_file(file);
    if (clean.empty()) continue;
    // The JSON caches of a view's files and of the tree's stamps are the ones whose damage
    // still reads as JSON; the others are flipped a few times each.
    const std::string name = file.filename().string();
    const bool json = name.starts_with("view-") || name.starts_with("worktree");
    for (int k = 0; k < (json ? 25 : 4); ++k) {
      std::string flipped = clean;
      const std::size_t at_byte = rng() % flipped.size();
      flipped[at_byte] = static_cast<char>(flipped[at_byte] ^ (1 << (rng() % 8)));
      write_file(file, flipped);
      SCOPED_TRACE(file.filename().string() + " byte " + std::to_string(at_byte));
      Result s = in("a", {"status"});
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(s.out, status);
      Result l = in("a", {"log"});
      EXPECT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.out, log);
      write_file(file, clean);
    }
  }
}

// A server realm whose segment lost records its push log certifies: no clone, fetch or push goes
// on as if it were a shorter history, and once the segment is back everything works again.
TEST_F(DamagedStoreE2e, AServerRealmCutBackIsRefusedByEveryoneWhoReadsIt) {
  ok("a", {"push"});
  write_file(at("a") / "README", "third\n");
  ok("a", {"record", "-m", "Third", "README"});
  ok("a", {"push"});
  const std::string id = repo_id("a");
  std::string realm;
  for (const auto& e : fs::directory_iterator(server() / "repos" / id / "realms")) {
    if (read_file(e.path() / "realm.json").find("\"public\"") != std::string::npos) {
      realm = e.path().filename().string();
    }
  }
  ASSERT_FALSE(realm.empty());
  const fs::path segment = realm_dir(id, realm) / "segment.txqs";
  const fs::path log = realm_dir(id, realm) / "log.jsonl";
  const std::string whole = read_file(segment);
  const std::vector<std::string> all = lines_of(whole);
  ASSERT_GE(all.size(), 6u);
  const std::string log_before = read_file(log);
  struct Case {
    const char* name;
    std::optional<std::string> segment;  // none: the file is gone
  };
  const std::vector<Case> cases = {
      {"cut at the last record boundary",
       joined(std::vector<std::string>(all.begin(), all.end() - 1))},
      {"cut to its first half",
       joined(std::vector<std::string>(all.begin(), all.begin() + all.size() / 2))},
      {"emptied", std::string()},
      {"removed", std::nullopt},
  };
  write_file(at("a") / "new.txt", "pushed onto a damaged realm\n");
  ok("a", {"record", "-m", "New", "new.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.segment) {
      write_file(segment, *c.segment);
    } else {
      fs::remove(segment);
    }
    const fs::path fresh = dir_.path() / "fresh";
    Result cloned = txq(dir_.path(), {"clone", local_url(id), "fresh"}, env());
    EXPECT_EQ(cloned.status, 8) << cloned.out << cloned.err;
    EXPECT_FALSE(fs::exists(fresh / "README"));
    fs::remove_all(fresh);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"fetch"}, {"push"}}) {
      Result r = in("a", args);
      EXPECT_EQ(r.status, 8) << testing_join(args) << r.out << r.err;
      for (const Result& refused : {r, cloned}) {
        EXPECT_THAT(refused.err, HasSubstr("realm " + realm + " is damaged on the server"));
        EXPECT_THAT(refused.err, HasSubstr("from a backup"));
      }
    }
    // The push neither certified nor stored anything on the damaged realm.
    EXPECT_EQ(read_file(log), log_before);
    if (c.segment) {
      EXPECT_EQ(read_file(segment), *c.segment);
    }
    // The way out: the segment put back.
    write_file(segment, whole);
    Result again = txq(dir_.path(), {"clone", local_url(id), "fresh"}, env());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(fresh / "README"), "third\n");
    fs::remove_all(fresh);
  }
  ok("a", {"push"});
  ok("a", {"fetch"});
}

}  // namespace
}  // namespace txq::e2e
