// Interrupted as a user interrupts: clone, `txq-serve fork`, `init --from-git` and bundle import
// killed with SIGKILL at sampled system calls (strace fault injection), or stopped by SIGINT,
// SIGTERM or SIGHUP at random times. Afterwards there is either the complete result or nothing
// that looks usable (every command refuses it), and the same command run again succeeds.
// TXQ_FULL_KILL_SWEEP=1 kills at every call instead of a sample.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

// The same command sent `sig` after `delay_ms` milliseconds; the shell reports the status.
std::vector<std::string> signalled_after(int sig, int delay_ms, const std::string& program,
                                         const std::vector<std::string>& args) {
  std::string line = "\"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
  line += " & pid=$!; sleep " + std::to_string(delay_ms / 1000.0) + "; kill -" +
          std::to_string(sig) + " $pid 2>/dev/null; wait $pid";
  std::vector<std::string> argv = {"sh", "-c", line, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

const std::vector<std::string> kStoreCalls = {"write", "rename"};

class InterruptedE2e : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
      GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
    }
  }

  // A repository pushed to the server, with a few files, one of them under a directory.
  void push_origin() {
    make_origin("a");
    fs::create_directories(at("a") / "docs");
    write_file(at("a") / "docs/guide.md", "read me first\n");
    ok("a", {"record", "-m", "Guide", "docs/guide.md"});
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    id_ = repo_id("a");
  }

  // A clone at `name` is complete and usable (true), or there is nothing a command accepts.
  bool check_clone_or_nothing(const std::string& name, const std::string& what) {
    SCOPED_TRACE(what);
    // Killed before it made anything (the server is started first): nothing is there at all.
    if (!fs::exists(at(name))) return false;
    if (!fs::exists(at(name) / ".txq")) {
      Result status = in(name, {"status"});
      EXPECT_NE(status.status, 0) << "no store, yet status works:\n" << status.out;
      return false;
    }
    Result status = in(name, {"status"});
    if (status.status == 0) {
      expect_complete_clone(name);
      return true;
    }
    EXPECT_THAT(status.err, HasSubstr("unfinished clone"));
    // The commands that did harm on a half clone: asked once per test, they cost runs.
    if (refusals_checked_) return false;
    refusals_checked_ = true;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"fetch"}, {"record", "--all", "-m", "x"}}) {
      Result refused = in(name, args);
      EXPECT_NE(refused.status, 0) << testing_join(args);
      EXPECT_THAT(refused.err, HasSubstr("unfinished clone")) << testing_join(args);
    }
    return false;
  }

  void expect_complete_clone(const std::string& name) {
    Result status = in(name, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Nothing tracked is missing from the working tree.
    EXPECT_EQ(status.out.find("D  "), std::string::npos) << status.out;
    EXPECT_EQ(read_file(at(name) / "README"), "hello\n");
    EXPECT_EQ(read_file(at(name) / "docs/guide.md"), "read me first\n");
    EXPECT_FALSE(fs::exists(at(name) / "secret.txt"));
    for (const auto& entry : fs::directory_iterator(at(name))) {
      EXPECT_EQ(entry.path().filename().native().find(".tmp-"), std::string::npos) << entry.path();
    }
  }

  // The clone into `name` run again goes through, whatever the interrupted one left.
  void reclone(const std::string& name) {
    Result again = txq(dir_.path(), {"clone", local_url(id_), name}, env());
    ASSERT_EQ(again.status, 0) << again.err;
    expect_complete_clone(name);
  }

  std::string id_;
  bool refusals_checked_ = false;
};

