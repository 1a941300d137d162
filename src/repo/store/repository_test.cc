/*
 * Checks how a repository is found and opened, how linked worktrees reach their store, and how the
 * registry, configuration, identity and store lock behave, against real files in a scratch
 * directory. The base fixture creates a store with nested folders; the one derived from it also
 * registers two worktrees and lets a test write the pointer file that selects one. Tests usually
 * change a file under an open handle and call again, which works because these readers go back to
 * the disk. The lock tests also look into the memos shared by a handle family, to see the nesting
 * depth and the descriptor.
 */
#include "repo/store/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/paths.h"
#include "repo/store/state_files.h"
#include "repo/store/worktrees.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using ::testing::HasSubstr;
using testing::init_store;
using testing::ScopedCwd;
using testing::ScratchDir;
using testing::slurp;

// Opening canonicalizes the root, so expected paths need the same form or a link in the scratch
// path would make them differ. The path must exist, since the result is dereferenced unchecked;
// for a directory not yet made, callers canonicalize the parent and append the name.
fs::path canonical_of(const fs::path& p) { return *canonicalize(p); }

// ---- Discovery ---------------------------------------------------------------------------------

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root comes from the returned handle rather than from the scratch path, because the tests
    // compare it directly with the canonical root of later handles.
    repo_root_ = init_store(dir_ / "repo").root();
    ASSERT_TRUE(platform::create_dir_all(repo_root_ / "sub" / "deeper").ok());
  }

  ScratchDir dir_;
  fs::path repo_root_;
};

TEST_F(Discovery, RepoOptionNamesTheRootItself) {
  auto opened = Repository::open(repo_root_);
  ASSERT_TRUE(opened.ok()) << error_text(opened.error());
  EXPECT_EQ(opened->root(), repo_root_);
  EXPECT_EQ(opened->store(), repo_root_ / ".txq");
  EXPECT_FALSE(opened->worktree_id());
  EXPECT_FALSE(opened->bound_view());

  // A named root is never walked upwards from, so a folder inside the repository is refused
  // although its parent holds a store.
  auto sub = Repository::open(repo_root_ / "sub");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(), (repo_root_ / "sub").string() + " is not an Tessal repository");
  EXPECT_EQ(error_code(sub.error()), ErrorCode::Error);

  // A missing path fails in canonicalization, before any store is looked for, so the message
  // differs and the system error is kept as its cause.
  auto missing = Repository::open(dir_ / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to canonicalize repository path " + (dir_ / "nowhere").string());
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(Discovery, WalkFindsTheFirstStoreAbove) {
  {
    // The walk tries `sub/deeper`, then `sub`, and finds the store at the third directory.
    ScopedCwd cwd(repo_root_ / "sub" / "deeper");
    auto opened = Repository::open(std::nullopt);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    EXPECT_EQ(opened->root(), repo_root_);
  }
  {
    // A nested store is found first.
    Repository inner = init_store(repo_root_ / "sub" / "inner");
    // The walk tests the current directory before its parents, so the inner store hides the outer
    // one.
    ScopedCwd cwd(inner.root());
    auto opened = Repository::open(std::nullopt);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->root(), inner.root());
  }
  {
    // The parent of the root directory is itself, which is what ends the walk. This expects that
    // the machine has no `/.txq`.
    ScopedCwd cwd("/");
    auto opened = Repository::open(std::nullopt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "not inside an Tessal repository");
  }
}

TEST_F(Discovery, LinkedStoreAndOddEntries) {
  // A `.txq` that is a link to a directory is the store.
  const fs::path linked = canonical_of(dir_.path()) / "linked";
  ASSERT_TRUE(platform::create_dir(linked).ok());
  ASSERT_EQ(::symlink((repo_root_ / ".txq").c_str(), (linked / ".txq").c_str()), 0);
  auto opened = Repository::open(linked);
  ASSERT_TRUE(opened.ok()) << error_text(opened.error());
  // The type check follows the link, but the link itself is not resolved: the store path stays
  // under the new root instead of becoming the target's.
  EXPECT_EQ(opened->store(), linked / ".txq");

  // Neither a directory nor a regular file.
  const fs::path fifo_root = canonical_of(dir_.path()) / "fifo";
  ASSERT_TRUE(platform::create_dir(fifo_root).ok());
  // A FIFO passes the existence check, so only the type check refuses it. It has to come before
  // any read, since opening a FIFO that has no writer would block.
  ASSERT_EQ(::mkfifo((fifo_root / ".txq").c_str(), 0600), 0);
  auto fifo = Repository::open(fifo_root);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), fifo_root.string() + " is not an Tessal repository");
}

