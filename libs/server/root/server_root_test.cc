/*
 * Tests when a server agrees to serve from a root, how its signing key is created and reloaded,
 * how private files are written and which ids are accepted. Fixture tests lay operator files into
 * a scratch root with put, call the function under test and compare its result, often the whole
 * message, with the expected one. Failures and races come in through HookedFiles, whose before
 * hook runs ahead of a named file step and can return an error or change the root at that moment.
 * The identity tests also look at what is left on disk: modes, exact text and stray files.
 */
#include "server/root/server_root.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "server/root/access.h"
#include "server/root/identity.h"
#include "server/root/realm_store.h"
#include "server/testing/root_fixture.h"

namespace tessal_server {
namespace {

namespace crypto = tessal_core::crypto;
using testing::HookedFiles;
using testing::RootFixture;

// Uses the same encoding as verify_key in identity.json, so a loaded key can be compared with the
// file's text as well as with another key.
std::string verify_key_text(const crypto::SigningKey& key) {
  return crypto::encode(key.verifying_key().bytes());
}

// ---- Serving posture ----------------------------------------------------------------------------

constexpr const char* kNoAuthz =
    "refusing to serve: no authz.json in the server root. Push and read authorization are "
    "undecided. Write authz.json gating who may push/read, or acknowledge an open remote "
    "deliberately with '{\"open\": true}'.";
// Differs from kNoAuthz in that the file is there but decides nothing: `{}` and empty push and
// read maps with open false both end here. The tests compare the message whole, so a change of
// wording has to be made here too.
constexpr const char* kGatesNothing =
    "refusing to serve: authz.json gates nothing. An empty policy means every authenticated "
    "pusher may push and anyone the transport admits may read. If that is intended, say so with "
    "'{\"open\": true}'; otherwise add push/read entries.";
constexpr const char* kNoQuota =
    "refusing to serve: no quota.json in the server root. Disk use is unbounded. Write quota.json "
    "with max_repo_bytes/max_realm_bytes, or acknowledge an unbounded remote deliberately with "
    "'{\"unlimited\": true}'.";
constexpr const char* kNoLimit =
    "refusing to serve: quota.json sets no limit. Disk use is unbounded. If that is intended, say "
    "so with '{\"unlimited\": true}'; otherwise set max_repo_bytes/max_realm_bytes.";

// A nullopt leaves the file out of the root, which is not the same as "{}": without authz.json the
// answer is kNoAuthz, with an empty one kGatesNothing.
struct PostureCase {
  const char* name;
  std::optional<std::string> authz;
  std::optional<std::string> quota;
  std::string want;  // "" for success, else the whole message
};

class PostureTest : public RootFixture, public ::testing::WithParamInterface<PostureCase> {};

TEST_P(PostureTest, RefusesUntilTheOperatorHasDecided) {
  const PostureCase& c = GetParam();
  // The case "nothing" puts no file, so without this line it would meet the missing-root message
  // instead of kNoAuthz.
  fs::create_directories(root_path());
  if (c.authz) put("authz.json", *c.authz);
  if (c.quota) put("quota.json", *c.quota);
  Status st = require_serving_posture(root());
  if (c.want.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    // A refusal carries the general error code; only its message tells the reasons apart.
    EXPECT_EQ(tessal_core::errors::error_code(st.error()), ErrorCode::Error);
  }
}

// A policy that passes the authz.json stage, so that the cases using it reach quota.json. kLimited
// does the reverse: with the quota settled, a refusal can only come from authz.json.
const std::string kReadGated = R"({"read":{"realm-a":["k1"]}})";
const std::string kLimited = R"({"max_realm_bytes":10})";

// A limit counts once it has a value, be it 0 or set for a single repository; null and empty
// overrides count as none. The array form is accepted for authz.json, where the third element is
// open, but refused for quota.json. Columns count from 1 and point at the last character taken in:
// `{"open": tru` is 12 characters long and fails at column 12, and the second "unlimited" ends at
// column 29.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostureTest,
    ::testing::Values(
        // authz.json is judged before quota.json is looked at.
        PostureCase{"nothing", std::nullopt, std::nullopt, kNoAuthz},
        PostureCase{"authz_empty", "{}", kLimited, kGatesNothing},
        PostureCase{"authz_empty_maps", R"({"push":{},"read":{},"open":false})", kLimited,
                    kGatesNothing},
        PostureCase{"authz_open_only", R"({"open":true})", std::nullopt, kNoQuota},
        PostureCase{"authz_array_form_open", "[{},{},true]", std::nullopt, kNoQuota},
        PostureCase{"authz_read_only", kReadGated, std::nullopt, kNoQuota},
        PostureCase{"authz_push_only", R"({"push":{"*":["k"]}})", std::nullopt, kNoQuota},
        PostureCase{"authz_syntax_error", "{\"open\": tru", kLimited,
                    "EOF while parsing a value at line 1 column 12"},
        PostureCase{"authz_text", "\"open\"", kLimited,
                    "invalid type: string \"open\", expected struct Authz at line 1 column 6"},
        PostureCase{"quota_empty", kReadGated, "{}", kNoLimit},
        PostureCase{"quota_null_limits", kReadGated,
                    R"({"max_repo_bytes":null,"max_realm_bytes":null})", kNoLimit},
        PostureCase{"quota_empty_override", kReadGated, R"({"repos":{"repo-a":{}}})", kNoLimit},
        PostureCase{"quota_null_override", kReadGated,
                    R"({"repos":{"repo-a":{"max_repo_bytes":null}}})", kNoLimit},
        PostureCase{"quota_unlimited", kReadGated, R"({"unlimited":true})", ""},
        PostureCase{"quota_override_limit", kReadGated,
                    R"({"repos":{"repo-a":{"max_realm_bytes":10}}})", ""},
        PostureCase{"quota_repo_limit", kReadGated, R"({"max_repo_bytes":0})", ""},
        PostureCase{"quota_unknown_member", kReadGated, R"({"max_repo_bytes":5,"extra":[1]})", ""},
        PostureCase{"quota_array", kReadGated, "[null,null,{},true]",
                    "invalid type: sequence, expected struct Quota at line 1 column 1"},
        PostureCase{"quota_array_after_space", kReadGated, "\n  [5]",
                    "invalid type: sequence, expected struct Quota at line 2 column 3"},
        PostureCase{"quota_duplicate", kReadGated, R"({"unlimited":true,"unlimited":true})",
                    "duplicate field `unlimited` at line 1 column 29"},
        PostureCase{"quota_negative", kReadGated, R"({"max_repo_bytes":-1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 20"}),
    [](const auto& info) { return std::string(info.param.name); });

// A root that is not there is a mistyped path, not an operator who has yet to write authz.json.
TEST_F(RootFixture, AMissingRootIsNamedAsSuch) {
  // Nothing has been put yet, so the root directory does not exist.
  Status st = require_serving_posture(root());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "refusing to serve: the server root " + root_path().native() +
                " does not exist. Check the directory the remote's URL names; a server root is a "
                "directory the operator made, holding authz.json and quota.json.");
}

