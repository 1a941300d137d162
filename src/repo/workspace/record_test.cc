#include "repo/workspace/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/cache_files.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"
#include "repo/workspace/views.h"
#include "testing/workspace_test_util.h"

namespace txq::repo::testing {
namespace {

RealmManifest realm_of(std::string id, RealmKind kind) {
  RealmManifest realm;
  realm.name = id;
  realm.id = std::move(id);
  realm.kind = kind;
  return realm;
}

TEST(NarrowestLiveRealm, TakesTheFirstOfTheNarrowestKind) {
  EXPECT_EQ(narrowest_live_realm({}), nullptr);
  const std::vector<RealmManifest> realms{realm_of("a", RealmKind::Public),
                                          realm_of("b", RealmKind::Private),
                                          realm_of("c", RealmKind::Private)};
  EXPECT_EQ(narrowest_live_realm(realms)->id, "b");
  const std::vector<RealmManifest> with_local{realm_of("a", RealmKind::Public),
                                              realm_of("b", RealmKind::Local)};
  EXPECT_EQ(narrowest_live_realm(with_local)->id, "b");
}

TEST(RealmRetargetWidens, OnlyOutOfANonPublicRealmIntoANonLocalOne) {
  const RealmManifest pub = realm_of("pub", RealmKind::Public);
  const RealmManifest pub2 = realm_of("pub2", RealmKind::Public);
  const RealmManifest priv = realm_of("priv", RealmKind::Private);
  const RealmManifest priv2 = realm_of("priv2", RealmKind::Private);
  const RealmManifest local = realm_of("local", RealmKind::Local);
  struct Case {
    const RealmManifest& from;
    const RealmManifest& to;
    bool widens;
  };
  const Case cases[] = {
      {priv, pub, true},    {priv, priv2, true},   {local, pub, true}, {local, priv, true},
      {priv, local, false}, {priv, priv, false},   {pub, priv, false}, {pub, pub2, false},
      {pub, local, false},  {local, local, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realm_retarget_widens(c.from, c.to), c.widens) << c.from.id << " -> " << c.to.id;
  }
}

TEST(ChooseTargetRealm, NamedTrackedAndDefaultRealms) {
  const RealmManifest pub = realm_of("pub", RealmKind::Public);
  const RealmManifest priv = realm_of("priv", RealmKind::Private);
  const RealmManifest priv2 = realm_of("priv2", RealmKind::Private);
  const RealmManifest local = realm_of("local", RealmKind::Local);
  const std::map<std::string, RealmManifest> realms{
      {"pub", pub}, {"priv", priv}, {"priv2", priv2}, {"local", local}};
  struct Case {
    std::set<std::string> live;  // empty: untracked
    const RealmManifest* argument;
    bool force;
    std::string chosen;  // realm id, or empty for a refusal
    bool warns;
  };
  const Case cases[] = {
      {{}, nullptr, false, "pub", false},               // untracked: the public realm
      {{}, &priv, false, "priv", false},                // untracked: the realm named
      {{"priv"}, nullptr, false, "priv", false},        // tracked in one realm: stays
      {{"priv"}, &priv, false, "priv", false},          // named and live there
      {{"priv"}, &pub, false, "", false},               // named, wider: refused
      {{"priv"}, &pub, true, "pub", false},             // ... unless forced
      {{"priv"}, &local, false, "local", false},        // narrower: allowed
      {{"pub", "priv"}, nullptr, false, "priv", true},  // several: the narrowest, warned
      {{"priv", "priv2"}, nullptr, false, "", false},   // a tie of the narrowest: refused
      {{"pub", "priv", "local"}, nullptr, false, "local", true},
      {{"gone"}, nullptr, false, "", false},  // a realm without a manifest
  };
  for (const Case& c : cases) {
    auto choice = choose_target_realm("f.txt", c.live, c.argument, c.force, realms, &pub);
    std::string label;
    for (const std::string& id : c.live) label += id + " ";
    label += "-> " + (c.argument ? c.argument->id : std::string("(none)"));
    if (c.chosen.empty()) {
      EXPECT_FALSE(choice.ok()) << label;
      continue;
    }
    ASSERT_TRUE(choice.ok()) << label << ": " << error_text(choice.error());
    EXPECT_EQ(choice->realm->id, c.chosen) << label;
    EXPECT_EQ(choice->warning.has_value(), c.warns) << label;
  }
}

TEST(LargeFileWarning, FromExactly64MiB) {
  EXPECT_EQ(large_file_warning("big.bin", kLargeFileWarningBytes - 1), std::nullopt);
  EXPECT_EQ(large_file_warning("big.bin", kLargeFileWarningBytes),
            "warning: big.bin is 64MiB; tessal seals whole files, so every change re-encrypts all "
            "of it (chunking is a stated non-goal for now \u2014 see docs/file-semantics.html)\n");
  // The size is rounded down.
  EXPECT_NE(large_file_warning("x", (65ull << 20) - 1)->find(" is 64MiB;"), std::string::npos);
}

TEST(AnnotateRecordedRenames, OneDeletedPathAndOneNewCopy) {
  Snapshot files;
  auto tracked = [&](const std::string& path, std::string_view bytes, std::string realm = "r1") {
    files[path] = SnapshotFile{std::move(realm), "txq-c",
                               tessal_core::crypto::blake3_hex(bytes_of(bytes)), false};
  };
  tracked("old.txt", "moved");
  tracked("twin1", "twin");
  tracked("twin2", "twin");
  tracked("other-realm.txt", "elsewhere", "r2");
  tracked("kept.txt", "kept");
  tracked("copied.txt", "copied");
  tracked("empty.txt", "");

  std::vector<PendingOp> ops{
      remove("old.txt"),
      put("new.txt", "moved"),
      remove("twin1"),
      remove("twin2"),
      put("twin-new", "twin"),
      remove("other-realm.txt"),
      put("moved-realm.txt", "elsewhere"),
      remove("copied.txt"),
      put("copy-a", "copied"),
      put("copy-b", "copied"),
      put("kept.txt", "moved"),
      remove("empty.txt"),
      put("unrelated-empty.cfg", ""),
  };
  annotate_recorded_renames(ops, files, "r1");
  std::map<std::string, std::optional<std::string>> renamed;
  for (const PendingOp& op : ops) {
    if (const auto* file = std::get_if<PendingFile>(&op)) renamed[file->path] = file->renamed_from;
  }
  EXPECT_EQ(renamed["new.txt"], "old.txt");
  // Two deleted paths with the same bytes, a delete in another realm, two new copies, a put of a
  // tracked path, and an empty file for an empty file: no rename.
  EXPECT_EQ(renamed["twin-new"], std::nullopt);
  EXPECT_EQ(renamed["moved-realm.txt"], std::nullopt);
  EXPECT_EQ(renamed["copy-a"], std::nullopt);
  EXPECT_EQ(renamed["copy-b"], std::nullopt);
  EXPECT_EQ(renamed["kept.txt"], std::nullopt);
  EXPECT_EQ(renamed["unrelated-empty.cfg"], std::nullopt);
  EXPECT_EQ(ops.size(), 13u);
}

// The text of a checked cache file without its check line; empty (and a failure) when it fails
// its check.
std::string recorded_cache_text(const std::filesystem::path& path) {
  auto read = read_checked_cache_file(path);
  EXPECT_TRUE(read.ok()) << path;
  return read.ok() ? std::string(read->bytes()) : std::string();
}

class RecordFromTree : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    secret_ = new_realm("secret", RealmKind::Private);
  }

