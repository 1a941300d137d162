/*
 * Exercises realm listing, lookup, creation, keys by generation and the sync writers against a
 * real store on disk that starts with a local and a public realm. Each test changes that store
 * through the functions under test or by writing files and keychain entries directly, then reads
 * it back. Exact error messages and codes are compared, so rewording a message breaks these tests.
 * Steps within a test build on the earlier ones, and their order matters.
 */
#include "repo/realms/realms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/keychain.h"
#include "repo/store/state_files.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using ::testing::HasSubstr;
using testing::HistoryStore;
using testing::slurp;

class Realms : public HistoryStore {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed listing
  // is recorded and gives an empty list.
  std::vector<std::string> names() {
    auto realms = list_realms(repo_);
    EXPECT_TRUE(realms.ok()) << error_text(realms.error());
    std::vector<std::string> out;
    if (realms.ok()) {
      for (const auto& r : *realms) out.push_back(r.name);
    }
    return out;
  }

  // On failure the test is marked failed but goes on with a default manifest, so later checks may
  // fail as a consequence.
  RealmManifest create(std::string_view name, RealmKind kind = RealmKind::Public) {
    auto realm = create_realm_with_kind(repo_, name, kind);
    EXPECT_TRUE(realm.ok()) << error_text(realm.error());
    return realm.ok() ? *realm : RealmManifest{};
  }

  // A fresh random key in base64 on each call, so two calls can stand for two different keys.
  static std::string key_text() { return crypto::encode(crypto::random_key().span()); }
};

TEST_F(Realms, ListingKeepsJsonFilesSortedByName) {
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "public"}));
  const fs::path dir = repo_.store() / kRealmsDirName;
  ASSERT_TRUE(platform::write_atomic(dir / "note.txt", "x").ok());
  // Its content is not JSON either, so the listing below would fail if the extension were matched
  // without regard to case.
  ASSERT_TRUE(platform::write_atomic(dir / "upper.JSON", "x").ok());
  create("Zeta");
  create("alpha");
  // Byte order puts "Z" (0x5A) before "a" (0x61); an alphabetical order that ignores case would
  // put "alpha" first.
  EXPECT_EQ(names(), (std::vector<std::string>{"Zeta", "alpha", "local", "public"}));

  ASSERT_TRUE(platform::write_atomic(dir / "broken.json", "{").ok());
  // The realm asked for is intact: one broken manifest fails every lookup, because resolution
  // lists them all first.
  auto broken = resolve_realm(repo_, "public");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "failed to parse " + (dir / "broken.json").string());

  ASSERT_TRUE(fs::remove_all(dir) > 0);
  // A missing directory is an error and not an empty list, so a damaged store does not pass for
  // one without realms.
  auto missing = list_realms(repo_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(Realms, ResolutionByIdOrExactName) {
  auto by_id = resolve_realm(repo_, public_.id);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->name, "public");

  struct Case {
    std::string reference;
    std::string message;
    ErrorCode code;
  };
  // A realm installed from a remote may share a name.
  RealmManifest twin = public_;
  // Same name under another id, which makes "public" ambiguous while both ids still resolve.
  twin.id = "realm-twin";
  ASSERT_TRUE(write_realm_manifest_if_absent(repo_, twin).ok());
  // The cases are a prefix of an id, a name in the wrong case and the shared name: neither
  // prefixes nor case folding may match.
  for (const Case& c : std::vector<Case>{
           {public_.id.substr(0, 12), "unknown realm " + public_.id.substr(0, 12),
            ErrorCode::NotFound},
           {"Public", "unknown realm Public", ErrorCode::NotFound},
           {"public", "realm reference public is ambiguous", ErrorCode::Conflict},
       }) {
    SCOPED_TRACE(c.reference);
    auto r = resolve_realm(repo_, c.reference);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(error_code(r.error()), c.code);
  }
  EXPECT_TRUE(resolve_realm(repo_, "realm-twin").ok());
  auto by_id_map = realms_by_id(repo_);
  ASSERT_TRUE(by_id_map.ok());
  // The local realm, the public one and the twin: the map is keyed by id, so the shared name
  // merges nothing.
  EXPECT_EQ(by_id_map->size(), 3u);
}

TEST_F(Realms, CreationChecksTheNameAndStoresAKey) {
  const RealmManifest spaced = create("  team  ", RealmKind::Private);
  EXPECT_EQ(spaced.name, "  team  ");
  EXPECT_EQ(spaced.kind, RealmKind::Private);
  // Six characters of "realm-" and 36 of UUID text.
  EXPECT_EQ(spaced.id.size(), 42u);
  EXPECT_TRUE(spaced.id.starts_with("realm-"));
  EXPECT_EQ(spaced.created_by, repo_.identity()->verify_key);
  EXPECT_FALSE(spaced.creator_sig);
  auto stored = read_json<RealmManifest>(realm_manifest_path(repo_, spaced.id));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, spaced);
  auto keychain = txq::repo::keychain(repo_);
  ASSERT_TRUE(keychain.ok());
  const auto& entry = keychain->realms.at(spaced.id);
  EXPECT_EQ(entry.realm_name, "  team  ");
  // The key entry carries the manifest's own creation time, so a clock tick between the two writes
  // cannot fail this.
  EXPECT_EQ(entry.added_at, spaced.created_at);
  EXPECT_EQ(entry.generation, 0u);
  EXPECT_TRUE(realm_keys(repo_, spaced.id).ok());
  EXPECT_TRUE(reach_realms(repo_)->contains(spaced.id));

  // Succeeds beside "  team  ", since names are compared without trimming; the exact repeat below
  // is what conflicts.
  create("team");
  auto again = create_realm_with_kind(repo_, "  team  ", RealmKind::Public);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "realm   team   already exists");
  EXPECT_EQ(error_code(again.error()), ErrorCode::Conflict);
  // U+3000 is the ideographic space, so the blank test must cover Unicode white space and not just
  // ASCII.
  auto blank = create_realm_with_kind(repo_, " \t\u3000", RealmKind::Public);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "realm name cannot be empty");
}

