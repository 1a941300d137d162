/*
 * Checks what is reported as differing between a working tree and a view, and where the baseline
 * bytes and the external diff command come from. The first test feeds hand-built snapshots and
 * scans straight to the comparison, while the later ones run on the files and store of a workspace
 * fixture. There, writing a file changes only the tree and recording changes only the store, so a
 * file counts as unchanged once both have been done with the same content. The fixture's tree
 * already holds an unrecorded .txqignore, which shows up as added in tests that do not record it.
 */
#include "repo/workspace/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/state_files.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/views.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using testing::put;
using testing::remove;
using testing::ScopedEnv;
using testing::Workspace;

// "D path", "A path", "M path" per entry.
std::vector<std::string> lines_of(const StatusReport& report) {
  std::vector<std::string> out;
  for (const StatusEntry& e : report.entries) {
    // Any state other than Added and Modified comes out as "D".
    const char* code = e.state == StatusEntryState::Added      ? "A"
                       : e.state == StatusEntryState::Modified ? "M"
                                                               : "D";
    out.push_back(std::string(code) + " " + e.path);
  }
  return out;
}

// Keeps the report's own order, so the expectations also pin how renames are sorted.
std::vector<std::string> renames_of(const StatusReport& report) {
  std::vector<std::string> out;
  for (const StatusRename& r : report.renames) out.push_back(r.from + " -> " + r.to);
  return out;
}

TEST(CompareWithSnapshot, StatesAndRenames) {
  // Files are named by their content: "x:h" is path x with hash h; a "+" marks executable; the
  // hash "0" is that of an empty file.
  auto hash_of = [](const std::string& f) {
    // One character after the colon, so "b:2+" gives "2" and the executable mark stays out of the
    // hash.
    const std::string h = f.substr(f.find(':') + 1, 1);
    // An empty file needs its true digest: under a made-up hash, the case of one empty file for
    // another would look like an ordinary move and be paired.
    return h == "0" ? tessal_core::crypto::blake3_hex({}) : h;
  };
  auto snapshot_of = [&](std::vector<std::string> files) {
    Snapshot s;
    for (const std::string& f : files) {
      // Realm and content id are the same for every file, which leaves the hash and the executable
      // flag as the only things that can differ.
      s[f.substr(0, f.find(':'))] = SnapshotFile{"realm", "cid", hash_of(f), f.back() == '+'};
    }
    return s;
  };
  // Reads the same notation as snapshot_of, so an equal string on both sides stands for an
  // unchanged file.
  auto scan_of = [&](std::vector<std::string> files) {
    WorkspaceScan s;
    for (const std::string& f : files) {
      s.files[f.substr(0, f.find(':'))] = ScannedFile{hash_of(f), f.back() == '+'};
    }
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> snapshot, scan, entries, renames;
  };
  // A rename needs a hash held by exactly one deleted and one added path. With a:1 replaced by b:1
  // and c:1, either could be the new home of a, so nothing is paired. With a:1 still in the tree
  // beside b:1, no path was deleted and b is just new. In the last case p pairs with b through
  // hash 2 and q with a through hash 1; sorting by the new path would put q first.
  const Case cases[] = {
      {"clean", {"a:1", "b:2+"}, {"a:1", "b:2+"}, {}, {}},
      {"added, modified, deleted",
       {"a:1", "b:2", "c:3"},
       {"a:1", "b:9", "d:4"},
       {"M b", "D c", "A d"},
       {}},
      {"executable bit alone", {"a:1"}, {"a:1+"}, {"M a"}, {}},
      {"moved file", {"old:1", "z:2"}, {"new:1", "z:2"}, {"A new", "D old"}, {"old -> new"}},
      {"two deleted copies", {"a:1", "b:1"}, {"c:1"}, {"D a", "D b", "A c"}, {}},
      {"two new copies", {"a:1"}, {"b:1", "c:1"}, {"D a", "A b", "A c"}, {}},
      {"copy beside the original", {"a:1"}, {"a:1", "b:1"}, {"A b"}, {}},
      {"one empty file for another", {"a:0"}, {"b:0"}, {"D a", "A b"}, {}},
      {"renames sorted by from",
       {"q:1", "p:2"},
       {"a:1", "b:2"},
       {"A a", "A b", "D p", "D q"},
       {"p -> b", "q -> a"}},
  };
  for (const Case& c : cases) {
    StatusReport report = compare_with_snapshot(snapshot_of(c.snapshot), scan_of(c.scan));
    EXPECT_EQ(lines_of(report), c.entries) << c.name;
    EXPECT_EQ(renames_of(report), c.renames) << c.name;
    // The comparison is handed no path rules, so it has nothing to route by.
    for (const StatusEntry& e : report.entries) EXPECT_FALSE(e.routed_realm) << c.name;
  }
}