  // A change as a recording reveals it is the change the log holds, but for its operations, which
  // the recording lets go once its caches took them.
  void expect_revealed_as_logged(const tessal_core::model::RevealedChange& change) {
    auto read_back = change_details(repo_, change.envelope.id);
    ASSERT_TRUE(read_back.ok()) << error_text(read_back.error());
    EXPECT_TRUE(change.plaintext.ops.empty());
    EXPECT_FALSE(read_back->plaintext.ops.empty());
    read_back->plaintext.ops.clear();
    EXPECT_EQ(change, *read_back);
  }

  RealmManifest new_realm(const std::string& name, RealmKind kind) {
    auto realm = create_realm_with_kind(repo_, name, kind);
    EXPECT_TRUE(realm.ok()) << error_text(realm.error());
    return realm.ok() ? *realm : RealmManifest{};
  }

  Result<Recorded> record_paths(const std::vector<std::string>& rels,
                                std::optional<std::string_view> realm = std::nullopt,
                                RecordOptions options = {},
                                std::optional<std::string> view = std::nullopt) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& rel : rels) paths.push_back(file(rel));
    return record_paths_in_view_with_options(repo_, paths, realm, "message", options, view);
  }

  // Records and returns the one change's plaintext; fails the test otherwise.
  std::vector<ChangePlaintext> recorded(const std::vector<std::string>& rels,
                                        std::optional<std::string_view> realm = std::nullopt,
                                        RecordOptions options = {}) {
    auto changes = record_paths(rels, realm, options);
    EXPECT_TRUE(changes.ok()) << error_text(changes.error());
    std::vector<ChangePlaintext> out;
    if (!changes.ok()) return out;
    last_warnings_ = repo_.take_warnings();
    for (const ChangeEnvelope& change : changes->changes) {
      auto plain = decrypt_change(repo_, change);
      EXPECT_TRUE(plain.ok()) << error_text(plain.error());
      if (plain.ok()) out.push_back(*plain);
    }
    last_realms_.clear();
    for (const ChangeEnvelope& change : changes->changes) last_realms_.push_back(change.realm_id);
    return out;
  }

  RealmManifest secret_;
  std::vector<std::string> last_realms_;
  std::vector<std::string> last_warnings_;
};