// ---- Linked worktree pointers ------------------------------------------------------------------

class Pointer : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    wt_ = canonical_of(dir_.path()) / "wt";
    ASSERT_TRUE(platform::create_dir(wt_).ok());
    Repository primary = *Repository::open(repo_root_);
    WorktreeRegistry registry = *read_worktree_registry(primary);
    // The fields are id, path, view, author key, creation time, then the primary and ephemeral
    // flags. The first entry is bound to a view; the second has none and records a path other than
    // the test's worktree, so opening through it shows that the path is not compared.
    registry.worktrees.push_back(
        WorktreeEntry{"wt-1", wt_.string(), "docs", "key", 5, false, true});
    registry.worktrees.push_back(WorktreeEntry{"wt-2", "/elsewhere", std::nullopt, "key", 6});
    // The lock is a temporary that lasts until the end of the full expression: it covers the write
    // and is given back before the test body opens the store.
    ASSERT_TRUE(
        write_worktree_registry(primary.store(), testing::take_lock(primary), registry).ok());
  }

  // Replaces any earlier pointer, so one test can try several in turn.
  void write_pointer(const std::string& text) {
    ASSERT_TRUE(platform::write_atomic(wt_ / ".txq", text).ok());
  }
  // The values are pasted in without JSON escaping, so a store path or id must hold no quote or
  // backslash.
  std::string pointer_text(int format, const std::string& store, const std::string& id) {
    return "{\"format\":" + std::to_string(format) + ",\"store\":\"" + store +
           "\",\"worktree\":\"" + id + "\"}";
  }

  fs::path wt_;
};

TEST_F(Pointer, OpensWithTheRegisteredView) {
  const std::string store = (repo_root_ / ".txq").string();
  // Only formats above the supported one are refused, so 0 opens just as 1 does.
  for (int format : {0, 1}) {
    write_pointer(pointer_text(format, store, "wt-1"));
    auto opened = Repository::open(wt_);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    EXPECT_EQ(opened->root(), wt_);
    EXPECT_EQ(opened->store(), repo_root_ / ".txq");
    EXPECT_EQ(opened->worktree_id(), "wt-1");
    // The pointer carries no view; this one was looked up in the registry by the worktree id.
    EXPECT_EQ(opened->bound_view(), "docs");
  }
  // The entry is matched by id alone, so it opens from here although the registry records
  // `/elsewhere`. Its missing view leaves the handle unbound.
  write_pointer(pointer_text(1, store, "wt-2"));
  auto unbound = Repository::open(wt_);
  ASSERT_TRUE(unbound.ok());
  EXPECT_FALSE(unbound->bound_view());
  // Found by the walk as well.
  ScopedCwd cwd(wt_);
  // The walk stops at a `.txq` of any type, so a pointer file ends it like a store directory
  // would.
  auto walked = Repository::open(std::nullopt);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked->worktree_id(), "wt-2");
}

