/*
 * Checks the root's access rules against real files in a test root: who may read or push, how many
 * bytes fit, and which repository owns a realm. Tests write policy and realm files with `put`,
 * call a check and compare its answer. An answer has two layers: an error result means the files
 * could not be judged, and inside a good result a boolean or an optional refusal text is the
 * verdict. Rows of a table share one root, so what one row wrote has to be removed or overwritten
 * before the next is judged.
 */
#include "server/root/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "server/root/claims.h"
#include "server/root/commit.h"
#include "server/root/server_root.h"
#include "server/testing/records.h"
#include "server/testing/root_fixture.h"

namespace tessal_server {
namespace {

using tessal_core::model::RealmKind;
using testing::attestation_line;
using testing::content_line;
using testing::HookedFiles;
using testing::key_text;
using testing::RootFixture;

// ---- Reading ------------------------------------------------------------------------------------

TEST_F(RootFixture, ReadAllowedByKindAuthzAndKey) {
  struct Case {
    RealmKind kind;
    std::optional<std::string> authz;
    const char* realm;
    std::optional<std::string_view> key;
    bool want;
  };
  // `gated` has a non-empty read map, so a private realm needs a listed key. `push_only` has no
  // read map, so reading stays open even though the policy file exists.
  const std::string gated = R"({"read":{"realm-a":["A"],"*":["S"]},"open":true})";
  const std::string push_only = R"({"push":{"*":["A"]}})";
  int line = 0;
  // In `gated`, key A is listed for realm-a alone and S under "*", so A reads realm-a and is
  // refused on realm-b, while S reads both. The last row shows that keys are compared by exact
  // case: "a" is not "A".
  for (const Case& c : std::vector<Case>{
           {RealmKind::Public, gated, "realm-a", std::nullopt, true},
           {RealmKind::Private, std::nullopt, "realm-a", std::nullopt, true},
           {RealmKind::Private, push_only, "realm-a", std::nullopt, true},
           {RealmKind::Private, gated, "realm-a", std::nullopt, false},
           {RealmKind::Private, gated, "realm-a", "A", true},
           {RealmKind::Private, gated, "realm-b", "A", false},
           {RealmKind::Private, gated, "realm-b", "S", true},  // "*" covers every realm
           {RealmKind::Local, gated, "realm-a", "S", true},
           {RealmKind::Private, gated, "realm-a", "a", false},
       }) {
    ++line;
    std::error_code ec;
    fs::remove(root_path() / "authz.json", ec);
    if (c.authz) put("authz.json", *c.authz);
    auto r = read_allowed(root(), c.kind, c.realm, c.key);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << "case " << line;
  }
  // A policy that does not parse gives an error and no verdict, so a caller cannot mistake it for
  // an absent policy, which lets everyone read.
  put("authz.json", "nope");
  EXPECT_FALSE(read_allowed(root(), RealmKind::Private, "realm-a", "A").ok());
  // A public realm needs no policy at all, not even a readable one.
  EXPECT_TRUE(read_allowed(root(), RealmKind::Public, "realm-a", std::nullopt).ok());
}

// ---- Quota --------------------------------------------------------------------------------------

class QuotaTest : public RootFixture {
 protected:
  // repo-a: realm-a holds 60 bytes, realm-b 30; repo-b: realm-c 500.
  void SetUp() override {
    put("repos/repo-a/realms/realm-a/segment.txqs", std::string(60, 'x'));
    put("repos/repo-a/realms/realm-b/segment.txqs", std::string(30, 'x'));
    fs::create_directories(root_path() / "repos/repo-a/realms/realm-new");
    put("repos/repo-b/realms/realm-c/segment.txqs", std::string(500, 'x'));
  }
  // Writes the quota file and asks for the verdict on `adding` more bytes; an empty result means
  // they fit. An error marks the test as failed and comes back as the text "error", which matches
  // no expected value in the table.
  std::optional<std::string> refusal(const char* quota, const char* repo, const char* realm,
                                     std::uint64_t adding) {
    put("quota.json", quota);
    auto r = quota_refusal(root(), repo, realm, adding);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::optional<std::string>("error");
  }
};

// An operator file that is a FIFO or a device is refused at once, never read (a FIFO would block
// the session for good, /dev/zero never ends), as is one too large to be a policy; a misspelt
// member of authz.json is named.
TEST_F(RootFixture, OperatorFilesAreReadOnlyWhenPlainAndSmall) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  // The first three are not regular files and share one message. The fourth is regular but holds 2
  // << 20 = 2097152 spaces, twice the 1048576 bytes allowed, and the message must be about its
  // size.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"2 MiB", [](const fs::path& p) { std::ofstream(p) << std::string(2 << 20, ' '); },
       "bytes, more than the 1048576 an operator file may hold"},
  };
  fs::create_directories(root_path());
  for (const char* name : {"authz.json", "quota.json"}) {
    for (const Case& c : cases) {
      const fs::path path = root_path() / name;
      fs::remove_all(path);
      c.make(path);
      auto posture = require_serving_posture(root());
      ASSERT_FALSE(posture.ok()) << name << " as " << c.what;
      const std::string message = posture.error().message();
      EXPECT_NE(message.find(std::string(name) + " in the server root "), std::string::npos)
          << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      fs::remove_all(path);
    }
    // A well-formed file is left behind, so when the loop turns to quota.json the policy beside it
    // passes and the refusal has to come from the quota file. It also gives the check after the
    // loops a root with both files in order.
    put(name, std::string(name) == "authz.json" ? R"({"open":true})" : R"({"unlimited":true})");
  }
  EXPECT_TRUE(require_serving_posture(root()).ok());
  put("authz.json", R"({"open":true,"reads":{"*":["K"]},"push":{}})");
  EXPECT_EQ(unknown_authz_members(root()), std::vector<std::string>{"reads"});
}

