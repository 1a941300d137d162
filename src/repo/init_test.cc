/*
 * Runs init in scratch directories and compares what it leaves on disk with exact text, so a
 * change in JSON layout, member order or file mode fails here. The first test walks one complete
 * store file by file, carrying the identity, timestamp and realm ids it reads early on into the
 * text it expects later. The others cover refusal of an existing store, hubs and kept ignore
 * files, defaults taken from the environment, and roots that cannot be used. The last one calls
 * the realm and repository id helpers directly.
 */
#include "repo/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto/base64.h"
#include "core/crypto/crypto.h"
#include "core/crypto/keys.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using testing::init_store;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

// The shape of a random (version 4) UUID in lower-case hex: the third group starts with 4 and the
// fourth with 8, 9, a or b, the variant bits. MatchesRegex matches the whole string, so callers
// have to put the id's prefix in front.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask drops the
// file type bits and keeps the permissions with setuid, setgid and sticky, so the result compares
// directly with values such as 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set, because directory iteration has no fixed order. It lists one level only, and comparing it
// whole makes an unexpected entry fail as well as a missing one.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Init, WritesTheCompleteStoreByteForByte) {
  ScratchDir dir;
  // The kernel takes the umask's bits off the mode a file is created with, so the umask is fixed
  // for the mode checks below. It is put back straight after init, before an ASSERT can leave the
  // test.
  const mode_t old_umask = ::umask(022);
  // Neither "a" nor "b" exists yet, so this also covers creating missing parents. No name is
  // given, so the store takes the root's last component, "proj".
  auto made = init(dir / "a" / "b" / "proj",
                   InitOptions{std::nullopt, "Ada", "ada@example.org", false, {}});
  ::umask(old_umask);
  ASSERT_TRUE(made.ok()) << error_text(made.error());
  // init canonicalizes its root before using it; the expected path has to go through the same step
  // or a link in the scratch path would make the two differ.
  const fs::path root = *canonicalize(dir / "a" / "b" / "proj");
  const fs::path store = root / ".txq";
  EXPECT_EQ(made->root(), root);
  EXPECT_EQ(made->store(), store);
  EXPECT_FALSE(made->worktree_id());
  EXPECT_FALSE(made->bound_view());

  EXPECT_EQ(names_in(store), (std::set<std::string>{"cache", "realms", "views", "segments",
                                                    "policies", "identity.json", "config.json",
                                                    "keychain.json", "worktrees.json"}));
  EXPECT_TRUE(names_in(store / "cache").empty());
  EXPECT_EQ(names_in(store / "segments"), std::set<std::string>{"000000.txqs"});
  EXPECT_EQ(slurp(store / "segments" / "000000.txqs"), "");
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(store / "keychain.json"), 0600u);
  EXPECT_EQ(mode_of(store / "config.json"), 0644u);

  // The ignore file: twelve lines, 165 bytes.
  const std::string ignore = slurp(root / ".txqignore");
  EXPECT_EQ(ignore, kDefaultIgnoreText);
  EXPECT_EQ(ignore.size(), 165u);
  EXPECT_EQ(std::count(ignore.begin(), ignore.end(), '\n'), 12);

  // identity.json: a fresh key pair whose halves belong together.
  const IdentityFile identity = *read_json<IdentityFile>(store / "identity.json");
  EXPECT_EQ(slurp(store / "identity.json"),
            "{\n  \"name\": \"Ada\",\n  \"email\": \"ada@example.org\",\n  \"signing_key\": \"" +
                std::string(identity.signing_key.view()) + "\",\n  \"verify_key\": \"" +
                identity.verify_key + "\"\n}");
  auto key = tessal_core::crypto::signing_key_from_b64(identity.signing_key);
  ASSERT_TRUE(key.ok());
  // The public half is derived again from the stored secret and must equal the stored verify key.
  EXPECT_EQ(tessal_core::crypto::encode(key->verifying_key().bytes()), identity.verify_key);

  const RepoConfig config = *read_json<RepoConfig>(store / "config.json");
  // The time cannot be known beforehand, so it is read back here. build_store reads the clock
  // once, which is why this one value is expected in the realms, keychain, view and worktree entry
  // too.
  const std::int64_t now = config.created_at;
  const std::string when = std::to_string(now);
  EXPECT_THAT(*config.repo_id, MatchesRegex(std::string("repo-") + kUuid));
  EXPECT_EQ(slurp(store / "config.json"),
            "{\n  \"format\": 4,\n  \"name\": \"proj\",\n  \"created_at\": " + when +
                ",\n  \"default_view\": \"public\",\n  \"repo_id\": \"" + *config.repo_id +
                "\"\n}");

  // Two realms, each written under its id.
  std::map<std::string, RealmManifest> realms;
  // The file names contain random ids, so the manifests are found by listing the directory and
  // then kept by realm name for the checks that follow.
  for (const auto& name : names_in(store / "realms")) {
    RealmManifest realm = *read_json<RealmManifest>(store / "realms" / name);
    EXPECT_EQ(name, realm.id + ".json");
    EXPECT_THAT(realm.id, MatchesRegex(std::string("realm-") + kUuid));
    // For both initial realms the kind is spelled like the name, hence realm.name twice. An
    // unsigned manifest has no signature member at all, not a null one.
    EXPECT_EQ(slurp(store / "realms" / name),
              "{\n  \"id\": \"" + realm.id + "\",\n  \"name\": \"" + realm.name +
                  "\",\n  \"kind\": \"" + realm.name + "\",\n  \"created_at\": " + when +
                  ",\n  \"created_by\": \"" + identity.verify_key + "\"\n}");
    realms.emplace(realm.name, realm);
  }
  ASSERT_EQ(realms.size(), 2u);
  EXPECT_EQ(realms.at("public").kind, RealmKind::Public);
  EXPECT_EQ(realms.at("local").kind, RealmKind::Local);
  const std::string pub = realms.at("public").id;
  const std::string loc = realms.at("local").id;

  // The plaintext keychain: both keys, ordered by realm id, no membership.
  const Keychain keychain = *read_json<Keychain>(store / "keychain.json");
  ASSERT_EQ(keychain.realms.size(), 2u);
  // Which realm comes first changes from run to run with the random ids, so the expected text is
  // built in the map's own order.
  std::string expected_keychain = "{\n  \"realms\": {";
  bool first = true;
  for (const auto& [id, entry] : keychain.realms) {
    EXPECT_TRUE(tessal_core::crypto::realm_key_from_b64(entry.key).ok());
    expected_keychain += std::string(first ? "" : ",") + "\n    \"" + id +
                         "\": {\n      \"realm_id\": \"" + id + "\",\n      \"realm_name\": \"" +
                         (id == pub ? "public" : "local") + "\",\n      \"key\": \"" +
                         std::string(entry.key.view()) + "\",\n      \"added_at\": " + when +
                         "\n    }";
    first = false;
  }
  expected_keychain += "\n  }\n}";
  EXPECT_EQ(slurp(store / "keychain.json"), expected_keychain);
  // Each realm gets a key of its own; with a shared one, holding the public key would mean holding
  // the local key.
  EXPECT_NE(keychain.realms.at(pub).key, keychain.realms.at(loc).key);

  // Only the public realm is in the initial view; the local one exists but is not listed.
  EXPECT_EQ(slurp(store / "views" / "public.json"),
            "{\n  \"name\": \"public\",\n  \"realms\": [\n    \"" + pub +
                "\"\n  ],\n  \"created_at\": " + when + "\n}");
  EXPECT_EQ(slurp(store / "worktrees.json"),
            "{\n  \"format\": 1,\n  \"worktrees\": [\n    {\n      \"id\": \"primary\",\n      "
            "\"path\": \"" +
                root.string() + "\",\n      \"created_by\": \"" + identity.verify_key +
                "\",\n      \"created_at\": " + when +
                ",\n      \"primary\": true,\n      \"ephemeral\": false\n    }\n  ]\n}");
  EXPECT_EQ(slurp(store / "policies" / "paths.json"), "{\n  \"format\": 1,\n  \"rules\": []\n}");
  EXPECT_EQ(slurp(store / "policies" / "review-authority.json"),
            "{\n  \"format\": 1,\n  \"realms\": {}\n}");

  // The new store opens, reads behind the gate, and indexes its empty log.
  auto opened = Repository::open(root);
  // Opened afresh from disk, so the files themselves are tested and not the Repository that init
  // returned.
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->ensure_config().ok());
  EXPECT_EQ((*opened->log().segment_index())->size(), 0u);
}

