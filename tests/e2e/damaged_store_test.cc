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

// One damaged record of a log long enough that the damage lies outside what the open checks:
// every line flipped in its ciphertext, so that its bytes no longer give its id.
std::string with_damaged_line(const std::string& log, std::size_t index) {
  std::vector<std::string> all = lines_of(log);
  std::string& line = all.at(index);
  const std::size_t at = line.find("\"ciphertext\":\"") + 14;
  line[at] = line[at] == 'A' ? 'B' : 'A';
  return joined(all);
}

class RepairE2e : public DamagedStoreE2e {
 protected:
  void SetUp() override {
    DamagedStoreE2e::SetUp();
    // A file long enough that the records before it lie outside the tail the open checks.
    std::mt19937 rng(85);
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "0123456789abcdef"[rng() % 16];
    write_file(at("a") / "big.txt", big);
    ok("a", {"record", "-m", "Big", "big.txt"});
    ok("a", {"push"});
    status_ = ok("a", {"status"});
    log_ = read_file(at("a") / kLog);
  }

  std::size_t line_of(const std::string& needle) const {
    const std::vector<std::string> all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(needle) != std::string::npos) return i;
    }
    ADD_FAILURE() << needle;
    return 0;
  }
  std::string id_at(std::size_t index) const {
    const std::string line = lines().at(index);
    const std::size_t at = line.find("\"id\":\"") + 6;
    return line.substr(at, line.find('"', at) - at);
  }

  std::string status_;
};

// A damaged record that the remote holds comes back from it, by `verify --repair` wherever it lies
// and by `fetch` where the open itself finds the log changed; the log is then byte for byte the
// one written, and every command reads it again.
TEST_F(RepairE2e, ADamagedRecordIsReplacedWithTheRemotesCopy) {
  const std::vector<std::string> all = lines();
  struct Case {
    const char* name;
    std::size_t line;
    std::vector<std::string> meets;  // a command that reads the record, and what it says
    int code;
    std::string says;
    std::vector<std::string> repair;
  };
  const std::vector<Case> cases = {
      {"a change deep in the log", 1, {"status"}, 8, "txq verify --repair", {"verify", "--repair"}},
      // Nothing but the verifier reads an old version's content.
      {"a content deep in the log", 0, {"verify"}, 9, "has invalid id", {"verify", "--repair"}},
      {"the last record, which the open checks",
       all.size() - 1,
       {"status"},
       8,
       "txq fetch",
       {"fetch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = id_at(c.line);
    write_file(at("a") / kLog, with_damaged_line(log_, c.line));
    Result met = in("a", c.meets);
    EXPECT_EQ(met.status, c.code) << met.err;
    // The open's own check knows the log changed, not which record.
    if (c.says != "txq fetch") {
      EXPECT_THAT(met.out + met.err, HasSubstr(id));
    }
    EXPECT_THAT(met.out + met.err, HasSubstr(c.says));
    Result repaired = in("a", c.repair);
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_THAT(repaired.err, HasSubstr("replaced the damaged record " + id));
    EXPECT_EQ(read_file(at("a") / kLog), log_);
    EXPECT_EQ(ok("a", {"status"}), status_);
    EXPECT_EQ(in("a", {"verify"}).status, 0);
    EXPECT_EQ(ok("a", {"verify", "--repair"}), ok("a", {"verify"})) << "nothing left to repair";
  }
}

// A record no remote can give back is named with the way out, and nothing changes.
TEST_F(RepairE2e, ARecordTheRemoteCannotGiveBackIsNamedAndNothingChanges) {
  write_file(at("a") / "late.txt", "never pushed\n");
  ok("a", {"record", "-m", "Late", "late.txt"});
  const std::string whole = read_file(at("a") / kLog);
  const std::size_t last = lines_of(whole).size() - 1;
  struct Case {
    const char* name;
    std::size_t line;
    std::vector<std::string> repair;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"never pushed", last, {"fetch"}, "does not hold it"},
      {"never pushed, by verify", last, {"verify", "--repair"}, "does not hold it"},
      {"no such remote", 1, {"verify", "--repair", "--remote", "backup"}, "unknown remote backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = with_damaged_line(whole, c.line);
    write_file(at("a") / kLog, damaged);
    Result r = in("a", c.repair);
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    const std::string line = lines_of(whole)[c.line];
    const std::size_t id_at = line.find("\"id\":\"") + 6;
    EXPECT_THAT(r.err, HasSubstr("record " + line.substr(id_at, 68)));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr("clone the repository again"));
    EXPECT_EQ(read_file(at("a") / kLog), damaged);
    EXPECT_FALSE(fs::exists(at("a") / ".txq/withheld"));
  }
}

// The repair killed at every flush, rename and removal it makes: the next command finds the old
// damaged log or the repaired one, never a mixture, and a repair run again finishes the work.
TEST_F(RepairE2e, ARepairKilledAtAnyStepIsFinishedByTheNext) {
  if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
    GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
  }
  const std::string damaged = with_damaged_line(log_, 1);
  for (const std::string syscall : {"fdatasync", "fsync", "rename", "unlink"}) {
    for (int n = 1;; ++n) {
      write_file(at("a") / kLog, damaged);
      fs::remove_all(at("a") / ".txq/withheld");
      Result r = run(at("a"), killed_at(syscall, n, TXQ_BIN, {"verify", "--repair"}), env());
      const bool killed = r.status < 0;
      SCOPED_TRACE(syscall + " #" + std::to_string(n));
      const std::string now = read_file(at("a") / kLog);
      EXPECT_TRUE(now == damaged || now == log_) << "the log is neither the old nor the new one";
      Result again = in("a", {"verify", "--repair"});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(read_file(at("a") / kLog), log_);
      EXPECT_FALSE(fs::exists(at("a") / ".txq/log-rewrite.json"));
      EXPECT_EQ(ok("a", {"status"}), status_);
      std::size_t kept = 0;
      for (const auto& e : fs::directory_iterator(at("a") / ".txq/withheld")) {
        EXPECT_FALSE(e.path().filename().string().find(".tmp-") != std::string::npos);
        ++kept;
      }
      EXPECT_EQ(kept, 1u) << "the damaged line is kept once";
      if (!killed || ::testing::Test::HasFailure()) break;
      ASSERT_LT(n, 200) << "a kill that never stops";
    }
  }
}

