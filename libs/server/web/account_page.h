// The account page: signed out, passkey sign-in and account creation; signed in, the account's
// passkeys, linked verify keys, browser device and pasted realm grants. Its scripts drive the
// account routes from the browser: WebAuthn for passkeys and their PRF output, the browser module
// to make and wrap the device secret, which never leaves the browser unwrapped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/accounts/reply.h"
#include "server/accounts/store.h"
#include "server/root/server_root.h"

namespace tessal_server::web {

// Where the host holds a realm an account has a grant for: the link to its page and, for a
// public realm, its name.
struct GrantedRealm {
  std::string href;
  std::optional<std::string> name;
};
using GrantedRealms = std::map<std::string, GrantedRealm>;

// The realms of the account's grants that the server root holds, by realm id.
GrantedRealms granted_realms(const RootView& root, const accounts::Account& account);

// The page's body fragment for the signed-in account, or the signed-out variant without one; a
// grant's realm is shown by name and linked where `realms` knows it, else by its id. Every value
// taken from the account is escaped here. The signed-in part carries the tag of the session it is
// drawn for, which the page's script holds against the tag of the session it signed in to: when
// they differ, the cookie was replaced (by a server on another port of this host name, say) and
// the script shows that instead of the account.
std::string account_page_body(const std::optional<accounts::Account>& account,
                              const GrantedRealms& realms = {}, std::string_view session_tag = {});

// The whole account page, as the account routes answer GET /account with it.
Reply account_page(const std::optional<accounts::Account>& account,
                   const GrantedRealms& realms = {}, std::string_view session_tag = {});

// The text of every script element the page can carry, for the hashes of the page's
// Content-Security-Policy.
std::vector<std::string> account_page_scripts();

}  // namespace tessal_server::web