TEST_F(RecordFromTree, ChoosesRealmsAndGroupsInFirstChosenOrder) {
  write("a.txt", "a");
  write("s.txt", "s");
  ASSERT_EQ(recorded({"s.txt"}, "secret").size(), 1u);
  EXPECT_EQ(last_realms_, std::vector{secret_.id});

  // The tracked file goes to its realm, the new one to public; two changes in path order.
  write("s.txt", "s2");
  std::vector<ChangePlaintext> changes = recorded({"s.txt", "a.txt"});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(last_realms_, (std::vector{secret_.id, public_.id}));
  EXPECT_EQ(puts_of(changes[0].ops).count("s.txt"), 1u);
  EXPECT_EQ(puts_of(changes[1].ops).count("a.txt"), 1u);
  EXPECT_EQ(changes[1].parents, std::vector<std::string>{});

  // A tracked file deleted from disk records a delete; the executable bit is recorded.
  std::filesystem::remove(file("a.txt"));
  write("run.sh", "echo", /*executable=*/true);
  changes = recorded({"a.txt", "run.sh"});
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ops.size(), 2u);
  EXPECT_EQ(std::get<DeleteFile>(changes[0].ops[0]).path, "a.txt");
  EXPECT_TRUE(std::get<PutFile>(changes[0].ops[1]).executable);
}

TEST_F(RecordFromTree, RelativePathsStartAtTheCurrentDirectory) {
  write("sub/x.txt", "x");
  ScopedCwd cwd(file("sub"));
  auto changes = record_paths_in_view_with_options(
      repo_, std::vector<std::filesystem::path>{"x.txt"}, std::nullopt, "m", {}, std::nullopt);
  ASSERT_TRUE(changes.ok()) << error_text(changes.error());
  auto plain = decrypt_change(repo_, changes->changes.front());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(puts_of(plain->ops).count("sub/x.txt"), 1u);
}

TEST_F(RecordFromTree, RefusalsWriteNothing) {
  write("tracked.txt", "t");
  write("README", "r");
  ASSERT_EQ(recorded({"tracked.txt", "README"}).size(), 1u);
  write("new.txt", "n");
  write("Readme", "other casing");
  write("x.tmp", "ignored by the default rules");
  write("secrets/key.pem", "k");
  write("sub/.GIT/config", "a nested repository in another letter case");
  std::filesystem::create_directories(file("dir"));
  ASSERT_EQ(::symlink("tracked.txt", file("link").c_str()), 0);
  auto rule = add_path_policy_rule(repo_, "secrets/*", "secret");
  ASSERT_TRUE(rule.ok()) << error_text(rule.error());
  const std::string root = repo_.root().string();

  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> view;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {{}, std::nullopt, ErrorCode::Usage, "record needs at least one path"},
      {{"x.tmp"},
       std::nullopt,
       ErrorCode::Policy,
       "x.tmp is ignored by .txqignore; use --force to record it anyway"},
      {{"new.txt", "new.txt"}, std::nullopt, ErrorCode::Error, "new.txt was passed more than once"},
      {{"Readme"},
       std::nullopt,
       ErrorCode::Policy,
       "Readme differs only by case from recorded path README; the two would collide on "
       "case-insensitive filesystems \u2014 record the existing casing, or pass --force to "
       "record both"},
      {{"secrets/key.pem"},
       std::nullopt,
       ErrorCode::Policy,
       "secrets/key.pem matches path policy secrets/* for realm secret; use --realm secret or "
       "--force to override"},
      {{"sub/.GIT/config"},
       std::nullopt,
       ErrorCode::Error,
       "sub/.GIT/config belongs to a nested store or git repository (.txq or .git), whose files "
       "are never recorded \u2014 record it from that repository instead"},
      {{"dir"}, std::nullopt, ErrorCode::Unsupported, root + "/dir is not a file"},
      {{"new.txt", "link"},
       std::nullopt,
       ErrorCode::Unsupported,
       root + "/link is a symlink; symlinks are not supported yet, record the target file instead"},
      {{"gone.txt"},
       std::nullopt,
       ErrorCode::Error,
       root + "/gone.txt does not exist and is not tracked in your reach"},
      {{"gone.txt"},
       "public",
       ErrorCode::Error,
       root + "/gone.txt does not exist and is not tracked in view public"},
      {{"../outside.txt"},
       std::nullopt,
       ErrorCode::Error,
       (repo_.root().parent_path() / "outside.txt").string() + " is outside " + root},
  };
  // Each refusal again behind enough files that they are read ahead of the decisions: the refusal
  // is the same and nothing is written either way.
  std::vector<std::string> bulk;
  for (int i = 0; i < 100; ++i) {
    bulk.push_back("bulk/f" + std::to_string(i) + ".txt");
    write(bulk.back(), "bulk " + std::to_string(i));
  }
  const std::string before = log_text();
  for (const Case& c : cases) {
    for (bool behind_bulk : {false, true}) {
      if (behind_bulk && c.paths.empty()) continue;
      std::vector<std::string> paths = behind_bulk ? bulk : std::vector<std::string>();
      paths.insert(paths.end(), c.paths.begin(), c.paths.end());
      auto r = record_paths(paths, std::nullopt, {}, c.view);
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().message(), c.message) << "behind bulk: " << behind_bulk;
      EXPECT_EQ(tessal_core::errors::error_code(r.error()), c.code) << c.message;
    }
  }
  EXPECT_EQ(log_text(), before);

  // Forcing lifts the ignore, case and policy checks; the realm argument satisfies the policy.
  EXPECT_EQ(
      recorded({"x.tmp", "Readme"}, std::nullopt, {.allow_ignored = true, .force = true}).size(),
      1u);
  EXPECT_EQ(recorded({"secrets/key.pem"}, "secret").size(), 1u);
  EXPECT_EQ(last_realms_, std::vector{secret_.id});
}

