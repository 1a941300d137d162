// The store as several processes see it: the store lock against flock(1) and against holders
// that die, faults injected into appends and atomic writes with strace, and a reader indexing
// while another process appends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

#include "core/json/schema.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_sidecar.h"
#include "repo/store/state_files.h"
#include "repo/store/worktrees.h"
#include "testing/repo_test_util.h"

extern char** environ;

namespace txq::repo {
namespace {

using platform::Child;
using platform::Output;
using platform::SpawnOptions;
using platform::Stdio;
using testing::content_line;
using testing::error_text;
using ::testing::HasSubstr;
using testing::have_program;
using testing::init_store;
using testing::record_id;
using testing::run_captured;
using testing::ScratchDir;
using testing::slurp;
using ::testing::StartsWith;

constexpr char kHelper[] = TXQ_REPO_TEST_HELPER;

// Reads one line from fd (blocking), without its line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Starts argv with its stdout piped and waits for its first line.
Child start_and_wait_for_line(std::vector<std::string> argv, const std::string& expected) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = Stdio::kPipe;
  auto child = platform::spawn(o);
  EXPECT_TRUE(child.ok());
  EXPECT_EQ(read_line(child->stdout_fd()), expected);
  return std::move(child).value();
}

// Whether flock(1) can take the store lock at once.
bool flock_can_lock(const Repository& repo) {
  Output out = run_captured({"flock", "-n", (repo.store() / "lock").string(), "true"});
  return out.status.success();
}

class StoreProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("flock")) GTEST_FAIL() << "flock(1) from util-linux is missing";
    repo_.emplace(init_store(dir_ / "repo"));
  }

  const fs::path& store() const { return repo_->store(); }
  fs::path config_path() const { return store() / "config.json"; }

  // Rewrites config.json without a repository id.
  void drop_repo_id() {
    RepoConfig config = *repo_->ensure_config();
    config.repo_id.reset();
    ASSERT_TRUE(write_json(config_path(), config).ok());
  }

  std::set<std::string> store_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store())) out.insert(e.path().filename().string());
    return out;
  }

  ScratchDir dir_;
  std::optional<Repository> repo_;
};

TEST_F(StoreProcesses, ForeignHolderMakesWritersBusyAndLeavesReadersAlone) {
  drop_repo_id();
  ASSERT_TRUE(repo_->log()
                  .append_segment_lines(testing::take_lock(*repo_),
                                        std::vector<std::string>{content_line(record_id("r"))})
                  .ok());
  Child holder = start_and_wait_for_line(
      {"flock", "-F", (store() / "lock").string(), "-c", "echo ready; exec sleep 300"}, "ready");
  const std::string config_before = slurp(config_path());
  const std::set<std::string> entries_before = store_entries();

  auto lock = repo_->lock_store();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(),
            "another txq process holds the repository lock; retry once it finishes");
  EXPECT_EQ(error_code(lock.error()), ErrorCode::Busy);
  auto id = repo_->ensure_repo_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(error_code(id.error()), ErrorCode::Busy);
  EXPECT_EQ(slurp(config_path()), config_before);
  EXPECT_EQ(store_entries(), entries_before);

  // Readers take no lock.
  EXPECT_TRUE(repo_->ensure_config().ok());
  EXPECT_TRUE(repo_->identity().ok());
  EXPECT_TRUE(read_worktree_registry(*repo_).ok());
  auto index = repo_->log().segment_index();
  ASSERT_TRUE(index.ok()) << error_text(index.error());
  EXPECT_EQ((*index)->size(), 1u);
  EXPECT_TRUE(content_record_by_id(*repo_, record_id("r"))->has_value());

  ASSERT_TRUE(holder.kill(SIGKILL).ok());
  ASSERT_TRUE(holder.wait().ok());
  auto after = repo_->ensure_repo_id();
  ASSERT_TRUE(after.ok()) << error_text(after.error());
}