// Pins the arithmetic and the exact refusal texts. Bytes held plus bytes added are compared with
// the limit, and a sum equal to it fits: 60 + 40 = 100 passes under 100, 60 + 41 = 101 does not. A
// repository limit counts all realms together, so 11 bytes for realm-b are refused because 60 + 30
// + 11 = 101, although realm-b alone would hold only 41.
TEST_F(QuotaTest, LimitsAndOverrides) {
  const std::string realm_over =
      "quota exceeded: realm realm-a holds 60 bytes and the push adds 41, over the per-realm "
      "limit of 100 bytes on this remote";
  const std::string repo_over =
      "quota exceeded: repository repo-a holds 90 bytes and the push adds 11, over the "
      "per-repository limit of 100 bytes on this remote";
  struct Case {
    const char* quota;
    const char* repo;
    const char* realm;
    std::uint64_t adding;
    std::optional<std::string> want;
  };
  int line = 0;
  // repo-a's own realm limit of 1000 admits 60 + 900 = 960 there, while repo-b keeps the general
  // 100. A null override counts as not set, so the general limit stays. In the last two rows 60 +
  // 18446744073709551615 saturates at 18446744073709551615, which equals the first limit and
  // passes, but is over the second, smaller by one, and is refused.
  for (const Case& c : std::vector<Case>{
           {R"({"max_realm_bytes":100})", "repo-a", "realm-a", 40, std::nullopt},  // equal fits
           {R"({"max_realm_bytes":100})", "repo-a", "realm-a", 41, realm_over},
           {R"({"max_realm_bytes":100})", "repo-a", "realm-new", 100, std::nullopt},
           {R"({"max_realm_bytes":100})", "repo-a", "realm-none", 101,
            "quota exceeded: realm realm-none holds 0 bytes and the push adds 101, over the "
            "per-realm limit of 100 bytes on this remote"},
           {R"({"max_repo_bytes":100})", "repo-a", "realm-b", 10, std::nullopt},
           {R"({"max_repo_bytes":100})", "repo-a", "realm-b", 11, repo_over},
           {R"({"max_repo_bytes":100})", "repo-empty", "realm-a", 100, std::nullopt},
           // The acknowledgement of no limit does not lift a limit that is set.
           {R"({"unlimited":true,"max_repo_bytes":10})", "repo-a", "realm-a", 0,
            "quota exceeded: repository repo-a holds 90 bytes and the push adds 0, over the "
            "per-repository limit of 10 bytes on this remote"},
           // An override replaces only the limit it sets.
           {R"({"max_repo_bytes":100,"repos":{"repo-a":{"max_realm_bytes":1000}}})", "repo-a",
            "realm-b", 11, repo_over},
           {R"({"max_realm_bytes":100,"repos":{"repo-a":{"max_realm_bytes":1000}}})", "repo-a",
            "realm-a", 900, std::nullopt},
           {R"({"max_realm_bytes":100,"repos":{"repo-a":{"max_realm_bytes":null}}})", "repo-a",
            "realm-a", 41, realm_over},
           {R"({"max_realm_bytes":100,"repos":{"repo-a":{"max_realm_bytes":1000}}})", "repo-b",
            "realm-c", 1,
            "quota exceeded: realm realm-c holds 500 bytes and the push adds 1, over the per-realm "
            "limit of 100 bytes on this remote"},
           // The realm limit is reported before the repository limit.
           {R"({"max_realm_bytes":100,"max_repo_bytes":100})", "repo-a", "realm-a", 41, realm_over},
           // Sums saturate instead of wrapping round to a small number.
           {R"({"max_realm_bytes":18446744073709551615})", "repo-a", "realm-a",
            18446744073709551615ull, std::nullopt},
           {R"({"max_realm_bytes":18446744073709551614})", "repo-a", "realm-a",
            18446744073709551615ull,
            "quota exceeded: realm realm-a holds 60 bytes and the push adds "
            "18446744073709551615, over the per-realm limit of 18446744073709551614 bytes on this "
            "remote"},
       }) {
    ++line;
    EXPECT_EQ(refusal(c.quota, c.repo, c.realm, c.adding), c.want) << "case " << line;
  }
}

