// The account store: the operator's switch file, the relying-party id, and the account files
// read, listed, looked up and saved whole.
#include "server/accounts/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "platform/testing/test_util.h"

namespace tessal_server::accounts {
namespace {

using txq::platform::testing::ScratchDir;
using txq::platform::testing::slurp;

// Writes raw bytes past the store, so tests can plant files that save would not produce. Missing
// parent directories are made and an existing file is truncated.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask drops the file-type bits but keeps setuid, setgid and sticky, so a match with 0700 also
// shows that none of those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Account account(std::string id, std::string name, std::vector<std::string> keys = {},
                std::string credential = "") {
  Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.created_at = 1700000000;
  PasskeyCredential c;
  // The default is built from a.id because the id parameter was already moved from. It keeps
  // credential ids distinct between accounts unless a test passes the same one on purpose.
  c.credential_id = credential.empty() ? "cred-" + a.id : std::move(credential);
  c.public_key = "pQECAyYgASFYIA";
  c.algorithm = -7;
  c.sign_count = 3;
  c.prf_supported = true;
  c.prf_salt = std::string(43, 'A');
  c.created_at = 1700000000;
  a.credentials.push_back(c);
  for (std::string& k : keys) a.linked_keys.push_back(LinkedKey{std::move(k), 1700000001, {}});
  return a;
}

// Separates two ways of being off: `present` is false when read gives none, while a file that
// parses with enabled false still gives a config.
TEST(AccountsConfig, ReadTurnsTheLayerOnOnlyWhenValid) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool present;
    bool enabled;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, false},
      {"not JSON", "{enabled", false, false},
      {"enabled missing", "{}", true, false},
      {"disabled", R"({"enabled": false, "origin": "https://a"})", true, false},
      {"enabled without origin", R"({"enabled": true})", true, true},
      {"origin null", R"({"enabled": true, "origin": null})", true, true},
      {"array form", R"([true, "https://a"])", true, true},
      {"array without origin", R"([true])", false, false},
      {"duplicate key", R"({"enabled": true, "enabled": true})", false, false},
      {"unknown key skipped", R"({"enabled": true, "theme": 1})", true, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.file) put(dir.path() / "accounts.json", *c.file);
    std::optional<AccountsConfig> config = AccountsConfig::read(dir.path());
    EXPECT_EQ(config.has_value(), c.present) << c.name;
    if (config) {
      EXPECT_EQ(config->enabled, c.enabled) << c.name;
    }
  }
}

TEST(AccountsConfig, RelyingPartyIdIsTheOriginsHostAsWritten) {
  // The host keeps its case and trailing dot. Origins with nothing between the scheme and the
  // first "/" or ":" give none, as do a scheme in capitals, another scheme and no scheme at all.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"https://code.example.org", "code.example.org"},
      {"https://code.example.org:8443/path/x", "code.example.org"},
      {"http://127.0.0.1:8180", "127.0.0.1"},
      {"http://localhost:8180/", "localhost"},
      {"https://Example.ORG.", "Example.ORG."},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"http:///x", std::nullopt},
      {"HTTPS://example.org", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"example.org", std::nullopt},
  };
  for (const auto& [origin, want] : cases) {
    AccountsConfig config{true, origin};
    EXPECT_EQ(config.rp_id(), want) << origin.value_or("(none)");
  }
}

TEST(AccountStore, IdsOutsideTheAccountFormTouchNoFile) {
  ScratchDir dir;
  AccountStore store(dir.path() / "accounts");
  // Files that a lax check would reach.
  put(dir.path() / "accounts.json", R"({"id":"x"})");
  // This file exists under the bare prefix but lacks the required fields. Were "account-" let
  // through, load would return a parse error instead of none, and the ok() assertion below would
  // catch it.
  put(dir.path() / "accounts" / "account-.json", "{}");
  for (std::string_view id : {"account-", "account-../accounts", "account-a.b", "account-a/b",
                              "Account-abc", "account-\xc3\xa9t\xc3\xa9", "account- x", ""}) {
    Result<std::optional<Account>> r = store.load(id);
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_FALSE(r->has_value()) << id;
  }
  EXPECT_TRUE(valid_account_id("account-aZ09-_"));
  Account a = account("account-aZ09-_", "Ann");
  ASSERT_TRUE(store.save(a).ok());
  EXPECT_EQ(*store.load("account-aZ09-_"), a);
  // A well-formed id without a file is also none, not an error.
  EXPECT_FALSE(store.load("account-absent")->has_value());
}