// Neither open nor push has a say: `"open":true` beside a read entry still gates, push entries
// alone do not, and a read entry with an empty list of keys is enough.
TEST_F(RootFixture, ReadGatingFollowsTheReadMapAlone) {
  struct Case {
    std::optional<std::string> authz;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false},
           {R"({"push":{"*":["k"]}})", false},
           {R"({"open":true,"read":{"realm-a":["k"]}})", true},
           {R"({"read":{"*":[]}})", true},
       }) {
    std::error_code ec;
    // Clears the text of the round before, or a nullopt case further down the list would be judged
    // by an earlier policy.
    fs::remove(root_path() / "authz.json", ec);
    if (c.authz) put("authz.json", *c.authz);
    auto r = read_gating_active(root());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.authz.value_or("(none)");
  }
  // Broken JSON has to surface as an error, since a plain false would tell the caller that reads
  // are not gated.
  put("authz.json", "{");
  EXPECT_FALSE(read_gating_active(root()).ok());
}

// A repeated key in the push map replaces the earlier list whole, without merging, so k1 loses its
// entry. A repeated member of quota.json itself is an error instead.
TEST_F(RootFixture, AuthzKeepsTheLastListOfARepeatedRealm) {
  put("authz.json", R"({"push":{"realm-a":["k1"],"realm-a":["k2"]}})");
  auto a = read_authz(root());
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->push.at("realm-a"), std::vector<std::string>{"k2"});
}