// Absence and damage are different answers. With no quota.json even the largest 64-bit amount,
// ~0ull, brings no refusal; a file whose top level is an array is an error and does not count as
// no limit.
TEST_F(QuotaTest, NoQuotaFileMeansNoLimitAndABadOneIsAnError) {
  auto none = quota_refusal(root(), "repo-a", "realm-a", ~0ull);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  put("quota.json", "[1]");
  EXPECT_FALSE(quota_refusal(root(), "repo-a", "realm-a", 1).ok());
}

// ---- Claims -------------------------------------------------------------------------------------

TEST_F(RootFixture, ClaimConflictInBothForms) {
  put("claims.json", R"({"realm-t":"repo-a","realm-l":["repo-a"],"realm-f":["repo-a","repo-b"]})");
  const std::string refusal =
      "realm realm-t is claimed by another repository on this remote; forking is a deliberate "
      "operation, not an accident \u2014 the operator can run `txq-serve fork --root <dir> "
      "<owner-repo-id> [new-repo-id]`";
  struct Case {
    const char* realm;
    const char* repo;
    bool refused;
  };
  // realm-free has no entry, so nobody conflicts over it. repo-b is refused on realm-l, whose list
  // holds repo-a alone, and accepted on realm-f, whose list names it.
  for (const Case& c : std::vector<Case>{
           {"realm-t", "repo-a", false},
           {"realm-t", "repo-b", true},
           {"realm-l", "repo-a", false},
           {"realm-l", "repo-b", true},
           {"realm-f", "repo-b", false},
           {"realm-f", "repo-c", true},
           {"realm-free", "repo-c", false},
       }) {
    auto r = claim_conflict(root(), c.realm, c.repo);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->has_value(), c.refused) << c.realm << " " << c.repo;
  }
  EXPECT_EQ(claim_conflict(root(), "realm-t", "repo-b")->value(), refusal);
}

