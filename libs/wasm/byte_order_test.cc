#include "wasm/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tessal_wasm {
namespace {

// The order std::stable_sort gives over whole texts, and which of them repeat the one before.
ByteOrder reference(const std::vector<std::string>& texts) {
  ByteOrder out;
  out.order.resize(texts.size());
  std::iota(out.order.begin(), out.order.end(), 0u);
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // As unsigned bytes, the order record ids and the manifests they hash are kept in.
    return std::string_view(texts[a]) < std::string_view(texts[b]);
  });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.repeat.push_back(i > 0 && texts[out.order[i]] == texts[out.order[i - 1]]);
  }
  return out;
}

// Texts made to fall on every side of the 16-byte key: shorter and longer than it, alike in it and
// apart after it, bytes above 0x7f and zero bytes (where a key pads a short text), and repeats.
TEST(ByteOrder, IsTheOrderOfWholeTextsWithRepeatsMarked) {
  const std::string zero(1, '\0');
  const std::vector<std::vector<std::string>> tables = {
      {},
      {"only"},
      {"txq-b", "txq-a", "txq-b", "txq-"},
      {"ab", "ab" + zero, "ab" + zero + zero, "a", "", "ab" + zero + "c", "ab"},
      {std::string(16, 'x') + "b", std::string(16, 'x') + "a", std::string(16, 'x'),
       std::string(15, 'x'), std::string(16, 'x') + "a"},
      {"\xff\x01", "\x7f\xff", "\x80", "\xff", "\x01"},
  };
  for (const auto& texts : tables) {
    const ByteOrder got =
        byte_order(texts.size(), [&](std::size_t i) -> std::string_view { return texts[i]; });
    const ByteOrder want = reference(texts);
    EXPECT_EQ(got.order, want.order);
    EXPECT_EQ(got.repeat, want.repeat);
  }
  // Seeded runs over a small alphabet and a shared prefix, so that keys often tie.
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::vector<std::string> texts(1 + random() % 300);
    for (std::string& text : texts) {
      text = std::string(random() % 18, 'p');
      for (std::size_t n = random() % 6; n > 0; --n) text += "\0\x01\xfe"[random() % 3];
    }
    const ByteOrder got =
        byte_order(texts.size(), [&](std::size_t i) -> std::string_view { return texts[i]; });
    const ByteOrder want = reference(texts);
    EXPECT_EQ(got.order, want.order) << "seed " << seed;
    EXPECT_EQ(got.repeat, want.repeat) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tessal_wasm
