#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace txq::platform {

namespace {
// The size of a transparent huge page on x86-64 and on 4 KiB-page arm64.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kHugePage) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  // Refused (no transparent huge pages in this kernel, or memory it will not advise): the pages
  // come small, as without the advice.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace txq::platform