TEST_F(RootFixture, ClaimsRefuseOtherShapes) {
  auto none = read_claims(root());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  struct Case {
    const char* text;
    const char* want;
  };
  // A wrong value is reported at its end, because it is buffered whole before its shape is
  // matched. In {"realm-a":7} the 7 is column 12; in the list that holds a 7 the column is 23, the
  // closing bracket, and not 22 where the 7 stands.
  for (const Case& c : std::vector<Case>{
           {R"({"realm-a":7})",
            "data did not match any variant of untagged enum ClaimOwners at line 1 column 12"},
           {R"({"realm-a":["repo-a",7]})",
            "data did not match any variant of untagged enum ClaimOwners at line 1 column 23"},
           {R"({"realm-a":{"repo":"repo-a"}})",
            "data did not match any variant of untagged enum ClaimOwners at line 1 column 28"},
           {R"({"realm-a":null})",
            "data did not match any variant of untagged enum ClaimOwners at line 1 column 15"},
           {R"(["repo-a"])", "invalid type: sequence, expected a map at line 1 column 0"},
           {R"({"realm-a":"repo-a")", "EOF while parsing an object at line 1 column 19"},
       }) {
    put("claims.json", c.text);
    auto r = read_claims(root());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
    EXPECT_FALSE(claim_conflict(root(), "realm-a", "repo-a").ok());
    // Claiming a different realm fails as well, because the whole file is read before a realm is
    // looked up. claim_realm returns before it reaches write_claims, so the text on disk stays as
    // it was.
    EXPECT_FALSE(claim_realm(root(), "realm-b", "repo-a").ok());
    EXPECT_EQ(get("claims.json"), c.text);
  }
}

TEST_F(RootFixture, ClaimsAreWrittenSortedPrettyAndInTheirOwnForms) {
  put("claims.json", R"({"realm-z":["repo-a","repo-b"],"realm-m":["repo-c"]})");
  auto claimed = claim_realm(root(), "realm-b", "repo-d");
  ASSERT_TRUE(claimed.ok()) << claimed.error().message();
  EXPECT_FALSE(claimed->has_value());
  // The order comes from the std::map behind Claims: realm-b was added last and is written first.
  // The new owner is a plain text, while the one-element list of realm-m stays a list.
  EXPECT_EQ(get("claims.json"),
            "{\n  \"realm-b\": \"repo-d\",\n  \"realm-m\": [\n    \"repo-c\"\n  ],\n"
            "  \"realm-z\": [\n    \"repo-a\",\n    \"repo-b\"\n  ]\n}");
  // An owner claiming again, or another repository, writes nothing.
  fs::file_time_type before = fs::last_write_time(root_path() / "claims.json");
  EXPECT_FALSE(claim_realm(root(), "realm-m", "repo-c")->has_value());
  EXPECT_TRUE(claim_realm(root(), "realm-m", "repo-x")->has_value());
  EXPECT_EQ(fs::last_write_time(root_path() / "claims.json"), before);
}

// Shows that the claims lock spans both the read and the write. If two claimants read the same map
// and each wrote it back with its own addition, the later rename would drop the earlier claim and
// the count would fall short of 8 * 10 = 80.
TEST_F(RootFixture, ConcurrentFirstClaimsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread is its own ServerRoot, as separate processes would be.
      for (int i = 0; i < kEach; ++i) {
        std::string realm = "realm-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = claim_realm(ServerRoot(root_path()), realm, "repo-" + std::to_string(t));
        EXPECT_TRUE(r.ok() && !r->has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto all = read_claims(root());
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kEach));
}

