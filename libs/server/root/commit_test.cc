/*
 * Runs the lock, the intent file, applying and recovery on a real directory tree and judges them
 * by the files left behind. Most tests take the repository lock first, build an intent with the
 * fixture, apply it directly or write it and recover, then read the segment, log and claims back.
 * Log entries chain, so a test that commits twice has to build its second intent from the last
 * entry of the first. Crashes are imitated by leaving files as an interrupted commit would, or by
 * making one append fail, and competing lock holders are real flock(1) processes.
 */
#include "server/root/commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json/schema.h"
#include "platform/process.h"
#include "platform/testing/test_util.h"
#include "server/root/claims.h"
#include "server/root/fork.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/realm_store.h"
#include "server/testing/records.h"
#include "server/testing/root_fixture.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace tessal_server {
namespace {

namespace json = tessal_core::json;
namespace sync = tessal_sync;
using testing::content_line;
using testing::HookedFiles;

constexpr std::string_view kRepo = "repo-a";
constexpr std::string_view kRealm = "realm-r";

// Ties the tests to one realm in one repository, so that intents built by separate calls land in
// the same segment and log.
class CommitTest : public testing::RootFixture {
 protected:
  // Without `last` the entry starts a log; with it the entry chains onto that one, and applying
  // fails unless it is the log's head at that time. The realm.json is always filled in, so a test
  // of the absent case has to reset it.
  CommitIntent intent(std::vector<std::string> records,
                      const std::optional<sync::LogEntry>& last = std::nullopt) {
    CommitIntent i;
    i.repo_id = std::string(kRepo);
    i.realm_id = std::string(kRealm);
    i.realm_json = R"({"realm_id":"realm-r","kind":"public","name":"n","created_at":0,)"
                   R"("created_by":"k"})";
    i.records = std::move(records);
    auto key = tessal_core::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    // The counts are read from the intent because `records` has been moved from by now. They count
    // lines as sent, repeats included: {a, a, b} is certified as 3 although 2 are stored.
    auto cert = sync::sign_push_cert(key, kRepo, kRealm, "b", "a", i.records.size(),
                                     static_cast<std::int64_t>(i.records.size()));
    i.entry = *sync::chain_log_entry(last, cert);
    return i;
  }
  std::string realm_file(std::string_view name) const {
    return get(fs::path("repos") / kRepo / "realms" / kRealm / name);
  }
  fs::path lock_path_dir() const { return root_path() / "repos" / kRepo; }
  // Hands the lock to the caller, whose variable keeps the repository locked until it is released
  // or goes out of scope.
  RepoLock lock() {
    auto l = lock_repo(root(), kRepo);
    EXPECT_TRUE(l.ok()) << l.error().message();
    return std::move(*l);
  }
};

TEST_F(CommitTest, ApplyingTwiceChangesNothingAndStoresEachRecordOnce) {
  std::string a = content_line(kRealm, "a");
  std::string b = content_line(kRealm, "b");
  RepoLock held = lock();
  // The second `a` is not in the realm before this commit, so a check against stored records alone
  // would let it through; repeats within the intent must be dropped too.
  CommitIntent first = intent({a, a, b});
  ASSERT_TRUE(apply_commit(root(), held, first).ok());
  std::string segment = realm_file("segment.txqs");
  std::string log = realm_file("log.jsonl");
  std::string claims = get("claims.json");
  EXPECT_EQ(segment, a + "\n" + b + "\n");
  ASSERT_TRUE(apply_commit(root(), held, first).ok());
  EXPECT_EQ(realm_file("segment.txqs"), segment);
  EXPECT_EQ(realm_file("log.jsonl"), log);
  EXPECT_EQ(get("claims.json"), claims);

  // A later intent with no realm.json leaves it alone and skips held records.
  put(fs::path("repos") / kRepo / "realms" / kRealm / "realm.json", "kept");
  auto entries = log_entries(root(), kRepo, kRealm);
  // `b` is already stored, so this commit adds no line to the segment, yet its entry is new and
  // the log still grows from one to two.
  CommitIntent second = intent({b}, entries->back());
  second.realm_json.reset();
  ASSERT_TRUE(apply_commit(root(), held, second).ok());
  EXPECT_EQ(realm_file("realm.json"), "kept");
  EXPECT_EQ(realm_file("segment.txqs"), segment);
  EXPECT_EQ(log_entries(root(), kRepo, kRealm)->size(), 2u);
}

// The ids are looked up in the realm's index in id order, not the order they came in: what is
// appended is still the lines the realm lacks in the intent's order, each id at its first line.
TEST_F(CommitTest, LinesTheRealmLacksGoInTheIntentsOrderEachOnce) {
  std::vector<std::string> r;
  for (int k = 0; k < 8; ++k) r.push_back(content_line(kRealm, "r" + std::to_string(k)));
  RepoLock held = lock();
  ASSERT_TRUE(apply_commit(root(), held, intent({r[1], r[4]})).ok());
  auto entries = log_entries(root(), kRepo, kRealm);
  ASSERT_TRUE(entries.ok());
  // Traced: r7 is new, r1 held, r3 new, r7 repeated, r0 new, r4 held, r5 new, r3 repeated. That
  // appends r7, r3, r0, r5 after the stored r1, r4.
  CommitIntent second = intent({r[7], r[1], r[3], r[7], r[0], r[4], r[5], r[3]}, entries->back());
  second.realm_json.reset();
  ASSERT_TRUE(apply_commit(root(), held, second).ok());
  EXPECT_EQ(realm_file("segment.txqs"),
            r[1] + "\n" + r[4] + "\n" + r[7] + "\n" + r[3] + "\n" + r[0] + "\n" + r[5] + "\n");
}

// An intent whose records run past the pieces the intent file and the segment are written in
// (a first push of a long history) is written as its compact form, byte for byte, and applied as
// one written whole would be: with its own records, and with the lines of the push it commits,
// held in memory or moved to a scratch file of the root.
TEST_F(CommitTest, AnIntentLargerThanAPieceIsWrittenAndAppliedWhole) {
  std::vector<std::string> records;
  std::uint64_t bytes = 0;
  // Adds lines of about 400 KiB until they pass 40 MiB, roughly a hundred of them. The letters
  // repeat after 26, so the number at the end is what keeps each record distinct.
  for (int k = 0; bytes < (std::uint64_t{40} << 20); ++k) {
    records.push_back(content_line(
        kRealm, std::string(400 * 1024, static_cast<char>('a' + k % 26)) + std::to_string(k)));
    bytes += records.back().size();
  }
  records.push_back(records.front());  // held once, at its first line
  std::string want;
  // Stops one short of the end, leaving out the repeated first record that must not be stored
  // again.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) want += records[i] + "\n";
  const CommitIntent big = intent(records);
  // The expected bytes for all three rounds: lines taken from a push must yield the same file as
  // lines held in `records`, since recovery has only the file to go by.
  const std::string compact = *json::to_compact(big);

  enum class From { kIntent, kLinesHeld, kLinesSpilled };
  for (From from : {From::kIntent, From::kLinesHeld, From::kLinesSpilled}) {
    SCOPED_TRACE(static_cast<int>(from));
    (void)fs::remove_all(root_path() / "repos");
    // A limit of 1 MiB is far below the 40 MiB added, which forces the move to a scratch file; the
    // default form stays in memory. Declared before `committed`, which points to it and must not
    // outlive it.
    PushLines lines =
        from == From::kLinesSpilled ? PushLines(root().files(), root_path(), 1 << 20) : PushLines();
    CommitIntent committed = big;
    if (from != From::kIntent) {
      for (const std::string& record : records) ASSERT_TRUE(lines.add(record).ok());
      ASSERT_TRUE(lines.seal().ok());
      ASSERT_EQ(lines.spilled(), from == From::kLinesSpilled);
      committed.records.clear();
      committed.lines = &lines;
    }
    // Taken anew in each round, because the lock file lives under the `repos` directory that was
    // just removed.
    RepoLock held = lock();
    ASSERT_TRUE(write_commit_intent(root(), held, committed).ok());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 40 MiB.
    EXPECT_TRUE(get(fs::path("repos") / kRepo / fs::path(kPendingCommitFileName)) == compact);
    ASSERT_TRUE(apply_commit(root(), held, committed).ok());
    EXPECT_TRUE(realm_file("segment.txqs") == want);
    auto index = realm_index(root(), kRepo, kRealm);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ((*index)->size(), records.size() - 1);
  }
}

TEST_F(CommitTest, IntentsThatDoNotChainAreRefusedAndStay) {
  RepoLock held = lock();
  CommitIntent first = intent({content_line(kRealm, "a")});
  CommitIntent wrong_index = first;
  // Index 2 implies earlier entries, but this realm has no log yet.
  wrong_index.entry.index = 2;
  auto refused = apply_commit(root(), held, wrong_index);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "commit intent expects a non-empty log");

