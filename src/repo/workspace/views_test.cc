/*
 * Tests views against a real store: creating, replacing, listing and loading them, and resolving
 * the realms they cover. The fixture wraps create_view and list_views over the Workspace's
 * repository, which already holds a view named "public" and the realms `public` and `local`.
 * Several tests put files straight into the store, to see how the code treats leftovers, foreign
 * extensions and broken JSON. The last test needs no store and checks cache_name_form alone.
 */
#include "repo/workspace/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/workspace/snapshots.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {
using ::testing::ElementsAre;
using testing::error_text;
using testing::Workspace;

class Views : public Workspace {
 protected:
  Result<ViewManifest> create(const std::string& name, std::vector<std::string> realms = {}) {
    return create_view(repo_, name, realms);
  }
  // A failed listing is recorded as a test failure and gives an empty list, so the caller's
  // comparison still runs.
  std::vector<std::string> listed_names() {
    auto views = list_views(repo_);
    EXPECT_TRUE(views.ok()) << error_text(views.error());
    std::vector<std::string> names;
    if (views.ok()) {
      for (const auto& v : *views) names.push_back(v.name);
    }
    return names;
  }
};

// A killed writer's temporary beside a view file (it may have been a copy of the realm list a
// user meant to keep private) goes when the view is next written under the lock.
TEST_F(Views, WritingAViewRemovesItsStaleTemporaries) {
  const fs::path stale =
      view_path(repo_, "team").string() + ".tmp-0f8fad5b-d9cb-469f-a165-70867728950e";
  // The control: a temporary of another view must survive, because writing `team` may only clear
  // what belongs to `team`.
  const fs::path other =
      view_path(repo_, "other").string() + ".tmp-0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const fs::path& p : {stale, other}) {
    std::ofstream(p) << "{}";
  }
  ASSERT_TRUE(create("team", {"public"}).ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Views, NamesAreCheckedAsGivenAndStoredAsGiven) {
  struct Case {
    std::string name;
    ErrorCode code;
    const char* message;  // empty: created
  };
  const Case cases[] = {
      {"   ", ErrorCode::Error, "view name cannot be empty"},
      {"", ErrorCode::Error, "view name cannot be empty"},
      {"a/b", ErrorCode::Error, "view names cannot contain path separators"},
      {" a\\b", ErrorCode::Error, "view names cannot contain path separators"},
      {"reach", ErrorCode::Usage,
       "\"reach\" is a reserved name: it is the dynamic view of every realm your keychain can "
       "open"},
      {" reach", ErrorCode::Error, ""},
      {"Reach", ErrorCode::Error, ""},
  };
  for (const Case& c : cases) {
    auto made = create(c.name, {"public"});
    // An empty message marks a name that must be accepted; the code in such a row is not looked
    // at.
    if (*c.message == '\0') {
      ASSERT_TRUE(made.ok()) << c.name << ": " << error_text(made.error());
      EXPECT_EQ(made->name, c.name);
      EXPECT_TRUE(fs::exists(view_path(repo_, c.name))) << c.name;
    } else {
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(made.error().message(), c.message) << c.name;
      EXPECT_EQ(error_code(made.error()), c.code) << c.name;
    }
  }
  // Byte order: a blank (0x20) sorts before "R" (0x52), and that before "p" (0x70). The blank in "
  // reach" is kept, which is what makes it differ from the reserved name.
  EXPECT_THAT(listed_names(), ElementsAre(" reach", "Reach", "public"));
}

TEST_F(Views, RealmsAreResolvedKeptOnceAndReplacedWithTheView) {
  // The first realm is given by name and then by id; both resolve to one id, which is kept once,
  // in its first position.
  auto v = create("docs", {"public", public_.id, "local"});
  ASSERT_TRUE(v.ok()) << error_text(v.error());
  auto local = resolve_realm(repo_, "local");
  EXPECT_THAT(v->realms, ElementsAre(public_.id, local->id));
  EXPECT_GT(v->created_at, 0);
  auto loaded = load_view(repo_, "docs");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *v);

  auto replaced = create("docs", {"local"});
  ASSERT_TRUE(replaced.ok());
  EXPECT_THAT(load_view(repo_, "docs")->realms, ElementsAre(local->id));
  auto realms = observer_realms(repo_, "docs");
  ASSERT_TRUE(realms.ok());
  EXPECT_EQ(*realms, (std::set<std::string>{local->id}));

  // A view over no realms is allowed, and covers the empty set rather than failing.
  auto empty = create("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->realms.empty());
  EXPECT_TRUE(observer_realms(repo_, "empty")->empty());
}

