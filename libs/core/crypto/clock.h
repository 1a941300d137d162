// The system clock as the records carry it.
#pragma once

#include <cstdint>

namespace tessal_core::crypto {

// The current time in whole Unix seconds (UTC), the fraction dropped towards earlier times; or,
// when TXQ_TEST_CLOCK holds a whole number, that second, for tests that replay a run exactly.
std::int64_t now_unix();

}  // namespace tessal_core::crypto