TEST_F(StoreProcesses, KilledHolderLeavesNoStaleLock) {
  Child holder = start_and_wait_for_line({kHelper, "hold-lock", store().string()}, "locked");
  EXPECT_FALSE(flock_can_lock(*repo_));
  EXPECT_EQ(error_code(repo_->lock_store().error()), ErrorCode::Busy);
  ASSERT_TRUE(holder.kill(SIGKILL).ok());
  auto status = holder.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(flock_can_lock(*repo_));
  EXPECT_TRUE(repo_->lock_store().ok());
}

TEST_F(StoreProcesses, ChildSpawnedWhileLockedDoesNotKeepIt) {
  std::optional<StoreLock> lock(*repo_->lock_store());
  // Spawned the plain way, inheriting every descriptor that is not close-on-exec.
  pid_t pid;
  char sleep_arg[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_FALSE(flock_can_lock(*repo_));
  lock.reset();
  EXPECT_TRUE(flock_can_lock(*repo_));  // while the child still runs
  ::kill(pid, SIGKILL);
  int wstatus;
  ::waitpid(pid, &wstatus, 0);
}

TEST_F(StoreProcesses, ConcurrentRepoIdCreationAgreesOnOneId) {
  drop_repo_id();
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) {
    SpawnOptions o;
    o.argv = {kHelper, "ensure-repo-id", store().string()};
    o.stdout_mode = Stdio::kPipe;
    o.stderr_mode = Stdio::kPipe;
    children.push_back(*platform::spawn(o));
  }
  std::set<std::string> ids;
  for (Child& child : children) {
    Output out = *child.communicate();
    if (out.status.success()) {
      ids.insert(out.out.substr(0, out.out.find('\n')));
    } else {
      // Losing the race for the lock is the only acceptable failure.
      EXPECT_THAT(out.err, StartsWith("error[busy]: ")) << out.err;
    }
  }
  const std::string stored = *repo_->ensure_config()->repo_id;
  EXPECT_LE(ids.size(), 1u);
  if (!ids.empty()) {
    EXPECT_EQ(*ids.begin(), stored);
  }
  EXPECT_EQ(*repo_->ensure_repo_id(), stored);
}

// ---- Fault injection ---------------------------------------------------------------------------

class InjectedFault : public StoreProcesses {
 protected:
  void SetUp() override {
    StoreProcesses::SetUp();
    if (IsSkipped()) return;
    if (!have_program("strace")) GTEST_FAIL() << "strace is not installed";
  }

  // Runs the helper under strace with one injection; with `only`, the injection hits only the
  // calls on that file.
  Output run_helper(const std::string& injection, const std::vector<std::string>& args,
                    const std::optional<fs::path>& only = std::nullopt) {
    std::vector<std::string> argv = platform::testing::strace_command();
    argv.insert(argv.end(), {"-o", "/dev/null", "-e", "inject=" + injection});
    if (only) argv.insert(argv.end(), {"-P", only->string()});
    argv.push_back(kHelper);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv);
  }
};

// The undefined-behaviour checks of a sanitized build probe memory with write(2) on a pipe, so
// the n-th write of such a program is not the n-th write of our code. Injections into a write
// whose file is not known in advance (a temporary file) are counted, and need a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountedWritesAreOurs = false;
#else
constexpr bool kCountedWritesAreOurs = true;
#endif

TEST_F(InjectedFault, FailedAppendLeavesTheLogAsItWas) {
  const fs::path log = RecordLog(store()).segment_path();
  const std::string existing = content_line(record_id("old")) + "\n";
  ASSERT_TRUE(platform::write_atomic(log, existing).ok());
  ASSERT_TRUE(repo_->lock_store().ok());  // creates the lock file beforehand
  const std::set<std::string> entries = store_entries();
  struct Case {
    const char* injection;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"write:error=ENOSPC:when=1", "failed to append to ",
       "No space left on device (os error 28)"},
      {"write:error=EIO:when=1", "failed to append to ", "Input/output error (os error 5)"},
      // The bytes reached the file before the flush failed; they are cut back.
      {"fdatasync:error=EIO:when=1", "failed to sync ", "Input/output error (os error 5)"},
      {"fdatasync:error=ENOSPC:when=1", "failed to sync ", "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    Output out = run_helper(
        c.injection,
        {"append", store().string(), content_line(record_id("new")), content_line("txq-2")}, log);
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_THAT(out.err, StartsWith("error[error]: " + std::string(c.message) + log.string() +
                                    "\ncaused by: " + c.cause + "\n"));
    EXPECT_EQ(slurp(log), existing);
    EXPECT_EQ(store_entries(), entries);
  }
  // The log takes the next append cleanly.
  Output ok = run_helper("fdatasync:error=EIO:when=99",
                         {"append", store().string(), content_line(record_id("new"))}, log);
  EXPECT_EQ(ok.status.code, 0) << ok.err;
  EXPECT_EQ(slurp(log), existing + content_line(record_id("new")) + "\n");
}

