// The system clock as the records carry it.
#pragma once

#include <cstdint>

namespace tessal_core::crypto {

// The current time in whole Unix seconds (UTC), the fraction dropped towards earlier times.
std::int64_t now_unix();

}  // namespace tessal_core::crypto
