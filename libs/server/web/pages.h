// The pages of the web host outside /account, each a free function of its PageContext: the
// parameters its route's pattern took ("repo", "realm", and the page's own) and the query.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/page.h"
#include "server/web/page_context.h"

namespace tessal_server::web {

// Rows of a realm's changes on one page of it.
inline constexpr std::size_t kChangesPerPage = 100;
// Entries of a realm's push log on one page of it.
inline constexpr std::size_t kPushesPerPage = 100;
// Entries (files, and each subdirectory once) of one directory on one page of the tree.
inline constexpr std::size_t kTreeEntriesPerPage = 500;

// The repositories, each with the number of its realms the reader may see.
Result<Reply> index_page(PageContext& c);
// A repository's realms the reader may see.
Result<Reply> repo_page(PageContext& c);
// One page of the realm's changes, newest first (the query's `page`, counted from 1).
Result<Reply> realm_page(PageContext& c);
// What the host knows of a realm that is not public, and the viewer when it has accounts.
Result<Reply> private_realm_page(PageContext& c);
Result<Reply> change_page(PageContext& c);
// One page of one directory ("dir"; "" is the root) of the files at the realm's heads: its files
// and subdirectories in path order.
Result<Reply> tree_page(PageContext& c);
// The file at "path" at the realm's heads.
Result<Reply> file_page(PageContext& c);
// The file at "path" as it stood once change "change" was made: what the operations of the
// change and its ancestors, taken in record order, left there.
Result<Reply> file_at_change_page(PageContext& c);
Result<Reply> log_page(PageContext& c);
Result<Reply> log_json(PageContext& c);
// The record file's whole lines (up to its last line end) from byte `from` of the query on, for a
// reader that holds the bytes before it already, or all of them without `from` ("\n" when there
// are none); 416 when no line ends at `from` (the file is shorter or was rewritten).
Result<Reply> records(PageContext& c);
Result<Reply> well_known_page(PageContext& c);
Result<Reply> viewer_glue_asset(PageContext& c);
Result<Reply> viewer_module_asset(PageContext& c);
// The module's glue and binary under their hashed names (asset_names.h).
Result<Reply> hashed_asset(PageContext& c);

// Shared by the pages: the first 16 characters of an id, and the badge
// " <span class="kind">{name}</span>" after a signer the account layer knows (else nothing).
std::string short_id(std::string_view id);
void badge(Html& html, const std::map<std::string, std::string>& attribution,
           const std::string& key);
// The name a public realm's realm.json gives it; none for another kind, a nameless realm or a
// realm.json that cannot be read.
std::optional<std::string> public_realm_name(const RootView& root, std::string_view repo_id,
                                             std::string_view realm_id);
// A realm as a heading names it: its public name, else its whole id as code.
Html realm_title(const RootView& root, std::string_view repo_id, std::string_view realm_id);
// The links between the pages of a list shown newest first (page 1) at `here` (its ?page= the
// number), when there is more than one: the newest and the oldest page one click away whatever
// the length, the next and the previous, and which page of how many this is.
void paging_links(Html& html, const std::string& here, std::uint64_t page, std::uint64_t last,
                  std::string_view things);
// The page of such a list a query asks for (`?page=`, 1 when it names none); none when it is not
// a page number from 1, which `bad_page_asked` answers.
std::optional<std::uint64_t> page_asked(std::string_view query);
Reply bad_page_asked();
// The 404 page of a page route: `text`'s message (a plain-text 404), with links back to the
// repositories and to the repository and the realm the path named, those that exist and that
// the reader may see.
Reply not_found_page(const PageContext& c, Reply text, bool realm_shown);

}  // namespace tessal_server::web