TEST_F(Realms, KeysByGeneration) {
  auto keychain = txq::repo::keychain(repo_);
  ASSERT_TRUE(keychain.ok());
  auto& entry = keychain->realms.at(public_.id);
  const std::string k0 = key_text(), k1 = key_text();
  // The key the store was made with becomes generation 2, and with the two previous ones that
  // gives the three keys expected below.
  entry.generation = 2;
  entry.previous = {{0, k0, 1}, {1, k1, 2}};
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());
  auto keys = realm_keys(repo_, public_.id);
  ASSERT_TRUE(keys.ok()) << error_text(keys.error());
  EXPECT_EQ(keys->current_generation(), 2u);
  EXPECT_EQ(keys->keys().size(), 3u);
  EXPECT_EQ(crypto::encode(keys->for_generation(0)->span()), k0);

  // One value equal to the current generation and one above it, so both sides of the "previous is
  // lower" rule are covered.
  for (std::uint32_t bad : {2u, 3u}) {
    entry.previous = {{bad, k0, 1}};
    ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());
    auto refused = realm_keys(repo_, public_.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "realm " + public_.id +
                                             " keychain entry lists generation " +
                                             std::to_string(bad) + " as previous to 2");
  }
  // Emptied so that the bad current key is the one thing left to refuse.
  entry.previous.clear();
  entry.key = "short";
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());
  EXPECT_FALSE(realm_keys(repo_, public_.id).ok());

  auto none = realm_keys(repo_, "realm-unknown");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no local key for realm realm-unknown");
  EXPECT_EQ(error_code(none.error()), ErrorCode::Locked);
  EXPECT_FALSE(reach_realms(repo_)->contains("realm-unknown"));
}

TEST_F(Realms, SyncWritersNeverReplace) {
  const fs::path keychain_path = repo_.store() / kKeychainFileName;
  const std::string key = key_text();
  auto bad = add_realm_key_if_absent(repo_, "realm-new", "new", "not base64!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid base64 data");
  {
    // A malformed key fails before the store lock: another holder does not matter.
    Repository other =
        Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
    // A second Repository over the same paths holds the lock until the end of this block.
    auto held = other.lock_store();
    ASSERT_TRUE(held.ok());
    // "AAAA" is valid base64 for three bytes, so it passes the decoding that stopped "not base64!"
    // and fails on length.
    EXPECT_EQ(add_realm_key_if_absent(repo_, "realm-new", "new", "AAAA").error().message(),
              "realm key must be 32 bytes");
    // A well-formed key gets as far as the lock and finds it taken, which shows that the two
    // errors come in that order.
    EXPECT_EQ(error_code(add_realm_key_if_absent(repo_, "realm-new", "new", key).error()),
              ErrorCode::Busy);
  }
  EXPECT_TRUE(*add_realm_key_if_absent(repo_, "realm-new", "new", key));
  EXPECT_EQ(keychain(repo_)->realms.at("realm-new").key, key);
  // Comparing the whole file afterwards shows that the refused calls changed nothing in it, beyond
  // their returning false.
  const std::string file = slurp(keychain_path);
  EXPECT_FALSE(*add_realm_key_if_absent(repo_, "realm-new", "new", key_text()));
  EXPECT_FALSE(*add_realm_key_if_absent(repo_, public_.id, "public", key_text()));
  EXPECT_EQ(slurp(keychain_path), file);

  // The name equals the id, which marks it as a placeholder; the refresh checks below depend on
  // that.
  RealmManifest announced{"realm-remote", "realm-remote", RealmKind::Private, 5, "", {}};
  EXPECT_TRUE(*write_realm_manifest_if_absent(repo_, announced));
  RealmManifest second = announced;
  // Differs from the first in kind alone, so the kind read back tells which manifest was kept.
  second.kind = RealmKind::Public;
  EXPECT_FALSE(*write_realm_manifest_if_absent(repo_, second));
  EXPECT_EQ(resolve_realm(repo_, "realm-remote")->kind, RealmKind::Private);

  // A realm without a manifest is not an error here, only nothing to refresh.
  EXPECT_FALSE(*refresh_placeholder_realm_name(repo_, "realm-missing", "x"));
  EXPECT_FALSE(*refresh_placeholder_realm_name(repo_, "realm-remote", "realm-remote"));
  EXPECT_TRUE(*refresh_placeholder_realm_name(repo_, "realm-remote", "learnt"));
  EXPECT_FALSE(*refresh_placeholder_realm_name(repo_, "realm-remote", "again"))
      << "only the placeholder is replaced";
  auto refreshed = resolve_realm(repo_, "learnt");
  ASSERT_TRUE(refreshed.ok());
  // The creation time of the announced manifest survives the renaming.
  EXPECT_EQ(refreshed->created_at, 5);

  // An announced id never names a file outside the realm directory.
  RealmManifest escaping = announced;
  escaping.id = "../../escape";
  auto refused = write_realm_manifest_if_absent(repo_, escaping);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("cannot name a manifest file"));
  // The refresh applies the same id check as the install, and reports an error where a missing
  // manifest would give false.
  EXPECT_FALSE(refresh_placeholder_realm_name(repo_, "a/b", "x").ok());
}

}  // namespace
}  // namespace txq::repo
