// The web host's shared state and its router: one request (method, URL, session cookie, body) in,
// one Page out. Every page only reads the server root; the host writes nothing there but its own
// account store, and takes none of the sync server's locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/root/server_root.h"
#include "server/web/page.h"
#include "server/web/public_realm.h"

namespace tessal_server::web {

// What the request loop and the pages need of the account layer: present only when the root's
// accounts.json enables accounts, with the origin the operator configured. The account routes,
// sessions and linked keys plug in here.
struct AccountLayer {
  std::string origin;
};

class WebHost {
 public:
  explicit WebHost(ServerRoot root, std::optional<AccountLayer> accounts = std::nullopt)
      : root_(std::move(root)), accounts_(std::move(accounts)) {}

  const ServerRoot& root() const { return root_; }
  const std::optional<AccountLayer>& accounts() const { return accounts_; }
  // Whether every response carries Strict-Transport-Security: only behind an https origin that
  // the account layer names (the host itself speaks plain HTTP).
  bool sends_hsts() const;

  // The page for one request. A handler's failure becomes the 500 page with the error's messages.
  Page handle_request(std::string_view method, std::string_view url,
                      const std::optional<std::string>& cookie, std::string_view body);

  // Whether a realm may be shown to a reader holding `viewer_keys`: never when its realm.json
  // cannot be read; always when it is public, or when read gating is off or undecidable;
  // otherwise when one of the keys may read it.
  bool realm_visible(std::string_view repo_id, std::string_view realm_id,
                     const std::vector<std::string>& viewer_keys) const;

  // The opened public realm, null when the realm is not public.
  Result<std::shared_ptr<const PublicRealm>> open_public_realm(std::string_view repo_id,
                                                               std::string_view realm_id) {
    return realms_.open(root_, repo_id, realm_id);
  }
  RealmCache::Counters realm_cache_counters() const { return realms_.counters(); }

 private:
  Result<Page> route(std::string_view method, const std::vector<std::string>& segments,
                     const std::optional<std::string>& cookie, std::string_view body);
  // The verify keys linked to the signed-in account; none without an account layer.
  std::vector<std::string> viewer_keys(std::string_view method,
                                       const std::optional<std::string>& cookie) const;
  // Verify key to account name, for the badges beside signers; empty without an account layer.
  std::map<std::string, std::string> attribution() const;
  // The number of distinct record ids of a realm, kept while its record file is unchanged.
  Result<std::uint64_t> record_count(std::string_view repo_id, std::string_view realm_id);

  Result<Page> index_page(const std::vector<std::string>& viewer_keys);
  Result<Page> repo_page(const std::string& repo_id, const std::vector<std::string>& viewer_keys);
  Result<Page> realm_page(const std::string& repo_id, const std::string& realm_id);
  Result<Page> private_realm_page(const std::string& repo_id, const std::string& realm_id);
  Result<Page> change_page(const std::string& repo_id, const std::string& realm_id,
                           const std::string& change_id);
  Result<Page> tree_page(const std::string& repo_id, const std::string& realm_id);
  Result<Page> file_page(const std::string& repo_id, const std::string& realm_id,
                         const std::string& path);
  Result<Page> log_page(const std::string& repo_id, const std::string& realm_id);
  Result<Page> log_json(const std::string& repo_id, const std::string& realm_id);
  Result<Page> records_page(const std::string& repo_id, const std::string& realm_id);
  Page well_known_page() const;

  ServerRoot root_;
  std::optional<AccountLayer> accounts_;
  RealmCache realms_;
  struct CountEntry {
    std::uint64_t len = 0;
    unsigned __int128 mtime_nanos = 0;
    std::uint64_t count = 0;
  };
  std::map<std::pair<std::string, std::string>, CountEntry> counts_;
};

// The 500 page of a failed handler: "error: " and the error's messages joined by ": ".
Page error_page(const Error& error);

// The URL's path (up to the first "?") cut at "/", empty segments dropped, each segment
// percent-decoded on its own.
std::vector<std::string> path_segments(std::string_view url);

}  // namespace tessal_server::web