// Taken for absent, an unreadable authz.json would make read gating look switched off.
TEST_F(RootFixture, OperatorFilesThatCannotBeReadAreErrorsNotAbsence) {
  // A directory in place of the file: reading it fails with something other than "missing".
  fs::create_directories(root_path() / "authz.json");
  fs::create_directories(root_path() / "quota.json");
  EXPECT_FALSE(read_authz(root()).ok());
  EXPECT_FALSE(read_quota(root()).ok());
  EXPECT_FALSE(require_serving_posture(root()).ok());
}

// The function returns a bare bool and has no way to report an error, so a missing file, a wrong
// type and JSON cut short must each come out as off. `[true]` is the array form, with enabled as
// its first element.
TEST_F(RootFixture, WellKnownIsEnabledOnlyByATrueFlag) {
  struct Case {
    std::optional<std::string> text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false},
           {R"({"enabled":true})", true},
           {"[true]", true},
           {R"({"enabled":false})", false},
           {R"({"enabled":"yes"})", false},
           {R"({"enabled":true)", false},
           {"{}", false},
       }) {
    std::error_code ec;
    fs::remove(root_path() / "wellknown.json", ec);
    if (c.text) put("wellknown.json", *c.text);
    EXPECT_EQ(wellknown_enabled(root()), c.want) << c.text.value_or("(none)");
  }
}

// ---- Identity -----------------------------------------------------------------------------------

TEST_F(RootFixture, IdentityIsCreatedPrivateAndReadBack) {
  // Two levels of this path are missing, so server_identity has to create the directories itself.
  ServerRoot r(scratch_.path() / "deep" / "root");
  auto first = server_identity(r);
  ASSERT_TRUE(first.ok()) << first.error().message();
  fs::path file = r.root() / "identity.json";
  // The file holds the secret seed, so neither it nor the root directory may be open to group or
  // others.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(r.root()), 0700u);
  // Nothing but the identity is left in the root (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(r.root())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"identity.json"});

  std::string text = txq::platform::testing::slurp(file);
  auto stored = tessal_core::json::from_str<ServerIdentity>(text);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->verify_key, verify_key_text(*first));
  // Pins the file byte for byte: two-space indent, signing_key first, no newline at the end.
  std::string pretty = "{\n  \"signing_key\": \"" + std::string(stored->signing_key.view()) +
                       "\",\n  \"verify_key\": \"" + stored->verify_key + "\"\n}";
  EXPECT_EQ(text, pretty);

  // The second call must load the stored key. The unchanged text shows that it did not write the
  // file again.
  auto second = server_identity(r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(verify_key_text(*second), verify_key_text(*first));
  EXPECT_EQ(txq::platform::testing::slurp(file), text);
}

// An independent Ed25519 (Python's cryptography) reads identity.json's seed: it derives the stored
// verify key, and signatures made with the key the server loads verify under it.
TEST_F(RootFixture, IdentityFileAgreesWithAnIndependentEd25519) {
  auto key = server_identity(root());
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto stored = tessal_core::json::from_str<ServerIdentity>(get("identity.json"));
  ASSERT_TRUE(stored.ok());
  // The message travels encoded inside the JSON request, while the signature below is made over
  // the raw text.
  const std::string message = crypto::encode(std::string_view("tessal-server-auth-v1"));
  std::string signature = crypto::encode(key->sign(std::string_view("tessal-server-auth-v1")));
  // Two requests, one per line. The sign request is there for the verify key the peer derives from
  // the seed; its signature is not looked at. The verify request then checks a signature made by
  // the key the server loaded.
  std::string requests = R"({"op":"sign","seed":")" + std::string(stored->signing_key.view()) +
                         R"(","message":")" + message + "\"}\n" +
                         R"({"op":"verify","verify_key":")" + stored->verify_key +
                         R"(","message":")" + message + R"(","signature":")" + signature + "\"}\n";
  auto out = txq::platform::testing::run_captured(
      {"python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/crypto_peer.py"}, requests);
  ASSERT_TRUE(out.status.success()) << out.err;
  // Replies come one per line in the order of the requests: the first is parsed for its
  // verify_key, the rest must match the expected verify reply exactly.
  auto nl = out.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out.out;
  auto derived = tessal_core::json::parse(out.out.substr(0, nl));
  ASSERT_TRUE(derived.ok()) << out.out;
  const auto* derived_key = derived->find("verify_key");
  ASSERT_TRUE(derived_key != nullptr && derived_key->is_string()) << out.out;
  EXPECT_EQ(derived_key->as_string(), stored->verify_key) << out.out;
  EXPECT_EQ(out.out.substr(nl + 1), "{\"valid\":true}\n");
}

