#include "repo/sync/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace txq::repo {
namespace {

TEST(ErrorFrame, CodeAndMessage) {
  struct Case {
    std::string frame;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error":{"code":"busy","message":"repository locked"}})", ErrorCode::Busy,
            "remote: repository locked"},
           {R"({"error":{"code":"conflict","message":"m"}})", ErrorCode::Conflict, "remote: m"},
           {R"({"error":{"code":"error","message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":"teapot","message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":7,"message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":"policy","message":5}})", ErrorCode::Policy,
            "remote: remote error"},
           {R"({"error":"just text"})", ErrorCode::Error, "remote: remote error"},
       }) {
    auto value = tessal_core::json::parse(c.frame);
    ASSERT_TRUE(value.ok());
    Error e = error_from_frame(*value);
    EXPECT_EQ(tessal_core::errors::error_code(e), c.code) << c.frame;
    EXPECT_EQ(e.message(), c.message) << c.frame;
  }
}

// The clone's ids are split between a cache text and a list of views in every way a realm's can
// be (the text alone, the list alone, ids of each interleaved, an id in both); whatever the
// server's list holds, out of order, repeated or unknown, the answer is the clone's ids it
// does not list, in order.
TEST(MissingIds, LeavesOutExactlyTheListedIdsWhateverTheirOrder) {
  const std::vector<std::string> have{"b", "bb", "d", "f", "g", "k"};
  struct Split {
    std::string why;
    std::vector<std::size_t> in_text, in_list;  // indexes into have
  };
  const std::vector<Split> splits{
      {"text alone", {0, 1, 2, 3, 4, 5}, {}},     {"list alone", {}, {0, 1, 2, 3, 4, 5}},
      {"interleaved", {0, 2, 3, 5}, {1, 4}},      {"list first and last", {1, 2, 3, 4}, {0, 5}},
      {"an id in both", {0, 1, 2, 3, 4}, {2, 5}},
  };
  const std::vector<std::vector<std::string>> lists{
      {},
      {"b", "bb", "d", "f", "g", "k"},
      {"b", "d", "g"},
      {"a", "bb", "c", "e", "f", "z"},
      {"k", "g", "f", "d", "bb", "b"},
      {"d", "b", "d", "b", "k"},
      {"f", "b", "bb", "g"},
      {"bb", "bb", "bbb", "k", "d"},
      {"", "b", "ba", "bc"},
      {"zz", "b", "g"},
      {"b\nbb", "d\nf\ng"},
  };
  for (const Split& split : splits) {
    std::string text;
    for (std::size_t i : split.in_text) text += have[i] + "\n";
    std::vector<std::string_view> list;
    for (std::size_t i : split.in_list) list.push_back(have[i]);
    for (const std::vector<std::string>& server : lists) {
      MissingIds compare(text, list);
      for (const std::string& id : server) compare.see(id);
      const std::set<std::string> listed(server.begin(), server.end());
      std::vector<std::string> want;
      std::copy_if(have.begin(), have.end(), std::back_inserter(want),
                   [&](const std::string& id) { return !listed.contains(id); });
      std::string seen;
      for (const std::string& id : server) seen += id + ",";
      EXPECT_EQ(std::move(compare).finish(), want) << split.why << ": " << seen;
    }
  }
}

}  // namespace
}  // namespace txq::repo
