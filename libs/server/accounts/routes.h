// The account routes: every request whose path begins with the segment "account". Passkey
// registration and sign-in, sign-out, linking client verify keys, the one browser device of an
// account and the realm grants pasted for it, as small JSON calls the account page makes.
//
// No route here grants a right: an account only labels keys and keeps what the browser wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "server/accounts/reply.h"
#include "server/accounts/web_accounts.h"

namespace tessal_server::accounts {

// Draws the account page (GET /account) for the signed-in account: none when signed out or when
// the account's file cannot be loaded. `session_tag` is the tag of the session the page is drawn
// for (empty when signed out), for the page's script to hold against the one it signed in with.
using AccountPage =
    std::function<Reply(const std::optional<Account>& account, std::string_view session_tag)>;

// Where a request says it comes from, as its headers tell: what a state-changing call must show
// before it is looked at.
struct RequestSource {
  std::optional<std::string> content_type;    // Content-Type
  std::optional<std::string> origin;          // Origin
  std::optional<std::string> sec_fetch_site;  // Sec-Fetch-Site
  std::optional<std::string> page_key;        // Txq-Page-Key: the page's key of its session
};

// Answers one request: `segments` are the decoded path segments after "account" (none for
// /account itself, which `draw_page` answers), `cookie` the value of the request's Cookie header,
// `body` at most the bytes the host reads. A failure (a store error outside the checks) is for the
// host to answer with status 500 and its message chain. `accounts` is null when the host has no
// account layer. Every call but a GET must carry a JSON body type and come from the configured
// origin itself (its Origin header, or without one Sec-Fetch-Site "same-origin"): a page of another
// origin, even of the same site, changes nothing and signs no one in. Every call made in a session
// (the routes that need one, and signing out) must also carry that session's page key: a session
// cookie that another server of the same host name set or read acts on no account.
Result<Reply> account_route(WebAccounts* accounts, AccountPage draw_page, std::string_view method,
                            std::span<const std::string> segments,
                            std::optional<std::string_view> cookie, std::string_view body,
                            const RequestSource& source);

}  // namespace tessal_server::accounts