// The guard itself, case by case: a load of a path-like id finds no file whether or not the guard
// lets it through, so only the guard's own answer shows a widened character set.
TEST(AccountStore, AccountIdGuard) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // The valid ids cover each allowed character class and the shortest tail, one character. The
  // case with a NUL passes its length, 11, explicitly: built from the bare literal, the view would
  // end at the NUL and become "account-a", which is valid.
  const std::vector<Case> cases = {
      {"account-abc", true},
      {"account-aZ09-_", true},
      {"account-0", true},
      {"account-", false},
      {"account", false},
      {"", false},
      {"Account-abc", false},
      {"acount-abc", false},
      {"xaccount-abc", false},
      {"account-a.b", false},
      {"account-a/b", false},
      {"account-..", false},
      {"account-../x", false},
      {"account-a\\b", false},
      {"account-a b", false},
      {"account-a\nb", false},
      {std::string_view("account-a\0b", 11), false},
      {"account-\xc3\xa9", false},
      {"account-a:b", false},
      {"account-a%2f", false},
      {"account-a~", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes, so a failure on the NUL or newline case stays readable.
    EXPECT_EQ(valid_account_id(c.id), c.valid) << ::testing::PrintToString(std::string(c.id));
  }
}

// Pins the written form byte for byte, so a change to the order or the kind of a field in the JSON
// declarations shows up here.
TEST(AccountStore, OptionalPartsAreReadWithDefaultsAndWrittenOnlyWhenPresent) {
  ScratchDir dir;
  AccountStore store(dir.path());
  // The credential is in array form, its values matched to fields by position. Its sign_count,
  // 4294967295, is the largest a uint32 holds, which shows that the full range survives reading
  // and writing.
  put(dir.path() / "account-a.json", R"({"id": "account-a", "name": "Ann", "created_at": 5,
    "credentials": [["cid", "pk", -8, 4294967295, false, "salt", 6]], "extra": [1]})");
  Account a = **store.load("account-a");
  EXPECT_TRUE(a.linked_keys.empty());
  EXPECT_FALSE(a.browser_device);
  EXPECT_TRUE(a.realm_grants.empty());
  EXPECT_EQ(a.credentials.at(0).sign_count, 4294967295u);
  ASSERT_TRUE(store.save(a).ok());
  // The array-form credential comes back as an object, and the unknown "extra" is gone. Linked
  // keys are written as an empty list although the input had none, while the absent device, grants
  // and moved keys are left out.
  EXPECT_EQ(slurp(dir.path() / "account-a.json"), R"({
  "id": "account-a",
  "name": "Ann",
  "created_at": 5,
  "credentials": [
    {
      "credential_id": "cid",
      "public_key": "pk",
      "algorithm": -8,
      "sign_count": 4294967295,
      "prf_supported": false,
      "prf_salt": "salt",
      "created_at": 6
    }
  ],
  "linked_keys": []
})");

  // A device read without created_at, with a slot without credential_id, and a grant.
  put(dir.path() / "account-b.json", R"({"id": "account-b", "name": "Bob", "created_at": 5,
    "credentials": [], "browser_device": {"public_key": "age1x", "recipient_id": "r",
    "slots": [{"kind": "passphrase", "blob": "b"}]},
    "realm_grants": [{"realm_id": "realm-1", "blob": "g", "added_at": 7}]})");
  Account b = **store.load("account-b");
  ASSERT_TRUE(b.browser_device);
  EXPECT_EQ(b.browser_device->created_at, 0);
  ASSERT_TRUE(store.save(b).ok());
  // The device's created_at was missing on reading, took its default of 0 and is now written out.
  // The slot's absent credential_id stays absent, since that field is omitted when empty.
  EXPECT_EQ(slurp(dir.path() / "account-b.json"), R"({
  "id": "account-b",
  "name": "Bob",
  "created_at": 5,
  "credentials": [],
  "linked_keys": [],
  "browser_device": {
    "public_key": "age1x",
    "recipient_id": "r",
    "created_at": 0,
    "slots": [
      {
        "kind": "passphrase",
        "blob": "b"
      }
    ]
  },
  "realm_grants": [
    {
      "realm_id": "realm-1",
      "blob": "g",
      "added_at": 7
    }
  ]
})");
}

// The two paths treat the same damage differently: load of the id reports it, while all() and the
// lookups built on it carry on with the accounts that parse.
TEST(AccountStore, DamagedFilesFailTheirOwnLoadAndAreSkippedByTheRest) {
  ScratchDir dir;
  AccountStore store(dir.path());
  ASSERT_TRUE(store.save(account("account-ok", "Ann", {"K1"})).ok());
  // Each text breaks parsing in its own way: bytes that are not JSON, a file cut off inside a
  // string, a credential missing one required field, a repeated key and an empty file.
  const std::pair<const char*, const char*> damaged[] = {
      {"account-garbage", "\x01\x02 not json at all"},
      {"account-torn", R"({"id": "account-torn", "name": "To)"},
      {"account-nosalt", R"({"id": "account-nosalt", "name": "N", "created_at": 1,
          "credentials": [{"credential_id": "c", "public_key": "p", "algorithm": -7,
          "sign_count": 0, "prf_supported": false, "created_at": 1}]})"},
      {"account-dup", R"({"id": "account-dup", "id": "x", "name": "D", "created_at": 1,
          "credentials": []})"},
      {"account-empty", ""},
  };
  for (const auto& [id, text] : damaged) {
    put(dir.path() / (std::string(id) + ".json"), text);
    Result<std::optional<Account>> r = store.load(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "failed to parse " + (dir.path() / id).string() + ".json") << id;
  }
  // The message only names the file; the parser's reason is the first cause.
  EXPECT_TRUE(
      store.load("account-nosalt").error().causes().at(0).starts_with("missing field `prf_salt`"));
  // The damaged files planted above are still in the directory, yet only the intact account is
  // listed.
  Result<std::vector<Account>> all = store.all();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).id, "account-ok");
  EXPECT_EQ(store.find_by_linked_key("K1")->value().id, "account-ok");
}