TEST(Init, ExistingStoreIsAConflict) {
  ScratchDir dir;
  init_store(dir / "r");
  // The first round meets the finished store in "r", the second a plain file named `.txq` in "f".
  // Neither is a directory marked as an unfinished init, so init must refuse both.
  for (bool as_file : {false, true}) {
    const fs::path root = dir / (as_file ? "f" : "r");
    if (as_file) {
      ASSERT_TRUE(platform::create_dir(root).ok());
      ASSERT_TRUE(platform::write_atomic(root / ".txq", "{}").ok());
    }
    auto again = init(root, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), (*canonicalize(root) / ".txq").string() + " already exists");
    EXPECT_EQ(error_code(again.error()), ErrorCode::Conflict);
  }
  // The refused call left the file's content as it was.
  EXPECT_EQ(slurp(dir / "f" / ".txq"), "{}");
}

TEST(Init, KeepsAnIgnoreFileAndAHubWritesNone) {
  ScratchDir dir;
  ASSERT_TRUE(platform::create_dir(dir / "kept").ok());
  // The text and its CRLF ending differ from the default, so overwriting or normalising the file
  // would show.
  ASSERT_TRUE(platform::write_atomic(dir / "kept" / ".txqignore", "mine\r\n").ok());
  init_store(dir / "kept");
  EXPECT_EQ(slurp(dir / "kept" / ".txqignore"), "mine\r\n");

  Repository hub = init_store(dir / "hub", InitOptions{"shared", {}, {}, true, {}});
  EXPECT_FALSE(fs::exists(hub.root() / ".txqignore"));
  EXPECT_EQ(slurp(hub.store() / "worktrees.json"), "{\n  \"format\": 1,\n  \"worktrees\": []\n}");
  EXPECT_EQ(hub.ensure_config()->name, "shared");
}

