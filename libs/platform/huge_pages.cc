#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace txq::platform {

namespace {
constexpr std::uintptr_t kHugePage = kHugePageBytes;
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
