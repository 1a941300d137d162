// Large buffers filled once. A cold rebuild of the history caches allocates tens of megabytes
// and writes every page of them exactly once; faulting them in 4 KiB at a time costs thousands
// of traps (where the machine is itself virtual, each one dear), so such buffers ask for huge
// pages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace txq::platform {

// The size of a transparent huge page on x86-64 and on 4 KiB-page arm64.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole huge pages inside [data, data + bytes) with huge pages when
// they are first touched. Advice only: where transparent huge pages are off, or the range holds
// no whole huge page, nothing changes and nothing fails.
void prefer_huge_pages(const void* data, std::size_t bytes);

// The vector's or string's room made at least `n` elements, the room advised as above before
// anything is written into it.
template <typename T, typename A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  prefer_huge_pages(v.data(), v.capacity() * sizeof(T));
}
inline void reserve_huge(std::string& s, std::size_t n) {
  s.reserve(n);
  prefer_huge_pages(s.data(), s.capacity());
}

}  // namespace txq::platform
