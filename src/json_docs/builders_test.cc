#include "json_docs/builders.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"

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
  const LogJson doc = log_json(changes, supersessions, repo::PathThenMap{{"txq-kept", "older"}});
  ASSERT_EQ(doc.changes.size(), 2u);
  EXPECT_EQ(doc.changes[0].superseded_by, "txq-kept");
  EXPECT_EQ(doc.changes[0].path_then, std::nullopt);
  EXPECT_EQ(doc.changes[1].superseded_by, std::nullopt);
  EXPECT_EQ(doc.changes[1].path_then, "older");

  drop_superseded(changes, supersessions);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].envelope.id, "txq-kept");
  EXPECT_EQ(json::to_compact(log_json({}, {}, {})).value(), R"({"changes":[]})");
}

TEST(ReviewThreadStatusWord, ExactLowerCaseWords) {
  using S = tessal_core::model::ReviewThreadStatus;
  EXPECT_EQ(parse_review_thread_status("open").value(), S::Open);
  EXPECT_EQ(parse_review_thread_status("promoted").value(), S::Promoted);
  auto bad = parse_review_thread_status("Open");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(error_code(bad.error()), ErrorCode::Error);
  EXPECT_EQ(bad.error().message(),
            "unknown review thread status Open; expected open, approved, rejected, abandoned, "
            "superseded, or promoted");
}

}  // namespace
}  // namespace txq::cli
