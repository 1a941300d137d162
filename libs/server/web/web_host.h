// The web host's shared state and its router: one request (method, URL, session cookie, body) in,
// one Reply out. Every page only reads the server root; the host writes nothing there but its own
// account store, and takes none of the sync server's locks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/accounts/routes.h"
#include "server/accounts/web_accounts.h"
#include "server/root/server_root.h"
#include "server/web/page_context.h"
#include "server/web/pages.h"
#include "server/web/public_realm.h"
#include "server/web/router.h"

namespace tessal_server::web {

class WebHost {
 public:
  // `accounts` is the account layer, present only when the root's accounts.json enables it.
  explicit WebHost(RootView root, std::unique_ptr<accounts::WebAccounts> accounts = nullptr)
      : root_(std::move(root)), accounts_(std::move(accounts)) {}

  const RootView& root() const { return root_; }
  accounts::WebAccounts* accounts() const { return accounts_.get(); }
  // Whether every response carries Strict-Transport-Security: only behind an https origin that
  // the account layer names (the host itself speaks plain HTTP).
  bool sends_hsts() const;
  // The session token a request's Cookie header carries, if any (the cookie's name depends on
  // whether the origin is https).
  std::optional<std::string> session_token(const std::optional<std::string>& cookie) const;

  // The page for one request. A handler's failure becomes the 500 page with the error's messages.
  // HEAD is answered as GET (the HTTP side sends no body); `source` is what the request's headers
  // say about its origin, which every call that changes an account must show.
  Reply handle_request(std::string_view method, std::string_view url,
                       const std::optional<std::string>& cookie, std::string_view body,
                       const accounts::RequestSource& source = {});

  // Whether a realm may be shown to a reader holding `viewer_keys`: never when its realm.json
  // cannot be read; always when it is public; never when the gate is closed; otherwise when
  // authz.json names no reader or one of the keys may read it.
  bool realm_visible(std::string_view repo_id, std::string_view realm_id,
                     const std::vector<std::string>& viewer_keys) const {
    return realm_visible(repo_id, realm_id, viewer_keys, read_gate());
  }
  bool realm_visible(std::string_view repo_id, std::string_view realm_id,
                     const std::vector<std::string>& viewer_keys, const ReadGate& gate) const {
    return web::realm_visible(root_, repo_id, realm_id, viewer_keys, gate);
  }

  // authz.json as it stands, read between two looks at its stamp: a file rewritten in place while
  // it is read counts as closed, never as open. A change of state (closed and why, or deciding
  // again) is said once on standard error.
  ReadGate read_gate() const;

  // The opened public realm, null when the realm is not public.
  Result<std::shared_ptr<const PublicRealm>> open_public_realm(std::string_view repo_id,
                                                               std::string_view realm_id) {
    return caches_.realms.open(root_, repo_id, realm_id);
  }
  // Takes up every public realm that has a web-realm.bin, with the newest page of its changes
  // opened from their kept form: run beside the serving threads at start, so that the first visit
  // after a restart finds the realm as a warm visit does. A realm whose file is not believed is
  // opened from its records, as its first visit would open it.
  void take_up_kept_realms();
  RealmCache::Counters realm_cache_counters() const { return caches_.realms.counters(); }
  // Waits for the kept realms' writes asked for so far (they follow the answers).
  void settle_kept_realms() { caches_.realms.settle_kept(); }
  PushLogCache::Counters push_log_counters() const { return caches_.push_logs.counters(); }
  // Tests hold a realm's open where it starts.
  void set_realm_open_hook(std::function<void()> hook) {
    caches_.realms.set_open_hook(std::move(hook));
  }
  void set_realm_claim_hook(std::function<void()> hook) {
    caches_.realms.set_claim_hook(std::move(hook));
  }

 private:
  Result<Reply> route(std::string_view method, const std::vector<std::string>& segments,
                      std::string_view query, const std::optional<std::string>& cookie,
                      std::string_view body, const accounts::RequestSource& source);
  // Everything under /account: the account layer's own route table, its replies as pages.
  Result<Reply> account_route(std::string_view method, std::span<const std::string> segments,
                              const std::optional<std::string>& cookie, std::string_view body,
                              const accounts::RequestSource& source);
  // The verify keys linked to the signed-in account; none without an account layer.
  std::vector<std::string> viewer_keys(std::string_view method,
                                       const std::optional<std::string>& cookie) const;
  // Whether the realm's realm.json says it is public (false when it cannot be read).
  bool realm_is_public(std::string_view repo_id, std::string_view realm_id) const;

  RootView root_;
  std::unique_ptr<accounts::WebAccounts> accounts_;
  // The gate's state last said on standard error ("" while authz.json decides).
  mutable std::mutex gate_note_mutex_;
  mutable std::string gate_note_;
  PageCaches caches_;
};

// The 500 page of a failed handler: "error: " and the error's messages joined by ": ".
Reply error_page(const Error& error);

}  // namespace tessal_server::web
