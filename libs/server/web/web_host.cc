#include "server/web/web_host.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "server/accounts/routes.h"
#include "server/root/access.h"
#include "server/root/layout.h"
#include "server/root/realm_store.h"
#include "server/web/account_page.h"
#include "server/web/kept_realm.h"

namespace tessal_server::web {

namespace model = tessal_core::model;

Reply error_page(const Error& error) {
  std::string body = "error: " + error.message();
  for (const std::string& cause : error.causes()) body += ": " + cause;
  return Reply{500, kPlainText, std::move(body), {}};
}

bool WebHost::sends_hsts() const { return accounts_ && accounts_->https(); }

Reply WebHost::handle_request(std::string_view method, std::string_view url,
                              const std::optional<std::string>& cookie, std::string_view body,
                              const accounts::RequestSource& source) {
  if (method == "HEAD") method = "GET";
  const std::size_t mark = url.find('?');
  const std::string_view query = mark == std::string_view::npos ? "" : url.substr(mark + 1);
  const std::vector<std::string> segments = path_segments(url);
  // A second session cookie is one this host did not set: no page is drawn for either session.
  // The account routes answer the same in JSON, for their scripts; the account page, which a
  // person opens, as text.
  const bool account_call = !segments.empty() && segments[0] == "account" && segments.size() > 1;
  if (accounts_ && !account_call &&
      accounts::session_cookie_values(cookie, accounts_->https()).size() > 1) {
    return Reply::text(400, std::string(accounts::kTwoSessionCookies));
  }
  auto page = route(method, segments, query, cookie, body, source);
  if (!page.ok()) return error_page(page.error());
  return std::move(*page);
}

std::optional<std::string> WebHost::session_token(const std::optional<std::string>& cookie) const {
  return accounts::session_token_from_cookie(cookie, accounts_ && accounts_->https());
}

std::vector<std::string> WebHost::viewer_keys(std::string_view method,
                                              const std::optional<std::string>& cookie) const {
  if (!accounts_ || method != "GET") return {};
  std::optional<std::string> token = session_token(cookie);
  std::optional<std::string> account_id = token ? accounts_->session_account(*token) : std::nullopt;
  if (!account_id) return {};
  // Any failure on the way (the file gone, unreadable, garbage) leaves the reader signed out.
  auto account = accounts_->store().load(*account_id);
  if (!account.ok() || !*account) return {};
  std::vector<std::string> keys;
  for (const accounts::LinkedKey& k : (*account)->linked_keys) keys.push_back(k.verify_key);
  return keys;
}

Result<Reply> WebHost::account_route(std::string_view method, std::span<const std::string> segments,
                                     const std::optional<std::string>& cookie,
                                     std::string_view body, const accounts::RequestSource& source) {
  auto draw = [this](const std::optional<accounts::Account>& account, std::string_view tag) {
    return account_page(account, account ? granted_realms(root_, *account) : GrantedRealms(), tag);
  };
  Reply reply =
      TRY(accounts::account_route(accounts_.get(), draw, method, segments, cookie, body, source));
  // Account answers name the signed-in account and its keys: no cache keeps them.
  reply.no_store = true;
  reply.for_reader = true;
  return reply;
}

namespace {

// Why authz.json settles nothing for readers, or nothing when it decides. Every state in which the
// sync server refuses to serve (missing, unreadable, invalid, gating nothing) closes the gate here.
std::string gate_closed_because(const RootView& root, Authz& out) {
  const fs::path path = root.root_file(kAuthzFileName);
  auto before = root.files().stat(path);
  if (!before.ok()) return "authz.json cannot be examined: " + before.error().message();
  if (!*before) return "there is no authz.json in the server root";
  // Reading a FIFO or a directory would block or fail: only a regular file is read.
  if ((*before)->kind != FileInfo::Kind::kRegular) return "authz.json is not a regular file";
  auto authz = read_authz(root);
  if (!authz.ok()) {
    std::string why = "authz.json cannot be read or parsed: " + authz.error().message();
    for (const std::string& cause : authz.error().causes()) why += ": " + cause;
    return why;
  }
  // A rewrite in place changes the length or the change time, a replacement the inode.
  auto after = root.files().stat(path);
  if (!after.ok() || *after != *before || !*authz) {
    return "authz.json changed while it was read";
  }
  if (!(*authz)->open && (*authz)->push.empty() && (*authz)->read.empty()) {
    return "authz.json gates nothing (no push or read entries and no \"open\": true)";
  }
  out = std::move(**authz);
  return {};
}

}  // namespace

ReadGate WebHost::read_gate() const {
  ReadGate gate;
  gate.closed_because = gate_closed_because(root_, gate.authz);
  std::lock_guard<std::mutex> lock(gate_note_mutex_);
  if (gate.closed_because != gate_note_) {
    gate_note_ = gate.closed_because;
    std::string line = gate.closed()
                           ? "txq-web: every private realm is hidden: " + gate.closed_because +
                                 ". The sync server refuses to serve in this state; fix "
                                 "authz.json.\n"
                           : "txq-web: authz.json decides again who reads private realms.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return gate;
}

void WebHost::take_up_kept_realms() {
  caches_.realms.start_keeper();
  auto repos = repo_ids(root_);
  if (!repos.ok()) return;
  for (const std::string& repo : *repos) {
    auto realms = realm_ids(root_, repo);
    if (!realms.ok()) continue;
    for (const std::string& realm : *realms) {
      auto kept = root_.files().stat(root_.realm_dir(repo, realm) / fs::path(kKeptRealmFile));
      if (!kept.ok() || !kept->has_value()) continue;
      auto opened = caches_.realms.open(root_, repo, realm);
      if (!opened.ok() || !*opened) continue;
      const ChangeList& changes = (*opened)->changes;
      for (std::size_t n = 0; n < kChangesPerPage && n < changes.size(); ++n) {
        (void)changes[changes.size() - 1 - n];
      }
    }
  }
}

bool WebHost::realm_is_public(std::string_view repo_id, std::string_view realm_id) const {
  auto intro = read_realm_intro(root_, repo_id, realm_id);
  return intro.ok() && intro->kind == model::RealmKind::Public;
}

namespace {

using PageHandler = Result<Reply> (*)(PageContext&);

// Every page outside /account; methods but GET (and HEAD, answered as GET) reach none of them.
constexpr Route<PageHandler> kPageRoutes[] = {
    {"GET", "/", Access::kReader, false, &index_page},
    {"GET", "/.well-known/tessal-remote-key", Access::kAnyone, false, &well_known_page},
    {"GET", "/assets/tessal_wasm.js", Access::kAnyone, false, &viewer_glue_asset},
    {"GET", "/assets/tessal_wasm_bg.wasm", Access::kAnyone, false, &viewer_module_asset},
    {"GET", "/assets/:name", Access::kAnyone, false, &hashed_asset},
    {"GET", "/repo/:repo", Access::kReader, false, &repo_page},
    {"GET", "/repo/:repo/realm/:realm", Access::kOpenRealm, false, &realm_page},
    {"GET", "/repo/:repo/realm/:realm/tree/*dir", Access::kOpenRealm, false, &tree_page},
    {"GET", "/repo/:repo/realm/:realm/log", Access::kRealm, false, &log_page},
    {"GET", "/repo/:repo/realm/:realm/log.json", Access::kRealm, false, &log_json},
    {"GET", "/repo/:repo/realm/:realm/records", Access::kRealm, false, &records},
    {"GET", "/repo/:repo/realm/:realm/change/:change", Access::kOpenRealm, false, &change_page},
    {"GET", "/repo/:repo/realm/:realm/change/:change/file/*path", Access::kOpenRealm, false,
     &file_at_change_page},
    {"GET", "/repo/:repo/realm/:realm/file/*path", Access::kOpenRealm, false, &file_page},
};

}  // namespace

Result<Reply> WebHost::route(std::string_view method, const std::vector<std::string>& segments,
                             std::string_view query, const std::optional<std::string>& cookie,
                             std::string_view body, const accounts::RequestSource& source) {
  if (!segments.empty() && segments[0] == "account") {
    return account_route(method, std::span(segments).subspan(1), cookie, body, source);
  }
  const RealmCache::PageMark page(caches_.realms);
  PageContext context(root_, caches_, accounts_.get());
  context.query = query;
  const Route<PageHandler>* r =
      find_route<PageHandler>(kPageRoutes, method, segments, context.params);
  if (r == nullptr) {
    Reply none = Reply::not_found("no such page");
    return method == "GET" ? not_found_page(context, std::move(none), false) : none;
  }
  // What a browser is sent to answers a missing thing with a page and the way back; what the
  // viewer's scripts and the sync client fetch keeps its plain-text answer.
  const bool draws_page = r->handler != &well_known_page && r->handler != &log_json &&
                          r->handler != &records && r->handler != &viewer_glue_asset &&
                          r->handler != &viewer_module_asset;
  auto missing = [&](Reply text, bool realm_shown) {
    return draws_page ? not_found_page(context, std::move(text), realm_shown) : text;
  };
  const bool in_realm = r->access == Access::kRealm || r->access == Access::kOpenRealm;
  const std::string& repo = context.params["repo"];
  const std::string& realm = context.params["realm"];
  if (r->access != Access::kAnyone) context.viewer_keys = viewer_keys(method, cookie);
  if (in_realm) {
    auto dir = root_.files().stat(root_.realm_dir(repo, realm));
    if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir()) {
      return missing(Reply::not_found("no such realm"), false);
    }
  }
  if (r->access != Access::kAnyone) context.gate = read_gate();
  if (in_realm && !context.realm_visible(repo, realm)) {
    Reply hidden = Reply::not_found("no such realm");
    hidden.for_reader = accounts_ != nullptr;
    return missing(std::move(hidden), false);
  }
  // Gives up, once the page is made, a claim on the realm's open the page did not use.
  struct ClaimRelease {
    RealmCache* cache = nullptr;
    std::string repo;
    std::string realm;
    ~ClaimRelease() {
      if (cache) cache->release_claim(repo, realm);
    }
  } claim;
  if (r->access == Access::kOpenRealm) {
    // While another request opens this realm (or the opens allowed at once run), this one
    // waits aside instead of holding a serving thread; else the open is this request's.
    if (auto busy = caches_.realms.busy(root_, repo, realm)) {
      Reply waiting;
      waiting.wait_for = std::move(busy);
      return waiting;
    }
    claim.repo = repo;
    claim.realm = realm;
    claim.cache = &caches_.realms;
  }
  Reply reply = TRY(r->handler(context));
  if (reply.status == 404 && reply.content_type == kPlainText) {
    reply = missing(std::move(reply), in_realm);
  }
  // What the reader's keys decide: the realms the index and a repository's page count and
  // list, and everything of a realm that is not public (read gating may show it to this reader
  // alone). A public realm's pages are the same for everyone.
  if (accounts_ && r->access != Access::kAnyone) {
    reply.for_reader = !in_realm || !realm_is_public(repo, realm);
  }
  return reply;
}

}  // namespace tessal_server::web
