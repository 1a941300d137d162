#include "server/root/id_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tessal_server {
namespace {

std::vector<std::uint32_t> stable_order(const std::vector<std::string>& ids) {
  std::vector<std::uint32_t> want(ids.size());
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  return want;
}

std::string hex_id(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id = "txq-";
  for (int k = 0; k < 64; ++k) id.push_back(kHex[rng() % 16]);
  return id;
}

// The order is the one a stable sort by id gives: ids told apart only past the bytes the key
// holds, one id a prefix of another, bytes above 0x7f, ids sent more than once (the first first),
// and enough ids that they are sorted in parts and merged.
TEST(IdOrderTest, OrdersAsAStableSortById) {
  std::mt19937_64 rng(7);
  std::vector<std::string> many;
  for (int k = 0; k < 200000; ++k) many.push_back(hex_id(rng));
  for (int k = 0; k < 5000; ++k) many.push_back(many[rng() % many.size()]);
  std::shuffle(many.begin(), many.end(), rng);
  std::vector<std::string> late;  // equal for the key's eight bytes after the shared prefix
  for (int k = 0; k < 100000; ++k) late.push_back("txq-00000000" + std::to_string(rng() % 50000));

  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {"txq-a"}},
      {"all the same", {"txq-b", "txq-b", "txq-b"}},
      {"a prefix of another", {"txq-abc", "txq-ab", "txq-abcdefghijk", "txq-ab", "txq-abcdefghij"}},
      {"nothing shared", {"z", "txq-1", "a", "", "txq-", "\xff", "\x7f"}},
      {"many hex ids with repeats", many},
      {"told apart late", late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> got =
        order_by_id(c.ids.size(), [&](std::size_t i) -> std::string_view { return c.ids[i]; });
    EXPECT_TRUE(got == stable_order(c.ids));
  }
}

}  // namespace
}  // namespace tessal_server