TEST_F(Pointer, Refusals) {
  const std::string store = (repo_root_ / ".txq").string();
  struct Case {
    std::string pointer;
    std::string message;
    ErrorCode code;
  };
  // Each case stops at a different step. Format 2 is refused before the store path is examined,
  // the missing store before the registry is read, and the unknown id only after the whole
  // registry was searched. The last pointer lacks its `worktree` field, so it fails in parsing,
  // ahead of all the other checks.
  const Case cases[] = {
      {pointer_text(2, store, "wt-1"),
       "worktree pointer format 2 is newer than this binary supports", ErrorCode::Unsupported},
      {pointer_text(1, "/no/such/store", "wt-1"),
       "worktree " + wt_.string() + " points at missing store /no/such/store", ErrorCode::NotFound},
      {pointer_text(1, store, "wt-pruned"),
       wt_.string() + " is not registered in the store's worktree registry; re-create it with "
                      "`txq worktree add`",
       ErrorCode::NotFound},
      {"{\"format\":1,\"store\":\"" + store + "\"}", "failed to parse " + (wt_ / ".txq").string(),
       ErrorCode::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    write_pointer(c.pointer);
    auto opened = Repository::open(wt_);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(error_code(opened.error()), c.code);
  }
}

// ---- Worktree registry -------------------------------------------------------------------------

TEST_F(Discovery, RegistryWithoutFileIsThePrimaryAlone) {
  Repository repo = *Repository::open(repo_root_);
  // The assertion also shows that a new store comes with a registry file; removing it forces the
  // fallback entry.
  ASSERT_EQ(::unlink((repo.store() / "worktrees.json").c_str()), 0);
  auto registry = read_worktree_registry(repo);
  ASSERT_TRUE(registry.ok()) << error_text(registry.error());
  ASSERT_EQ(registry->worktrees.size(), 1u);
  // The fallback is put together from the store's parent directory, the identity's key and the
  // configuration's creation time. An unreadable identity or configuration would not fail the
  // call, only leave its field at the default.
  const WorktreeEntry& primary = registry->worktrees[0];
  EXPECT_EQ(primary.id, "primary");
  EXPECT_EQ(primary.path, repo_root_.string());
  EXPECT_EQ(primary.created_by, repo.identity()->verify_key);
  EXPECT_EQ(primary.created_at, repo.ensure_config()->created_at);
  EXPECT_TRUE(primary.primary);
  EXPECT_FALSE(primary.ephemeral);
  EXPECT_FALSE(fs::exists(repo.store() / "worktrees.json"));  // nothing written
}

TEST_F(Discovery, RegistryFormatsAndEntryFields) {
  Repository repo = *Repository::open(repo_root_);
  const fs::path file = repo.store() / "worktrees.json";
  ASSERT_TRUE(
      platform::write_atomic(file,
                             "{\"format\":0,\"worktrees\":[{\"id\":\"wt-9\",\"path\":\"/p\","
                             "\"created_by\":\"k\",\"created_at\":3,\"extra\":1}]}")
          .ok());
  auto old = read_worktree_registry(repo);
  ASSERT_TRUE(old.ok()) << error_text(old.error());
  // An older format is accepted, the unknown `extra` field is ignored, and the absent view and
  // flags take their defaults.
  EXPECT_EQ(old->worktrees.at(0), (WorktreeEntry{"wt-9", "/p", std::nullopt, "k", 3}));

  // The format is compared only after the document has parsed, so the text has to be well formed
  // to reach this refusal.
  ASSERT_TRUE(platform::write_atomic(file, "{\"format\":2,\"worktrees\":[]}").ok());
  auto newer = read_worktree_registry(repo);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message(),
            "worktree registry format 2 is newer than this binary supports");
  EXPECT_EQ(error_code(newer.error()), ErrorCode::Unsupported);

  ASSERT_TRUE(platform::write_atomic(file,
                                     "{\"format\":1,\"worktrees\":[{\"id\":\"x\","
                                     "\"path\":\"/p\",\"created_at\":3}]}")
                  .ok());
  // The view and both flags are missing here too, but only `created_by` is reported, since the
  // others are optional.
  auto missing_key = read_worktree_registry(repo);
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error().message(), "failed to parse " + file.string());
  EXPECT_THAT(missing_key.error().causes().at(0), HasSubstr("missing field `created_by`"));

  WorktreeRegistry registry;
  registry.worktrees = {WorktreeEntry{"wt-1", "/a", "docs", "k", 1, false, true},
                        WorktreeEntry{"wt-2", "/b", std::nullopt, "k", 2}};
  ASSERT_TRUE(write_worktree_registry(repo.store(), testing::take_lock(repo), registry).ok());
  // Pins the exact bytes: two-space indentation, no final newline, an absent view left out rather
  // than written as null, and both flags written even when false. Format 1 is the default of a new
  // registry, as the test never sets it.
  EXPECT_EQ(slurp(file),
            "{\n  \"format\": 1,\n  \"worktrees\": [\n    {\n      \"id\": \"wt-1\",\n      "
            "\"path\": \"/a\",\n      \"view\": \"docs\",\n      \"created_by\": \"k\",\n      "
            "\"created_at\": 1,\n      \"primary\": false,\n      \"ephemeral\": true\n    },\n"
            "    {\n      \"id\": \"wt-2\",\n      \"path\": \"/b\",\n      \"created_by\": "
            "\"k\",\n      \"created_at\": 2,\n      \"primary\": false,\n      \"ephemeral\": "
            "false\n    }\n  ]\n}");
}

