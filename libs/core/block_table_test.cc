#include "core/block_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/binary_fields.h"

namespace tessal_core::binary {
namespace {

// A body of three blocks (the last one short) and its table.
struct Fixture {
  static constexpr std::size_t kBlock = 16;
  std::string body = std::string(40, 'x');
  std::string table = std::string(8 * block_count(40, kBlock), '\0');
  Fixture() {
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    write_block_table(body.data(), body.size(), kBlock, table.data(), 0, 3);
  }
};

TEST(BlockChecks, ChecksOnlyTheBlocksARangeTouches) {
  struct Case {
    const char* name;
    std::size_t flip;  // the byte changed after the table was written
    std::uint64_t at, n;
    bool ok;
  };
  const Case cases[] = {
      {"intact block before the damage", 20, 0, 16, true},
      {"range into the damaged block", 20, 10, 12, false},
      {"short last block damaged", 39, 32, 8, false},
      {"empty range at the end", 39, 40, 0, true},
      {"range past the end", 0, 32, 9, false},
      {"start past the end", 0, 41, 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.body[c.flip] ^= 1;
    BlockChecks checks;
    checks.reset(f.body.data(), f.body.size(), f.table.data(), Fixture::kBlock, false);
    EXPECT_EQ(checks.range_ok(c.at, c.n), c.ok) << c.name;
  }
}

TEST(BlockChecks, BlocksSwappedOrPassedBeforeDoNotCheckOut) {
  Fixture f;
  // Equal bytes in two places still check out only in their own place.
  f.body.replace(0, 16, f.body.substr(16, 16));
  f.table.replace(0, 8, f.table.substr(8, 8));
  BlockChecks checks;
  checks.reset(f.body.data(), f.body.size(), f.table.data(), Fixture::kBlock, false);
  EXPECT_FALSE(checks.block_ok(0));
  EXPECT_TRUE(checks.block_ok(1));

  // A block that checked out once is not read again; one taken as written is never read.
  Fixture g;
  checks.reset(g.body.data(), g.body.size(), g.table.data(), Fixture::kBlock, false);
  EXPECT_TRUE(checks.block_ok(2));
  g.body[39] ^= 1;
  EXPECT_TRUE(checks.block_ok(2));
  checks.reset(g.body.data(), g.body.size(), g.table.data(), Fixture::kBlock, true);
  EXPECT_TRUE(checks.range_ok(0, 40));
}

TEST(ByteReader, EveryReadIsBoundedByWhatIsLeft) {
  std::string bytes;
  put_u64(bytes, 7);
  put_str(bytes, "abc");
  put_u32(bytes, 2);
  ByteReader in(bytes);
  std::uint64_t v = 0;
  std::string_view s;
  std::uint32_t n = 0;
  ASSERT_TRUE(in.u64(v) && in.str(s));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(s, "abc");
  EXPECT_FALSE(in.count(n, 1));  // two items of a byte each where none is left
  EXPECT_FALSE(in.done());

  struct Case {
    const char* name;
    std::string bytes;
    bool as_text;
  };
  const Case cut[] = {{"u64 cut", std::string(7, '\0'), false},
                      {"text longer than what is left", std::string("\x05\0\0\0abcd", 8), true}};
  for (const Case& c : cut) {
    ByteReader r(c.bytes);
    EXPECT_FALSE(c.as_text ? r.str(s) : r.u64(v)) << c.name;
    EXPECT_FALSE(r.done()) << c.name;
  }
}

}  // namespace
}  // namespace tessal_core::binary