// Adds nothing to the fixture but a suite name of its own.
class StatusOfTree : public Workspace {};

TEST_F(StatusOfTree, EditsDeletesRenamesModesAndIgnoredCounts) {
  write(".txqignore", "*.log\n");
  write("keep.txt", "keep");
  write("edit.txt", "before");
  write("mode.sh", "echo");
  write("move/from.txt", "moving");
  write("gone.txt", "gone");
  record({put(".txqignore", "*.log\n"), put("keep.txt", "keep"), put("edit.txt", "before"),
          put("mode.sh", "echo"), put("move/from.txt", "moving"), put("gone.txt", "gone")});
  StatusReport clean = status();
  EXPECT_TRUE(clean.entries.empty());
  EXPECT_EQ(clean.view, "reach");
  // By realm id, as the snapshot lists them.
  const std::string local_id = resolve_realm(repo_, "local")->id;
  const std::vector<std::string> by_id = public_.id < local_id
                                             ? std::vector<std::string>{"public", "local"}
                                             : std::vector<std::string>{"local", "public"};
  EXPECT_EQ(clean.realms, by_id);

  // Six bytes, as "before" has, so the file's size does not give the edit away.
  write("edit.txt", "after!");
  // Same content with the executable flag set, which alone must make the file Modified.
  write("mode.sh", "echo", true);
  fs::remove(file("move/from.txt"));
  write("move/to.txt", "moving");
  fs::remove(file("gone.txt"));
  write("new.txt", "new");
  write("debug.log", "ignored");
  // Matches *.log like debug.log and is not recorded either, so both count as ignored.
  write("kept.log", "ignored");

  StatusReport report = status();
  EXPECT_THAT(lines_of(report), ElementsAre("M edit.txt", "D gone.txt", "M mode.sh",
                                            "D move/from.txt", "A move/to.txt", "A new.txt"));
  EXPECT_THAT(renames_of(report), ElementsAre("move/from.txt -> move/to.txt"));
  EXPECT_EQ(report.ignored_count, 2u);

  StatusReport all = status(std::nullopt, /*include_ignored=*/true);
  EXPECT_EQ(all.ignored_count, 0u);
  // The six differences above and the two log files, which are now listed as added instead of
  // counted.
  EXPECT_EQ(all.entries.size(), 8u);
}

