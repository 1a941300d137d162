// The sweep at open: removes what atomic writers of this program left when they were killed
// between creating their temporary sibling and renaming it ("<name>.tmp-<uuid>", see
// temp_sibling). One of them may hold a key or a secret; none of them is ever read.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace txq::platform {

// How old a temporary must be to count as left behind: a writer renames its own within moments
// of its last write, so one untouched for this long has no writer any more.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Whether a file name is a temporary sibling's: "<name>.tmp-" and a lower-case hyphenated UUID.
bool is_temporary_name(std::string_view name);

// Removes the regular files of `dir` named like a temporary sibling and last written more than
// kStaleTemporaryAge ago. Links and directories are left alone; failures are ignored. Returns how
// many were removed.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir);

}  // namespace txq::platform
