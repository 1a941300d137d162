// One fuzz input through the message readers and the frame check. The first byte picks the
// target, the rest is the text. Shared by the libFuzzer program and the test that replays the
// saved corpus, so that every input the fuzzer kept stays checked in ordinary builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessal_sync::fuzz {

// Traps (aborts) when a property fails; returns normally otherwise, whether the input was read
// or refused.
void fuzz_one(const std::uint8_t* data, std::size_t size);

// The number of targets the first byte chooses among (its value modulo this).
inline constexpr unsigned kTargets = 20;

}  // namespace tessal_sync::fuzz