// A push killed between its claim and its commit leaves a claim of a realm the repository never
// received; the next session's sweep drops it, unless a session holds the repository's lock.
TEST_F(RootFixture, ClaimsOfRealmsThatNeverArrivedAreDroppedWhileTheRepositoryIsIdle) {
  const std::string claims =
      R"({"realm-here":"repo-a","realm-gone":"repo-a","realm-shared":["repo-b","repo-a"],)"
      R"("realm-other":"repo-b"})";
  put("repos/repo-a/realms/realm-here/realm.json", "{}");
  put("claims.json", claims);
  {
    // A session at work on the repository: its claims may be on their way.
    auto busy = lock_repo(root(), "repo-a");
    ASSERT_TRUE(busy.ok()) << busy.error().message();
    // The sweep finds two candidates without a lock, then tries the repository lock once. As
    // `busy` holds it, the sweep gives up with 0 instead of waiting, and claims.json is not
    // rewritten.
    auto dropped = drop_unarrived_claims(ServerRoot(root_path()), "repo-a");
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    EXPECT_EQ(*dropped, 0u);
    EXPECT_EQ(get("claims.json"), claims);
  }
  // The block above has ended and released the lock, so the sweep now drops two claims: the entry
  // of realm-gone goes whole, while realm-shared loses repo-a alone and keeps its list form with
  // repo-b.
  auto dropped = drop_unarrived_claims(root(), "repo-a");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(*dropped, 2u);
  EXPECT_EQ(get("claims.json"),
            "{\n  \"realm-here\": \"repo-a\",\n  \"realm-other\": \"repo-b\",\n"
            "  \"realm-shared\": [\n    \"repo-b\"\n  ]\n}");
  // Nothing more to drop, for it or for a repository that is not on the root at all (a fork
  // killed before it renamed its copy into place).
  EXPECT_EQ(*drop_unarrived_claims(root(), "repo-a"), 0u);
  // repo-b has no directory, so the claims lock is the only one taken. realm-other goes with its
  // single owner, and realm-shared goes too, because removing repo-b empties its list.
  EXPECT_EQ(*drop_unarrived_claims(root(), "repo-b"), 2u);
  EXPECT_EQ(get("claims.json"), "{\n  \"realm-here\": \"repo-a\"\n}");
  EXPECT_FALSE(fs::exists(root_path() / "repos" / "repo-a" / ".lock"));
}

TEST_F(RootFixture, AClaimsWriteThatFailsLeavesTheOldFileWhole) {
  const std::string old = R"({"realm-a":"repo-a"})";
  for (const char* failing : {"write", "rename"}) {
    put("claims.json", old);
    HookedFiles files;
    files.before = [&](std::string_view step, const fs::path& p) -> Status {
      // The name is matched by its start, so that a temporary sibling beginning with claims.json
      // is caught along with the file itself. Other steps get an empty status and go ahead.
      if (step == failing && p.filename().native().rfind("claims.json", 0) == 0) {
        return Error("injected failure");
      }
      return {};
    };
    EXPECT_FALSE(claim_realm(ServerRoot(root_path(), files), "realm-b", "repo-b").ok());
    EXPECT_EQ(get("claims.json"), old) << failing;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_path())) names.push_back(e.path().filename());
    // Directory iteration has no set order, so the names are sorted before the comparison. A
    // temporary file left over by either failure would show up as a further name; the lock file is
    // expected to stay.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"claims.json", "claims.json.lock"})) << failing;
  }
}

// ---- Pushing ------------------------------------------------------------------------------------

class PushAllowedTest : public RootFixture {
 protected:
  void SetUp() override {
    creator_ = key_text(creator);
    a_ = key_text(a);
    b_ = key_text(b);
  }
  fs::path realm_rel(std::string_view realm) const {
    return fs::path("repos/repo-a/realms") / realm;
  }
  // Lays out a private realm of repo-a with each given line ended by a line feed. created_by is
  // the creator's key, the one an attestation has to be signed with to count.
  void make_realm(std::string_view realm, const std::vector<std::string>& lines) {
    put(realm_rel(realm) / "realm.json", R"({"realm_id":")" + std::string(realm) +
                                             R"(","kind":"private","created_at":1,)" +
                                             R"("created_by":")" + creator_ + R"("})");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    put(realm_rel(realm) / "segment.txqs", text);
  }
  // An error fails the test as well as reading as false, so a case that expects a refusal cannot
  // pass on an unreadable realm. Tests that expect an error call push_allowed directly.
  bool allowed(std::string_view realm, const std::string& key) {
    auto r = push_allowed(root(), "repo-a", realm, key);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  }

  tessal_core::crypto::SigningKey creator = tessal_core::crypto::new_signing_key();
  tessal_core::crypto::SigningKey a = tessal_core::crypto::new_signing_key();
  tessal_core::crypto::SigningKey b = tessal_core::crypto::new_signing_key();
  std::string creator_, a_, b_;
};