// Loading takes the key from the seed alone, so a verify_key that cannot even be decoded does no
// harm.
TEST_F(RootFixture, IdentitySignsWithTheStoredSeedWhateverVerifyKeySays) {
  auto key = crypto::new_signing_key();
  std::string seed = crypto::encode(crypto::ByteView(key.seed().data(), key.seed().size()));
  put("identity.json", R"({"signing_key":")" + seed + R"(","verify_key":"not even base64"})");
  auto loaded = server_identity(root());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(verify_key_text(*loaded), verify_key_text(key));
}

TEST_F(RootFixture, ABadIdentityFailsAndIsNeverReplaced) {
  // "AAAA" decodes to 3 bytes, so it fails the length check once both fields are present. A null
  // cause means that only the failure is checked, not its message.
  struct Case {
    const char* text;
    const char* cause;  // the innermost message
  };
  for (const Case& c : std::vector<Case>{
           {R"({"signing_key":"AAAA"})", "missing field `verify_key` at line 1 column 22"},
           {R"({"signing_key":"AAAA","verify_key":""})", "signing key must be 32 bytes"},
           {R"({"signing_key":"**","verify_key":""})", nullptr},
           {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
           {"", "EOF while parsing a value at line 1 column 0"},
       }) {
    put("identity.json", c.text);
    auto r = server_identity(root());
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.cause != nullptr) {
      // Errors are layered with the outer context first, so the last layer holds the parser's or
      // key decoder's own message.
      EXPECT_EQ(r.error().layers().back().message, c.cause) << c.text;
    }
    // The bad text must stay as it was: a fresh key in its place would silently change the
    // server's identity.
    EXPECT_EQ(get("identity.json"), c.text);
  }
}

// Only a missing file may lead to a new key. Here the name is taken by a directory, and the
// message must say that an existing identity is left alone.
TEST_F(RootFixture, AnUnreadableIdentityIsAnErrorNotANewKey) {
  fs::create_directories(root_path() / "identity.json");
  auto r = server_identity(root());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("never replaces"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_directory(root_path() / "identity.json"));
}

TEST_F(RootFixture, AnIdentityCreatedMeanwhileByAnotherProcessIsTheOneUsed) {
  auto theirs = crypto::new_signing_key();
  std::string seed = crypto::encode(crypto::ByteView(theirs.seed().data(), theirs.seed().size()));
  HookedFiles files;
  files.before = [&](std::string_view step, const fs::path& p) -> Status {
    // The link step gives the finished temporary file its final name and fails with EEXIST when
    // that name is taken. Putting the other key there just before it makes this call lose the
    // race, after which it must load the winner's key.
    if (step == "link")
      put("identity.json", R"({"signing_key":")" + seed + R"(","verify_key":""})");
    (void)p;
    // Returning success lets the real link run and fail by itself.
    return {};
  };
  ServerRoot r(root_path(), files);
  auto mine = server_identity(r);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(verify_key_text(*mine), verify_key_text(theirs));
  // The loser's temporary file is gone.
  EXPECT_EQ(scratch_.entries().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_path()), fs::directory_iterator()), 1);
}

