// Our compact and pretty writers against Python's json module on generated values.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/json/json.h"

namespace tessal_core::json {
namespace {

// Two hex digits make one byte, so "7b7d" gives "{}". A last digit without a partner is dropped,
// and std::stoi throws on a pair it cannot read as a number.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(JsonWriterOracle, MatchesPythonJsonDumps) {
  std::string cmd =
      std::string("/usr/bin/python3 ") + TXQ_SOURCE_DIR + "/tests/peers/json_oracle.py 7 1500 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  // The pipe is read to its end before pclose waits, since the child could otherwise block on a
  // full pipe. The command merges stderr into the output, so a failed run shows its own message
  // here.
  ASSERT_EQ(pclose(p), 0) << all.substr(0, 500);
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto t1 = line.find('\t');
    // Without a first tab, t1 is npos and t1 + 1 wraps to 0; this search then finds no tab either,
    // so the one check on t2 covers both.
    auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos);
    std::string input = unhex(line.substr(0, t1));
    std::string compact = unhex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string pretty = unhex(line.substr(t2 + 1));
    auto v = parse(input);
    ASSERT_TRUE(v.ok()) << input << ": " << v.error().message();
    EXPECT_EQ(to_compact(*v).value(), compact) << input;
    EXPECT_EQ(to_pretty(*v).value(), pretty) << input;
    ++count;
  }
  // An oracle that printed nothing would skip the loop and pass, so the number of lines is checked
  // too.
  EXPECT_EQ(count, 1500);
}

}  // namespace
}  // namespace tessal_core::json
