/*
 * Exercises the remotes file through real stores in scratch directories, and the comparison of a
 * remembered log head with a log's entries purely in memory. The file tests change the store
 * through remote_add and record_remote_update, then read it back with read_remotes, so what they
 * check is what reached the disk. The steps of the first test build on one another: pins and heads
 * left by one step are the starting state of the next. The other two tests run tables of
 * independent cases.
 */
#include "repo/sync/remotes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "repo/sync/verify_remote.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {

namespace sync = tessal_sync;

// Only the index and hash vary between heads here. The merge under test compares indexes alone, so
// the fixed signature text never has to verify.
sync::SignedLogHead head(std::uint64_t index, std::string hash) {
  return sync::SignedLogHead{"repo-a", "realm-a", index, std::move(hash), "c2ln"};
}

TEST(RemotesFile, AddReadAndMergeUpdates) {
  repo::testing::ScratchDir dir;
  repo::Repository repo = repo::testing::init_store(dir.path() / "r");
  EXPECT_EQ(read_remotes(repo).value(), RemotesFile{});
  EXPECT_FALSE(std::filesystem::exists(remotes_path(repo)));

  // The spaces belong to the name: remote_add trims it only to test for emptiness and stores it as
  // given, so each later lookup must spell it the same way.
  ASSERT_TRUE(remote_add(repo, " origin ", "local:///srv", std::nullopt).ok());
  EXPECT_EQ(
      repo::testing::slurp(remotes_path(repo)),
      "{\n  \"remotes\": {\n    \" origin \": {\n      \"url\": \"local:///srv\"\n    }\n  }\n}");
  auto dup = remote_add(repo, " origin ", "local:///other", std::nullopt);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(tessal_core::errors::error_code(dup.error()), ErrorCode::Conflict);

  // Two operations that overlap: each merges its own heads into the file as it stands, and a
  // head further along the log is never replaced by an older one.
  ASSERT_TRUE(record_remote_update(repo, " origin ", {"a2V5", {{"realm-a", head(3, "h3")}}}).ok());
  // realm-a arrives at index 1 while 3 is held, so it is skipped; realm-b has no held head, so
  // even index 0 is inserted.
  ASSERT_TRUE(
      record_remote_update(repo, " origin ",
                           {"a2V5", {{"realm-a", head(1, "h1")}, {"realm-b", head(0, "b")}}})
          .ok());
  RemoteEntry entry = read_remotes(repo).value().remotes.at(" origin ");
  EXPECT_EQ(entry.remote_key, "a2V5");
  EXPECT_EQ(entry.log_heads.at("realm-a").index, 3u);
  EXPECT_EQ(entry.log_heads.at("realm-b").entry_blake3, "b");

  // Adding it again with a key re-pins it and keeps the heads; without a key, or for another URL,
  // it stays refused.
  const std::string key =
      tessal_core::crypto::encode(tessal_core::crypto::new_signing_key().verifying_key().bytes());
  // A freshly generated key is needed because remote_add validates what it pins, whereas
  // record_remote_update stores "a2V5" as it comes.
  EXPECT_EQ(remote_add(repo, " origin ", "local:///srv", key).value(), true);
  RemoteEntry repinned = read_remotes(repo).value().remotes.at(" origin ");
  EXPECT_EQ(repinned.remote_key, key);
  EXPECT_EQ(repinned.log_heads, entry.log_heads);
  // Each pair breaks one half of the re-pin condition: the right URL without a key, then a valid
  // key with another URL.
  for (const auto& [url, given] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"local:///srv", std::nullopt}, {"local:///other", key}}) {
    auto again = remote_add(repo, " origin ", url, given);
    ASSERT_FALSE(again.ok()) << url;
    EXPECT_EQ(tessal_core::errors::error_code(again.error()), ErrorCode::Conflict);
  }
  // Puts the pin back from the generated key to "a2V5", a real change, so that the identical
  // update after the stamp is taken has nothing left to write.
  ASSERT_TRUE(record_remote_update(repo, " origin ", {"a2V5", {}}).ok());

  // An update that changes nothing leaves the file's stamp alone.
  auto stamp = platform::file_stamp(remotes_path(repo)).value();
  ASSERT_TRUE(record_remote_update(repo, " origin ", {"a2V5", {}}).ok());
  EXPECT_EQ(platform::file_stamp(remotes_path(repo)).value(), stamp);

  repo::testing::ScratchDir other;
  repo::Repository bad = repo::testing::init_store(other.path() / "r");
  // Well-formed JSON whose entry lacks its URL: only a missing file reads as no remotes, so this
  // one must surface as an error.
  std::ofstream(remotes_path(bad)) << "{\"remotes\":{\"x\":{}}}";
  auto unreadable = read_remotes(bad);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(repo::testing::error_text(unreadable.error()).find("missing field `url`"),
            std::string::npos);
}

