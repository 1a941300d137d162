// History, merge and status report forms: keys left out when absent (never null), and the two
// places of `base_change_id`.
#include "core/model/history_reports.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

using testing::expect_written;

// Values are built by position, so the initializer order must follow the member order in each
// struct. `preview` and `summary` are changed and written again, which makes later checks depend
// on the state left by earlier ones.
TEST(HistoryReports, WrittenForms) {
  MergePreview preview{"r", "docs", {"h1"}, false, std::nullopt, {}, {}};
  // The two empty lists stay as `[]`, while the absent `base_change_id` loses its key altogether.
  expect_written(
      preview,
      R"({"realm_id":"r","realm_name":"docs","heads":["h1"],"diverged":false,"clean_paths":[],"conflicts":[]})");
  // The second side carries only a change id. Its empty ids and its false `executable` are all
  // expected to vanish, leaving `{"change_id":"h2"}`.
  MergeConflictView open_conflict{
      "a.txt",
      {ConflictSideState{"h1", "k", "p", true}, ConflictSideState{"h2", {}, {}, false}},
      std::nullopt};
  // With a base set, the key must appear between `diverged` and `clean_paths`.
  preview = MergePreview{"r",
                         "docs",
                         {"h1", "h2"},
                         true,
                         "b0",
                         {MergeCleanPath{"b.txt", "put", {"h2"}}},
                         {open_conflict}};
  expect_written(
      preview,
      R"({"realm_id":"r","realm_name":"docs","heads":["h1","h2"],"diverged":true,"base_change_id":"b0","clean_paths":[{"path":"b.txt","action":"put","from_heads":["h2"]}],"conflicts":[{"path":"a.txt","sides":[{"change_id":"h1","content_id":"k","plaintext_blake3":"p","executable":true},{"change_id":"h2"}]}]})");

  // Here `base_change_id` follows `heads` directly and comes before `merged`, unlike in the
  // preview. A false `merged` is still written, but the missing `merged_change_id` is not.
  MergeSummary summary{"r", "docs", {"h1", "h2"}, "b0", false, std::nullopt, {}, {}, {}, {}, "n"};
  expect_written(
      summary,
      R"({"realm_id":"r","realm_name":"docs","heads":["h1","h2"],"base_change_id":"b0","merged":false,"clean_paths":[],"conflicts":[],"conflicts_recorded":[],"resolutions_recorded":[],"note":"n"})");
  // Both optionals are flipped on the same object: the base disappears and the merged id appears,
  // so each is seen present and absent.
  summary.base_change_id.reset();
  summary.merged = true;
  summary.merged_change_id = "m1";
  // This is the reverse of `open_conflict`: no sides but a conflict id, so `sides` is written as
  // `[]` with `conflict_id` after it.
  summary.conflicts = {MergeConflictView{"a.txt", {}, "c1"}};
  summary.conflicts_recorded = {"c1"};
  summary.resolutions_recorded = {"s1"};
  expect_written(
      summary,
      R"({"realm_id":"r","realm_name":"docs","heads":["h1","h2"],"merged":true,"merged_change_id":"m1","clean_paths":[],"conflicts":[{"path":"a.txt","sides":[],"conflict_id":"c1"}],"conflicts_recorded":["c1"],"resolutions_recorded":["s1"],"note":"n"})");

  // The three `nullopt` values are `base_change_id`, `resolution_id` and `resolved_change_id`, in
  // that order.
  ConflictRecordView open{"c1",
                          "r",
                          "docs",
                          Author{"a", "e", "k"},
                          5,
                          "a.txt",
                          {"h1", "h2"},
                          std::nullopt,
                          {ConflictSideState{"h1", {}, {}, false}},
                          "open",
                          std::nullopt,
                          std::nullopt};
  expect_written(
      open,
      R"({"id":"c1","realm_id":"r","realm_name":"docs","author":{"name":"a","email":"e","verify_key":"k"},"recorded_at":5,"path":"a.txt","heads":["h1","h2"],"sides":[{"change_id":"h1"}],"status":"open"})");
  // Twelve members less the three absent optionals leave 9 keys; `author` counts once, whatever it
  // nests. Writing even one of them as null would give 10.
  EXPECT_EQ(json::to_value(open)->as_object().size(), 9u);
  // Filling the copy must put `base_change_id` between `heads` and `sides`, and the other two
  // after `status`.
  ConflictRecordView resolved = open;
  resolved.base_change_id = "b0";
  resolved.status = "resolved";
  resolved.resolution_id = "s1";
  resolved.resolved_change_id = "m1";
  expect_written(
      ConflictsReport{{resolved}},
      R"({"conflicts":[{"id":"c1","realm_id":"r","realm_name":"docs","author":{"name":"a","email":"e","verify_key":"k"},"recorded_at":5,"path":"a.txt","heads":["h1","h2"],"base_change_id":"b0","sides":[{"change_id":"h1"}],"status":"resolved","resolution_id":"s1","resolved_change_id":"m1"}]})");

  // An empty report still writes its list key, so a reader can rely on finding an array.
  expect_written(ConflictsReport{}, R"({"conflicts":[]})");
  expect_written(CrossRealmReport{}, R"({"overlaps":[]})");
  expect_written(
      CrossRealmReport{{CrossRealmOverlap{"a", {"public", "realm-2"}, "public"}}},
      R"({"overlaps":[{"path":"a","realms":["public","realm-2"],"visible_realm":"public"}]})");
  expect_written(StatusRename{"old", "new"}, R"({"from":"old","to":"new"})");
  // Default zeros are written too, unlike the false `executable` of a conflict side.
  expect_written(
      CompactionSummary{},
      R"({"records_removed":0,"bytes_reclaimed":0,"realms_compacted":0,"realms_skipped":0,"removed_ids":[]})");
  // The two imports mirror each other: each sets the optional id that the other lacks. The second
  // also shows that a false `txqignore_from_gitignore` is kept.
  expect_written(
      GitImportReport{"abc", 3, "summary", std::nullopt, true, "txq-2", {}},
      R"({"head_commit":"abc","commits_imported":3,"mode":"summary","txqignore_from_gitignore":true,"txqignore_change_id":"txq-2","warnings":[]})");
  expect_written(
      GitImportReport{"abc", 3, "full-dag", "txq-1", false, std::nullopt, {"w"}},
      R"({"head_commit":"abc","commits_imported":3,"mode":"full-dag","head_change_id":"txq-1","txqignore_from_gitignore":false,"warnings":["w"]})");

  // The initializer stops at the paths, so `forward_only` and the note in the expected text come
  // from the type itself. Rewording that note means changing this text too.
  AmendSummary amend{"r", "docs", "c1", "c2", "a1", {"x"}};
  expect_written(
      amend,
      R"({"realm_id":"r","realm_name":"docs","superseded_change_id":"c1","replacement_change_id":"c2","amendment_id":"a1","paths":["x"],"forward_only":true,"note":"amend is forward-only; the superseded change remains in history and in any bundles already exported"})");
  // Only the second list is filled, so swapping restored and deleted paths would show up here.
  UnrecordSummary unrecord{"r", "docs", "c1", "c2", "a1", {}, {"y"}};
  expect_written(
      unrecord,
      R"({"realm_id":"r","realm_name":"docs","superseded_change_id":"c1","replacement_change_id":"c2","amendment_id":"a1","restored_paths":[],"deleted_paths":["y"],"forward_only":true,"note":"unrecord is forward-only; the original recorded content remains in history and in any bundles already exported"})");

  // Pretty output indents by two spaces and keeps an empty array on one line. The absent
  // `conflict_id` must leave no trailing comma after `sides`.
  EXPECT_EQ(json::to_pretty(MergeConflictView{"a", {}, std::nullopt}).value(),
            "{\n  \"path\": \"a\",\n  \"sides\": []\n}");
}

}  // namespace
}  // namespace tessal_core::model
