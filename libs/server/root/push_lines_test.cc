#include "server/root/push_lines.h"

#include <gtest/gtest.h>

#include "server/testing/root_fixture.h"

namespace tessal_server {
namespace {

class PushLinesTest : public testing::RootFixture {};

// Lines of many lengths, a few over the pieces the scratch file is written and read in.
std::vector<std::string> sample_lines() {
  std::vector<std::string> lines;
  for (int k = 0; k < 300; ++k) {
    const std::size_t len = k % 50 == 7 ? (std::size_t{5} << 20) + k : 1 + (k * 7919) % 3000;
    lines.push_back(std::string(len, static_cast<char>('a' + k % 26)) + std::to_string(k));
  }
  return lines;
}

// Each line comes back as it was added, by place, whether the lines stayed in memory or went to
// the scratch file (from the start, or part-way), for every line in order and for a list with
// gaps; and the scratch file leaves no name behind in its directory.
TEST_F(PushLinesTest, LinesComeBackByPlaceWhereverTheyAreHeld) {
  const std::vector<std::string> lines = sample_lines();
  const fs::path dir = root_path() / "scratch";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool spill;
    std::size_t in_memory;
  };
  const Case cases[] = {
      {"memory only", false, 0},
      {"under the limit", true, std::size_t{1} << 30},
      {"spilled at the first line", true, 0},
      {"spilled part-way", true, std::size_t{12} << 20},
  };
  std::vector<std::size_t> gaps;
  for (std::size_t i = 0; i < lines.size(); i += 1 + i % 5) gaps.push_back(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushLines held = c.spill ? PushLines(root().files(), dir, c.in_memory) : PushLines();
    for (const std::string& line : lines) ASSERT_TRUE(held.add(line).ok());
    ASSERT_TRUE(held.seal().ok());
    EXPECT_EQ(held.spilled(), c.spill && c.in_memory < (std::size_t{1} << 30));
    ASSERT_EQ(held.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(held.length(i), lines[i].size());
    for (const std::vector<std::size_t>* which :
         {static_cast<std::vector<std::size_t>*>(nullptr), &gaps}) {
      std::vector<std::size_t> seen;
      ASSERT_TRUE(held.each(which,
                            [&](std::size_t i, std::string_view line) -> Status {
                              EXPECT_TRUE(line == lines[i]) << "line " << i;
                              seen.push_back(i);
                              return {};
                            })
                      .ok());
      if (which != nullptr) {
        EXPECT_EQ(seen, gaps);
      } else {
        EXPECT_EQ(seen.size(), lines.size());
      }
    }
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

// A scratch file that cannot be made (its directory is gone) fails the add that needed it, with
// a message naming the directory.
TEST_F(PushLinesTest, AScratchFileThatCannotBeMadeIsNamed) {
  const fs::path dir = root_path() / "gone";
  PushLines held(root().files(), dir, 10);
  Status added = held.add(std::string(64, 'x'));
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message().find(dir.native()), std::string::npos)
      << added.error().message();
}

}  // namespace
}  // namespace tessal_server