TEST(AccountStore, AllTakesJsonFilesSortedById) {
  ScratchDir dir;
  AccountStore store(dir.path() / "accounts");
  EXPECT_TRUE(store.all()->empty());  // no directory yet
  // Saved out of order, so a sorted result cannot come from the order of creation.
  for (const char* id : {"account-c", "account-a", "account-b-1"}) {
    ASSERT_TRUE(store.save(account(id, id)).ok());
  }
  // The extension is compared with case, so ".JSON" drops this account from the listing.
  fs::rename(store.path_of("account-b-1"), store.dir() / "account-b-1.JSON");
  put(store.dir() / "notes.txt", "hello");
  // The extension here is ".tmp-1234", the part from the last dot, so a leftover temporary file of
  // this shape is not taken for an account.
  put(store.dir() / "account-d.json.tmp-1234", R"({"id":"account-d"})");
  std::vector<std::string> ids;
  std::vector<Account> all = *store.all();
  for (const Account& a : all) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"account-a", "account-c"}));

  // A ".json" entry that cannot be read fails the listing and everything built on it.
  fs::create_directory(store.dir() / "account-e.json");
  // A directory opens the listing's read error path: its name ends in ".json", but it cannot be
  // read as a file. That is an error rather than a skip, because the listing cannot tell which
  // account it would be leaving out.
  EXPECT_FALSE(store.all().ok());
  EXPECT_FALSE(store.find_by_credential("x").ok());
  EXPECT_FALSE(store.attribution().ok());
}

// Both accounts share a credential and the key K2, and account-b is saved first, so the results
// show id order at work and not save order. The lookups return account-a, the first match, while
// attribution gives K2 to "Bea", because account-b comes later and overwrites "Ann".
TEST(AccountStore, LookupsAndAttributionFollowTheOrderOfAll) {
  ScratchDir dir;
  AccountStore store(dir.path());
  ASSERT_TRUE(store.save(account("account-b", "Bea", {"K2", "K3"}, "shared")).ok());
  ASSERT_TRUE(store.save(account("account-a", "Ann", {"K1", "K2"}, "shared")).ok());
  EXPECT_EQ(store.find_by_credential("shared")->value().id, "account-a");
  // Credential ids are compared byte for byte, so a different case does not match.
  EXPECT_FALSE(store.find_by_credential("Shared")->has_value());
  EXPECT_EQ(store.find_by_linked_key("K2")->value().id, "account-a");
  EXPECT_EQ(store.find_by_linked_key("K3")->value().id, "account-b");
  EXPECT_FALSE(store.find_by_linked_key("K4")->has_value());
  std::map<std::string, std::string> want{{"K1", "Ann"}, {"K2", "Bea"}, {"K3", "Bea"}};
  EXPECT_EQ(*store.attribution(), want);
}

// The first save creates the directories and the file; the second must repair modes that were
// widened in between.
TEST(AccountStore, SaveSetsPrivateModesEveryTime) {
  ScratchDir dir;
  AccountStore store(dir.path() / "deep" / "accounts");
  Account a = account("account-m", "M");
  ASSERT_TRUE(store.save(a).ok());
  EXPECT_EQ(mode_of(store.dir()), 0700u);
  EXPECT_EQ(mode_of(store.path_of(a.id)), 0600u);
  ::chmod(store.dir().c_str(), 0755);
  ::chmod(store.path_of(a.id).c_str(), 0644);
  // Under this umask a file created with 0600 comes out as 0400 (0600 without the bits of 0277),
  // so the second save reaches 0600 only through its final chmod. The umask belongs to the whole
  // process, so it is put back before any assertion can leave the test early.
  mode_t old = ::umask(0277);
  Status saved = store.save(a);
  ::umask(old);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(mode_of(store.dir()), 0700u);
  EXPECT_EQ(mode_of(store.path_of(a.id)), 0600u);
  // The save replaced the file whole and left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.dir()), fs::directory_iterator()), 1);
}

// The parent of the account directory is a regular file, so save stops at its first step, making
// the directory, and returns that error before anything is written.
TEST(AccountStore, SaveFailureIsReported) {
  ScratchDir dir;
  put(dir.path() / "file", "x");
  AccountStore store(dir.path() / "file" / "accounts");
  Status saved = store.save(account("account-x", "X"));
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message().find("failed to create"), std::string::npos)
      << saved.error().message();
}

}  // namespace
}  // namespace tessal_server::accounts