TEST_F(Views, UnknownRealmsAndMissingKeysWriteNothing) {
  // `public` resolves before `nope` fails, so this also checks that a partly built list is not
  // stored.
  auto unknown = create("v", {"public", "nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);

  auto secret = create_realm_with_kind(repo_, "secret", RealmKind::Private);
  ASSERT_TRUE(secret.ok()) << error_text(secret.error());
  {
    auto lock = repo_.lock_store();
    auto keychain = txq::repo::keychain(repo_);
    ASSERT_TRUE(keychain.ok());
    // Leaves the realm's manifest in place without its key, so the name still resolves and only
    // the key lookup can fail.
    keychain->realms.erase(secret->id);
    ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keychain).ok());
  }
  auto missing = create("v", {"secret"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing key for realm secret");
  // The added context changes the message but must keep the code of the underlying error.
  EXPECT_EQ(error_code(missing.error()), ErrorCode::Locked);
  // Covers both attempts above, as they used the same view name.
  EXPECT_FALSE(fs::exists(view_path(repo_, "v")));
}

TEST_F(Views, ListingSkipsOtherExtensionsAndFailsOnBadJson) {
  // Created in reverse, so the expected order cannot come from the order of creation.
  ASSERT_TRUE(create("b").ok());
  ASSERT_TRUE(create("a").ok());
  const fs::path dir = repo_.store() / "views";
  ASSERT_TRUE(platform::write_atomic(dir / "notes.txt", "x").ok());
  ASSERT_TRUE(platform::write_atomic(dir / "a.json.bak", "x").ok());
  EXPECT_THAT(listed_names(), ElementsAre("a", "b", "public"));

  ASSERT_TRUE(platform::write_atomic(dir / "broken.json", "{").ok());
  auto listed = list_views(repo_);
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("failed to parse "));
}

// A view name names a file in `views`: one that climbs out of it reads nothing, even when a valid
// view manifest lies where it points.
TEST_F(Views, LoadingChecksTheNameAndReportsUnknownViews) {
  // A valid manifest, so a load that reached it would succeed; only the check of the name can make
  // the loop below fail.
  ASSERT_TRUE(platform::write_atomic(repo_.store() / "outside.json",
                                     R"({"name":"outside","realms":[],"created_at":1})")
                  .ok());
  for (const char* name : {"../outside", "..\\outside", ""}) {
    auto loaded = load_view(repo_, name);
    ASSERT_FALSE(loaded.ok()) << name;
    // NotFound would mean that the name had been accepted and a file looked for.
    EXPECT_NE(error_code(loaded.error()), ErrorCode::NotFound) << name;
    auto realms = observer_realms(repo_, name);
    EXPECT_FALSE(realms.ok()) << name;
    auto stamp = view_stamp(repo_, name);
    EXPECT_FALSE(stamp.ok()) << name;
  }
  auto unknown = load_view(repo_, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message(), "unknown view nope");

  // Well-formed JSON of the wrong shape, an array where an object is expected, is reported with
  // the same prefix as broken JSON.
  ASSERT_TRUE(platform::write_atomic(view_path(repo_, "bad"), "[1]").ok());
  auto bad = load_view(repo_, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to parse "));
}

TEST_F(Views, ReachIsEveryRealmOfTheKeychain) {
  auto reach = observer_realms(repo_, "reach");
  ASSERT_TRUE(reach.ok());
  auto local = resolve_realm(repo_, "local");
  EXPECT_EQ(*reach, (std::set<std::string>{public_.id, local->id}));

  // An unreadable keychain must give an error, not an empty reach, which would look like a view
  // that covers nothing.
  ASSERT_TRUE(platform::write_atomic(repo_.store() / "keychain.json", "not a keychain").ok());
  EXPECT_FALSE(observer_realms(repo_, "reach").ok());
}

TEST(CacheNameForm, OneUnderscorePerCharacter) {
  EXPECT_EQ(cache_name_form("my view.2"), "my_view_2");
  EXPECT_EQ(cache_name_form("wt-AZ09"), "wt-AZ09");
  // Two bytes of "ä" and three of "€" give two underscores, not five.
  EXPECT_EQ(cache_name_form("\xc3\xa4\xe2\x82\xac"), "__");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  EXPECT_EQ(cache_name_form("a\xff"
                            "b"),
            "a_b");
}

}  // namespace
}  // namespace txq::repo
