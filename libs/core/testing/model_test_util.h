// Table helpers for the record model's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/tool/probe.h"

namespace tessal_core::model::testing {

// One read of a document of a registered type: `want` is the compact form written again, or
// "ERR " and the reader's exact message.
struct ReadCase {
  const char* type;
  std::string input;
  std::string want;
};

// Runs each case with and without the direct path for tagged unions (the results must agree), and
// checks that a successful read, written compact, reads back to the same bytes.
inline void run_read_cases(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.type) + " " + c.input + (direct ? " (direct)" : " (buffered)"));
      auto r = probe::json_check(c.type, c.input, direct);
      if (c.want.rfind("ERR ", 0) == 0) {
        if (r.ok()) {
          ADD_FAILURE() << "read succeeded: " << r->compact;
          continue;
        }
        EXPECT_EQ(r.error().message(), c.want.substr(4));
        continue;
      }
      if (!r.ok()) {
        ADD_FAILURE() << "unexpected error: " << r.error().message();
        continue;
      }
      EXPECT_EQ(r->compact, c.want);
      auto again = probe::json_check(c.type, r->compact, direct);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(again->compact, r->compact);
      auto from_pretty = probe::json_check(c.type, r->pretty, direct);
      ASSERT_TRUE(from_pretty.ok()) << from_pretty.error().message();
      EXPECT_EQ(from_pretty->compact, r->compact);
    }
  }
}

// `value` is written compact as exactly `golden`, and every form reads back to an equal value: the
// compact and pretty texts, and the value tree (whose compact form is the golden too).
template <typename T>
void expect_form(const T& value, std::string_view golden) {
  auto compact = json::to_compact(value);
  ASSERT_TRUE(compact.ok()) << compact.error().message();
  EXPECT_EQ(*compact, golden);
  auto back = json::from_str<T>(golden);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == value) << golden;
  auto pretty = json::to_pretty(value);
  ASSERT_TRUE(pretty.ok());
  auto from_pretty = json::from_str<T>(*pretty);
  ASSERT_TRUE(from_pretty.ok()) << from_pretty.error().message();
  EXPECT_TRUE(*from_pretty == value) << *pretty;
  auto tree = json::to_value(value);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(json::to_compact(*tree).value(), golden);
  auto from_tree = json::from_value<T>(*tree);
  ASSERT_TRUE(from_tree.ok()) << from_tree.error().message();
  EXPECT_TRUE(*from_tree == value) << golden;
}

// For write-only forms: the compact text, and the value tree with the same members.
template <typename T>
void expect_written(const T& value, std::string_view golden) {
  auto compact = json::to_compact(value);
  ASSERT_TRUE(compact.ok()) << compact.error().message();
  EXPECT_EQ(*compact, golden);
  auto tree = json::to_value(value);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(json::to_compact(*tree).value(), golden);
}

}  // namespace tessal_core::model::testing
