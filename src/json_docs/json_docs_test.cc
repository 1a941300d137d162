/*
 * Pins the exact compact JSON of the documents, so a change in field order, or in whether an
 * absent value is left out or written as null, fails here. Each test fills a model value or
 * document by hand, converts it where a factory exists, and compares the whole text.
 */
#include "json_docs/json_docs.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core_aliases.h"

namespace txq::cli {
namespace {

TEST(JsonDocs, StatusCleanAndEntries) {
  model::StatusReport empty;
  empty.view = "public";
  // Empty entries, renames and realms are still written as [], while the empty behind, incoming,
  // conflicted and unmerged lists are left out.
  EXPECT_EQ(
      json::to_compact(StatusJson::from_report(empty)).value(),
      R"({"view":"public","clean":true,"ignored_count":0,"entries":[],"renames":[],"realms":[]})");
  model::StatusReport r;
  r.view = "v";
  r.ignored_count = 2;
  // The first entry has no routed realm, so its object ends at path; the second shows the key.
  r.entries = {{"a.txt", std::nullopt, model::StatusEntryState::Added},
               {"b.txt", "secret", model::StatusEntryState::Deleted}};
  r.renames = {{"old", "new"}};
  r.realms = {"public"};
  EXPECT_EQ(
      json::to_compact(StatusJson::from_report(r)).value(),
      R"({"view":"v","clean":false,"ignored_count":2,"entries":[{"state":"added","code":"A","path":"a.txt"},)"
      R"({"state":"deleted","code":"D","path":"b.txt","routed_realm":"secret"}],"renames":[{"from":"old","to":"new"}],"realms":["public"]})");
}

TEST(JsonDocs, ChangeWithoutParentsAndSupersessionLeavesThemOut) {
  model::RevealedChange c;
  c.envelope.id = "txq-1";
  c.envelope.realm_id = "realm-1";
  c.envelope.author = {"Ann", "ann@example.org", "vk"};
  c.realm_name = "public";
  c.plaintext.message = "m";
  c.plaintext.recorded_at = 5;
  c.plaintext.ops.push_back(model::DeleteFile{"a"});
  EXPECT_EQ(
      json::to_compact(ChangeJson::from_details(c, std::nullopt)).value(),
      R"({"id":"txq-1","realm_id":"realm-1","realm_name":"public","author":{"name":"Ann","email":"ann@example.org","verify_key":"vk"},)"
      R"("recorded_at":5,"message":"m","ops":[{"op":"delete_file","path":"a"}]})");
  // An empty list is a present value, so parents now appears as [], unlike the unset optional
  // above.
  c.plaintext.parents = std::vector<std::string>{};
  auto j = ChangeJson::from_details(c, "txq-2");
  EXPECT_EQ(
      json::to_compact(j).value(),
      R"({"id":"txq-1","realm_id":"realm-1","realm_name":"public","author":{"name":"Ann","email":"ann@example.org","verify_key":"vk"},)"
      R"("recorded_at":5,"message":"m","parents":[],"ops":[{"op":"delete_file","path":"a"}],"superseded_by":"txq-2"})");
}

TEST(JsonDocs, InfoWritesNullsAndInitOnlyRoot) {
  // The values are positional and follow the order of the struct's fields. Of the three unset ones
  // at the end, reach_realms and repo_id are written as null and verify_key is left out.
  RepoInfoJson info{"r", "/x", "reach", 2, 1, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      json::to_compact(info).value(),
      R"({"name":"r","root":"/x","default_view":"reach","realms":2,"views":1,"changes":0,"reach_realms":null,"repo_id":null})");
  EXPECT_EQ(json::to_compact(InitJson{"/x", std::nullopt}).value(), R"({"root":"/x"})");
}

TEST(JsonDocs, RecordChangeFlattensTheEnvelope) {
  // The trailing 0 is the key generation, which the expected text does not show.
  model::ChangeEnvelope e{"txq-1", "realm-1", "n", "c", {"A", "a@x", "vk"}, "s", 7, 0};
  // The envelope initialises the base class and {} the parents, yet both end up as keys of one
  // object.
  EXPECT_EQ(
      json::to_compact(RecordChangeJson{e, {}}).value(),
      R"({"id":"txq-1","realm_id":"realm-1","nonce":"n","ciphertext":"c","author":{"name":"A","email":"a@x","verify_key":"vk"},"signature":"s","created_at":7,"parents":[]})");
}

}  // namespace
}  // namespace txq::cli
