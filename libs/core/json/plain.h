// Which bytes a JSON string carries as themselves, the one rule the writers follow and every fast
// scan that copies or reads text in place asks. The writers escape `"`, `\` and the control
// characters below 0x20 and nothing else: DEL and the bytes of multi-byte characters go out as
// they are. A byte from 0x80 up is sound only inside well-formed UTF-8, which one byte cannot
// tell, so text may go into or come out of a JSON string without a look at the whole of it only
// when every byte is plain: ASCII and not escaped.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessal_core::json {

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr bool is_plain_string_byte(unsigned char c) { return c < 0x80 && !needs_escape(c); }

// The first position from `at` on whose byte is not plain; s.size() when there is none. Looks at
// many bytes at a time: id lists and caches run to megabytes.
std::size_t find_not_plain(std::string_view s, std::size_t at = 0);

}  // namespace tessal_core::json
