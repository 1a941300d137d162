// What a page of the web host is given: the request's path parameters, query, reader keys and
// read gate, and of the host only what a page may touch: the server root through its read-only
// view, the caches of opened realms, file contents and record counts, and the account names that
// label signers. A page writes nothing and sees no session or account store.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/accounts/attribution.h"
#include "server/accounts/route.h"
#include "server/root/access.h"
#include "server/root/server_root.h"
#include "server/web/public_realm.h"
#include "server/web/push_log.h"

namespace tessal_server::accounts {
class WebAccounts;
}  // namespace tessal_server::accounts

namespace tessal_server::web {

// What authz.json says about non-public realms at one moment, read once per request.
struct ReadGate {
  // Why every non-public realm is hidden whatever the reader holds: the file is missing, cannot be
  // read, does not parse, changed while it was read, or settles nothing. Empty when it decides.
  std::string closed_because;
  Authz authz;
  bool closed() const { return !closed_because.empty(); }
};

// Whether a realm may be shown to a reader holding `viewer_keys`: never when its realm.json
// cannot be read; always when it is public; never when the gate is closed; otherwise when
// authz.json names no reader or one of the keys may read it.
bool realm_visible(const RootView& root, std::string_view repo_id, std::string_view realm_id,
                   const std::vector<std::string>& viewer_keys, const ReadGate& gate);

// Files' bytes as their pages last served them, least recently used first out once they hold
// more than the budget. An answer still being sent keeps its bytes alive on its own.
class ContentCache {
 public:
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    bool text = false;  // valid UTF-8
  };
  static constexpr std::uint64_t kBudget = 64ull << 20;

  std::optional<Entry> find(const std::string& key);
  void store(const std::string& key, Entry entry);

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, Entry>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> index_;
  std::uint64_t held_ = 0;
};

// The number of distinct record ids of each realm, kept while its record file is unchanged.
class RecordCounts {
 public:
  Result<std::uint64_t> count(const RootView& root, std::string_view repo_id,
                              std::string_view realm_id);

 private:
  struct Entry {
    std::uint64_t len = 0;
    unsigned __int128 mtime_nanos = 0;
    std::uint64_t count = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// The host's caches the pages share.
struct PageCaches {
  RealmCache realms;
  PushLogCache push_logs;
  ContentCache contents;
  RecordCounts counts;
};

class PageContext {
 public:
  PageContext(const RootView& root, PageCaches& caches, accounts::WebAccounts* accounts)
      : root_(root), caches_(caches), accounts_(accounts) {}

  // The request's: what the route's pattern took from the path, the query, and for a route that
  // reads them the keys linked to the reader's account and authz.json as read once.
  PathParams params;
  std::string_view query;
  std::vector<std::string> viewer_keys;
  ReadGate gate;

  const RootView& root() const { return root_; }
  // Whether the host has an account layer (the pages then link to it and carry the viewer).
  bool has_accounts() const { return accounts_ != nullptr; }
  // Verify key to account name, for the badges beside signers; empty without an account layer or
  // when the account files cannot be read.
  std::shared_ptr<const accounts::AttributionCache::Names> attribution() const;
  // Whether this request's reader may see the realm.
  bool realm_visible(std::string_view repo_id, std::string_view realm_id) const {
    return web::realm_visible(root_, repo_id, realm_id, viewer_keys, gate);
  }
  // The opened public realm, null when the realm is not public.
  Result<std::shared_ptr<const PublicRealm>> open_public_realm(std::string_view repo_id,
                                                               std::string_view realm_id) {
    return caches_.realms.open(root_, repo_id, realm_id);
  }
  // The realm's push log, its chain checked.
  Result<std::shared_ptr<const PushLog>> push_log(std::string_view repo_id,
                                                  std::string_view realm_id) {
    return caches_.push_logs.open(root_, repo_id, realm_id);
  }
  Result<std::uint64_t> record_count(std::string_view repo_id, std::string_view realm_id) {
    return caches_.counts.count(root_, repo_id, realm_id);
  }
  ContentCache& contents() { return caches_.contents; }

 private:
  const RootView& root_;
  PageCaches& caches_;
  accounts::WebAccounts* accounts_;
};

}  // namespace tessal_server::web