TEST_F(InterruptedE2e, AFailedCloneLeavesNothingAndCanBeRunAgain) {
  push_origin();
  // A key that does not match fails the fetch, after the store was made.
  const std::vector<std::string> wrong_key = {
      "clone", "--remote-key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", local_url(id_)};
  auto clone_into = [&](std::vector<std::string> args, const std::string& name) {
    args.push_back(name);
    return txq(dir_.path(), args, env());
  };
  EXPECT_EQ(clone_into(wrong_key, "gone").status, 9);
  EXPECT_FALSE(fs::exists(at("gone")));
  // Into an empty directory that exists: it stays, empty.
  fs::create_directories(at("empty"));
  EXPECT_EQ(clone_into(wrong_key, "empty").status, 9);
  ASSERT_TRUE(fs::exists(at("empty")));
  EXPECT_TRUE(fs::is_empty(at("empty")));
  reclone("empty");
  // A complete clone is never taken for a half one.
  Result over = txq(dir_.path(), {"clone", local_url(id_), "empty"}, env());
  EXPECT_EQ(over.status, 4);
  EXPECT_THAT(over.err, HasSubstr("is not empty"));
  expect_complete_clone("empty");

  // A store marked unfinished is refused by every command and gives way to a new clone; a
  // directory holding anything else is not cleared.
  write_file(at("empty") / ".txq/unfinished", "clone\n");
  check_clone_or_nothing("empty", "marked by hand");
  reclone("empty");
  fs::create_directories(at("mine"));
  write_file(at("mine") / "notes.txt", "mine\n");
  Result refused = txq(dir_.path(), {"clone", local_url(id_), "mine"}, env());
  EXPECT_EQ(refused.status, 4);
  EXPECT_THAT(refused.err, HasSubstr("is not empty"));
  EXPECT_EQ(read_file(at("mine") / "notes.txt"), "mine\n");
}

TEST_F(InterruptedE2e, CloneKilledAtSampledSystemCalls) {
  push_origin();
  int runs = 0;
  for (const std::string& syscall : kStoreCalls) {
    for (int n = 1;; n = next_kill_point(n)) {
      const std::string name = "k-" + syscall + "-" + std::to_string(n);
      Result r =
          run(dir_.path(), killed_at(syscall, n, TXQ_BIN, {"clone", local_url(id_), name}), env());
      const bool killed = r.status < 0;
      ++runs;
      if (!killed) {
        ASSERT_EQ(r.status, 0) << r.err;
        expect_complete_clone(name);
        break;
      }
      if (!check_clone_or_nothing(name, "clone killed at " + syscall + " #" + std::to_string(n))) {
        reclone(name);
      }
      fs::remove_all(at(name));
      if (::testing::Test::HasFailure()) return;
      ASSERT_LT(n, 5000) << "a kill that never stops";
    }
  }
  EXPECT_GT(runs, static_cast<int>(kStoreCalls.size()));
}