// A recording of many files reads them ahead and seals their contents in parts on several
// threads; one content too long to hold is streamed between two runs of them. Every put must
// name the content of its own file, each distinct content sealed once, in the order given.
TEST_F(RecordFromTree, ManyFilesAndAStreamedOneEachReadBackAsWritten) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < 1200; ++i) {
    // Every tenth file repeats an earlier one's bytes: one content serves both.
    const std::string text =
        i % 10 == 9 ? "file " + std::to_string(i - 1) + "\n" : "file " + std::to_string(i) + "\n";
    paths.push_back("many/f" + std::to_string(i) + ".txt");
    bytes[paths.back()] = text;
    write(paths.back(), text);
    if (i == 700) {
      // Incompressible and longer than a content held whole.
      std::string big(kStreamedContentLength + 4096, '\0');
      std::uint64_t x = 0x9e3779b97f4a7c15ull;
      for (char& c : big) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      paths.push_back("many/big.bin");
      bytes[paths.back()] = big;
      write(paths.back(), big);
    }
  }
  const std::vector<ChangePlaintext> changes = recorded(paths);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ops.size(), paths.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto* put = std::get_if<PutFile>(&changes[0].ops[i]);
    ASSERT_NE(put, nullptr);
    ASSERT_EQ(put->path, paths[i]);
    ids.insert(put->content_id);
    auto read = file_content(repo_, last_realms_[0], put->content_id, put->plaintext_blake3,
                             put->byte_len, put->path);
    ASSERT_TRUE(read.ok()) << put->path << ": " << error_text(read.error());
    ASSERT_EQ(std::string(read->begin(), read->end()), bytes[put->path]) << put->path;
  }
  EXPECT_EQ(ids.size(), 1200u - 120u + 1u);
  // The log holds each content line once, before the change that names it.
  const std::string log = log_text();
  const std::size_t change_at = log.rfind("{\"record_type\":\"change\"");
  ASSERT_NE(change_at, std::string::npos);
  for (const std::string& id : ids) {
    const std::size_t at = log.find("\"" + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_LT(at, change_at) << id;
  }
}

TEST_F(RecordFromTree, CaseCollisionsWithinOneCallAndBeyondAscii) {
  write("\xC3\x84pfel.txt", "upper");  // Ä
  write("\xC3\xA4pfel.txt", "lower");  // ä
  auto r = record_paths({"\xC3\x84pfel.txt", "\xC3\xA4pfel.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().substr(0, 62),
            "\xC3\xA4pfel.txt differs only by case from recorded path \xC3\x84pfel.txt;");
  EXPECT_EQ(
      recorded({"\xC3\x84pfel.txt", "\xC3\xA4pfel.txt"}, std::nullopt, {.force = true}).size(), 1u);
}

TEST_F(RecordFromTree, TrackedIgnoredFilesRecordAndModifiedFilesStoreDeltas) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  write("keep.tmp", text);
  ASSERT_EQ(recorded({"keep.tmp"}, std::nullopt, {.allow_ignored = true}).size(), 1u);
  write("keep.tmp", text + "one more line\n");
  ASSERT_EQ(recorded({"keep.tmp"}).size(), 1u);
  EXPECT_NE(log_text().find("\"record_type\":\"content_delta\""), std::string::npos);
}

TEST_F(RecordFromTree, RenamesAreAnnotatedWithinTheRealm) {
  write("old.txt", "moving bytes");
  ASSERT_EQ(recorded({"old.txt"}).size(), 1u);
  std::filesystem::rename(file("old.txt"), file("new.txt"));
  std::vector<ChangePlaintext> changes = recorded({"old.txt", "new.txt"});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(std::get<DeleteFile>(changes[0].ops[0]).path, "old.txt");
  EXPECT_EQ(std::get<PutFile>(changes[0].ops[1]).renamed_from, "old.txt");
}