  ASSERT_TRUE(apply_commit(root(), held, first).ok());
  // The index follows correctly from the first entry, so the forged digests alone make this one
  // fail: `prev_blake3` does not match the head, and `entry_blake3` differs from the head's, so it
  // cannot pass for an entry already applied.
  CommitIntent stray = intent({}, first.entry);
  stray.entry.prev_blake3 = std::string(64, 'f');
  stray.entry.entry_blake3 = std::string(64, 'e');
  // Writing succeeds because the chain is checked only when the intent is applied.
  ASSERT_TRUE(write_commit_intent(root(), held, stray).ok());
  auto recovery = recover_pending_commit(root(), held, kRepo);
  ASSERT_FALSE(recovery.ok());
  EXPECT_EQ(recovery.error().message(), "commit intent does not chain onto the current log head");
  EXPECT_TRUE(fs::exists(root_path() / "repos" / kRepo / "pending-commit.json"));
}

TEST_F(CommitTest, RecoveryCutsTornTailsThenApplies) {
  std::string a = content_line(kRealm, "a");
  std::string b = content_line(kRealm, "b");
  RepoLock held = lock();
  CommitIntent first = intent({a});
  ASSERT_TRUE(apply_commit(root(), held, first).ok());
  std::string log_before = realm_file("log.jsonl");
  CommitIntent second = intent({b}, first.entry);
  // The intent is durable before either append begins, which is what lets recovery finish the
  // commit from any point after this.
  ASSERT_TRUE(write_commit_intent(root(), held, second).ok());
  // A crash in the middle of both appends: half a record and half an entry.
  {
    // The inner scope closes both streams, so the torn bytes are in the files before recovery
    // reads them.
    std::ofstream seg(root_path() / "repos" / kRepo / "realms" / kRealm / "segment.txqs",
                      std::ios::app);
    // Half a line with no newline. Were it left in place, the full line appended by recovery would
    // run on from it and spoil both.
    seg << b.substr(0, b.size() / 2);
    std::ofstream log(root_path() / "repos" / kRepo / "realms" / kRealm / "log.jsonl",
                      std::ios::app);
    log << R"({"index":1,"prev)";
  }
  ASSERT_TRUE(recover_pending_commit(root(), held, kRepo).ok());
  EXPECT_EQ(realm_file("segment.txqs"), a + "\n" + b + "\n");
  auto entries = log_entries(root(), kRepo, kRealm);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  // Shows that the cut took only the fragment: the first entry survived whole and the second
  // chains onto it.
  EXPECT_TRUE(sync::verify_log_chain(*entries).ok());
  EXPECT_FALSE(fs::exists(root_path() / "repos" / kRepo / "pending-commit.json"));
}