TEST_F(InterruptedE2e, CloneStoppedBySignalsRemovesWhatItMade) {
  push_origin();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 9; ++i) {
    const int sig = signals[i % 3];
    const int delay = std::uniform_int_distribution<int>(0, 400)(rng);
    const std::string name = "s-" + std::to_string(i);
    if (i % 2 == 1) fs::create_directories(at(name));
    Result r = run(dir_.path(),
                   signalled_after(sig, delay, TXQ_BIN, {"clone", local_url(id_), name}), env());
    const std::string what = "signal " + std::to_string(sig) + " after " + std::to_string(delay) +
                             " ms: status " + std::to_string(r.status) + " " + r.err;
    SCOPED_TRACE(what);
    // A signal that comes after the clone completed finds nothing to take back.
    if (r.status == 0 || (fs::exists(at(name) / ".txq") && in(name, {"status"}).status == 0)) {
      expect_complete_clone(name);
    } else {
      // Interrupted: nothing of the clone is left; a directory that was there stays, empty.
      if (i % 2 == 1) {
        ASSERT_TRUE(fs::exists(at(name)));
        EXPECT_TRUE(fs::is_empty(at(name)));
      } else {
        EXPECT_FALSE(fs::exists(at(name)));
      }
      reclone(name);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(InterruptedE2e, ForkKilledAtSampledSystemCallsIsNeverServedHalfMade) {
  push_origin();
  const std::string fork_id = "repo-11111111-2222-4333-8444-555555555555";
  const std::vector<std::string> fork = {"fork", "--root", server().string(), id_, fork_id};
  for (const std::string syscall : {"write", "rename", "mkdir"}) {
    for (int n = 1;; n = next_kill_point(n)) {
      const std::string what = "fork killed at " + syscall + " #" + std::to_string(n);
      SCOPED_TRACE(what);
      Result r = run(dir_.path(), killed_at(syscall, n, TXQ_SERVE, fork));
      const bool killed = r.status < 0;
      const fs::path made = server() / "repos" / fork_id;
      if (fs::exists(made)) {
        // Whole: a clone of it has every file.
        const std::string name = "f-" + std::string(syscall) + std::to_string(n);
        Result cloned = txq(dir_.path(), {"clone", local_url(fork_id), name}, env());
        ASSERT_EQ(cloned.status, 0) << cloned.err;
        expect_complete_clone(name);
      } else {
        // Run again, it completes and leaves no copy of its own behind.
        Result again =
            run(dir_.path(), {TXQ_SERVE, "fork", "--root", server().string(), id_, fork_id});
        EXPECT_EQ(again.status, 0) << again.err;
      }
      for (const auto& entry : fs::directory_iterator(server() / "repos")) {
        EXPECT_EQ(entry.path().filename().native().find(".tmp-"), std::string::npos)
            << entry.path();
      }
      fs::remove_all(made);
      if (!killed || ::testing::Test::HasFailure()) break;
      ASSERT_LT(n, 5000) << "a kill that never stops";
    }
  }
}

// A git history imported by init --from-git, killed part-way: the store is whole with every commit,
// or refused as unfinished, or absent; init --from-git run again imports all of it.
TEST_F(InterruptedE2e, InitFromGitKilledAtSampledSystemCalls) {
  const Env git_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const fs::path base = at("git-base");
  Result made = run(dir_.path(),
                    {"bash", std::string(TXQ_SOURCE_DIR) + "/tests/git_import/make_fixture.sh",
                     "linear", base.string()},
                    git_env);
  ASSERT_EQ(made.status, 0) << made.err;
  auto imported_all = [&](const std::string& name) {
    Result log = in(name, {"log"}, git_env);
    ASSERT_EQ(log.status, 0) << log.err;
    for (const char* subject : {"first", "second", "third"}) {
      EXPECT_THAT(log.out, HasSubstr(subject));
    }
    Result verified = in(name, {"verify"}, git_env);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  };
  for (const std::string& syscall : kStoreCalls) {
    for (int n = 1;; n = next_kill_point(n)) {
      const std::string name = "g-" + syscall + "-" + std::to_string(n);
      SCOPED_TRACE("init --from-git killed at " + syscall + " #" + std::to_string(n));
      ASSERT_EQ(run(dir_.path(), {"cp", "-a", base.string(), at(name).string()}).status, 0);
      Result r =
          run(at(name), killed_at(syscall, n, TXQ_BIN, {"init", "--from-git"}), env(git_env));
      const bool killed = r.status < 0;
      if (!killed) {
        ASSERT_EQ(r.status, 0) << r.err;
      }
      Result status = in(name, {"status"}, git_env);
      if (status.status == 0) {
        imported_all(name);
      } else {
        if (fs::exists(at(name) / ".txq")) {
          EXPECT_THAT(status.err, HasSubstr("unfinished init"));
        }
        Result again = in(name, {"init", "--from-git"}, git_env);
        ASSERT_EQ(again.status, 0) << again.err;
        imported_all(name);
      }
      for (const auto& entry : fs::directory_iterator(at(name))) {
        EXPECT_EQ(entry.path().filename().native().find(".tmp-"), std::string::npos)
            << entry.path();
      }
      fs::remove_all(at(name));
      if (!killed || ::testing::Test::HasFailure()) break;
      ASSERT_LT(n, 5000) << "a kill that never stops";
    }
  }
}

// A bundle import refused for a key this holder lacks writes nothing; accepted, the bundle's public
// realm stands beside this store's own, and record names the way to pick one.
TEST_F(InterruptedE2e, ARefusedBundleImportWritesNothing) {
  auto keygen = [&](const std::string& name) {
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                                 at(name).string()});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  keygen("reader");
  keygen("stranger");
  make_origin("src");
  ok("src", {"view", "create", "shared", "--realm", "public"});
  ok("src", {"bundle", "export", "shared", "../out", "--recipient", "../reader.pub"});
  ASSERT_EQ(txq(dir_.path(), {"init", "dst"}, env()).status, 0);
  // The store's files, the lock and the caches (which reads build too, with the store id the
  // first of them names) aside.
  auto stored = [&] {
    auto stamps = file_stamps(at("dst/.txq"));
    std::erase_if(stamps, [](const auto& entry) {
      return entry.first == "lock" || entry.first == "store-id" ||
             entry.first.rfind("cache/", 0) == 0;
    });
    return stamps;
  };
  const auto before = stored();
  Result refused = in("dst", {"bundle", "import", "../out"},
                      {{"TXQ_KEYCHAIN_IDENTITY", at("stranger").string()}});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(stored(), before) << refused.err;

  ok("dst", {"bundle", "import", "../out"}, {{"TXQ_KEYCHAIN_IDENTITY", at("reader").string()}});
  write_file(at("dst") / "new.txt", "new\n");
  Result ambiguous = in("dst", {"record", "-m", "New", "new.txt"});
  EXPECT_EQ(ambiguous.status, 4);
  EXPECT_THAT(ambiguous.err, HasSubstr("pass --realm with one of these ids"));
  std::string own;
  for (const auto& entry : fs::directory_iterator(at("dst/.txq/realms"))) {
    const std::string text = read_file(entry.path());
    if (text.find("\"name\": \"public\"") != std::string::npos &&
        !fs::exists(at("src/.txq/realms") / entry.path().filename())) {
      own = entry.path().stem().string();
    }
  }
  ASSERT_FALSE(own.empty());
  EXPECT_THAT(ambiguous.err, HasSubstr(own));
  ok("dst", {"record", "-m", "New", "--realm", own, "new.txt"});
}

// A bundle import killed part-way leaves a store that opens, and the import run again completes it
// (each of its steps skips what is already in place): the result verifies.
TEST_F(InterruptedE2e, BundleImportKilledAtSampledSystemCalls) {
  make_origin("src");
  write_file(at("src") / "guide.md", "guide\n");
  ok("src", {"record", "-m", "Guide", "guide.md"});
  ok("src", {"bundle", "export", "public", "../out"});
  ASSERT_EQ(txq(dir_.path(), {"init", "base"}, env()).status, 0);
  for (const std::string& syscall : kStoreCalls) {
    for (int n = 1;; n = next_kill_point(n)) {
      const std::string name = "i-" + syscall + "-" + std::to_string(n);
      SCOPED_TRACE("bundle import killed at " + syscall + " #" + std::to_string(n));
      ASSERT_EQ(run(dir_.path(), {"cp", "-a", at("base").string(), at(name).string()}).status, 0);
      Result r = run(
          at(name),
          killed_at(syscall, n, TXQ_BIN, {"bundle", "import", "--replace-views", "../out"}), env());
      const bool killed = r.status < 0;
      if (!killed) {
        ASSERT_EQ(r.status, 0) << r.err;
      }
      // The store still opens, and the import run again completes it.
      ok(name, {"status"});
      ok(name, {"bundle", "import", "--replace-views", "../out"});
      Result verified = in(name, {"verify"});
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      EXPECT_EQ(ok(name, {"cat", "--view", "public", "guide.md"}), "guide\n");
      fs::remove_all(at(name));
      if (!killed || ::testing::Test::HasFailure()) break;
      ASSERT_LT(n, 5000) << "a kill that never stops";
    }
  }
}

// What killed writers left: old temporaries go at the next open of the store or the server root,
// and those of the store's state files at once; a fresh cache temporary (its writer may still be
// at work) and files that only look alike stay.
TEST_F(InterruptedE2e, TheSweepAtOpenRemovesStaleTemporaries) {
  push_origin();
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id_), "b"}, env()).status, 0);
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  fs::path realm;
  for (const auto& entry : fs::directory_iterator(server() / "repos" / id_ / "realms")) {
    realm = entry.path();
  }
  struct Planted {
    fs::path path;
    bool old;
    bool stays;
  };
  const std::vector<Planted> planted = {
      {at("b/.txq/remotes.json.tmp-" + uuid), true, false},
      {at("b/.txq/cache/sync-ids-x.tmp-" + uuid), true, false},
      {at("b/.txq/cache/view-reach.json.tmp-" + uuid), false, true},
      {at("b/.txq/cache/notes.tmp-1234"), true, true},
      // A state file's temporary in a folder of the store goes at once: state files are written
      // under the store lock, which the open found free.
      {at("b/.txq/bases/primary.json.tmp-" + uuid), false, false},
      {at("b/.txq/rotations/realm-x.json.tmp-" + uuid), false, false},
      {at("b/.txq/bases/notes.tmp-1234"), false, true},
      {server() / ("claims.json.tmp-" + uuid), true, false},
      {realm / ("realm-index.bin.tmp-" + uuid), true, false},
      {realm / ("summary-cache.json.tmp-" + uuid), false, true},
      // A killed init's staging folder, beside the store: its keys are of a store that never was.
      {at("b/.txq.tmp-" + uuid + "/keychain.json"), false, false},
  };
  for (const Planted& p : planted) {
    write_file(p.path, "secret\n");
    if (p.old) {
      ASSERT_EQ(run(dir_.path(), {"touch", "-d", "2 hours ago", p.path.string()}).status, 0);
    }
  }
  ok("b", {"status"});
  ok("b", {"fetch"});
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(p.path), p.stays) << p.path;
  EXPECT_FALSE(fs::exists(at("b/.txq.tmp-" + uuid)));
}

