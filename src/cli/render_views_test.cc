/*
 * Pins the exact text and JSON of the view, worktree and overlap output by comparing whole
 * strings, so a changed separator, key order or escape fails here. The inputs are built by hand
 * and need no repository.
 */
#include "cli/render_views.h"

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace txq::cli {
namespace {

TEST(RenderWorktreeList, StateAndFlags) {
  using repo::WorktreeStatus;
  // The last four values of a row are primary, ephemeral, present and dirty. The /w3 row is absent
  // and also has no dirty value, and must read as missing rather than unknown.
  const std::vector<WorktreeStatus> rows = {
      {"primary", "/r", std::nullopt, true, false, true, false},
      {"wt-1", "/w1", "docs", false, true, true, true},
      {"wt-2", "/w2", std::nullopt, true, true, true, std::nullopt},
      {"wt-3", "/w3", "docs", false, false, false, std::nullopt},
  };
  EXPECT_EQ(render_worktree_list(rows),
            "/r\treach\tclean\t[primary]\n"
            "/w1\tdocs\tdirty\t[ephemeral]\n"
            "/w2\treach\tunknown\t[primary,ephemeral]\n"
            "/w3\tdocs\tmissing\n");
}

TEST(RenderWorktreeJson, KeyOrderViewLeftOutDirtyNull) {
  WorktreeAddJson doc;
  doc.id = "wt-1";
  doc.path = "/w";
  doc.present = true;
  doc.dirty = false;
  doc.files = 3;
  EXPECT_EQ(tessal_core::json::to_compact(doc).value(),
            "{\"id\":\"wt-1\",\"path\":\"/w\",\"primary\":false,\"ephemeral\":false,"
            "\"present\":true,\"dirty\":false,\"files\":3}");
  // An unset dirty is written as null, while an unset view, as in the document above, loses its
  // key altogether.
  repo::WorktreeStatus removed{"wt-1", "/w", "docs", false, true, false, std::nullopt};
  EXPECT_EQ(tessal_core::json::to_compact(removed).value(),
            "{\"id\":\"wt-1\",\"path\":\"/w\",\"view\":\"docs\",\"primary\":false,"
            "\"ephemeral\":true,\"present\":false,\"dirty\":null}");
}

TEST(RenderCrossRealm, NoneOrOneLinePerOverlap) {
  model::CrossRealmReport report;
  EXPECT_EQ(render_cross_realm_overlaps(report), "no cross-realm overlaps in your reach\n");
  report.overlaps.push_back({"a.txt", {"public", "team"}, "team"});
  // The tab inside the path must come out as a backslash and a t, and the empty visible realm
  // leaves the line ending in a tab.
  report.overlaps.push_back({"b\tc", {"x", "y", "z"}, ""});
  EXPECT_EQ(render_cross_realm_overlaps(report),
            "overlap\ta.txt\trealms\tpublic, team\tvisible\tteam\n"
            "overlap\tb\\tc\trealms\tx, y, z\tvisible\t\n");
}

TEST(RenderViewList, LabelsJoinedByComma) {
  ViewListJson views;
  // The second value of each pair is what gets printed: realm-1 shows as team.
  views.views.push_back({"both", {{"realm-1", "team"}, {"realm-2", "realm-2"}}, 5});
  views.views.push_back({"none", {}, 6});
  EXPECT_EQ(render_view_list(views), "both\tteam,realm-2\nnone\t\n");
}

}  // namespace
}  // namespace txq::cli
