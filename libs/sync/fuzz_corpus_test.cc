// Replays every input of the saved fuzz corpus through the same checks the fuzzer runs, so that
// inputs it once found interesting stay covered in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/fuzz/fuzz_one.h"

namespace tessal_sync::fuzz {
namespace {

TEST(FuzzCorpus, EveryTargetIsCoveredAndEveryInputPasses) {
  const std::filesystem::path dir = TXQ_SOURCE_DIR "/libs/sync/fuzz/corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<bool> targets(kTargets);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.filename().string());
    if (!data.empty()) targets[static_cast<unsigned char>(data[0]) % kTargets] = true;
    fuzz_one(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  for (unsigned t = 0; t < kTargets; ++t)
    EXPECT_TRUE(targets[t]) << "no saved input for target " << t;
}

}  // namespace
}  // namespace tessal_sync::fuzz