// ---- Configuration, format gate, identity ------------------------------------------------------

TEST_F(Discovery, FormatGateMessages) {
  Repository repo = *Repository::open(repo_root_);
  // Read while the format is still valid, since the gate would refuse it later; the loop then
  // changes nothing but the format.
  RepoConfig config = *repo.ensure_config();
  struct Case {
    std::uint32_t format;
    const char* message;
  };
  // The accepted range is 4 to 4, so 3 and 5 are the nearest values on either side, and each side
  // has its own message.
  const Case cases[] = {
      {3,
       "store format 3 is a pre-release format that txq 0.2.0 no longer reads; run `txq upgrade` "
       "with txq 0.1.x (the last release that could) before opening it with this binary"},
      {5, "store format 5 is newer than this txq supports (format 4); upgrade txq to use it"},
  };
  for (const Case& c : cases) {
    config.format = c.format;
    ASSERT_TRUE(write_json(repo.store() / "config.json", config).ok());
    // The store still opens: the gate trips at the first read of the configuration.
    ASSERT_TRUE(Repository::open(repo_root_).ok());
    auto gated = repo.ensure_config();
    ASSERT_FALSE(gated.ok());
    EXPECT_EQ(gated.error().message(), c.message);
    EXPECT_TRUE(gated.error().causes().empty());
    EXPECT_EQ(error_code(gated.error()), ErrorCode::Unsupported);
  }
}

TEST_F(Discovery, RepoIdIsCreatedOnceAndKeptAfterwards) {
  Repository repo = *Repository::open(repo_root_);
  RepoConfig config = *repo.ensure_config();
  // Without an id in the file, the call must take the lock, read the configuration again, then
  // create and write the id.
  config.repo_id.reset();
  // A value in an unrelated field, so that a rewrite which dropped it would fail the comparison
  // below.
  config.external_diff = "difftool";
  ASSERT_TRUE(write_json(repo.store() / "config.json", config).ok());
  auto id = repo.ensure_repo_id();
  ASSERT_TRUE(id.ok()) << error_text(id.error());
  // The fixed 4 and the 8, 9, a or b that opens the fourth group are the version and variant
  // digits of a version-4 UUID.
  EXPECT_THAT(*id, ::testing::MatchesRegex("repo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                           "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  RepoConfig after = *repo.ensure_config();
  EXPECT_EQ(after.repo_id, *id);
  config.repo_id = *id;
  EXPECT_EQ(after, config);  // every other field as it was
  // The id is now on disk, so this call returns it from its first read without taking the lock.
  EXPECT_EQ(*repo.ensure_repo_id(), *id);
  EXPECT_EQ(repo.memos().lock->value.depth, 0u);  // the lock was given back
}

TEST_F(Discovery, IdentityIsReadAfreshWithFileErrors) {
  Repository repo = *Repository::open(repo_root_);
  auto identity = repo.identity();
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->name, "Test Author");
  const fs::path file = repo.store() / "identity.json";
  // Valid JSON with a number where a string belongs gives a parse error; the removed file below
  // gives a read error instead. Both show through the same handle, so the identity read earlier
  // was not kept.
  ASSERT_TRUE(platform::write_atomic(file, "{\"name\":1}").ok());
  auto bad = repo.identity();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to parse " + file.string());
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto gone = repo.identity();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "failed to read " + file.string());
}

// ---- Store lock in one process -----------------------------------------------------------------