TEST_F(CommitTest, RecoveryLeavesBadIntentsAndIgnoresTemporaryFiles) {
  RepoLock held = lock();
  put(fs::path("repos") / kRepo / "pending-commit.json.tmp", "garbage");
  // A temporary file was never renamed into place, so its push never became a commit and there is
  // nothing to recover.
  EXPECT_TRUE(recover_pending_commit(root(), held, kRepo).ok());
  put(fs::path("repos") / kRepo / "pending-commit.json", "{not json");
  auto bad = recover_pending_commit(root(), held, kRepo);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(get(fs::path("repos") / kRepo / "pending-commit.json"), "{not json");
  // An intent naming another repository is not applied to this one.
  CommitIntent other = intent({});
  other.repo_id = "repo-other";
  put(fs::path("repos") / kRepo / "pending-commit.json", *json::to_compact(other));
  EXPECT_FALSE(recover_pending_commit(root(), held, kRepo).ok());
  EXPECT_FALSE(fs::exists(root_path() / "repos" / "repo-other"));
}

TEST_F(CommitTest, ClaimedElsewhereIsRefusedBeforeAnythingIsWritten) {
  put("claims.json", R"({"realm-r":"repo-other"})");
  RepoLock held = lock();
  auto refused = apply_commit(root(), held, intent({content_line(kRealm, "a")}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), claim_refusal(kRealm));
  // Taking the lock creates the repository directory but no `realms` below it, so its absence
  // shows that the claim is checked before any realm file is written.
  EXPECT_FALSE(fs::exists(root_path() / "repos" / kRepo / "realms"));
}

// A failed append leaves no part of itself; the intent stays and the next recovery completes.
TEST_F(CommitTest, FailedAppendIsCompletedByRecovery) {
  HookedFiles files;
  ServerRoot hooked(root_path(), files);
  int appends = 0;
  files.before = [&](std::string_view step, const fs::path& p) -> Status {
    // Only appends to the log are counted, and only the first fails; the one made by recovery goes
    // through.
    if (step == "append" && p.filename() == "log.jsonl" && appends++ == 0) {
      return Error("injected: no space left on device");
    }
    return {};
  };
  auto l = lock_repo(hooked, kRepo);
  ASSERT_TRUE(l.ok());
  CommitIntent first = intent({content_line(kRealm, "a")});
  ASSERT_TRUE(write_commit_intent(hooked, *l, first).ok());
  EXPECT_FALSE(apply_commit(hooked, *l, first).ok());
  EXPECT_TRUE(log_entries(hooked, kRepo, kRealm)->empty());
  ASSERT_TRUE(recover_pending_commit(hooked, *l, kRepo).ok());
  EXPECT_EQ(log_entries(hooked, kRepo, kRealm)->size(), 1u);
  // Recovery applies the whole intent again, so a record that the failed attempt had already
  // appended must be skipped, not stored twice.
  EXPECT_EQ(record_lines(hooked, kRepo, kRealm)->size(), 1u);
}

