#include "platform/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace txq::platform {
namespace {

constexpr std::size_t kHuge = kHugePageBytes;

// Whether the mapping that holds `at` is marked for huge pages ("hg" among its VmFlags).
bool marked_huge(std::uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

class HugePages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
      GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    void* m = ::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    map_ = reinterpret_cast<std::uintptr_t>(m);
    aligned_ = (map_ + kHuge - 1) & ~(kHuge - 1);
  }
  void TearDown() override {
    if (map_ != 0) ::munmap(reinterpret_cast<void*>(map_), kLen);
  }

  static constexpr std::size_t kLen = 8 * kHuge;
  std::uintptr_t map_ = 0;
  std::uintptr_t aligned_ = 0;  // the first huge page boundary inside the mapping
};

TEST_F(HugePages, OnlyWholeHugePagesInsideTheRangeAreAdvised) {
  struct Case {
    const char* name;
    std::size_t from;   // the range's start, from the first boundary
    std::size_t bytes;  // its length
    std::size_t probe;  // a byte to look at, from the first boundary
    bool advised;
  };
  const Case cases[] = {
      {"several huge pages, unaligned start", 1, 4 * kHuge, 2 * kHuge, true},
      {"the page before the first boundary is left", 1, 4 * kHuge, 0, false},
      {"the partial page at the end is left", 0, 2 * kHuge + 4096, 2 * kHuge, false},
      {"shorter than a huge page", 0, kHuge - 1, 0, false},
      {"no whole huge page although longer than one", kHuge / 2, kHuge + 4096, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mapping each time: advice, once given, stays on the pages.
    TearDown();
    SetUp();
    prefer_huge_pages(reinterpret_cast<const void*>(aligned_ + c.from), c.bytes);
    EXPECT_EQ(marked_huge(aligned_ + c.probe), c.advised);
    // The memory is the caller's as before: written and read back whole.
    auto* bytes = reinterpret_cast<unsigned char*>(aligned_);
    bytes[c.probe] = 0x5a;
    EXPECT_EQ(bytes[c.probe], 0x5a);
  }
  prefer_huge_pages(nullptr, 0);
  prefer_huge_pages(nullptr, 16 * kHuge);
}

TEST_F(HugePages, ReservedRoomIsAdvisedBeforeItIsWritten) {
  std::vector<std::uint64_t> list;
  reserve_huge(list, 4 * kHuge / sizeof(std::uint64_t));
  ASSERT_GE(list.capacity(), 4 * kHuge / sizeof(std::uint64_t));
  EXPECT_TRUE(list.empty());
  const auto at = reinterpret_cast<std::uintptr_t>(list.data());
  EXPECT_TRUE(marked_huge(((at + kHuge - 1) & ~(kHuge - 1)) + kHuge));
  list.assign(list.capacity(), 7);
  EXPECT_EQ(list.back(), 7u);

  std::string text = "kept";
  reserve_huge(text, 4 * kHuge);
  EXPECT_EQ(text, "kept");
  EXPECT_GE(text.capacity(), 4 * kHuge);
  const auto text_at = reinterpret_cast<std::uintptr_t>(text.data());
  EXPECT_TRUE(marked_huge(((text_at + kHuge - 1) & ~(kHuge - 1)) + kHuge));
}

}  // namespace
}  // namespace txq::platform