// A pinned key is what every later session is checked against: only a verify key is pinned.
TEST(RemotesFile, RemoteKeyIsPinnedOnlyWhenItIsAVerifyKey) {
  repo::testing::ScratchDir dir;
  repo::Repository repo = repo::testing::init_store(dir.path() / "r");
  const std::string key =
      tessal_core::crypto::encode(tessal_core::crypto::new_signing_key().verifying_key().bytes());
  struct Case {
    std::string given;
    std::optional<std::string> pinned;  // none: refused with code usage
  };
  // The last two cases are too short in different ways: 42 base64 characters carry 252 bits, under
  // the 256 of an Ed25519 key, and the 31 bytes are properly encoded but one short.
  const Case cases[] = {
      {key, key},
      {" " + key + "\n", key},
      {"KEYX", std::nullopt},
      {"", std::nullopt},
      {key.substr(0, 42), std::nullopt},
      {tessal_core::crypto::encode(std::vector<std::uint8_t>(31, 7)), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name per case keeps each add a first one; reusing a name with the same URL would turn
    // a valid key into a re-pin.
    const std::string name = "r" + std::to_string(n++);
    auto added = remote_add(repo, name, "local:///srv", c.given);
    const auto held = read_remotes(repo).value().remotes;
    if (c.pinned) {
      ASSERT_TRUE(added.ok()) << added.error().message();
      EXPECT_EQ(held.at(name).remote_key, c.pinned);
    } else {
      ASSERT_FALSE(added.ok()) << c.given;
      EXPECT_EQ(tessal_core::errors::error_code(added.error()), ErrorCode::Usage);
      EXPECT_TRUE(added.error().message().starts_with("--remote-key ")) << added.error().message();
      EXPECT_NE(added.error().message().find(" is not a verify key ("), std::string::npos);
      // The key is checked before the store is locked or written, so a refusal leaves no entry
      // behind.
      EXPECT_FALSE(held.contains(name)) << c.given;
    }
  }
}

TEST(AuditHead, RewoundRewrittenAndMissingEntries) {
  auto entry = [](std::uint64_t index, std::string hash) {
    sync::LogEntry e;
    e.index = index;
    e.entry_blake3 = std::move(hash);
    return e;
  };
  std::vector<sync::LogEntry> log{entry(0, "h0"), entry(1, "h1"), entry(2, "h2"), entry(3, "h3")};
  struct Case {
    sync::SignedLogHead head;
    std::vector<sync::LogEntry> entries;
    std::string status;
    std::string detail;
  };
  // The last case differs from a rewound log: its entries run to 3, past the head's 2, but skip 2
  // itself, so the detail reports a missing entry instead of an early end.
  for (const Case& c : std::vector<Case>{
           {head(1, "h1"), log, "ok", ""},
           {head(3, "h3"),
            {},
            "equivocation",
            "a signed head exists for entry 3 but the remote's log is empty — the log was rewound"},
           {head(3, "h3"),
            {log[0], log[1]},
            "equivocation",
            "a signed head exists for entry 3 but the remote's log ends at 1 — the log was "
            "rewound"},
           {head(2, "other"), log, "equivocation",
            "entry 2 in the remote's log does not match the head it once signed — the log was "
            "rewritten"},
           {head(2, "h2"),
            {log[0], log[3]},
            "equivocation",
            "the remote's log has no entry 2 despite having signed a head for it"},
       }) {
    auto [status, detail] = audit_head(c.head, c.entries);
    EXPECT_EQ(status, c.status) << c.detail;
    // A sound log may carry no detail at all, which compares here as empty text.
    EXPECT_EQ(detail.value_or(""), c.detail);
  }
}

}  // namespace
}  // namespace txq::repo