// Every cache of a clone that fetches, damaged in each way a cache can be: cut short, a bit
// flipped, swapped for another store's, or left from an older log. Each is rebuilt or passed over,
// never believed: status, log and a fetch that has something to bring say what they say with
// every cache whole.
TEST_F(DamagedStoreE2e, EveryCacheDamagedAnyWayIsRebuiltNeverTrusted) {
  ok("a", {"push"});
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), "b"}, env()).status, 0);
  ok("b", {"status"});
  const fs::path cache = at("b") / ".txq/cache";
  const fs::path older = dir_.path() / "older-cache";
  fs::copy(cache, older, fs::copy_options::recursive);
  write_file(at("a") / "README", "second\n");
  ok("a", {"record", "-m", "Second", "README"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  ok("b", {"status"});
  ok("b", {"log"});
  write_file(at("a") / "README", "third\n");
  ok("a", {"record", "-m", "Third", "README"});
  ok("a", {"push"});
  const fs::path saved = dir_.path() / "b-saved";
  fs::copy(at("b"), saved, fs::copy_options::recursive);
  const std::string status = ok("b", {"status"});
  ok("b", {"fetch"});
  const std::string fetched_log = ok("b", {"log"});
  ASSERT_THAT(fetched_log, HasSubstr("Third"));
  auto restore = [&] {
    fs::remove_all(at("b"));
    fs::copy(saved, at("b"), fs::copy_options::recursive);
  };
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(saved / ".txq/cache")) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const char* expected : {"sync-marks.json", "sync-digests.json", "segment-index.bin"}) {
    EXPECT_THAT(names, ::testing::Contains(std::string(expected)));
  }
  std::mt19937 rng(91);
  for (const std::string& name : names) {
    const std::string clean = read_file(saved / ".txq/cache" / name);
    std::string flipped = clean;
    for (int k = 0; k < 3 && !flipped.empty(); ++k) {
      flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
    }
    struct Damage {
      const char* how;
      std::optional<std::string> bytes;  // none: the case does not apply to this file
    };
    auto other = [&](const fs::path& dir) -> std::optional<std::string> {
      if (!fs::exists(dir / name)) return std::nullopt;
      return read_file(dir / name);
    };
    const std::vector<Damage> damages = {
        {"cut short", clean.substr(0, clean.size() / 2)},
        {"bits flipped", flipped},
        {"another store's", other(at("a") / ".txq/cache")},
        {"from an older log", other(older)},
    };
    for (const Damage& d : damages) {
      if (!d.bytes) continue;
      SCOPED_TRACE(name + ", " + d.how);
      restore();
      write_file(at("b") / ".txq/cache" / name, *d.bytes);
      Result s = in("b", {"status"});
      // The index sidecar is the store's witness of its log's length and names its store:
      // another store's (which clones' shared first records do not tell apart) is named, with
      // removing it as the way out.
      if (name == "segment-index.bin" && std::string_view(d.how) == "another store's") {
        EXPECT_EQ(s.status, 8) << s.err;
        EXPECT_THAT(s.err, HasSubstr(name + " was copied from another store"));
        EXPECT_THAT(s.err, HasSubstr("Remove it"));
        fs::remove(at("b") / ".txq/cache" / name);
        s = in("b", {"status"});
      }
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(s.out, status);
      Result f = in("b", {"fetch"});
      EXPECT_EQ(f.status, 0) << f.err;
      EXPECT_EQ(ok("b", {"log"}), fetched_log);
    }
  }
}

