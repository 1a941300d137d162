// The web host's shared state and its router: one request (method, URL, session cookie, body) in,
// one Reply out. Every page only reads the server root; the host writes nothing there but its own
// account store, and takes none of the sync server's locks.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/accounts/routes.h"
#include "server/accounts/web_accounts.h"
#include "server/root/access.h"
#include "server/root/server_root.h"
#include "server/web/page.h"
#include "server/web/public_realm.h"
#include "server/web/router.h"

namespace tessal_server::web {

// Rows of a realm's changes on one page of it.
inline constexpr std::size_t kChangesPerPage = 100;
// Entries (files, and each subdirectory once) of one directory on one page of the tree.
inline constexpr std::size_t kTreeEntriesPerPage = 500;

// What authz.json says about non-public realms at one moment, read once per request.
struct ReadGate {
  // Why every non-public realm is hidden whatever the reader holds: the file is missing, cannot be
  // read, does not parse, changed while it was read, or settles nothing. Empty when it decides.
  std::string closed_because;
  Authz authz;
  bool closed() const { return !closed_because.empty(); }
};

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
                     const std::vector<std::string>& viewer_keys, const ReadGate& gate) const;

  // authz.json as it stands, read between two looks at its stamp: a file rewritten in place while
  // it is read counts as closed, never as open. A change of state (closed and why, or deciding
  // again) is said once on standard error.
  ReadGate read_gate() const;

  // The opened public realm, null when the realm is not public.
  Result<std::shared_ptr<const PublicRealm>> open_public_realm(std::string_view repo_id,
                                                               std::string_view realm_id) {
    return realms_.open(root_, repo_id, realm_id);
  }
  RealmCache::Counters realm_cache_counters() const { return realms_.counters(); }
  // Tests hold a realm's open where it starts.
  void set_realm_open_hook(std::function<void()> hook) { realms_.set_open_hook(std::move(hook)); }
  void set_realm_claim_hook(std::function<void()> hook) { realms_.set_claim_hook(std::move(hook)); }

 private:
  // What the route table hands a public page.
  struct RouteContext;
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
  // Verify key to account name, for the badges beside signers; empty without an account layer.
  std::shared_ptr<const accounts::AttributionCache::Names> attribution() const;
  // Whether the realm's realm.json says it is public (false when it cannot be read).
  bool realm_is_public(std::string_view repo_id, std::string_view realm_id) const;
  // The number of distinct record ids of a realm, kept while its record file is unchanged.
  Result<std::uint64_t> record_count(std::string_view repo_id, std::string_view realm_id);

  Result<Reply> index_page(const std::vector<std::string>& viewer_keys, const ReadGate& gate);
  Result<Reply> repo_page(const std::string& repo_id, const std::vector<std::string>& viewer_keys,
                          const ReadGate& gate);
  // One page of the realm's changes, newest first, `page_number` counted from 1.
  Result<Reply> realm_page(const std::string& repo_id, const std::string& realm_id,
                           std::uint64_t page_number);
  Result<Reply> private_realm_page(const std::string& repo_id, const std::string& realm_id);
  Result<Reply> change_page(const std::string& repo_id, const std::string& realm_id,
                            const std::string& change_id);
  // One page of one directory of the files at the realm's heads ("" is the root): its files and
  // subdirectories in path order, `page_number` counted from 1.
  Result<Reply> tree_page(const std::string& repo_id, const std::string& realm_id,
                          const std::string& dir, std::uint64_t page_number);
  Result<Reply> file_page(const std::string& repo_id, const std::string& realm_id,
                          const std::string& path);
  // The file at `path` as it stood once change `change_id` was made: what the operations of the
  // change and its ancestors, taken in record order, left there.
  Result<Reply> file_at_change_page(const std::string& repo_id, const std::string& realm_id,
                                    const std::string& change_id, const std::string& path);
  // The answer of a file page: the bytes of that version (checked against the hash its change
  // recorded), or the notice for a file too large to show inline.
  Result<Reply> file_answer(const PublicRealm& realm, const tessal_core::read::FoldedFile& file,
                            const std::string& path);
  Result<Reply> log_page(const std::string& repo_id, const std::string& realm_id);
  Result<Reply> log_json(const std::string& repo_id, const std::string& realm_id);
  // The record file's whole lines (up to its last line end) from byte `from` on, for a reader
  // that holds the bytes before it already, or all of them when `from` is none ("\n" when there
  // are none); 416 when no line ends at `from` (the file is shorter or was rewritten).
  Result<Reply> records(const std::string& repo_id, const std::string& realm_id,
                        std::optional<std::uint64_t> from);
  Reply well_known_page() const;

  RootView root_;
  std::unique_ptr<accounts::WebAccounts> accounts_;
  // The gate's state last said on standard error ("" while authz.json decides).
  mutable std::mutex gate_note_mutex_;
  mutable std::string gate_note_;
  RealmCache realms_;
  ContentCache contents_;
  struct CountEntry {
    std::uint64_t len = 0;
    unsigned __int128 mtime_nanos = 0;
    std::uint64_t count = 0;
  };
  std::mutex counts_mutex_;
  std::map<std::pair<std::string, std::string>, CountEntry> counts_;
};

// The 500 page of a failed handler: "error: " and the error's messages joined by ": ".
Reply error_page(const Error& error);

}  // namespace tessal_server::web