TEST_F(PushAllowedTest, TheCreatorsLatestAttestationDecidesAlone) {
  put("authz.json", R"({"push":{"*":[")" + b_ + R"("]}})");
  make_realm("realm-r",
             {content_line("realm-r", "x"), attestation_line("realm-r", 1, {a_}, creator)});
  EXPECT_TRUE(allowed("realm-r", a_));
  EXPECT_TRUE(allowed("realm-r", creator_));
  EXPECT_FALSE(allowed("realm-r", b_));  // authz.json is not consulted

  // Sequence 5 beats sequence 3 wherever it stands in the file.
  make_realm("realm-s", {attestation_line("realm-s", 5, {b_}, creator),
                         attestation_line("realm-s", 3, {a_}, creator)});
  EXPECT_TRUE(allowed("realm-s", b_));
  EXPECT_FALSE(allowed("realm-s", a_));

  // An attestation listing nobody leaves only the creator.
  make_realm("realm-n", {attestation_line("realm-n", 2, {}, creator)});
  EXPECT_TRUE(allowed("realm-n", creator_));
  EXPECT_FALSE(allowed("realm-n", b_));
}

// A pusher who is refused learns which key and realm the refusal concerns, what decided it and
// who can change that: the realm creator's signed list, or the operator's authz.json.
TEST_F(PushAllowedTest, ARefusalNamesTheKeyTheRealmAndWhatGrantsIt) {
  put("authz.json", R"({"push":{"realm-open":[")" + a_ + R"("]}})");
  make_realm("realm-att", {attestation_line("realm-att", 3, {a_}, creator)});
  struct Case {
    std::string realm;
    std::string key;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"realm-att", a_, std::nullopt},
      {"realm-att", b_,
       "key " + b_ +
           " may not push to realm realm-att: the realm creator's signed push list (attestation "
           "seq 3) does not hold it, and that list alone decides; the creator signs a new list "
           "that holds it: txq attest push --realm realm-att --push-key " +
           b_ + " (with every key that keeps pushing)"},
      {"realm-open", a_, std::nullopt},
      {"realm-open", b_,
       "key " + b_ +
           " may not push to realm realm-open: authz.json in the server root does not list it "
           "under \"push\" for this realm or for \"*\"; the operator adds it there, as "
           "{\"push\": {\"realm-open\": [\"" +
           b_ + "\"]}}"},
  };
  for (const Case& c : cases) {
    auto refusal = push_refusal(root(), "repo-a", c.realm, c.key);
    ASSERT_TRUE(refusal.ok()) << refusal.error().message();
    EXPECT_EQ(*refusal, c.refusal) << c.realm;
    // push_allowed has to agree with push_refusal in each row: a key is allowed exactly when there
    // is no refusal text.
    EXPECT_EQ(allowed(c.realm, c.key), !c.refusal.has_value()) << c.realm;
  }
}

TEST_F(PushAllowedTest, EqualSequencesAreSettledByTheGreaterId) {
  std::string first = attestation_line("realm-t", 4, {a_}, creator, 100);
  std::string second = attestation_line("realm-t", 4, {b_}, creator, 200);
  auto id = [](const std::string& l) {
    return std::string(tessal_core::model::parse_segment_line(l)->id());
  };
  // Which id is greater is not known beforehand, so the winner is worked out here. It is a
  // reference to one of the two lines and no copy, which lets the next lines tell them apart by
  // address.
  const std::string& winner = id(first) > id(second) ? first : second;
  std::string win_key = &winner == &first ? a_ : b_;
  std::string lose_key = &winner == &first ? b_ : a_;
  for (const auto& order :
       {std::vector<std::string>{first, second}, std::vector<std::string>{second, first}}) {
    make_realm("realm-t", order);
    EXPECT_TRUE(allowed("realm-t", win_key));
    EXPECT_FALSE(allowed("realm-t", lose_key));
  }
}