TEST_F(CommitTest, LockIsExclusiveLeavesNoFileAndIgnoresLeftovers) {
  fs::path lock_path = root_path() / "repos" / kRepo / ".lock";
  {
    RepoLock held = lock();
    EXPECT_TRUE(fs::exists(lock_path));
    // Another process (flock(1)) cannot take it meanwhile.
    auto other = txq::platform::testing::run_captured({"flock", "-n", lock_path.native(), "true"});
    EXPECT_NE(other.status.code, 0);
  }
  EXPECT_FALSE(fs::exists(lock_path));
  // A file left by a killed holder is free.
  put(fs::path("repos") / kRepo / ".lock", "");
  { RepoLock again = lock(); }
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(CommitTest, LockWaitsForAHolderAndGivesUpAfterFiftyTries) {
  // flock(1) creates a missing lock file but not the directory it lies in.
  fs::create_directories(lock_path_dir());
  fs::path lock_path = lock_path_dir() / ".lock";
  // A holder for one second: acquired at a later try.
  txq::platform::SpawnOptions o;
  o.argv = {"flock", lock_path.native(), "sleep", "1"};
  auto holder = txq::platform::spawn(o);
  ASSERT_TRUE(holder.ok());
  // The probe exits with 0 while the lock is free, so this loops until the holder really has it,
  // for at most 100 rounds. Otherwise lock_repo could win before the holder starts and the wait
  // would go untested.
  for (int i = 0;
       i < 100 && !txq::platform::testing::run_captured({"flock", "-n", lock_path.native(), "true"})
                       .status.code;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  auto got = lock_repo(root(), kRepo);
  EXPECT_TRUE(got.ok());
  // Overwriting the result destroys the lock it held; kept, it would shut out the second holder
  // below.
  got = Error("released");
  (void)holder->wait();

  // A holder that stays: busy, after the retries.
  o.argv = {"flock", lock_path.native(), "sleep", "30"};
  auto stays = txq::platform::spawn(o);
  ASSERT_TRUE(stays.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = std::chrono::steady_clock::now();
  auto busy = lock_repo(root(), kRepo);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), kRepoBusy);
  EXPECT_EQ(tessal_core::errors::error_code(busy.error()), ErrorCode::Busy);
  // Fifty tries 100 ms apart have 49 gaps between them, 4900 ms in all; the bound sits a little
  // below that.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  (void)stays->kill(SIGKILL);
}

TEST_F(CommitTest, ForkFailsOnAnInconsistentRootWithoutWritingClaims) {
  RepoLock held = lock();
  ASSERT_TRUE(apply_commit(root(), held, intent({content_line(kRealm, "a")})).ok());
  held.release();
  // A second realm stored but claimed by someone else.
  put(fs::path("repos") / kRepo / "realms" / "realm-s" / "realm.json", "{}");
  std::string claims = R"({"realm-r":"repo-a","realm-s":"repo-other"})";
  put("claims.json", claims);
  auto forked = fork_repo(root(), kRepo, std::string("repo-b"));
  ASSERT_FALSE(forked.ok());
  EXPECT_EQ(forked.error().message(),
            "realm realm-s is stored under repo-a but not claimed by it; refusing to fork an "
            "inconsistent root");
  EXPECT_EQ(get("claims.json"), claims);
  // The realm copied before the refusal is gone with its half-made repository, so the same fork
  // runs once the root is mended.
  for (const auto& entry : fs::directory_iterator(root_path() / "repos")) {
    // rfind from position 0 gives 0 only for names that begin with `repo-b`, so a partial copy
    // under a longer name with that prefix is caught as well.
    EXPECT_NE(entry.path().filename().native().rfind("repo-b", 0), 0u) << entry.path();
  }
  put("claims.json", R"({"realm-r":"repo-a","realm-s":"repo-a"})");
  auto again = fork_repo(root(), kRepo, std::string("repo-b"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->realms, 2u);
  EXPECT_TRUE(fs::exists(root_path() / "repos/repo-b/realms/realm-r/segment.txqs"));

  // A source without realms: nothing created, claims written back.
  fs::create_directories(root_path() / "repos" / "repo-empty");
  auto empty = fork_repo(root(), "repo-empty", std::string("repo-c"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->realms, 0u);
  // Success with zero realms does not bring the target into being, so a caller cannot take an ok
  // result as proof that the new repository exists.
  EXPECT_FALSE(repo_exists(root(), "repo-c"));
}

}  // namespace
}  // namespace tessal_server