// The store id the caches that witness the log's length name, damaged: a new one replaces it and
// those caches are made again, and nothing a command says changes.
TEST_F(DamagedStoreE2e, ADamagedStoreIdIsMadeAgain) {
  const fs::path id_file = at("a") / ".txq/store-id";
  ASSERT_TRUE(fs::exists(id_file));
  const std::string status = ok("a", {"status"});
  const std::string log = ok("a", {"log"});
  const std::string clean = read_file(id_file);
  std::mt19937 rng(85);
  for (const std::string& damaged : {clean.substr(0, clean.size() / 2), std::string("store-x\n"),
                                     std::string(clean).replace(rng() % 40, 1, "Z")}) {
    SCOPED_TRACE(damaged);
    write_file(id_file, damaged);
    for (int twice = 0; twice < 2; ++twice) {
      Result s = in("a", {"status"});
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(s.out, status);
      EXPECT_EQ(ok("a", {"log"}), log);
    }
    EXPECT_NE(read_file(id_file), damaged);
    EXPECT_TRUE(fs::exists(at("a") / ".txq/cache/segment-index.bin"));
  }
}

// A fetch grows the log without moving the working tree, so the tree's base does not know the log
// grew: the sync marks the fetch kept do, and the open holds the log to them as to the others.
TEST_F(DamagedStoreE2e, ALogCutBackSinceTheLastFetchIsNamedByTheSyncMarks) {
  ok("a", {"push"});
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), "b"}, env()).status, 0);
  const std::string cloned = read_file(at("b") / kLog);
  write_file(at("a") / "README", "second\n");
  ok("a", {"record", "-m", "Second", "README"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  const std::string fetched = read_file(at("b") / kLog);
  ASSERT_GT(fetched.size(), cloned.size());
  ASSERT_TRUE(fs::exists(at("b") / ".txq/cache/sync-marks.json"));
  // The log put back from before the fetch, with the index caches gone (they may be removed at
  // any time): only the marks remember the longer log.
  write_file(at("b") / kLog, cloned);
  fs::remove(at("b") / ".txq/cache/segment-index.bin");
  fs::remove(at("b") / ".txq/cache/segment-index.json");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"log"}, {"record", "-m", "x", "--all"}, {"push"}, {"fetch"}}) {
    Result r = in("b", args);
    EXPECT_EQ(r.status, 8) << testing_join(args) << r.err;
    EXPECT_THAT(r.err, HasSubstr("sync-marks.json recorded it at")) << testing_join(args);
    EXPECT_THAT(r.err, HasSubstr("records were cut off")) << testing_join(args);
  }
  EXPECT_EQ(read_file(at("b") / kLog), cloned);
  write_file(at("b") / kLog, fetched);
  ok("b", {"status"});
  EXPECT_THAT(ok("b", {"log"}), HasSubstr("Second"));
}