TEST_F(RecordFromTree, SeveralLiveRealms) {
  const RealmManifest secret2 = new_realm("secret2", RealmKind::Private);
  const RealmManifest mine = new_realm("mine", RealmKind::Local);
  // shared.txt lives in public and secret; both.txt in secret and secret2.
  write("shared.txt", "v1");
  write("both.txt", "v1");
  ASSERT_EQ(recorded({"shared.txt"}).size(), 1u);
  ASSERT_EQ(recorded({"shared.txt", "both.txt"}, "secret", {.force = true}).size(), 1u);
  ASSERT_EQ(recorded({"both.txt"}, "secret2", {.force = true}).size(), 1u);

  write("shared.txt", "v2");
  ASSERT_EQ(recorded({"shared.txt"}).size(), 1u);
  EXPECT_EQ(
      last_warnings_,
      std::vector<std::string>{
          "warning: shared.txt is live in more than one realm; recording to secret (the "
          "narrowest) \u2014 the copy in public is unchanged; use txq promote to update it, or "
          "--realm to choose\n"});
  EXPECT_EQ(last_realms_, std::vector{secret_.id});

  auto r = record_paths({"both.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Policy);
  const bool secret_first = secret_.id < secret2.id;
  EXPECT_EQ(r.error().message(),
            std::string("both.txt is live in realms ") +
                (secret_first ? "secret, secret2" : "secret2, secret") +
                " \u2014 the narrowest candidates are the same kind, so no default is safe; pass "
                "--realm to choose");

  // Moving out of the narrowest realm into public widens; into a local realm it does not.
  r = record_paths({"both.txt"}, "public");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Policy);
  EXPECT_EQ(recorded({"both.txt"}, "mine").size(), 1u);
  EXPECT_EQ(last_realms_, std::vector{mine.id});
  EXPECT_EQ(recorded({"both.txt"}, "public", {.force = true}).size(), 1u);
  EXPECT_EQ(last_realms_, std::vector{public_.id});
}

// A private file's bytes never reach a realm with more readers under another name: moved,
// copied, revived from the realm's history or pasted over a public file. Content the target's
// readers can read already, and narrowing moves, pass.
TEST_F(RecordFromTree, PrivateContentUnderAnotherNameIsRefusedForAWiderRealm) {
  const RealmManifest other = new_realm("other", RealmKind::Private);
  // Public had "open" first, so a private copy of it widens nothing later.
  write("pub.txt", "open\n");
  ASSERT_EQ(recorded({"pub.txt"}).size(), 1u);
  write("s.txt", "classified\n");
  write("gone.txt", "once secret\n");
  write("s-open.txt", "open\n");
  write("s-empty.txt", "");
  ASSERT_EQ(recorded({"s.txt", "gone.txt", "s-open.txt", "s-empty.txt"}, "secret").size(), 1u);
  std::filesystem::remove(file("gone.txt"));
  ASSERT_EQ(recorded({"gone.txt"}).size(), 1u);
  std::filesystem::rename(file("s.txt"), file("moved.txt"));
  write("copy.txt", "classified\n");
  write("revived.txt", "once secret\n");
  write("pub.txt", "classified\n");

  const std::string tail =
      " would widen who can read it \u2014 record it explicitly with --realm public --force to "
      "move it deliberately, or use txq promote for a reviewed move";
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string_view> realm;
    std::string message;
  };
  const Case cases[] = {
      // The detected rename: the delete stays in secret, the new path would go to public.
      {{"s.txt", "moved.txt"},
       std::nullopt,
       "moved.txt has the content of s.txt, which is tracked in realm secret; recording it into "
       "public" +
           tail},
      {{"copy.txt"},
       std::nullopt,
       "copy.txt has the content of s.txt, which is tracked in realm secret; recording it into "
       "public" +
           tail},
      {{"revived.txt"},
       "public",
       "revived.txt has content recorded in realm secret; recording it into public" + tail},
      {{"pub.txt"},
       std::nullopt,
       "pub.txt has the content of s.txt, which is tracked in realm secret; recording it into "
       "public" +
           tail},
      // Another private realm has other readers.
      {{"copy.txt"},
       "other",
       "copy.txt has the content of s.txt, which is tracked in realm secret; recording it into "
       "other would widen who can read it \u2014 record it explicitly with --realm other --force "
       "to move it deliberately, or use txq promote for a reviewed move"},
  };
  const std::string before = log_text();
  for (const Case& c : cases) {
    auto r = record_paths(c.paths, c.realm);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Policy) << c.message;
  }
  auto all = record_all(repo_, std::nullopt, "m", std::nullopt);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(tessal_core::errors::error_code(all.error()), ErrorCode::Policy);
  EXPECT_EQ(log_text(), before);

  // Into the realm that holds it, into a local realm, bytes public already holds, an empty file,
  // or forced: recorded.
  write("open-copy.txt", "open\n");
  write("empty.txt", "");
  EXPECT_EQ(recorded({"open-copy.txt", "empty.txt"}).size(), 1u);
  EXPECT_EQ(recorded({"s.txt", "moved.txt"}, "secret").size(), 1u);
  EXPECT_EQ(recorded({"revived.txt"}, "local").size(), 1u);
  EXPECT_EQ(recorded({"copy.txt"}, std::nullopt, {.force = true}).size(), 1u);
  EXPECT_EQ(last_realms_, std::vector{public_.id});
  (void)other;
}