// The temporaries below a working tree (its store aside), by stored path.
std::vector<std::string> tree_temporaries(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".txq") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().native().find(".tmp-") != std::string::npos) {
      out.push_back(fs::relative(it->path(), root).string());
    }
  }
  return out;
}

// The files a status lists ("XY path" lines), without its hints.
std::vector<std::string> status_files(const std::string& status) {
  std::vector<std::string> files;
  for (const std::string& line : lines_of(status)) {
    if (line.size() > 3 && line[2] == ' ') files.push_back(line);
  }
  return files;
}

// Merge and restore write into the user's working tree. Killed at a write or a rename, or stopped
// by SIGINT, each leaves no temporary there once any command has opened the store (one that never
// looks at the tree, `log`, as well as `status`), and run again it leaves the tree whose status is
// the status after an uninterrupted run: the user's own file and nothing else that is new.
TEST_F(InterruptedE2e, MergeAndRestoreInterruptedLeaveNoTemporaryInTheTree) {
  push_origin();
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id_), "b"}, env()).status, 0);
  write_file(at("b") / "README", "theirs\n");
  ok("b", {"record", "-m", "Theirs", "README"});
  ok("b", {"push"});
  write_file(at("a") / "docs/guide.md", "mine\n");
  ok("a", {"record", "-m", "Mine", "docs/guide.md"});
  ok("a", {"fetch"});
  write_file(at("a") / "notes.txt", "the user's own\n");
  auto fresh_copy = [&](const std::string& name) {
    fs::remove_all(at(name));
    fs::copy(at("a"), at(name), fs::copy_options::recursive);
  };
  struct Command {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Command> commands = {{"merge", {"merge", "public"}}, {"restore", {"restore"}}};
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    fresh_copy("whole");
    ASSERT_EQ(in("whole", command.args).status, 0);
    const std::string expected = ok("whole", {"status"});
    ASSERT_THAT(expected, HasSubstr("notes.txt"));
    auto check_after = [&](const std::string& what, const Result& r) {
      SCOPED_TRACE(what + ": status " + std::to_string(r.status) + " " + r.err);
      (void)in("k", {"log"});
      EXPECT_EQ(tree_temporaries(at("k")), std::vector<std::string>()) << "after log";
      Result looked = in("k", {"status"});
      EXPECT_EQ(looked.out.find(".tmp-"), std::string::npos) << looked.out;
      EXPECT_EQ(tree_temporaries(at("k")), std::vector<std::string>());
      (void)in("k", command.args);
      EXPECT_EQ(status_files(in("k", {"status"}).out), status_files(expected));
      EXPECT_EQ(tree_temporaries(at("k")), std::vector<std::string>());
    };
    for (const std::string& syscall : kStoreCalls) {
      for (int n = 1;; n = next_kill_point(n)) {
        fresh_copy("k");
        Result r = run(at("k"), killed_at(syscall, n, TXQ_BIN, command.args), env());
        if (r.status >= 0) {
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(status_files(in("k", {"status"}).out), status_files(expected));
          break;
        }
        check_after("killed at " + syscall + " #" + std::to_string(n), r);
        if (::testing::Test::HasFailure()) return;
        ASSERT_LT(n, 5000) << "a kill that never stops";
      }
    }
    for (int i = 0; i < 4; ++i) {
      fresh_copy("k");
      const int delay = std::uniform_int_distribution<int>(0, 150)(rng);
      Result r = run(at("k"), signalled_after(SIGINT, delay, TXQ_BIN, command.args), env());
      check_after("SIGINT after " + std::to_string(delay) + " ms", r);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A merge killed anywhere leaves either no merge (run it again) or a recorded one, which the next
// command finishes: the working tree ends at the head's files and resolutions without anyone
// running restore, the user's own file and every recorded change stay, and no conflict stays open.
// Two merges: a clean one, and the resolution of a stopped one (its resolution record comes after
// the change).
TEST_F(InterruptedE2e, AMergeKilledAfterItRecordsIsFinishedByTheNextCommand) {
  push_origin();
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id_), "b"}, env()).status, 0);
  write_file(at("b") / "README", "theirs\n");
  write_file(at("b") / "both.txt", "bob\n");
  ok("b", {"record", "-m", "Theirs", "README", "both.txt"});
  ok("b", {"push"});
  write_file(at("a") / "docs/guide.md", "mine\n");
  ok("a", {"record", "-m", "Mine", "docs/guide.md"});
  ok("a", {"fetch"});
  write_file(at("a") / "notes.txt", "the user's own\n");
  // A second start: both wrote both.txt, the merge stopped, and the user resolved it.
  fs::copy(at("a"), at("stopped"), fs::copy_options::recursive);
  write_file(at("stopped") / "both.txt", "alice\n");
  ok("stopped", {"record", "-m", "Alice's", "both.txt"});
  ASSERT_EQ(in("stopped", {"merge", "public"}).status, 4);
  write_file(at("stopped") / "both.txt", "alice and bob\n");
  struct Start {
    const char* name;
    std::vector<std::string> args;
    std::string both;  // both.txt once merged
  };
  const std::vector<Start> starts = {
      {"a", {"merge", "public"}, "bob\n"},
      {"stopped", {"merge", "public", "--resolve"}, "alice and bob\n"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const auto expect_merged = [&](const std::string& what) {
      SCOPED_TRACE(what);
      EXPECT_EQ(read_file(at("k") / "README"), "theirs\n");
      EXPECT_EQ(read_file(at("k") / "docs/guide.md"), "mine\n");
      EXPECT_EQ(read_file(at("k") / "notes.txt"), "the user's own\n");
      EXPECT_EQ(read_file(at("k") / "both.txt"), start.both);
      EXPECT_FALSE(fs::exists(at("k") / "both.txt.theirs"));
      EXPECT_EQ(ok("k", {"cat", "both.txt"}), start.both);
      const std::string status = ok("k", {"status"});
      EXPECT_EQ(status_files(status), (std::vector<std::string>{"A  .txqignore", "A  notes.txt"}))
          << status;
      EXPECT_EQ(status.find("behind"), std::string::npos) << status;
      EXPECT_EQ(status.find("conflicted"), std::string::npos) << status;
      EXPECT_EQ(ok("k", {"conflicts"}).find("open"), std::string::npos);
      EXPECT_FALSE(fs::exists(at("k") / ".txq/merge-tree/primary.json"));
    };
    int recorded = 0;
    for (const std::string& syscall : kStoreCalls) {
      for (int n = 1;; n = next_kill_point(n)) {
        fs::remove_all(at("k"));
        fs::copy(at(start.name), at("k"), fs::copy_options::recursive);
        Result r = run(at("k"), killed_at(syscall, n, TXQ_BIN, start.args), env());
        const std::string what = "killed at " + syscall + " #" + std::to_string(n);
        if (r.status >= 0) {
          ASSERT_EQ(r.status, 0) << r.err;
          expect_merged("whole");
          break;
        }
        // The next command, whatever it is, finishes a recorded merge; one not recorded is run
        // again as the user would.
        Result looked = in("k", {"log"});
        ASSERT_EQ(looked.status, 0) << what << ": " << looked.err;
        if (looked.err.find("was cut short after it was recorded") != std::string::npos) {
          ++recorded;
        } else {
          Result again = in("k", start.args);
          ASSERT_EQ(again.status, 0) << what << ": " << again.out << again.err;
        }
        expect_merged(what);
        if (::testing::Test::HasFailure()) return;
        ASSERT_LT(n, 5000) << "a kill that never stops";
      }
    }
    EXPECT_GT(recorded, 0) << "no kill fell after the merge change was recorded";
  }
}

}  // namespace
}  // namespace txq::e2e
