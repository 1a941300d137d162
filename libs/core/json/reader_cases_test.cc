// The reference cases of the JSON reader and writers (messages, positions and writer bytes),
// run as one table over the engine's test types.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tool/probe.h"

namespace tessal_core::json {
namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'x': {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cols;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      cols.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  cols.push_back(cur);
  return cols;
}

class JsonReaderCases : public ::testing::TestWithParam<bool> {};

// Run with and without the direct path for unions: the results must not differ.
INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, JsonReaderCases, ::testing::Bool());

TEST_P(JsonReaderCases, AllReferenceCasesPass) {
  std::ifstream in(std::string(TXQ_SOURCE_DIR) + "/tests/vectors/json/reader-cases.tsv",
                   std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing reader-cases.tsv under " << TXQ_SOURCE_DIR
                         << "/tests/vectors/json";
  std::string line;
  int line_no = 0;
  int cases = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    auto cols = split_tabs(line);
    ASSERT_GE(cols.size(), 4u) << "line " << line_no;
    for (auto& c : cols) c = unescape(c);
    ++cases;
    auto r = probe::json_check(cols[0], cols[1], GetParam());
    if (cols[2] == "OK") {
      ASSERT_EQ(cols.size(), 5u) << "line " << line_no;
      if (!r.ok()) {
        ADD_FAILURE() << "line " << line_no << " (" << cols[0] << "): unexpected error "
                      << r.error().message();
        continue;
      }
      // The generic value keeps members in their order, duplicates included; for it only the
      // verdict is compared.
      if (cols[0] == "Value") continue;
      EXPECT_EQ(r->compact, cols[3]) << "line " << line_no;
      EXPECT_EQ(r->pretty, cols[4]) << "line " << line_no;
    } else {
      ASSERT_EQ(cols[2], "ERR") << "line " << line_no;
      if (r.ok()) {
        ADD_FAILURE() << "line " << line_no << " (" << cols[0] << "): read succeeded, expected "
                      << cols[3];
        continue;
      }
      EXPECT_EQ(r.error().message(), cols[3]) << "line " << line_no << " input " << cols[1];
    }
  }
  EXPECT_GT(cases, 100);
}

}  // namespace
}  // namespace tessal_core::json