// Every realm is checked before any is recorded: one that refuses leaves the others unrecorded.
TEST_F(RecordFromTree, ARefusingRealmLeavesTheOthersUnrecorded) {
  write("s.txt", "s");
  ASSERT_EQ(recorded({"s.txt"}, "secret").size(), 1u);
  // Two heads of public that conflict on c.txt.
  record_on({}, {put("c.txt", "left")});
  record_on({}, {put("c.txt", "right")});
  write("s.txt", "s2");
  write("n.txt", "n");
  auto r = record_paths({"s.txt", "n.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Conflict);
  EXPECT_EQ(changes(secret_.id).size(), 1u);
}

TEST_F(RecordFromTree, RecordAll) {
  auto r = record_all(repo_, std::nullopt, "m", std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());  // the ignore file init wrote
  r = record_all(repo_, std::nullopt, "m", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "nothing to record in your reach: txq status shows no change to record");
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Usage);
  r = record_all(repo_, std::nullopt, "m", "public");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "nothing to record in view public: txq status --view public shows no change to record");

  write("a.txt", "a");
  write("b.tmp", "ignored, so not reported");
  write("s/new.txt", "s");
  r = record_all(repo_, "secret", "m", std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes.front().realm_id, secret_.id);
  auto plain = decrypt_change(repo_, r->changes.front());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ops.size(), 2u);
  EXPECT_EQ(status().entries.size(), 0u);
}

