// The libFuzzer entry point (built with TXQ_FUZZ=ON; scripts/fuzz-sync.sh runs it).
#include <cstddef>
#include <cstdint>

#include "sync/fuzz/fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessal_sync::fuzz::fuzz_one(data, size);
  return 0;
}