// Whether another open file description could lock the store's lock file now.
bool lockable_from_elsewhere(const Repository& repo) {
  // An flock lock belongs to the open file description, so a second open conflicts with the first
  // even inside one process and can stand in for another process. Without O_CREAT the probe never
  // makes the file itself.
  platform::UniqueFd fd(::open((repo.store() / "lock").c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return true;  // no lock file: nothing holds it
  // LOCK_NB makes a held lock fail at once instead of hanging the test.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd.get(), LOCK_UN);
  return true;
}

TEST_F(Discovery, LockNestsByDepthInEitherOrder) {
  Repository repo = *Repository::open(repo_root_);
  for (bool first_dropped_first : {true, false}) {
    SCOPED_TRACE(first_dropped_first);
    // Optionals let each level be dropped at a chosen moment rather than at the end of the scope.
    std::optional<StoreLock> a(*repo.lock_store());
    const int fd = repo.memos().lock->value.fd();
    EXPECT_GE(fd, 0);
    std::optional<StoreLock> b(*repo.lock_store());
    EXPECT_EQ(repo.memos().lock->value.depth, 2u);
    EXPECT_EQ(repo.memos().lock->value.fd(), fd);  // the second level touched no file
    EXPECT_FALSE(lockable_from_elsewhere(repo));
    (first_dropped_first ? a : b).reset();
    // The depth went from 2 to 1, whichever guard was dropped, so the file must still be locked.
    EXPECT_FALSE(lockable_from_elsewhere(repo));
    (first_dropped_first ? b : a).reset();
    // The last level closes the file, after which the descriptor reads -1.
    EXPECT_TRUE(lockable_from_elsewhere(repo));
    EXPECT_EQ(repo.memos().lock->value.fd(), -1);
    EXPECT_EQ(repo.memos().lock->value.depth, 0u);
  }
  EXPECT_TRUE(fs::exists(repo.store() / "lock"));  // never deleted
}

TEST_F(Discovery, HandlesOfOneFamilyShareTheLockOthersAreBusy) {
  Repository repo = *Repository::open(repo_root_);
  // Making this handle touches no file, so its root need not exist. It copies the memos, which
  // hold a shared pointer to the lock state.
  Repository worktree = repo.worktree_handle(dir_ / "wt", "wt-1", "docs");
  EXPECT_EQ(worktree.store(), repo.store());
  EXPECT_EQ(worktree.bound_view(), "docs");
  // The separate open further down still succeeds while this is held; only its attempt to lock is
  // refused.
  StoreLock held = *repo.lock_store();
  auto nested = worktree.lock_store();
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(repo.memos().lock->value.depth, 2u);

  // A handle opened separately shares nothing: the lock is busy for it.
  Repository separate = *Repository::open(repo_root_);
  auto busy = separate.lock_store();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(),
            "another txq process holds the repository lock; retry once it finishes");
  EXPECT_EQ(error_code(busy.error()), ErrorCode::Busy);
  // The state changes only after the file lock was won, so a refused attempt leaves nothing to
  // undo.
  EXPECT_EQ(separate.memos().lock->value.depth, 0u);
  EXPECT_EQ(separate.memos().lock->value.fd(), -1);

  // A guard may outlive its handle.
  { Repository gone = repo.worktree_handle(repo.root(), std::nullopt, std::nullopt); }
  // Two levels are held, one taken through each handle. This brings the depth from 2 to 1 and the
  // next release to 0, which unlocks the file, so the separate handle can then take it.
  nested->release();
  held.release();
  EXPECT_TRUE(separate.lock_store().ok());
}

TEST(StoreLock, OpenFailureNamesTheLockFile) {
  // Building a handle from paths checks nothing on disk, so the missing directory first shows when
  // the lock file is opened. No fixture is needed, as no store is.
  Repository repo =
      Repository::with_paths("/nonexistent", "/nonexistent/.txq", std::nullopt, std::nullopt);
  auto lock = repo.lock_store();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "failed to open /nonexistent/.txq/lock");
  EXPECT_EQ(repo.memos().lock->value.depth, 0u);
}

}  // namespace
}  // namespace txq::repo
