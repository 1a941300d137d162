// The account page: signed out, passkey sign-in and account creation; signed in, the account's
// passkeys, linked verify keys, browser device and pasted realm grants. Its scripts drive the
// account routes from the browser: WebAuthn for passkeys and their PRF output, the browser module
// to make and wrap the device secret, which never leaves the browser unwrapped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/accounts/reply.h"
#include "server/accounts/store.h"

namespace tessal_server::web {

// The page's body fragment for the signed-in account, or the signed-out variant without one.
// Every value taken from the account is escaped here.
std::string account_page_body(const std::optional<accounts::Account>& account);

// The whole account page, as the account routes answer GET /account with it.
Reply account_page(const std::optional<accounts::Account>& account);

// The text of every script element the page can carry, for the hashes of the page's
// Content-Security-Policy.
std::vector<std::string> account_page_scripts();

}  // namespace tessal_server::web
