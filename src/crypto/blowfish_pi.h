// The digits of pi that seed every Blowfish key schedule.
#pragma once

#include <cstdint>

namespace txq::crypto {

extern const std::uint32_t kBlowfishPi[1042];

}  // namespace txq::crypto
