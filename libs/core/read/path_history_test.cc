#include "core/read/path_history.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessal_core::read {
namespace {

using model::ChangeOp;
using model::DeleteFile;
using model::PutFile;
using Ids = std::vector<std::string>;

ChangeOp put_op(std::string path, const std::string& content,
                std::optional<std::string> renamed_from = std::nullopt) {
  return PutFile{std::move(path), "txq-" + content,       "h-" + content, content.size(),
                 false,           std::move(renamed_from)};
}
ChangeOp delete_op(std::string path) { return DeleteFile{std::move(path)}; }

struct HistoryChange {
  std::string id;
  std::optional<Ids> parents;
  std::vector<ChangeOp> ops;
};

struct CreditCase {
  std::string name;
  std::vector<HistoryChange> changes;  // record order
  std::string path;
  std::string writer;  // who wrote the path's state at the last change
  std::string credited;
  std::set<std::string> logged;
  std::map<std::string, std::string> path_then = {};
};

TEST(PathHistory, CreditsAndLogsAsGitsDefaultHistory) {
  const std::vector<CreditCase> cases = {
      {"a straight line",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"b", std::nullopt, {put_op("g", "1")}},
        {"c", std::nullopt, {put_op("f", "2")}}},
       "f",
       "c",
       "c",
       {"a", "c"}},
      // A subtree merge puts every file that differs from its second parent: the files of the
      // main line are credited to whoever last changed them, the merged-in files to the merge.
      {"a subtree merge keeps the main line's file",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"s", Ids{}, {put_op("x", "9")}},
        {"m", Ids{"a", "s"}, {put_op("f", "1"), put_op("vendor/x", "9")}}},
       "f",
       "m",
       "a",
       {"a"}},
      {"a subtree merge brings its own files",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"s", Ids{}, {put_op("x", "9")}},
        {"m", Ids{"a", "s"}, {put_op("f", "1"), put_op("vendor/x", "9")}}},
       "vendor/x",
       "m",
       "m",
       {"m"}},
      {"a directory below the merged-in files",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"s", Ids{}, {put_op("x", "9")}},
        {"m", Ids{"a", "s"}, {put_op("f", "1"), put_op("vendor/x", "9")}}},
       "vendor",
       "m",
       "m",
       {"m"}},
      // A merge that took one side's version: credit and log follow that side alone.
      {"a merge that took the second parent's version",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"b", Ids{"a"}, {put_op("f", "2")}},
        {"c", Ids{"a"}, {put_op("g", "1")}},
        {"m", Ids{"c", "b"}, {put_op("f", "2")}}},
       "f",
       "m",
       "b",
       {"a", "b"}},
      // A conflict resolved to something new is the merge's own change, and both sides count.
      {"a merge that resolved a conflict",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"b", Ids{"a"}, {put_op("f", "2")}},
        {"c", Ids{"a"}, {put_op("f", "3")}},
        {"m", Ids{"b", "c"}, {put_op("f", "4")}}},
       "f",
       "m",
       "m",
       {"a", "b", "c", "m"}},
      // A side line that changed the file and changed it back is pruned from the log with the
      // merge. Credit starts from the change the fold names as the writer (b2 here, recorded
      // last), which is no merge and so keeps it.
      {"a side line that came back to the same content",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"b", Ids{"a"}, {put_op("f", "2")}},
        {"b2", Ids{"b"}, {put_op("f", "1")}},
        {"m", Ids{"a", "b2"}, {put_op("g", "1")}}},
       "f",
       "b2",
       "b2",
       {"a"}},
      {"a file deleted on one side and kept by the merge",
       {{"a", Ids{}, {put_op("f", "1")}},
        {"b", Ids{"a"}, {delete_op("f")}},
        {"c", Ids{"a"}, {put_op("g", "1")}},
        {"m", Ids{"b", "c"}, {put_op("f", "1"), put_op("g", "1")}}},
       "f",
       "m",
       "a",
       {"a"}},
      {"a rename is followed back",
       {{"a", Ids{}, {put_op("old", "1")}},
        {"b", std::nullopt, {put_op("old", "2")}},
        {"c", std::nullopt, {delete_op("old"), put_op("new", "2", "old")}}},
       "new",
       "c",
       "c",
       {"a", "b", "c"},
       {{"a", "old"}, {"b", "old"}}},
  };
  for (const CreditCase& c : cases) {
    std::vector<PathHistoryEntry> entries;
    for (const HistoryChange& change : c.changes) {
      entries.push_back({change.id, change.parents ? &*change.parents : nullptr, &change.ops});
    }
    const PathHistory history(entries);
    EXPECT_EQ(history.last_change(c.path, c.writer), c.credited) << c.name;
    std::set<std::string> logged;
    std::map<std::string, std::string> path_then;
    history.simplified_log(c.path, logged, path_then);
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_EQ(path_then, c.path_then) << c.name;
  }
}

TEST(PathHistory, ForgedLinksNeverHang) {
  // Parents named after their child and a cycle between two merges that keep each other's file.
  const std::vector<HistoryChange> changes = {
      {"m1", Ids{"m2", "x"}, {put_op("f", "1")}},
      {"m2", Ids{"m1", "x"}, {put_op("f", "1")}},
  };
  std::vector<PathHistoryEntry> entries;
  for (const HistoryChange& change : changes) {
    entries.push_back({change.id, change.parents ? &*change.parents : nullptr, &change.ops});
  }
  const PathHistory history(entries);
  const std::string credited(history.last_change("f", "m2"));
  EXPECT_TRUE(credited == "m1" || credited == "m2") << credited;
  EXPECT_EQ(history.last_change("f", "unknown"), "unknown");
  std::set<std::string> logged;
  std::map<std::string, std::string> path_then;
  history.simplified_log("f", logged, path_then);
}

}  // namespace
}  // namespace tessal_core::read