// A batch of appends is flushed once, at its end; a process killed part-way leaves whole lines that
// the next process reads and appends after.
TEST_F(InjectedFault, AppendBatchFlushesOnceAndSurvivesAKill) {
  const fs::path log = RecordLog(store()).segment_path();
  ASSERT_TRUE(repo_->lock_store().ok());  // creates the lock file beforehand
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* injection;
    int status;
    std::size_t lines;  // in the log afterwards
  };
  const Case cases[] = {
      // A second flush of the log would fail: there is none.
      {"one flush",
       {"append-batch", store().string(), "5", "one"},
       "fdatasync:error=EIO:when=2",
       0,
       5},
      // Without a batch, each append flushes: the second one fails and is cut back.
      {"unbatched",
       {"append-many", store().string(), "5", "two"},
       "fdatasync:error=EIO:when=2",
       1,
       6},
      // The one flush fails: the batch is cut back off the log, as a single append is.
      {"failed flush",
       {"append-batch", store().string(), "3", "three"},
       "fdatasync:error=EIO:when=1",
       1,
       6},
      // Killed at its third write: two whole lines are in.
      {"killed",
       {"append-batch", store().string(), "5", "four"},
       "write:signal=SIGKILL:when=3",
       -1,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = run_helper(c.injection, c.args, log);
    if (c.status >= 0) {
      EXPECT_EQ(out.status.code, c.status) << out.err;
    } else {
      EXPECT_NE(out.status.code, 0);
    }
    const std::string bytes = slurp(log);
    EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), c.lines);
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n');
    // A new process indexes every line and appends after them.
    Repository other = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
    auto index = other.log().segment_index();
    ASSERT_TRUE(index.ok()) << error_text(index.error());
    EXPECT_EQ((*index)->size(), c.lines);
  }
  Output next = run_helper("fdatasync:error=EIO:when=99",
                           {"append", store().string(), content_line(record_id("after"))}, log);
  EXPECT_EQ(next.status.code, 0) << next.err;
  EXPECT_EQ(RecordLog(store()).segment_index().value()->size(), 9u);
}

TEST_F(InjectedFault, FailedAtomicWriteKeepsTheOldFileAndNoTemporary) {
  drop_repo_id();
  ASSERT_TRUE(repo_->lock_store().ok());
  const std::string before = slurp(config_path());
  const std::set<std::string> entries = store_entries();
  struct Case {
    const char* injection;
    std::string prefix;  // then the cause
    const char* cause;
  };
  const Case cases[] = {
      {"write:error=ENOSPC:when=1", "failed to write " + config_path().string() + ".tmp-",
       "No space left on device (os error 28)"},
      {"fdatasync:error=EIO", "failed to sync " + config_path().string() + ".tmp-",
       "Input/output error (os error 5)"},
      {"rename:error=EIO", "failed to replace " + config_path().string(),
       "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    if (std::string_view(c.injection).starts_with("write") && !kCountedWritesAreOurs) continue;
    Output out = run_helper(c.injection, {"ensure-repo-id", store().string()});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_THAT(out.err, StartsWith("error[error]: " + c.prefix));
    EXPECT_THAT(out.err, HasSubstr("\ncaused by: " + std::string(c.cause) + "\n"));
    EXPECT_EQ(slurp(config_path()), before);
    EXPECT_EQ(store_entries(), entries);
  }
}

TEST_F(InjectedFault, FailedCacheWriteStillIndexes) {
  ASSERT_TRUE(repo_->log()
                  .append_segment_lines(testing::take_lock(*repo_),
                                        std::vector<std::string>{content_line(record_id("a")),
                                                                 content_line(record_id("b"))})
                  .ok());
  for (const char* injection : {"write:error=ENOSPC:when=1", "rename:error=EXDEV"}) {
    SCOPED_TRACE(injection);
    if (std::string_view(injection).starts_with("write") && !kCountedWritesAreOurs) continue;
    Output out = run_helper(injection, {"index", store().string()});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "2\n");
    std::set<std::string> cache_entries;
    for (const auto& e : fs::directory_iterator(store() / "cache")) {
      cache_entries.insert(e.path().filename().string());
    }
    EXPECT_TRUE(cache_entries.empty());
  }
}

