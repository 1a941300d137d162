#include "server/root/id_order.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/helper_thread.h"

namespace tessal_server {

namespace {

// A position with the eight bytes of its id that follow the prefix every id shares, in an order
// that compares as the bytes do: most pairs of ids are told apart by it without reading either.
struct IdOrderKey {
  std::uint64_t key;
  std::uint32_t at;
};

std::uint64_t id_order_word(std::string_view id, std::size_t from) {
  unsigned char bytes[8] = {};
  if (from < id.size())
    std::memcpy(bytes, id.data() + from, std::min<std::size_t>(8, id.size() - from));
  std::uint64_t word = 0;
  for (unsigned char b : bytes) word = word << 8 | b;
  return word;
}

// The length of the prefix all the ids share (ids differ in their hex digits, not in their
// "txq-"): the key is taken from after it.
std::size_t ids_shared_prefix(std::size_t n,
                              const std::function<std::string_view(std::size_t)>& id_at) {
  const std::string_view first = id_at(0);
  const auto parts = txq::platform::shared_parts(n, std::size_t{1} << 15);
  std::vector<std::size_t> common(parts.size(), first.size());
  txq::platform::for_each_part(parts.size(), [&](std::size_t p) {
    std::size_t len = first.size();
    for (std::size_t i = parts[p].first; i < parts[p].second && len > 0; ++i) {
      const std::string_view id = id_at(i);
      std::size_t k = 0;
      const std::size_t most = std::min(len, id.size());
      while (k < most && id[k] == first[k]) ++k;
      len = k;
    }
    common[p] = len;
  });
  return *std::min_element(common.begin(), common.end());
}

}  // namespace

std::vector<std::uint32_t> order_by_id(std::size_t n,
                                       const std::function<std::string_view(std::size_t)>& id_at) {
  if (n == 0) return {};
  const std::size_t from = ids_shared_prefix(n, id_at);
  std::vector<IdOrderKey> keys(n);
  const auto parts = txq::platform::shared_parts(n, std::size_t{1} << 15);
  const auto before = [&](const IdOrderKey& a, const IdOrderKey& b) {
    if (a.key != b.key) return a.key < b.key;
    const int c = id_at(a.at).compare(id_at(b.at));
    return c != 0 ? c < 0 : a.at < b.at;
  };
  // Each part keyed and sorted on its own, then the sorted runs merged in pairs until one is left.
  txq::platform::for_each_part(parts.size(), [&](std::size_t p) {
    for (std::size_t i = parts[p].first; i < parts[p].second; ++i) {
      keys[i] = IdOrderKey{id_order_word(id_at(i), from), static_cast<std::uint32_t>(i)};
    }
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(parts[p].first),
              keys.begin() + static_cast<std::ptrdiff_t>(parts[p].second), before);
  });
  std::vector<std::size_t> bounds;
  for (const auto& part : parts) bounds.push_back(part.first);
  bounds.push_back(n);
  std::vector<IdOrderKey> merged(parts.size() > 1 ? n : 0);
  while (bounds.size() > 2) {
    const std::size_t runs = bounds.size() - 1;
    txq::platform::for_each_part((runs + 1) / 2, [&](std::size_t k) {
      const auto at = [&](std::size_t b) { return static_cast<std::ptrdiff_t>(bounds[b]); };
      const std::size_t lo = 2 * k, mid = std::min(lo + 1, runs), hi = std::min(lo + 2, runs);
      std::merge(keys.begin() + at(lo), keys.begin() + at(mid), keys.begin() + at(mid),
                 keys.begin() + at(hi), merged.begin() + at(lo), before);
    });
    std::vector<std::size_t> next;
    for (std::size_t b = 0; b < bounds.size(); b += 2) next.push_back(bounds[b]);
    if (next.back() != n) next.push_back(n);
    bounds = std::move(next);
    keys.swap(merged);
  }
  std::vector<std::uint32_t> order(n);
  txq::platform::for_each_part(parts.size(), [&](std::size_t p) {
    for (std::size_t i = parts[p].first; i < parts[p].second; ++i) order[i] = keys[i].at;
  });
  return order;
}

}  // namespace tessal_server