// A local realm's key is only ever in its own clone: a keychain without it is damage, which verify
// names with the way out (this clone's own backup), and that way out brings the records back.
TEST_F(DamagedStoreE2e, ALocalRealmWithoutItsKeyIsNamedWithTheWayBack) {
  write_file(at("a") / "notes.txt", "mine alone\n");
  ok("a", {"record", "-m", "Notes", "--realm", "local", "notes.txt"});
  const fs::path backup = dir_.path() / "keys.backup";
  const Env pass = {{"TXQ_BACKUP_PASSPHRASE", "local words"}};
  ok("a", {"keychain", "backup", "export", backup.string()}, pass);
  ok("a", {"view", "create", "mine", "--realm", "public"});
  ok("a", {"view", "create", "with-local", "--realm", "public", "--realm", "local"});
  EXPECT_THAT(in("a", {"status"}).err, ::testing::Not(HasSubstr("is damaged")));
  const fs::path keychain = at("a") / ".txq/keychain.json";
  const std::string whole = read_file(keychain);
  // The local realm's entry taken out of the keychain, which stays valid JSON.
  ASSERT_EQ(run(dir_.path(), {"python3", "-c",
                              "import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
                              "d['realms']={k:v for k,v in d['realms'].items() "
                              "if v['realm_name']!='local'}; json.dump(d,open(p,'w'),indent=2)",
                              keychain.string()})
                .status,
            0);
  ASSERT_NE(read_file(keychain), whole);
  Result verified = in("a", {"verify"});
  EXPECT_NE(verified.status, 0) << verified.out;
  const std::string said = verified.out + verified.err;
  EXPECT_THAT(said, HasSubstr("realm local ("));
  EXPECT_THAT(said, HasSubstr("is damaged: its key is missing from"));
  EXPECT_THAT(said, HasSubstr("txq keychain backup import"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("a member's bundle")));
  // log names it too, as damage with the same way back, not as a grant this clone lacks.
  Result logged = in("a", {"log"});
  EXPECT_THAT(logged.err, HasSubstr("warning: skipping realm local: no local key (this clone's"));
  EXPECT_THAT(logged.err, HasSubstr("txq keychain backup import FILE"));
  Result shown = in("a", {"cat", "notes.txt"});
  EXPECT_NE(shown.status, 0);
  EXPECT_THAT(shown.err, HasSubstr("not present in your reach; realm local ("));
  // status says so in the reach and in a view of other realms alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--view", "mine"}}) {
    Result listed = in("a", args);
    EXPECT_THAT(listed.err, HasSubstr("warning: realm local (")) << args.back();
    EXPECT_THAT(listed.err, HasSubstr("record refuses until the key is back")) << args.back();
  }
  // A view that holds the local realm cannot be shown: refused as damage, with the way back.
  Result with_local = in("a", {"status", "--view", "with-local"});
  EXPECT_EQ(with_local.status, 8) << with_local.out << with_local.err;
  EXPECT_THAT(with_local.err, HasSubstr("realm local ("));
  EXPECT_THAT(with_local.err, HasSubstr("txq keychain backup import FILE"));
  // Its file looks new here, and recording it would put it into the public realm: refused, with
  // the log as it was.
  const std::string segment = read_file(at("a") / ".txq/segments/000000.txqs");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"record", "--all", "-m", "Leak"},
        std::vector<std::string>{"record", "-m", "Leak", "notes.txt"}}) {
    Result recorded = in("a", args);
    EXPECT_NE(recorded.status, 0) << recorded.out;
    EXPECT_THAT(recorded.err, HasSubstr("realm local ("));
    EXPECT_THAT(recorded.err, HasSubstr("nothing was recorded"));
  }
  EXPECT_EQ(read_file(at("a") / ".txq/segments/000000.txqs"), segment);
  // The way out named: the backup of this clone gives the local realm's key back.
  Result imported = in("a", {"keychain", "backup", "import", backup.string()}, pass);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(in("a", {"verify"}).status, 0);
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "mine alone\n");
  EXPECT_THAT(in("a", {"status"}).err, ::testing::Not(HasSubstr("is damaged")));
}

// A server realm put back, segment and push log together, from a copy older than this clone's last
// fetch: the server cannot tell, but the clone remembers where the segment stood, and refuses.
TEST_F(DamagedStoreE2e, ARemoteSegmentShorterThanAtTheLastFetchIsRefused) {
  ok("a", {"fetch"});
  const fs::path older = dir_.path() / "server-older";
  fs::copy(server(), older, fs::copy_options::recursive);
  ok("a", {"push"});
  ok("a", {"fetch"});
  fs::remove_all(server());
  fs::copy(older, server(), fs::copy_options::recursive);
  const std::string before = read_file(at("a") / kLog);
  Result r = in("a", {"fetch"});
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("is damaged on the remote"));
  EXPECT_THAT(r.err, HasSubstr("at this clone's last fetch"));
  EXPECT_THAT(r.err, HasSubstr("sync-marks.json"));
  EXPECT_EQ(read_file(at("a") / kLog), before);
  // The way out the message names, for a copy put back on purpose.
  fs::remove(at("a") / ".txq/cache/sync-marks.json");
  ok("a", {"fetch"});
  EXPECT_EQ(read_file(at("a") / kLog), before);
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
