#include "repo/workspace/overlaps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/workspace/views.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using testing::put;
using testing::remove;
using testing::Workspace;

class OverlapsTest : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    auto team = create_realm_with_kind(repo_, "team", RealmKind::Private);
    ASSERT_TRUE(team.ok()) << error_text(team.error());
    team_ = *team;
  }

  // "path [realms] visible" per overlap.
  std::vector<std::string> overlaps() {
    auto report = cross_realm_overlaps(repo_);
    EXPECT_TRUE(report.ok()) << error_text(report.error());
    std::vector<std::string> out;
    if (!report.ok()) return out;
    for (const model::CrossRealmOverlap& o : report->overlaps) {
      std::string line = o.path + " [";
      for (const std::string& r : o.realms) line += r + (&r == &o.realms.back() ? "" : ",");
      out.push_back(line + "] " + o.visible_realm);
    }
    return out;
  }

  RealmManifest team_;
};

TEST_F(OverlapsTest, LivePutsPerRealm) {
  record({put("shared.txt", "public copy"), put("only-public", "x"), put("twice", "1")});
  record({put("twice", "2")});
  record({put("shared.txt", "team copy"), remove("only-public")}, &team_);
  // Put twice in one realm is no overlap; a realm deleting what only another put changes nothing.
  EXPECT_THAT(overlaps(), ElementsAre("shared.txt [public,team] team"));

  record({remove("shared.txt")}, &team_);
  EXPECT_THAT(overlaps(), ElementsAre());
}

TEST_F(OverlapsTest, VisibleRealmEmptyWhenTheReachShowsNoFileAndUnlistedRealmsById) {
  record({put("a", "public")});
  record({put("a", "team")}, &team_);
  // The public realm deletes its copy, then puts it again: both live, the reach shows public's.
  record({remove("a")});
  EXPECT_THAT(overlaps(), ElementsAre());
  record({put("a", "public again")});
  EXPECT_THAT(overlaps(), ElementsAre("a [public,team] public"));
  // A third realm deleting a path it never put hides the file from the reach, but both realms
  // still hold it.
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  record({remove("a")}, &*local);
  EXPECT_THAT(overlaps(), ElementsAre("a [public,team] "));

  // A realm whose manifest is gone is named by its id.
  fs::remove(realm_manifest_path(repo_, team_.id));
  auto report = cross_realm_overlaps(repo_);
  ASSERT_TRUE(report.ok()) << error_text(report.error());
  ASSERT_EQ(report->overlaps.size(), 1u);
  EXPECT_THAT(report->overlaps[0].realms, ElementsAre("public", team_.id));
}

TEST_F(OverlapsTest, CaseCollisionsUseFullUnicodeLowerCase) {
  record({put("README", "1"), put("readme", "2"), put("docs/x", "3"), put("ReadMe", "4"),
          put("\xC3\x84rger.txt", "5"), put("\xC3\xA4rger.txt", "6"), put("Docs/y", "7")});
  auto groups = case_collisions_in_view(repo_, "public");
  ASSERT_TRUE(groups.ok()) << error_text(groups.error());
  EXPECT_THAT(*groups, ElementsAre(ElementsAre("README", "ReadMe", "readme"),
                                   ElementsAre("\xC3\x84rger.txt", "\xC3\xA4rger.txt")));
  const std::vector<std::string> realms = {"team"};
  ASSERT_TRUE(create_view(repo_, "team-only", realms).ok());
  groups = case_collisions_in_view(repo_, "team-only");
  ASSERT_TRUE(groups.ok());
  EXPECT_TRUE(groups->empty());
}

}  // namespace
}  // namespace txq::repo