TEST_F(StatusOfTree, ALargeTreeIsListedAndItsCacheReadBesideTheSnapshot) {
  // Large enough for the helper threads; the status must be what a small tree's would be.
  write(".txqignore", "*.log\n");
  std::vector<PendingOp> puts{put(".txqignore", "*.log\n")};
  for (int i = 0; i < 1200; ++i) {
    // Spreads the files over 40 directories of 30 each; file 1199 lands in d39, since 1199 % 40 is
    // 39.
    const std::string path = "d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt";
    write(path, "file " + std::to_string(i));
    puts.push_back(put(path, "file " + std::to_string(i)));
  }
  record(puts);
  age_files();
  EXPECT_TRUE(status().entries.empty());
  // Every hash now comes from the stat cache, which is then left as it is.
  const struct timespec cache_written = testing::mtime_of(worktree_cache_path(repo_));
  EXPECT_TRUE(status().entries.empty());
  const struct timespec unchanged = testing::mtime_of(worktree_cache_path(repo_));
  EXPECT_EQ(unchanged.tv_sec, cache_written.tv_sec);
  // A rewrite within the same second would show only in the nanoseconds.
  EXPECT_EQ(unchanged.tv_nsec, cache_written.tv_nsec);

  write("d3/f3.txt", "edited");
  fs::remove(file("d39/f1199.txt"));
  write("d7/new.txt", "new");
  write("d7/x.log", "ignored");
  StatusReport report = status();
  EXPECT_THAT(lines_of(report), ElementsAre("M d3/f3.txt", "D d39/f1199.txt", "A d7/new.txt"));
  EXPECT_EQ(report.ignored_count, 1u);
}

TEST_F(StatusOfTree, PathRulesRouteEntriesAndBrokenPoliciesAreIgnored) {
  write("docs/a.md", "a");
  write("src/b.c", "b");
  write("notes.txt", "n");
  // The pattern has no slash, yet it routes docs/a.md, a file below the root.
  ASSERT_TRUE(add_path_policy_rule(repo_, "*.md", "public").ok());
  // A rule the realm's creator signed routes as recording enforces it.
  ASSERT_TRUE(add_path_rule_signed(repo_, "src/*", "public", std::nullopt).ok());
  StatusReport report = status();
  ASSERT_EQ(report.entries.size(), 4u);  // .txqignore is new too
  for (const StatusEntry& e : report.entries) {
    if (e.path == "docs/a.md") {
      EXPECT_EQ(e.routed_realm, std::optional<std::string>("public"));
    } else if (e.path == "src/b.c") {
      EXPECT_EQ(e.routed_realm, std::optional<std::string>("public"));
    } else {
      // Left here are notes.txt and .txqignore, which neither pattern matches.
      EXPECT_FALSE(e.routed_realm) << e.path;
    }
  }
  // An unreadable policy leaves every path unrouted; status itself still works.
  fs::remove(repo_.store() / "policies" / "paths.json");
  // A directory in the file's place makes the policy unreadable, where just removing it could pass
  // for having no rules.
  fs::create_directory(repo_.store() / "policies" / "paths.json");
  report = status();
  for (const StatusEntry& e : report.entries) EXPECT_FALSE(e.routed_realm) << e.path;
}

TEST_F(StatusOfTree, ViewNameIsTheArgumentTheBoundViewOrTheReach) {
  write("a.txt", "a");
  record({put("a.txt", "a")});
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(create_view(repo_, "only-local", std::vector<std::string>{"local"}).ok());

  StatusReport in_view = status("only-local");
  EXPECT_EQ(in_view.view, "only-local");
  EXPECT_THAT(in_view.realms, ElementsAre("local"));
  // The store has a.txt, but not in a realm of this view, so here it counts as added.
  EXPECT_THAT(lines_of(in_view), ElementsAre("A .txqignore", "A a.txt"));

  // A handle on the same tree bound to the public view; status gets no view argument below and so
  // must fall back to the binding.
  Repository bound = repo_.worktree_handle(repo_.root(), std::nullopt, "public");
  auto report = repo::status(bound, std::nullopt, false);
  ASSERT_TRUE(report.ok()) << error_text(report.error());
  EXPECT_EQ(report->view, "public");
  EXPECT_THAT(lines_of(*report), ElementsAre("A .txqignore"));

  auto unknown = repo::status(repo_, std::string("nope"), false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);
  auto escaping = repo::status(repo_, std::string("../config"), false);
  ASSERT_FALSE(escaping.ok());
  EXPECT_EQ(escaping.error().message(), "view names cannot contain path separators");
}

