// The format gate every stored document passes before it is read.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"

namespace tessal_core::model {

// Refuses a `format` outside min..max with the code `unsupported`: a newer format asks for a newer
// txq, an older one for the upgrade path of the last release that read it. `what` names the
// document ("store", "encrypted keychain", "bundle", ...).
Status check_format_range(std::string_view what, std::uint32_t found, std::uint32_t min,
                          std::uint32_t max);

}  // namespace tessal_core::model
