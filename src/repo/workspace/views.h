// Views: named sets of realms, one file each in the store's `views` directory, through which
// snapshots, status, restore and materialisation see the repository; and the dynamic view "reach",
// never stored, which covers every realm the unlocked keychain can open. The Repository methods
// (create_view, list_views, load_view, observer_realms) are declared in repository.h.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::repo {

// The dynamic view of every realm whose key the keychain holds; it never names a file.
inline constexpr std::string_view kReachViewName = "reach";

// A view file's extension.
inline constexpr std::string_view kViewFileExtension = "json";

// Refuses a view name that could not name a file of its own in the `views` directory: empty once
// white space is trimmed ("view name cannot be empty"), or holding "/", "\" or NUL ("view names
// cannot contain path separators"). The name is otherwise used exactly as given.
tessal_core::Status check_view_name(std::string_view name);

// The name as it appears in cache file names: every character that is not an ASCII letter, an
// ASCII digit or "-" becomes one "_" (a multi-byte character, or a byte that is not UTF-8, counts
// as one character). Different names may share a form.
std::string cache_name_form(std::string_view name);

}  // namespace txq::repo
