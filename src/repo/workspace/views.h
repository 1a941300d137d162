// Views: named sets of realms, one file each in the store's `views` directory, through which
// snapshots, status, restore and materialisation see the repository; and the dynamic view "reach",
// never stored, which covers every realm the unlocked keychain can open. The Repository methods
// (create_view, list_views, load_view, observer_realms) are declared in repository.h.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "repo/store/repository.h"

namespace txq::repo {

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

// Writes views/{name}.json over the given realms (ids or names; each once, in the order given),
// replacing a view of that name, under the store lock. "reach" is refused (code `usage`); every
// realm's key must be at hand ("missing key for realm {}").
Result<tessal_core::model::ViewManifest> create_view(const Repository& repo, std::string_view name,
                                                     std::span<const std::string> realm_references);

// Every stored view, by name in byte order. A file ending in ".json" that is not a view fails
// the listing.
Result<std::vector<tessal_core::model::ViewManifest>> list_views(const Repository& repo);

// views/{name}.json; code `not_found`, "unknown view {}", when it is absent. The name is checked
// as create_view checks it, so that no name reads a file outside `views`.
Result<tessal_core::model::ViewManifest> load_view(const Repository& repo, std::string_view name);

// The realm ids a view covers, ascending: the reach for "reach", else the view's realms.
Result<std::set<std::string>> observer_realms(const Repository& repo, std::string_view view);

fs::path view_path(const Repository& repo, std::string_view name);

}  // namespace txq::repo