TEST(Init, NamesAndAuthorsFromTheEnvironment) {
  ScratchDir dir;
  // The first three members are the environment, nullopt meaning not set; name and email are what
  // the identity must then hold. The name falls back from GIT_AUTHOR_NAME to USER to a fixed text,
  // the e-mail straight to the placeholder.
  struct Case {
    std::optional<std::string> git_name, user, git_email;
    std::string name, email;
  };
  const Case cases[] = {
      {"Git Name", "user", "g@example.org", "Git Name", "g@example.org"},
      {std::nullopt, "someone", std::nullopt, "someone", std::string(kPlaceholderEmail)},
      {std::nullopt, std::nullopt, std::nullopt, "Unknown Author", std::string(kPlaceholderEmail)},
      {"", "user", "", "", ""},  // set and empty gives the empty text
      {"\xff", "user", "\xfe", "user", std::string(kPlaceholderEmail)},  // not UTF-8: absent
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    ScopedEnv a("GIT_AUTHOR_NAME", c.git_name);
    ScopedEnv b("USER", c.user);
    ScopedEnv e("GIT_AUTHOR_EMAIL", c.git_email);
    // Each case needs its own root, r0 to r4, because a second init in the same one would be a
    // conflict.
    auto repo = init(dir / ("r" + std::to_string(i++)), {});
    ASSERT_TRUE(repo.ok()) << error_text(repo.error());
    auto identity = repo->identity();
    EXPECT_EQ(identity->name, c.name);
    EXPECT_EQ(identity->email, c.email);
  }

  // Without a name, a root whose last component is not UTF-8 is named "tessal" (a hub: the
  // primary entry of the registry would need the root as UTF-8 text).
  auto odd = init(dir / "odd\xff", InitOptions{{}, {}, {}, true, {}});
  ASSERT_TRUE(odd.ok()) << error_text(odd.error());
  EXPECT_EQ(odd->ensure_config()->name, "tessal");
}

TEST(Init, RootThatIsNotUtf8OrCannotBeCreated) {
  ScratchDir dir;
  // Not a hub, so the registry's primary entry needs the root as text and init fails. The message
  // shows the bad byte 0xFF as U+FFFD, the bytes EF BF BD.
  auto odd = init(dir / "odd\xff", {});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(error_code(odd.error()), ErrorCode::Unsupported);
  EXPECT_EQ(odd.error().message(), (dir / "odd\xEF\xBF\xBD").string() + " is not valid UTF-8");

  ASSERT_TRUE(platform::write_atomic(dir / "file", "x").ok());
  // A regular file stands where a parent directory is needed, so creating the root fails.
  auto made = init(dir / "file" / "repo", {});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "failed to create " + (dir / "file" / "repo").string());
}

// Equal arguments must still give different ids. The time and creator are stored as passed: "key"
// is no real key and is accepted.
TEST(InitialRealm, FreshIdsAndNoSignature) {
  RealmManifest a = initial_realm("docs", RealmKind::Private, 9, "key");
  RealmManifest b = initial_realm("docs", RealmKind::Private, 9, "key");
  EXPECT_THAT(a.id, MatchesRegex(std::string("realm-") + kUuid));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "docs");
  EXPECT_EQ(a.kind, RealmKind::Private);
  EXPECT_EQ(a.created_at, 9);
  EXPECT_EQ(a.created_by, "key");
  EXPECT_FALSE(a.creator_sig);
  EXPECT_THAT(new_repo_id(), MatchesRegex(std::string("repo-") + kUuid));
}

}  // namespace
}  // namespace txq::repo