// A recording carries the view's snapshot cache past its changes: after each step the cache is
// current and holds exactly what a full fold of the log gives, and the summary's changes are those
// the log holds.
TEST_F(RecordFromTree, TheViewCacheFollowsEachRecordingAsAFullFoldWould) {
  new_realm("secret2", RealmKind::Private);
  const std::vector<std::string> secret_realm{"secret"};
  auto secret_only = create_view(repo_, "secret-only", secret_realm);
  ASSERT_TRUE(secret_only.ok()) << error_text(secret_only.error());
  struct Step {
    std::string what;
    std::function<void()> edit;
    std::vector<std::string> paths;
    std::optional<std::string> realm;
    std::optional<std::string> view;
    RecordOptions options;
  };
  const Step steps[] = {
      {"new files, one executable",
       [&] {
         write("a.txt", "a");
         write("run.sh", "#!/bin/sh", true);
         write("dir/b.txt", "b");
       },
       {"a.txt", "run.sh", "dir/b.txt"},
       {},
       {},
       {}},
      {"the same path put in a second realm",
       [&] { write("a.txt", "a in secret"); },
       {"a.txt"},
       "secret",
       {},
       {.force = true}},
      {"two realms in one call",
       [&] {
         write("a.txt", "a again");
         write("s.txt", "s");
       },
       {"a.txt", "s.txt"},
       {},
       {},
       {}},
      {"a third realm",
       [&] { write("s.txt", "s in secret2"); },
       {"s.txt"},
       "secret2",
       {},
       {.force = true}},
      {"the executable bit alone",
       [&] { ::chmod(file("run.sh").c_str(), 0644); },
       {"run.sh"},
       {},
       {},
       {}},
      {"a rename",
       [&] { std::filesystem::rename(file("dir/b.txt"), file("dir/c.txt")); },
       {"dir/b.txt", "dir/c.txt"},
       {},
       {},
       {}},
      {"a delete of a path another realm still claims",
       [&] { std::filesystem::remove(file("a.txt")); },
       {"a.txt"},
       "secret",
       {},
       {}},
      {"a realm outside the named view",
       [&] { write("p.txt", "p"); },
       {"p.txt"},
       "public",
       "secret-only",
       {}},
      {"the named view's own realm",
       [&] { write("q.txt", "q"); },
       {"q.txt"},
       "secret",
       "secret-only",
       {}},
      {"two files first in the tree",
       [&] {
         write("0.txt", "0");
         write("00.txt", "00");
       },
       {"0.txt", "00.txt"},
       {},
       {},
       {}},
      {"both deleted",
       [&] {
         std::filesystem::remove(file("0.txt"));
         std::filesystem::remove(file("00.txt"));
       },
       {"00.txt", "0.txt"},
       {},
       {},
       {}},
      {"an edit of a tracked file",
       [&] { write("run.sh", "#!/bin/sh -e"); },
       {"run.sh"},
       {},
       {},
       {}},
      {"a delete of a path no other realm claims",
       [&] { std::filesystem::remove(file("run.sh")); },
       {"run.sh"},
       {},
       {},
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.edit();
    std::optional<std::string_view> realm;
    if (step.realm) realm = *step.realm;
    auto r = record_paths(step.paths, realm, step.options, step.view);
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    ASSERT_FALSE(r->failure.has_value());
    ASSERT_EQ(r->revealed.size(), r->changes.size());
    for (const tessal_core::model::RevealedChange& change : r->revealed) {
      expect_revealed_as_logged(change);
    }
    const std::string view = step.view.value_or("reach");
    // A new handle, as the next command opens it.
    const Repository next =
        Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
    auto cached = read_view_snapshot_cache(next, view);
    ASSERT_TRUE(cached.ok()) << error_text(cached.error());
    ASSERT_TRUE(cached->has_value()) << "the cache of " << view << " is stale";
    auto folded = build_view_snapshot(next, view);
    ASSERT_TRUE(folded.ok()) << error_text(folded.error());
    EXPECT_EQ(**cached, *folded);
    // Byte for byte what a fold writes, wherever the recording put its paths' state.
    const std::filesystem::path cache = view_snapshot_cache_path(next, view);
    const std::string written = slurp(cache);
    std::filesystem::remove(cache);
    ASSERT_TRUE(view_snapshot_with_realms(next, view).ok());
    EXPECT_EQ(written, slurp(cache));
  }
}

// A recording that joins two heads reports both as the parents the log holds.
TEST_F(RecordFromTree, TheSummaryOfAJoinNamesBothHeads) {
  const ChangeEnvelope left = record_on({}, {put("l.txt", "l")});
  const ChangeEnvelope right = record_on({}, {put("r.txt", "r")});
  write("n.txt", "n");
  auto r = record_paths({"n.txt"});
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  ASSERT_EQ(r->revealed.size(), 1u);
  const tessal_core::model::RevealedChange& change = r->revealed.front();
  EXPECT_EQ(change.realm_name, "public");
  ASSERT_TRUE(change.plaintext.parents.has_value());
  EXPECT_EQ(
      std::set<std::string>(change.plaintext.parents->begin(), change.plaintext.parents->end()),
      (std::set<std::string>{left.id, right.id}));
  expect_revealed_as_logged(change);
}

// The log moves on without the cache (a process that died between its append and the cache
// write), or the cache is deleted or damaged: the next reader folds again, and a recording on top
// of that still leaves a cache equal to the fold.
TEST_F(RecordFromTree, AStaleDeletedOrDamagedCacheIsFoldedAgain) {
  write("a.txt", "a");
  ASSERT_EQ(recorded({"a.txt"}).size(), 1u);
  const std::filesystem::path cache = view_snapshot_cache_path(repo_, "reach");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"appended without the cache", [&] { record({put("b.txt", "b")}); }},
      {"deleted", [&] { std::filesystem::remove(cache); }},
      {"damaged",
       [&] {
         const std::string text = slurp(cache);
         ASSERT_TRUE(
             platform::write_atomic(cache, text.substr(0, text.size() / 2), {0644, false}).ok());
       }},
  };
  int n = 0;
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    damage();
    auto stale = read_view_snapshot_cache(repo_, "reach");
    ASSERT_TRUE(stale.ok()) << error_text(stale.error());
    EXPECT_FALSE(stale->has_value());
    auto folded = build_view_snapshot(repo_, "reach");
    ASSERT_TRUE(folded.ok()) << error_text(folded.error());
    auto read = view_snapshot_with_realms(repo_, "reach");
    ASSERT_TRUE(read.ok()) << error_text(read.error());
    EXPECT_EQ(*read, *folded);

    damage();
    write("n" + std::to_string(n) + ".txt", "new");
    ASSERT_EQ(recorded({"n" + std::to_string(n++) + ".txt"}).size(), 1u);
    auto cached = read_view_snapshot_cache(repo_, "reach");
    ASSERT_TRUE(cached.ok() && cached->has_value());
    folded = build_view_snapshot(repo_, "reach");
    ASSERT_TRUE(folded.ok()) << error_text(folded.error());
    EXPECT_EQ(**cached, *folded);
  }
}

