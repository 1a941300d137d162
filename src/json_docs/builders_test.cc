/*
 * Tests log_json, drop_superseded and parse_review_thread_status, and checks that the pieces from
 * log_stream.h join into the same text as log_json's result printed whole. The log tests build
 * their changes with change_with_id and pass them along with two maps keyed by change id, one
 * giving the replacing change and one an older path.
 */
#include "json_docs/builders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "json_docs/log_stream.h"

namespace txq::cli {
namespace {

model::RevealedChange change_with_id(std::string id) {
  model::RevealedChange c;
  c.envelope.id = std::move(id);
  c.envelope.realm_id = "realm-1";
  c.envelope.author = {"Ann", "ann@example.org", "vk"};
  c.realm_name = "public";
  c.plaintext.message = "m";
  c.plaintext.ops = {model::DeleteFile{"old"}};
  return c;
}

TEST(LogDocument, SupersessionAndOlderPathNames) {
  model::RevealedChange superseded = change_with_id("txq-old");
  model::RevealedChange kept = change_with_id("txq-kept");
  std::vector changes{superseded, kept};
  const repo::SupersessionMap supersessions{{"txq-old", "txq-kept"}};
  // log_json only marks a superseded change and keeps it in the list, so two entries are expected;
  // removal is the separate step tested further down.
  const LogJson doc = log_json(changes, supersessions, repo::PathThenMap{{"txq-kept", "older"}});
  ASSERT_EQ(doc.changes.size(), 2u);
  EXPECT_EQ(doc.changes[0].superseded_by, "txq-kept");
  EXPECT_EQ(doc.changes[0].path_then, std::nullopt);
  EXPECT_EQ(doc.changes[1].superseded_by, std::nullopt);
  EXPECT_EQ(doc.changes[1].path_then, "older");

  // Edits the vector in place: txq-old is a key of the map and goes, while txq-kept is only a
  // value there and stays.
  drop_superseded(changes, supersessions);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].envelope.id, "txq-kept");
  EXPECT_EQ(json::to_compact(log_json({}, {}, {})).value(), R"({"changes":[]})");
}

// The document written a batch at a time is the one written whole, however the changes are cut
// into batches (empty ones included), with a message holding a line break and nested values.
TEST(LogDocument, WrittenInBatchesIsTheWholeDocument) {
  std::vector<model::RevealedChange> all;
  for (int i = 0; i < 4; ++i) all.push_back(change_with_id("txq-" + std::to_string(i)));
  all[1].plaintext.message = "two\nlines \"quoted\"";
  all[2].plaintext.parents = std::vector<std::string>{"txq-0", "txq-1"};
  all[3].plaintext.ops.clear();
  const repo::SupersessionMap supersessions{{"txq-0", "txq-3"}};
  const repo::PathThenMap path_then{{"txq-2", "older"}};
  // Each list holds ascending end positions, and n is appended to each below. With n = 4, {0, 2,
  // 2, 4} gives batches of 0, 2, 0, 2 and 0 changes; with n = 1, {1, 3} is clamped and gives 1, 0
  // and 0.
  const std::vector<std::vector<std::size_t>> cuts{{}, {0}, {4}, {1, 3}, {0, 2, 2, 4}, {1, 2, 3}};
  for (std::size_t n : {0u, 1u, 4u}) {
    const std::vector<model::RevealedChange> changes(all.begin(), all.begin() + n);
    const std::string whole = json::to_pretty(log_json(changes, supersessions, path_then)).value();
    for (const std::vector<std::size_t>& cut : cuts) {
      std::string streamed(kLogJsonOpening);
      std::size_t from = 0;
      bool any = false;
      std::vector<std::size_t> ends = cut;
      ends.push_back(n);
      for (std::size_t end : ends) {
        end = std::min(end, n);
        if (end < from) continue;
        std::vector<model::RevealedChange> batch(changes.begin() + from, changes.begin() + end);
        streamed += log_json_entries(batch, supersessions, path_then, !any).value();
        // Must run before from moves on, since it compares the two. An empty batch leaves any as
        // it was, so the next batch still counts as first.
        any = any || end > from;
        from = end;
      }
      streamed += log_json_end(any);
      EXPECT_EQ(streamed, whole + "\n") << n << " changes, cut " << cut.size();
    }
  }
}

TEST(ReviewThreadStatusWord, ExactLowerCaseWords) {
  using S = tessal_core::model::ReviewThreadStatus;
  EXPECT_EQ(parse_review_thread_status("open").value(), S::Open);
  EXPECT_EQ(parse_review_thread_status("promoted").value(), S::Promoted);
  // Matching is case-sensitive: the capital letter alone makes the word unknown.
  auto bad = parse_review_thread_status("Open");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(error_code(bad.error()), ErrorCode::Error);
  EXPECT_EQ(bad.error().message(),
            "unknown review thread status Open; expected open, approved, rejected, abandoned, "
            "superseded, or promoted");
}

}  // namespace
}  // namespace txq::cli
