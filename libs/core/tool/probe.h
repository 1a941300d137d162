// The record library's probe: reads a document of a named type and writes it again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace tessal_core::probe {

struct Rewritten {
  std::string compact;
  std::string pretty;
};

// Reads `input` as one document of the type named `type` and writes it again in both forms.
// Fails with the reader's message, or with a usage error for an unknown type name.
// `direct_unions` false reads tagged unions only the buffered way (for tests of the direct path).
Result<Rewritten> json_check(std::string_view type, std::string_view input,
                             bool direct_unions = true);

// The names json_check knows, in registration order.
std::vector<std::string_view> json_type_names();

// One record-log line (without its line end) parsed and written again, as "KIND\tID\tLINE": the
// kind name and the record id shown as the contents of a JSON string (so a tab or line feed in
// them cannot break the layout), then the canonical compact line of a known kind or the stored
// line of an unknown one, byte for byte. Fails with the parser's message.
Result<std::string> parse_line(std::string_view line);

}  // namespace tessal_core::probe