// A record of a file leaves the stat cache its entry (the stamp it was read at, the hash the
// change holds), so the next status takes it from there instead of hashing it against a stale
// stamp and rewriting the cache; the entry is racy, so it is still checked against the file, and
// an edit that keeps the file's length and time is still seen.
TEST_F(RecordFromTree, ARecordedFileLeavesItsStatCacheEntryFresh) {
  write("a.txt", "alpha");
  write("b.txt", "beta");
  ASSERT_TRUE(record_all(repo_, std::nullopt, "m", std::nullopt).ok());
  age_files();
  EXPECT_TRUE(status().entries.empty());
  const std::filesystem::path cache = worktree_cache_path(repo_);
  set_mtime_ago(cache, 60);

  write("a.txt", "alpha, edited");
  ASSERT_EQ(recorded({"a.txt"}).size(), 1u);
  auto read = tessal_core::json::from_str<WorktreeCache>(recorded_cache_text(cache));
  ASSERT_TRUE(read.ok());
  const WorktreeCacheEntry want{*platform::file_stamp(file("a.txt")), blake3_hex("alpha, edited")};
  EXPECT_EQ(read->files.at("a.txt"), want);
  EXPECT_EQ(read->files.at("b.txt").blake3, blake3_hex("beta"));

  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  ScanStats stats;
  auto tracked = view_snapshot(repo_, "reach");
  ASSERT_TRUE(tracked.ok());
  scan(TrackedPaths::of(*tracked), false, &stats);
  EXPECT_EQ(stats.hashed, 1u);  // the racy entry, found as cached
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(status().entries.empty());

  const struct timespec stamp = testing::mtime_of(file("a.txt"));
  write("a.txt", "ALPHA, EDITED");
  testing::set_mtime(file("a.txt"), stamp);
  const StatusReport report = status();
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries.front().path, "a.txt");
  EXPECT_EQ(report.entries.front().state, StatusEntryState::Modified);
}

// The stat cache and the view's snapshot cache deleted, damaged or stale before a record or
// between it and the next status: the record stores the same change and the status reports the
// same, as with caches untouched.
TEST_F(RecordFromTree, DamagedOrStaleCachesGiveTheSameRecordAndStatus) {
  write("a.txt", "alpha");
  write("d/b.txt", "beta");
  write("d/c.txt", "gamma");
  ASSERT_TRUE(record_all(repo_, std::nullopt, "m", std::nullopt).ok());
  age_files();
  const std::filesystem::path stat_cache = worktree_cache_path(repo_);
  const std::filesystem::path view_cache = view_snapshot_cache_path(repo_, "reach");
  auto halve = [](const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return;
    const std::string text = slurp(path);
    ASSERT_TRUE(platform::write_atomic(path, text.substr(0, text.size() / 2), {0644, false}).ok());
  };
  // Every entry's stamp one byte longer than the file: nothing in it can be taken.
  auto stale_stamps = [&] {
    auto cache = tessal_core::json::from_str<WorktreeCache>(recorded_cache_text(stat_cache));
    if (!cache.ok()) return;
    for (auto& [path, entry] : cache->files) {
      entry.stamp.len += 1;
      entry.blake3 = blake3_hex("wrong");
    }
    ASSERT_TRUE(write_worktree_cache(repo_, *cache).ok());
  };
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"nothing", [] {}},
      {"stat cache deleted", [&] { std::filesystem::remove(stat_cache); }},
      {"stat cache cut short", [&] { halve(stat_cache); }},
      {"stat cache not JSON",
       [&] {
         ASSERT_TRUE(platform::write_atomic(stat_cache, "{\"files\":", {0644, false}).ok());
       }},
      {"stat cache stale", stale_stamps},
      {"view cache deleted", [&] { std::filesystem::remove(view_cache); }},
      {"view cache cut short", [&] { halve(view_cache); }},
      {"both deleted", [&] {
         std::filesystem::remove(stat_cache);
         std::filesystem::remove(view_cache);
       }}};
  int n = 0;
  for (const auto& [what, damage] : damages) {
    for (const bool before_record : {true, false}) {
      SCOPED_TRACE(what + (before_record ? " before the record" : " before the status"));
      const std::string text = "edit " + std::to_string(n++);
      write("d/b.txt", text);
      write("d/c.txt", text + " not recorded");
      if (before_record) damage();
      const std::vector<ChangePlaintext> changes = recorded({"d/b.txt"});
      ASSERT_EQ(changes.size(), 1u);
      ASSERT_EQ(changes.front().ops.size(), 1u);
      const auto& put_op = std::get<tessal_core::model::PutFile>(changes.front().ops.front());
      EXPECT_EQ(put_op.path, "d/b.txt");
      EXPECT_EQ(put_op.plaintext_blake3, blake3_hex(text));
      if (!before_record) damage();
      for (int twice = 0; twice < 2; ++twice) {
        const StatusReport report = status();
        ASSERT_EQ(report.entries.size(), 1u);
        EXPECT_EQ(report.entries.front().path, "d/c.txt");
        EXPECT_EQ(report.entries.front().state, StatusEntryState::Modified);
      }
      ASSERT_EQ(recorded({"d/c.txt"}).size(), 1u);
      EXPECT_TRUE(status().entries.empty());
    }
  }
}

}  // namespace
}  // namespace txq::repo::testing