TEST_F(RootFixture, AnIdentityWriteThatFailsLeavesNoIdentity) {
  // The hook runs before its step: a failed "write" stops before the data is written, a failed
  // "link" after the temporary file is complete, so the second round also checks that the file is
  // cleaned up. Both rounds share one root, which the first must therefore leave empty.
  for (const char* failing : {"write", "link"}) {
    HookedFiles files;
    files.before = [&](std::string_view step, const fs::path&) -> Status {
      if (step == failing) return Error("injected failure");
      return {};
    };
    ServerRoot r(root_path(), files);
    ASSERT_FALSE(server_identity(r).ok()) << failing;
    EXPECT_FALSE(fs::exists(root_path() / "identity.json")) << failing;
    EXPECT_EQ(std::distance(fs::directory_iterator(root_path()), fs::directory_iterator()), 0)
        << failing;
  }
  // The next process creates it normally.
  EXPECT_TRUE(server_identity(root()).ok());
}

// Threads stand in for processes: they race to create the same file, and every call must return
// the one key that won.
TEST_F(RootFixture, ProcessesStartingOnAFreshRootAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto k = server_identity(root());
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the elements are read after the joins.
      keys[i] = k.ok() ? verify_key_text(*k) : "error: " + k.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

// ---- Private files and ids ----------------------------------------------------------------------

TEST_F(RootFixture, PrivateFileNarrowsAnExistingFile) {
  // The old text is longer than the new one, so a write that did not truncate would leave its tail
  // behind.
  put("secret", "old contents that are longer");
  // A creation mode has no effect on a file that exists, so 0600 afterwards proves that the mode
  // was set explicitly.
  fs::permissions(root_path() / "secret", fs::perms(0644));
  ASSERT_TRUE(write_private_file(root_path() / "secret", "new").ok());
  EXPECT_EQ(mode_of(root_path() / "secret"), 0600u);
  EXPECT_EQ(get("secret"), "new");
  ASSERT_TRUE(write_private_file(root_path() / "fresh", "x").ok());
  EXPECT_EQ(mode_of(root_path() / "fresh"), 0600u);
}

TEST(ValidId, AcceptsOnlyPlainNamesAfterThePrefix) {
  struct Case {
    std::string id;
    const char* prefix;
    bool want;
  };
  // The prefix alone is not an id, and what follows it may hold ASCII letters, digits, "-" and
  // "_", which keeps "/" and ".." out of the paths. The NUL case gives its length of 8, as a plain
  // literal would end at the NUL and become the valid "repo-a". The whole id may be 128 bytes
  // long: 6 for "realm-" plus 122 passes, plus 123 does not.
  for (const Case& c : std::vector<Case>{
           {"repo-a_B-9", "repo-", true},
           {"repo-", "repo-", false},
           {"repo", "repo-", false},
           {"", "repo-", false},
           {"Repo-x", "repo-", false},
           {"realm-x", "repo-", false},
           {"repo-a.b", "repo-", false},
           {"repo-../x", "repo-", false},
           {"repo-a/b", "repo-", false},
           {"repo-a b", "repo-", false},
           {"repo-\xc3\xa9", "repo-", false},
           {std::string("repo-a\0b", 8), "repo-", false},
           {"repo-a\n", "repo-", false},
           {"realm-0f1e", "realm-", true},
           // Ids become directory names: the length is capped well below a file name's limit.
           {"realm-" + std::string(122, 'a'), "realm-", true},
           {"realm-" + std::string(123, 'a'), "realm-", false},
           {"realm-" + std::string(300, 'a'), "realm-", false},
       }) {
    EXPECT_EQ(valid_id(c.id, c.prefix), c.want) << c.id.size() << " " << c.id.substr(0, 20);
  }
}

TEST_F(RootFixture, RepoExistsOnlyForADirectory) {
  ServerRoot r = root();
  EXPECT_FALSE(repo_exists(r, "repo-a"));
  // A regular file under the repository's name must not count as a repository.
  put("repos/repo-file", "");
  EXPECT_FALSE(repo_exists(r, "repo-file"));
  fs::create_directories(root_path() / "repos" / "repo-a");
  EXPECT_TRUE(repo_exists(r, "repo-a"));
  // The paths are spelled out rather than built from the layout constants, so renaming one of
  // those, which would cut existing roots off from their data, fails here.
  EXPECT_EQ(r.realm_segment_path("repo-a", "realm-b"),
            root_path() / "repos/repo-a/realms/realm-b/segment.txqs");
  EXPECT_EQ(r.pending_commit_path("repo-a"), root_path() / "repos/repo-a/pending-commit.json");
}

}  // namespace
}  // namespace tessal_server