TEST_F(PushAllowedTest, AttestationsThatDoNotCountLeaveItToAuthz) {
  put("authz.json", R"({"push":{"realm-x":[")" + b_ + R"("]}})");
  std::string forged = attestation_line("realm-x", 9, {a_}, creator);
  // Widening the list after signing breaks the signature.
  auto pos = forged.find(R"("push_keys":[)");
  ASSERT_NE(pos, std::string::npos);
  std::string widened = forged;
  // 13 is the length of "push_keys":[ with its quotes, so the new entry lands first in the list,
  // with a still behind it. The entry is b's text with an x added, so b itself can pass only
  // through authz.json.
  widened.insert(pos + 13, "\"" + b_ + "x\",");
  struct Case {
    const char* name;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"signed by another key", attestation_line("realm-x", 9, {a_}, a)},
           {"for another realm", attestation_line("realm-other", 9, {a_}, creator)},
           {"signature broken", widened},
       }) {
    make_realm("realm-x", {c.line});
    EXPECT_FALSE(allowed("realm-x", a_)) << c.name;
    EXPECT_TRUE(allowed("realm-x", b_)) << c.name;
  }
}

// realm-new has no directory, so there is no creator's list and the policy decides. Without a
// file, or with an empty push map, anyone may push. Once the map has an entry it gates realms it
// does not name too: with only realm-other listed, a is refused on realm-new. A realm's own list
// and the one under "*" add up, so a passes through "*" although realm-new lists B alone.
TEST_F(PushAllowedTest, AuthzDecidesForARealmNotYetOnTheRoot) {
  struct Case {
    std::optional<std::string> authz;
    const char* key;  // "a" or "b"
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "b", true},
           {R"({"open":true})", "b", true},
           {R"({"read":{"*":["nobody"]}})", "b", true},  // an empty push map gates nothing
           {R"({"push":{"realm-new":["A"]}})", "a", true},
           {R"({"push":{"realm-new":["A"]}})", "b", false},
           {R"({"push":{"*":["A"]}})", "a", true},
           {R"({"push":{"realm-other":["A"]}})", "a", false},
           {R"({"push":{"realm-new":["B"],"*":["A"]}})", "a", true},
       }) {
    std::error_code ec;
    fs::remove(root_path() / "authz.json", ec);
    std::string text = c.authz.value_or("");
    // "A" and "B" in the rows are placeholders, since the real keys exist only at run time. Each
    // is replaced together with its quotes, hence 3 characters, and the search starts over until
    // none is left.
    for (auto [from, to] :
         {std::pair{"\"A\"", "\"" + a_ + "\""}, std::pair{"\"B\"", "\"" + b_ + "\""}}) {
      for (auto p = text.find(from); p != std::string::npos; p = text.find(from)) {
        text.replace(p, 3, to);
      }
    }
    if (c.authz) put("authz.json", text);
    EXPECT_EQ(allowed("realm-new", std::string(c.key) == "a" ? a_ : b_), c.want) << text;
  }
}

TEST_F(PushAllowedTest, AnUnreadableRealmRefusesEveryPusher) {
  // The attestation naming a is valid, yet the broken line after it makes the answer an error: a
  // segment is not judged by the part that can be read.
  make_realm("realm-r", {attestation_line("realm-r", 1, {a_}, creator), "{broken"});
  EXPECT_FALSE(push_allowed(root(), "repo-a", "realm-r", a_).ok());
  fs::create_directories(root_path() / realm_rel("realm-q"));
  EXPECT_FALSE(push_allowed(root(), "repo-a", "realm-q", a_).ok());  // no realm.json
}

TEST_F(PushAllowedTest, ReadableRealmLooksAtTheStoredKind) {
  put("authz.json", R"({"read":{"*":[")" + a_ + R"("]}})");
  make_realm("realm-p", {});
  put(realm_rel("realm-pub") / "realm.json",
      R"({"realm_id":"realm-pub","kind":"public","created_at":1,"created_by":"c"})");
  struct Case {
    const char* realm;
    std::optional<std::string> key;
    bool want;
  };
  // b is refused because "*" lists a alone, while the public realm needs no key. A realm that is
  // not there gives a plain false and no error, even for a key that is listed for every realm.
  for (const Case& c : std::vector<Case>{
           {"realm-p", a_, true},
           {"realm-p", b_, false},
           {"realm-p", std::nullopt, false},
           {"realm-pub", std::nullopt, true},
           {"realm-missing", a_, false},
       }) {
    auto r = readable_realm(root(), "repo-a", c.realm,
                            c.key ? std::optional<std::string_view>(*c.key) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.realm;
  }
}

}  // namespace
}  // namespace tessal_server
