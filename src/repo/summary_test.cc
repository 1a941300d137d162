/*
 * Runs the summary and the clone preparation against stores in the file system. The first test
 * takes one store through records, a spoiled keychain and a broken view file; the order matters,
 * since no summary succeeds after the last step. The second prepares a store for a clone and reads
 * it back through the listings and the summary.
 */
#include "repo/summary.h"

#include <gtest/gtest.h>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/workspace/views.h"
#include "testing/history_test_util.h"

namespace txq::repo::testing {
namespace {

class RepoSummary : public HistoryStore {};

TEST_F(RepoSummary, InfoCountsWhatTheStoreHolds) {
  auto info = txq::repo::info(repo_);
  ASSERT_TRUE(info.ok()) << error_text(info.error());
  EXPECT_EQ(info->name, "repo");
  EXPECT_EQ(info->root, repo_.root());
  EXPECT_EQ(info->default_view, "public");
  EXPECT_EQ(info->realms, 2u);
  EXPECT_EQ(info->views, 1u);
  EXPECT_EQ(info->changes, 0u);
  EXPECT_EQ(info->reach_realms, 2u);

  record({put("a", "1")});
  record({put("a", "2"), put("b", "3")});
  info = txq::repo::info(repo_);
  ASSERT_TRUE(info.ok());
  // Changes are counted per record, not per file: three puts in two records give 2.
  EXPECT_EQ(info->changes, 2u);

  // A keychain that cannot be read leaves only the reach unknown.
  ASSERT_TRUE(
      platform::write_atomic_cache(repo_.store() / kKeychainFileName, "not a keychain").ok());
  info = txq::repo::info(repo_);
  ASSERT_TRUE(info.ok()) << error_text(info.error());
  EXPECT_EQ(info->reach_realms, std::nullopt);
  // The realm count comes from the manifests, so the spoiled keychain does not lower it.
  EXPECT_EQ(info->realms, 2u);

  // A view file that does not parse fails the summary.
  ASSERT_TRUE(
      platform::write_atomic_cache(repo_.store() / kViewsDirName / "broken.json", "{").ok());
  EXPECT_FALSE(txq::repo::info(repo_).ok());
}

TEST(InitForClone, KeepsOnlyTheLocalRealm) {
  ScratchDir dir;
  auto repo = init_for_clone(dir / "clone", "repo-remote", InitOptions{});
  ASSERT_TRUE(repo.ok()) << error_text(repo.error());
  auto realms = list_realms(*repo);
  ASSERT_TRUE(realms.ok());
  ASSERT_EQ(realms->size(), 1u);
  EXPECT_EQ((*realms)[0].name, "local");
  EXPECT_EQ((*realms)[0].kind, model::RealmKind::Local);
  auto reach = reach_realms(*repo);
  ASSERT_TRUE(reach.ok());
  // Comparing the ids, not just their number, shows that the local realm is still within reach
  // after the keychain was written back without the public one.
  EXPECT_EQ(*reach, std::set<std::string>{(*realms)[0].id});
  auto views = list_views(*repo);
  ASSERT_TRUE(views.ok());
  EXPECT_TRUE(views->empty());
  auto config = repo->ensure_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->repo_id, "repo-remote");
  auto info = txq::repo::info(*repo);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->repo_id, "repo-remote");

  // Init's own refusal comes through unchanged.
  auto again = init_for_clone(dir / "clone", "repo-remote", InitOptions{});
  ASSERT_FALSE(again.ok());
  // Init is the first step, so the conflict returns before the existing store's config, keychain
  // or realms are touched.
  EXPECT_EQ(tessal_core::errors::error_code(again.error()), tessal_core::ErrorCode::Conflict);
}

}  // namespace
}  // namespace txq::repo::testing