// ---- A reader beside a writer ------------------------------------------------------------------

TEST_F(StoreProcesses, ReaderIndexesWhileAnotherProcessAppends) {
  constexpr int kRecords = 400;
  SpawnOptions o;
  o.argv = {kHelper, "append-many", store().string(), std::to_string(kRecords), "stress"};
  o.stderr_mode = Stdio::kPipe;
  Child writer = *platform::spawn(o);

  auto writer_running = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(writer.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == 0;
  };
  Repository shared = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
  std::size_t last_size = 0;
  int rounds = 0;
  bool running = true;
  while (running) {
    running = writer_running();
    ++rounds;
    // Alternate fresh handles (cache file and its extension) and one long-lived handle (memo).
    Repository fresh = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
    Repository& reader = rounds % 2 == 0 ? fresh : shared;
    auto index = reader.log().segment_index();
    ASSERT_TRUE(index.ok()) << "round " << rounds << ": " << error_text(index.error());
    const auto& entries = (*index)->entries();
    std::unordered_set<std::string> seen;
    std::uint64_t next_offset = 0;
    for (const SegmentIndexEntry& e : entries) {
      ASSERT_TRUE(seen.emplace(e.id).second) << "round " << rounds << ": " << e.id << " twice";
      ASSERT_GE(e.offset, next_offset);
      next_offset = e.offset + e.len + 1;
    }
    ASSERT_LE(next_offset, (*index)->covered_len());
    ASSERT_GE(entries.size(), last_size);
    last_size = entries.size();
    if (rounds % 5 == 0) {
      auto records = RecordLog(store()).segment_records();
      ASSERT_TRUE(records.ok()) << error_text(records.error());
      ASSERT_GE(records->size(), entries.size());
    }
  }
  Output out = *writer.communicate();
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_GT(rounds, 1);

  // The final index holds every record once, and the sidecar on disk is valid for the log.
  Repository last = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
  auto index = last.log().segment_index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->size(), static_cast<std::size_t>(kRecords));
  const auto image = segment_sidecar::Image::map_file(repo_->log().segment_index_sidecar_path());
  ASSERT_TRUE(image);
  const segment_sidecar::Appended more = image->appended();
  const std::uint64_t covered = more.frames > 0 ? more.covered_len : image->covered_len();
  ASSERT_LE(covered, RecordLog(store()).segment_len());
  EXPECT_EQ(more.frames > 0 ? more.tail_blake3 : std::string(image->tail_blake3()),
            *RecordLog(store()).segment_tail_blake3(covered));
  std::vector<SegmentIndexCacheEntry> held;
  for (std::size_t i = 0; i < image->size(); ++i) held.emplace_back(image->entry(i));
  for (const SegmentIndexEntry& e : more.entries) held.emplace_back(e);
  EXPECT_FALSE(image->damaged());
  auto all = *RecordLog(store()).parse_segment_index_from(0);
  std::vector<SegmentIndexCacheEntry> prefix;
  for (const auto& e : all) {
    if (e.offset + e.len < covered) prefix.push_back(e);
  }
  EXPECT_EQ(held, prefix);
}

}  // namespace
}  // namespace txq::repo
