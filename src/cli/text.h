// Text helpers of the command line: the record library's UTF-8 check, lossy display and quoted
// debug form of values in messages.
#pragma once

#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::cli {
using tessal_core::json::escape_controls;
using tessal_core::json::is_valid_utf8;
using tessal_core::json::lossy_utf8;

}  // namespace txq::cli
