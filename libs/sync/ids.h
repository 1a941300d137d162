// The shape of the ids that name repositories and realms on both ends of a session. Ids become
// file and directory names on the server and in a clone's store, and words of a remote command
// line, so anything that could leave a directory, exceed a file name or reach a shell is refused
// before a path or a command is built from it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessal_sync {

inline constexpr std::size_t kMaxIdLength = 128;

// True when `id` begins with `prefix`, is longer than it, at most kMaxIdLength bytes, and holds
// only ASCII letters, digits, "-" and "_".
bool valid_id(std::string_view id, std::string_view prefix);

}  // namespace tessal_sync
