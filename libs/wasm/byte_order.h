// Sorting many short texts (a realm's record ids) in the order of their bytes, fast where they
// share their first bytes and differ soon after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessal_wasm {

// Texts in the order of their bytes: `order` their indexes, equal texts in the order given, and
// `repeat[i]` whether the text at order[i] is the one before it again.
struct ByteOrder {
  std::vector<std::uint32_t> order;
  std::vector<bool> repeat;
};

// The order of `count` texts (`text(i)` the i-th). A realm's ids share their first bytes and
// differ soon after: each text is keyed by its first 16 bytes as two big-endian numbers (zeros
// past its end, which orders a text before its extensions), so nearly every comparison is of
// numbers, and only equal keys compare the texts (scattered in memory, each a cache miss).
template <typename Text>
ByteOrder byte_order(std::size_t count, Text text) {
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t index = 0;
  };
  auto number = [](std::string_view bytes, std::size_t from) {
    std::uint64_t value = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      value = (value << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
    }
    return value;
  };
  std::vector<Key> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view t = text(i);
    keys[i] = {number(t, 0), number(t, 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const int order = text(a.index).compare(text(b.index));
    return order != 0 ? order < 0 : a.index < b.index;
  });
  ByteOrder out{std::vector<std::uint32_t>(count), std::vector<bool>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    out.order[i] = keys[i].index;
    out.repeat[i] = i > 0 && keys[i].high == keys[i - 1].high && keys[i].low == keys[i - 1].low &&
                    text(keys[i].index) == text(keys[i - 1].index);
  }
  return out;
}

}  // namespace tessal_wasm