TEST_F(StatusOfTree, RealmsUnknownToTheStoreShowTheirIds) {
  write("a.txt", "a");
  record({put("a.txt", "a")});
  fs::remove(realm_manifest_path(repo_, public_.id));
  StatusReport report = status();
  // With its manifest gone the public realm has no name to show, and its id stands in without
  // failing the status.
  EXPECT_THAT(report.realms, ::testing::UnorderedElementsAre("local", public_.id));
}

TEST_F(StatusOfTree, BaselineBytesComeFromTheSnapshotsContent) {
  // The explicit length is needed because the content starts with a zero byte, where a plain C
  // string would end.
  record({put("a.txt", "version one"), put("b.bin", std::string("\0\1\2", 3))});
  record({put("a.txt", "version two, longer than the first")});
  auto snapshot = view_snapshot(repo_, "reach");
  ASSERT_TRUE(snapshot.ok());
  auto bytes = baseline_file_bytes(repo_, *snapshot, "a.txt");
  ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
  ASSERT_TRUE(bytes->has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "version two, longer than the first");
  // Recorded only in the first round, and still in the snapshot after the second one replaced
  // a.txt.
  EXPECT_EQ(baseline_file_bytes(repo_, *snapshot, "b.bin")->value().size(), 3u);
  // A path the snapshot lacks is a successful result without a value, unlike the listed path with
  // missing content below, which is an error.
  EXPECT_FALSE(baseline_file_bytes(repo_, *snapshot, "nope")->has_value());

  // Altered in a copy, since the good snapshot's entry for a.txt must stay as it was read.
  Snapshot forged = *snapshot;
  const std::string missing = "txq-" + std::string(64, 'a');
  forged["a.txt"].content_id = missing;
  auto failed = baseline_file_bytes(repo_, forged, "a.txt");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "missing content record " + missing);

  // The relative paths below are resolved against the current directory, so it has to be the root
  // of the tree.
  testing::ScopedCwd cwd(repo_.root());
  auto read = view_file_bytes_for_workspace_path(repo_, "reach", "./a.txt");
  ASSERT_TRUE(read.ok()) << error_text(read.error());
  EXPECT_EQ(read->store_path, "a.txt");
  ASSERT_TRUE(read->bytes.has_value());
  auto absent = view_file_bytes_for_workspace_path(repo_, "public", "later.txt");
  ASSERT_TRUE(absent.ok());
  // The stored path is worked out even for a file that neither the tree nor the view holds.
  EXPECT_EQ(absent->store_path, "later.txt");
  EXPECT_FALSE(absent->bytes.has_value());
}

TEST_F(StatusOfTree, ExternalDiffCommandFromEnvironmentThenConfiguration) {
  auto set_config = [&](std::optional<std::string> command) {
    auto config = repo_.ensure_config();
    ASSERT_TRUE(config.ok());
    // Passing none clears the command that the case before left in the configuration.
    config->external_diff = std::move(command);
    ASSERT_TRUE(write_json(repo_.store() / "config.json", *config).ok());
  };
  struct Case {
    std::optional<std::string> env, config, want;
  };
  // Surrounding white space is trimmed, and a blank command means none. A variable that is set
  // wins even when blank: " \t " with "meld" configured gives no command, and only an unset
  // variable lets the configuration decide.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "  meld -x \n", "meld -x"},
      {std::nullopt, "   ", std::nullopt},
      {"  diff -u ", "meld", "diff -u"},
      {" \t ", "meld", std::nullopt},
      {"", "meld", std::nullopt},
  };
  for (const Case& c : cases) {
    set_config(c.config);
    // Named and declared inside the loop, so that it lasts through the call below and each case
    // starts with its own value.
    ScopedEnv env("TXQ_EXTERNAL_DIFF", c.env);
    auto command = external_diff_command(repo_);
    ASSERT_TRUE(command.ok()) << error_text(command.error());
    EXPECT_EQ(*command, c.want) << c.env.value_or("(unset)") << " / " << c.config.value_or("-");
  }
}

}  // namespace
}  // namespace txq::repo
