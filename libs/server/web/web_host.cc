#include "server/web/web_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/json/value.h"
#include "core/read/path_history.h"
#include "platform/fd.h"
#include "platform/os_error.h"
#include "server/accounts/routes.h"
#include "server/root/access.h"
#include "server/root/identity.h"
#include "server/root/realm_store.h"
#include "server/web/account_page.h"
#include "server/web/assets.h"
#include "server/web/viewer.h"
#include "sync/log_chain.h"

namespace tessal_server::web {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

namespace {

std::string short_id(std::string_view id) { return std::string(id.substr(0, 16)); }

// " <span class="kind">{name}</span>" for a signer the account layer knows, else nothing.
void badge(Html& html, const std::map<std::string, std::string>& attribution,
           const std::string& key) {
  auto it = attribution.find(key);
  if (it != attribution.end()) html.add(" <span class=\"kind\">{}</span>", it->second);
}

void authority_cell(Html& html, const std::optional<model::ReviewAuthorityAudit>& audit) {
  if (!audit) {
    html.add("<span class=\"muted\">unreadable</span>");
    return;
  }
  using Source = model::ReviewAuthoritySource;
  switch (audit->source) {
    case Source::RealmCreator:
      html.add("<span class=\"kind\">creator</span>");
      return;
    case Source::SignedReviewer:
      html.add("<span class=\"kind\">signed grant</span>");
      return;
    case Source::Revoked:
      html.add("<span class=\"muted\" title=\"{}\">revoked before this decision</span>",
               audit->reason);
      return;
    case Source::NotRequired:
      html.add("<span class=\"muted\">\u2014</span>");
      return;
    default:
      html.add("<span class=\"muted\" title=\"{}\">unverified here</span>", audit->reason);
      return;
  }
}

// The push log without an unfinished last entry: a push appends its entry after its records, and
// until the line is whole it is left out rather than failing every page that shows the log.
Result<std::vector<tessal_sync::LogEntry>> whole_log_entries(const RootView& root,
                                                             std::string_view repo_id,
                                                             std::string_view realm_id) {
  auto entries = log_entries(root, repo_id, realm_id);
  if (entries.ok()) return entries;
  auto text = root.files().read(root.realm_dir(repo_id, realm_id) / "log.jsonl");
  if (!text.ok() || text->empty() || text->back() == '\n') return entries;
  std::vector<tessal_sync::LogEntry> whole;
  std::string_view rest = std::string_view(*text).substr(0, text->rfind('\n') + 1);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (json::trim_white_space(line).empty()) continue;
    auto entry = json::from_str<tessal_sync::LogEntry>(line);
    if (!entry.ok()) return entries;  // damaged before its end: the log's own error
    whole.push_back(std::move(*entry));
  }
  return whole;
}

// Where the last whole line among the bytes [from, len) of the file ends, its "\n" included;
// `from` when no line ends there. Read backwards a piece at a time, so that only the last line's
// bytes are read however long the file. A file cut shorter meanwhile (a torn tail cut away) is
// searched as far as it still goes.
Result<std::uint64_t> whole_lines_end(int fd, const fs::path& path, std::uint64_t from,
                                      std::uint64_t len) {
  constexpr std::uint64_t kPiece = 64 << 10;
  std::string piece;
  for (std::uint64_t end = len; end > from;) {
    const std::uint64_t start = end - std::min(kPiece, end - from);
    piece.resize(end - start);
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n =
          ::pread(fd, piece.data() + got, piece.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return txq::platform::file_error(txq::platform::FileOp::kRead, path, errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::size_t nl = std::string_view(piece.data(), got).rfind('\n');
    if (nl != std::string_view::npos) return start + nl + 1;
    end = start;
  }
  return from;
}

// Who wrote a change: for one imported from another system, the author its origin names (the
// signer is whoever imported it).
tessal_core::model::Author written_by(const RealmChange& change) {
  if (const auto& origin = change.plaintext.origin) {
    return tessal_core::model::Author{origin->author_name, origin->author_email, std::string()};
  }
  return change.author;
}

// The change a file's "last change" names: the one that wrote its state, unless that is a merge
// that only kept what a parent held (a subtree merge puts every file again), as git's default
// history credits it. The realm's history is read only for files a merge wrote.
class FileCredit {
 public:
  explicit FileCredit(const PublicRealm& realm) : realm_(realm) {}

  std::string last_change(const std::string& path, const tessal_core::read::FoldedFile& file) {
    auto at = realm_.positions.find(file.change_id);
    if (at == realm_.positions.end()) return file.change_id;
    const auto& parents = realm_.changes[at->second].plaintext.parents;
    if (!parents || parents->size() < 2) return file.change_id;
    if (!history_) {
      entries_.reserve(realm_.changes.size());
      for (const RealmChange& change : realm_.changes) {
        entries_.push_back({change.id,
                            change.plaintext.parents ? &*change.plaintext.parents : nullptr,
                            &change.plaintext.ops});
      }
      history_.emplace(entries_);
    }
    return std::string(history_->last_change(path, file.change_id));
  }

 private:
  const PublicRealm& realm_;
  std::vector<tessal_core::read::PathHistoryEntry> entries_;
  std::optional<tessal_core::read::PathHistory> history_;
};

}  // namespace

std::optional<ContentCache::Entry> ContentCache::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void ContentCache::store(const std::string& key, Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_.contains(key) || entry.bytes->size() > kBudget) return;
  held_ += entry.bytes->size();
  order_.emplace_front(key, std::move(entry));
  index_.emplace(key, order_.begin());
  while (held_ > kBudget) {
    held_ -= order_.back().second.bytes->size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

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
  // The account routes answer the same in JSON, for their scripts.
  if (accounts_ && (segments.empty() || segments[0] != "account") &&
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

std::shared_ptr<const accounts::AttributionCache::Names> WebHost::attribution() const {
  // Without an account layer, or when the account files cannot be read: no badges.
  auto names = accounts_
                   ? accounts_->attribution()
                   : Result<std::shared_ptr<const accounts::AttributionCache::Names>>(nullptr);
  if (names.ok() && *names) return std::move(*names);
  return std::make_shared<const accounts::AttributionCache::Names>();
}

Result<Reply> WebHost::account_route(std::string_view method, std::span<const std::string> segments,
                                     const std::optional<std::string>& cookie,
                                     std::string_view body, const accounts::RequestSource& source) {
  Reply reply = TRY(accounts::account_route(accounts_.get(), &account_page, method, segments,
                                            cookie, body, source));
  // Account answers name the signed-in account and its keys: no cache keeps them.
  reply.no_store = true;
  reply.for_reader = true;
  return reply;
}

namespace {

// What tells one state of a file from another: a rewrite in place changes the length or the
// change time, a replacement the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The stamp of a file, or errno.
std::variant<FileStamp, int> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// Why authz.json settles nothing for readers, or nothing when it decides. Every state in which the
// sync server refuses to serve (missing, unreadable, invalid, gating nothing) closes the gate here.
std::string gate_closed_because(const RootView& root, Authz& out) {
  const fs::path path = root.root() / "authz.json";
  auto before = file_stamp(path);
  if (const int* err = std::get_if<int>(&before)) {
    if (*err == ENOENT) return "there is no authz.json in the server root";
    return "authz.json cannot be examined: " + txq::platform::errno_text(*err);
  }
  // Reading a FIFO or a directory would block or fail: only a regular file is read.
  if (!S_ISREG(std::get<FileStamp>(before).mode)) return "authz.json is not a regular file";
  auto authz = read_authz(root);
  if (!authz.ok()) {
    std::string why = "authz.json cannot be read or parsed: " + authz.error().message();
    for (const std::string& cause : authz.error().causes()) why += ": " + cause;
    return why;
  }
  auto after = file_stamp(path);
  if (!std::holds_alternative<FileStamp>(after) ||
      std::get<FileStamp>(after) != std::get<FileStamp>(before) || !*authz) {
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

bool WebHost::realm_visible(std::string_view repo_id, std::string_view realm_id,
                            const std::vector<std::string>& viewer_keys,
                            const ReadGate& gate) const {
  auto intro = read_realm_intro(root_, repo_id, realm_id);
  if (!intro.ok()) return false;
  if (intro->kind == model::RealmKind::Public) return true;
  if (gate.closed()) return false;
  if (authz_allows_read(gate.authz, realm_id, std::nullopt)) return true;
  for (const std::string& key : viewer_keys) {
    if (authz_allows_read(gate.authz, realm_id, key)) return true;
  }
  return false;
}

bool WebHost::realm_is_public(std::string_view repo_id, std::string_view realm_id) const {
  auto intro = read_realm_intro(root_, repo_id, realm_id);
  return intro.ok() && intro->kind == model::RealmKind::Public;
}

Result<std::uint64_t> WebHost::record_count(std::string_view repo_id, std::string_view realm_id) {
  std::optional<FileInfo> info =
      TRY(root_.files().stat(root_.realm_segment_path(repo_id, realm_id)));
  auto key = std::pair(std::string(repo_id), std::string(realm_id));
  if (info) {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    auto it = counts_.find(key);
    if (it != counts_.end() && it->second.len == info->len &&
        it->second.mtime_nanos == info->mtime_nanos) {
      return it->second.count;
    }
  }
  // The stamp was taken before the ids are read: a push that lands meanwhile leaves an older
  // stamp, and the next page counts again.
  std::uint64_t count = 0;
  if (auto ids = sorted_ids(root_, repo_id, realm_id); ids.ok()) {
    count = ids->size();
  } else {
    // The index refuses a segment whose last line is still being appended: the whole lines are
    // counted here, and anything else that does not parse is the page's error.
    const std::uint64_t len = info ? info->len : 0;
    auto lines = record_lines_with_offsets(root_, repo_id, realm_id);
    if (!lines.ok()) return std::move(ids).error();
    std::unordered_set<std::string> seen;
    for (const RecordLine& line : *lines) {
      if (line.offset >= len || torn_tail(line.line, line.offset, len)) break;
      auto record = model::parse_segment_line(line.line);
      if (!record.ok()) return std::move(ids).error();
      seen.insert(std::string(record->id()));
    }
    count = seen.size();
  }
  if (info) {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    counts_.insert_or_assign(std::move(key), CountEntry{info->len, info->mtime_nanos, count});
  }
  return count;
}

// The path's parameters and the query; for the pages that list or open realms, the reader's keys
// and authz.json as read once for this request.
struct WebHost::RouteContext {
  PathParams params;
  std::string_view query;
  std::vector<std::string> viewer_keys;
  ReadGate gate;
};

Result<Reply> WebHost::route(std::string_view method, const std::vector<std::string>& segments,
                             std::string_view query, const std::optional<std::string>& cookie,
                             std::string_view body, const accounts::RequestSource& source) {
  if (!segments.empty() && segments[0] == "account") {
    return account_route(method, std::span(segments).subspan(1), cookie, body, source);
  }
  // What the matcher settles before a handler runs. kRealm: the realm's directory exists and the
  // reader may see the realm; a realm it may not see is answered as one that does not exist.
  enum class Access { kAnyone, kReader, kRealm };
  using Handler = Result<Reply> (*)(WebHost&, const RouteContext&);
  struct Route {
    std::string_view pattern;
    Access access;
    Handler handler;
    bool opens_realm = false;  // the page opens a public realm on the host
  };
  static constexpr Route kRoutes[] = {
      {"/", Access::kReader,
       [](WebHost& host, const RouteContext& c) { return host.index_page(c.viewer_keys, c.gate); }},
      {"/.well-known/tessal-remote-key", Access::kAnyone,
       [](WebHost& host, const RouteContext&) -> Result<Reply> { return host.well_known_page(); }},
      {"/assets/tessal_wasm.js", Access::kAnyone,
       [](WebHost&, const RouteContext&) -> Result<Reply> {
         return Reply{200, kJavaScript, std::string(viewer_glue()), {}};
       }},
      {"/assets/tessal_wasm_bg.wasm", Access::kAnyone,
       [](WebHost&, const RouteContext&) -> Result<Reply> {
         return Reply{200, kWasm, std::string(viewer_module()), {}};
       }},
      {"/repo/:repo", Access::kReader,
       [](WebHost& host, const RouteContext& c) {
         return host.repo_page(c.params["repo"], c.viewer_keys, c.gate);
       }},
      {"/repo/:repo/realm/:realm", Access::kRealm,
       [](WebHost& host, const RouteContext& c) -> Result<Reply> {
         auto number = query_number(c.query, "page");
         if (!number.ok() || (*number && **number == 0)) {
           return Reply::text(400, "page must be a page number from 1");
         }
         return host.realm_page(c.params["repo"], c.params["realm"], number->value_or(1));
       },
       true},
      {"/repo/:repo/realm/:realm/tree/*dir", Access::kRealm,
       [](WebHost& host, const RouteContext& c) -> Result<Reply> {
         auto number = query_number(c.query, "page");
         if (!number.ok() || (*number && **number == 0)) {
           return Reply::text(400, "page must be a page number from 1");
         }
         return host.tree_page(c.params["repo"], c.params["realm"], c.params["dir"],
                               number->value_or(1));
       },
       true},
      {"/repo/:repo/realm/:realm/log", Access::kRealm,
       [](WebHost& host, const RouteContext& c) {
         return host.log_page(c.params["repo"], c.params["realm"]);
       }},
      {"/repo/:repo/realm/:realm/log.json", Access::kRealm,
       [](WebHost& host, const RouteContext& c) {
         return host.log_json(c.params["repo"], c.params["realm"]);
       }},
      {"/repo/:repo/realm/:realm/records", Access::kRealm,
       [](WebHost& host, const RouteContext& c) -> Result<Reply> {
         auto from = query_number(c.query, "from");
         if (!from.ok()) {
           return Reply::text(
               400, "from must be a byte offset: the length of the record lines held already");
         }
         return host.records(c.params["repo"], c.params["realm"], *from);
       }},
      {"/repo/:repo/realm/:realm/change/:change", Access::kRealm,
       [](WebHost& host, const RouteContext& c) {
         return host.change_page(c.params["repo"], c.params["realm"], c.params["change"]);
       },
       true},
      {"/repo/:repo/realm/:realm/change/:change/file/*path", Access::kRealm,
       [](WebHost& host, const RouteContext& c) {
         return host.file_at_change_page(c.params["repo"], c.params["realm"], c.params["change"],
                                         c.params["path"]);
       },
       true},
      {"/repo/:repo/realm/:realm/file/*path", Access::kRealm,
       [](WebHost& host, const RouteContext& c) {
         return host.file_page(c.params["repo"], c.params["realm"], c.params["path"]);
       },
       true},
  };
  if (method != "GET") return Reply::not_found("no such page");
  RouteContext context;
  context.query = query;
  for (const Route& r : kRoutes) {
    if (!match_path(r.pattern, segments, context.params)) continue;
    if (r.access != Access::kAnyone) context.viewer_keys = viewer_keys(method, cookie);
    if (r.access == Access::kRealm) {
      const std::string& repo = context.params["repo"];
      const std::string& realm = context.params["realm"];
      auto dir = root_.files().stat(root_.realm_dir(repo, realm));
      if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir()) {
        return Reply::not_found("no such realm");
      }
    }
    if (r.access != Access::kAnyone) context.gate = read_gate();
    if (r.access == Access::kRealm &&
        !realm_visible(context.params["repo"], context.params["realm"], context.viewer_keys,
                       context.gate)) {
      Reply hidden = Reply::not_found("no such realm");
      hidden.for_reader = accounts_ != nullptr;
      return hidden;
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
    if (r.opens_realm) {
      // While another request opens this realm (or the opens allowed at once run), this one
      // waits aside instead of holding a serving thread; else the open is this request's.
      if (auto busy = realms_.busy(root_, context.params["repo"], context.params["realm"])) {
        Reply waiting;
        waiting.wait_for = std::move(busy);
        return waiting;
      }
      claim.repo = context.params["repo"];
      claim.realm = context.params["realm"];
      claim.cache = &realms_;
    }
    Reply reply = TRY(r.handler(*this, context));
    // What the reader's keys decide: the realms the index and a repository's page count and
    // list, and everything of a realm that is not public (read gating may show it to this reader
    // alone). A public realm's pages are the same for everyone.
    if (accounts_ && r.access != Access::kAnyone) {
      reply.for_reader = r.access == Access::kReader ||
                         !realm_is_public(context.params["repo"], context.params["realm"]);
    }
    return reply;
  }
  return Reply::not_found("no such page");
}

Result<Reply> WebHost::index_page(const std::vector<std::string>& viewer_keys,
                                  const ReadGate& gate) {
  Html html;
  html.add("<h1>Repositories</h1>");
  if (accounts_) html.add("<p><a href=\"/account\">account</a></p>");
  html.add("<table><tr><th>Repository</th><th>Realms</th></tr>");
  for (const std::string& repo : TRY(repo_ids(root_))) {
    std::size_t visible = 0;
    for (const std::string& realm : TRY(realm_ids(root_, repo))) {
      if (realm_visible(repo, realm, viewer_keys, gate)) ++visible;
    }
    html.add("<tr><td><a href=\"{}\"><code>{}</code></a></td><td>{}</td></tr>", repo_href(repo),
             repo, visible);
  }
  html.add("</table>");
  return html_page("Tessal", html.str());
}

Result<Reply> WebHost::repo_page(const std::string& repo_id,
                                 const std::vector<std::string>& viewer_keys,
                                 const ReadGate& gate) {
  if (!repo_exists(root_, repo_id)) return Reply::not_found("no such repository");
  Html html;
  html.add(
      "<h1><code>{}</code></h1><table><tr><th>Realm</th><th>Kind</th><th>Records</th><th></th>"
      "</tr>",
      repo_id);
  for (const std::string& realm_id : TRY(realm_ids(root_, repo_id))) {
    if (!realm_visible(repo_id, realm_id, viewer_keys, gate)) continue;
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(root_, repo_id, realm_id));
    const std::uint64_t count = TRY(record_count(repo_id, realm_id));
    const bool is_public = intro.kind == model::RealmKind::Public;
    const std::string base = realm_href(repo_id, realm_id);
    html.add("<tr><td><a href=\"{}\">", base);
    if (is_public) {
      html.add("{}", intro.name ? *intro.name : realm_id);
    } else {
      html.add("<code>{}</code>", short_id(realm_id));
    }
    html.add(
        "</a></td><td><span class=\"kind\">{}</span></td><td>{}</td><td><a href=\"{}/log\">"
        "transparency log</a></td></tr>",
        is_public ? "public" : "private", count, base);
  }
  html.add("</table>");
  return html_page(repo_id, html.str());
}

Result<Reply> WebHost::realm_page(const std::string& repo_id, const std::string& realm_id,
                                  std::uint64_t page_number) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  const auto names = attribution();
  const std::string base = realm_href(repo_id, realm_id);
  // Newest first, a page at a time: the page costs its rows, not the realm's history.
  const std::size_t total = realm->changes.size();
  const std::uint64_t skip = (page_number - 1) * kChangesPerPage;
  if (page_number > 1 && (page_number - 1 > total / kChangesPerPage || skip >= total)) {
    return Reply::not_found("no such page of changes");
  }
  const std::size_t shown = std::min<std::size_t>(kChangesPerPage, total - skip);
  Html html;
  html.reserve(256 * shown + 1024);
  html.add(
      "<h1>{} <span class=\"kind\">public</span></h1><p><a href=\"{}\">repository</a> \u00b7 "
      "<a href=\"{}/tree\">files</a> \u00b7 <a href=\"{}/log\">transparency log</a></p>"
      "<h2>Changes</h2><table><tr><th>Change</th><th>Message</th><th>Author</th><th>Date</th>"
      "</tr>",
      realm->name, repo_href(repo_id), base, base);
  const auto first = realm->changes.rbegin() + static_cast<std::ptrdiff_t>(skip);
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(shown); ++it) {
    html.add("<tr><td><a href=\"{}/change/{}\"><code>{}</code></a></td><td>{}</td><td>{}", base,
             encode_path_component(it->id), short_id(it->id), it->plaintext.message,
             written_by(*it).name);
    badge(html, *names, it->author.verify_key);
    html.add("</td><td class=\"muted\">{}</td></tr>", date(it->plaintext.recorded_at));
  }
  html.add("</table>");
  const bool newer = page_number > 1;
  const bool older = skip + shown < total;
  if (newer || older) {
    html.add("<p>");
    if (newer) html.add("<a href=\"{}?page={}\">newer changes</a>", base, page_number - 1);
    if (newer && older) html.add(" \u00b7 ");
    if (older) html.add("<a href=\"{}?page={}\">older changes</a>", base, page_number + 1);
    html.add("</p>");
  }
  // The review records follow the newest changes only.
  if (!newer && !realm->reviews.empty()) {
    html.add(
        "<h2>Review records</h2><table><tr><th>Kind</th><th>Author</th><th>Authority</th>"
        "<th>Date</th></tr>");
    for (const ReviewRow& row : realm->review_rows()) {
      html.add("<tr><td><span class=\"kind\">{}</span></td><td>{}</td><td>", row.kind,
               row.author_name);
      authority_cell(html, row.audit);
      html.add("</td><td class=\"muted\">{}</td></tr>", date(row.created_at));
    }
    html.add("</table>");
  }
  return html_page(realm->name, html.str());
}

Result<Reply> WebHost::private_realm_page(const std::string& repo_id, const std::string& realm_id) {
  const std::uint64_t count = TRY(record_count(repo_id, realm_id));
  const std::size_t pushes = TRY(whole_log_entries(root_, repo_id, realm_id)).size();
  Html html;
  html.add(
      "<h1><code>{}</code> <span class=\"kind\">private</span></h1><p><a href=\"{}\">repository"
      "</a></p><p>This realm is private. The host stores {} encrypted record(s) it cannot read, "
      "and {} push certificate(s) in the <a href=\"{}/log\">transparency log</a>. Names, paths, "
      "messages, and content exist only for realm key holders \u2014 that is the boundary "
      "working.</p>",
      short_id(realm_id), repo_href(repo_id), count, pushes, realm_href(repo_id, realm_id));
  if (accounts_) {
    auto intro = read_realm_intro(root_, repo_id, realm_id);
    const std::string manifest = intro.ok() ? intro->sealed_manifest.value_or("") : "";
    html.add("{}", raw(viewer_block(repo_id, realm_id, manifest)));
  }
  return html_page("private realm", html.str());
}

Result<Reply> WebHost::change_page(const std::string& repo_id, const std::string& realm_id,
                                   const std::string& change_id) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  auto pos = realm->positions.find(change_id);
  if (pos == realm->positions.end()) return Reply::not_found("no such change");
  const RealmChange& change = realm->changes[pos->second];
  const std::string base = realm_href(repo_id, realm_id);
  Html html;
  html.add(
      "<h1>{}</h1><p><a href=\"{}\">{}</a></p><p class=\"muted\"><code>{}</code><br>{} &lt;{}&gt; "
      "\u00b7 {}",
      change.plaintext.message, base, realm->name, change.id, written_by(change).name,
      written_by(change).email, date(change.plaintext.recorded_at));
  if (const auto& origin = change.plaintext.origin) {
    html.add("<br>imported from {} commit <code>{}</code>, signed by {} &lt;{}&gt;", origin->system,
             origin->commit, change.author.name, change.author.email);
  }
  html.add("</p>");
  if (change.plaintext.parents) {
    for (const std::string& parent : *change.plaintext.parents) {
      html.add("<p class=\"muted\">parent <a href=\"{}/change/{}\"><code>{}</code></a></p>", base,
               encode_path_component(parent), short_id(parent));
    }
  }
  html.add("<h2>Operations</h2><table><tr><th>Op</th><th>Path</th><th>Bytes</th></tr>");
  for (const model::ChangeOp& op : change.plaintext.ops) {
    if (const auto* put = std::get_if<model::PutFile>(&op)) {
      html.add(
          "<tr><td><span class=\"kind\">put</span></td><td><a href=\"{}/change/{}/file/{}\">{}"
          "</a></td><td>{}</td></tr>",
          base, encode_path_component(change.id), encode_path(put->path), put->path, put->byte_len);
    } else {
      html.add("<tr><td><span class=\"kind\">delete</span></td><td>{}</td><td></td></tr>",
               std::get<model::DeleteFile>(op).path);
    }
  }
  html.add("</table>");
  return html_page(change.plaintext.message, html.str());
}

Result<Reply> WebHost::tree_page(const std::string& repo_id, const std::string& realm_id,
                                 const std::string& dir, std::uint64_t page_number) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  const std::string base = realm_href(repo_id, realm_id);
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  const auto& files = realm->files;
  // The directory's own entries come from the sorted paths under its prefix; a subdirectory is
  // listed once and its paths are stepped over in one search ("0" is the byte after "/"), so a
  // page costs the entries of this directory up to it, not the realm's whole tree.
  const std::uint64_t skip = (page_number - 1) * kTreeEntriesPerPage;
  std::uint64_t seen = 0;
  bool more = false;
  FileCredit credit(*realm);
  Html rows;
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
    const std::string_view name = std::string_view(it->first).substr(prefix.size());
    const std::size_t slash = name.find('/');
    const std::string sub = slash == std::string_view::npos
                                ? std::string()
                                : it->first.substr(0, prefix.size() + slash);
    const auto next = sub.empty() ? std::next(it) : files.lower_bound(sub + '0');
    if (seen >= skip + kTreeEntriesPerPage) {
      more = true;
      break;
    }
    if (seen++ >= skip) {
      if (!sub.empty()) {
        rows.add(
            "<tr><td><a href=\"{}/tree/{}\">{}/</a></td><td class=\"muted\"></td><td></td></tr>",
            base, encode_path(sub), name.substr(0, slash));
      } else {
        const tessal_core::read::FoldedFile& file = it->second;
        rows.add("<tr><td><a href=\"{}/file/{}\">{}</a>", base, encode_path(it->first), name);
        if (file.executable) rows.add(" <span class=\"kind\">exec</span>");
        rows.add(
            "</td><td class=\"muted\">{}</td><td><a href=\"{}/change/{}\"><code>{}</code></a>"
            "</td></tr>",
            file.byte_len, base, encode_path_component(credit.last_change(it->first, file)),
            short_id(credit.last_change(it->first, file)));
      }
    }
    it = next;
  }
  if (!dir.empty() && seen == 0) return Reply::not_found("no such directory at the realm's heads");
  if (page_number > 1 && seen <= skip) return Reply::not_found("no such page of files");

  Html html;
  html.add("<h1>{} \u2014 files</h1><p><a href=\"{}\">realm</a>", realm->name, base);
  if (!dir.empty()) {
    // The way back up: each ancestor of the directory, from the root.
    html.add(" \u00b7 <a href=\"{}/tree\">files</a>", base);
    for (std::size_t at = 0; at <= dir.size();) {
      std::size_t end = dir.find('/', at);
      if (end == std::string::npos) end = dir.size();
      const std::string_view part = std::string_view(dir).substr(at, end - at);
      if (end == dir.size()) {
        html.add(" / {}", part);
      } else {
        html.add(" / <a href=\"{}/tree/{}\">{}</a>", base, encode_path(dir.substr(0, end)), part);
      }
      at = end + 1;
    }
  }
  html.add("</p><table><tr><th>Path</th><th>Size</th><th>Last change</th></tr>{}</table>",
           raw(rows.str()));
  const bool earlier = page_number > 1;
  if (earlier || more) {
    const std::string here = base + "/tree" + (dir.empty() ? "" : "/" + encode_path(dir));
    html.add("<p>");
    if (earlier) html.add("<a href=\"{}?page={}\">previous files</a>", here, page_number - 1);
    if (earlier && more) html.add(" \u00b7 ");
    if (more) html.add("<a href=\"{}?page={}\">more files</a>", here, page_number + 1);
    html.add("</p>");
  }
  return html_page(realm->name + " files" + (dir.empty() ? "" : ": " + dir), html.str());
}

Result<Reply> WebHost::file_page(const std::string& repo_id, const std::string& realm_id,
                                 const std::string& path) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  auto it = realm->files.find(path);
  if (it == realm->files.end()) return Reply::not_found("no such file at the realm's heads");
  return file_answer(*realm, it->second, path);
}

namespace {

// The version of `path` once the change at `at` (of realm.changes) was made: the last operation on
// the path among the change and its ancestors in record order, as the files at the heads are
// folded; none when that operation deletes it or there is none. The ancestry is walked from the
// latest change down, so while every change names only earlier ones as parents, the first change
// met that touches the path is the answer: a page costs the changes since the file was last
// written, not the realm's history.
std::optional<tessal_core::read::FoldedFile> file_at(const PublicRealm& realm, std::size_t at,
                                                     std::string_view path) {
  std::vector<bool> seen(realm.changes.size(), false);
  std::priority_queue<std::size_t> next;
  next.push(at);
  seen[at] = true;
  std::optional<std::size_t> found;
  std::optional<tessal_core::read::FoldedFile> file;
  while (!next.empty()) {
    const std::size_t i = next.top();
    next.pop();
    const RealmChange& change = realm.changes[i];
    if (!found || i > *found) {
      bool touched = false;
      std::optional<tessal_core::read::FoldedFile> last;
      for (const model::ChangeOp& op : change.plaintext.ops) {
        if (const auto* put = std::get_if<model::PutFile>(&op); put && put->path == path) {
          touched = true;
          last = tessal_core::read::FoldedFile{put->content_id, put->plaintext_blake3,
                                               put->byte_len, put->executable, change.id};
        } else if (const auto* del = std::get_if<model::DeleteFile>(&op);
                   del && del->path == path) {
          touched = true;
          last.reset();
        }
      }
      if (touched) {
        found = i;
        file = std::move(last);
        if (realm.appendable) break;
      }
    }
    auto visit = [&](std::size_t parent) {
      if (parent < seen.size() && !seen[parent]) {
        seen[parent] = true;
        next.push(parent);
      }
    };
    if (change.plaintext.parents) {
      for (const std::string& parent : *change.plaintext.parents) {
        if (auto p = realm.positions.find(parent); p != realm.positions.end()) visit(p->second);
      }
    } else if (i > 0) {
      visit(i - 1);
    }
  }
  return file;
}

}  // namespace

Result<Reply> WebHost::file_at_change_page(const std::string& repo_id, const std::string& realm_id,
                                           const std::string& change_id, const std::string& path) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  auto pos = realm->positions.find(change_id);
  if (pos == realm->positions.end()) return Reply::not_found("no such change");
  std::optional<tessal_core::read::FoldedFile> file = file_at(*realm, pos->second, path);
  if (!file) return Reply::not_found("no such file at that change");
  return file_answer(*realm, *file, path);
}

Result<Reply> WebHost::file_answer(const PublicRealm& realm,
                                   const tessal_core::read::FoldedFile& file,
                                   const std::string& path) {
  if (file.byte_len > kInlinePreviewLimit) {
    return Reply{200,
                 kPlainText,
                 "file is " + std::to_string(file.byte_len) + " bytes, over this host's " +
                     std::to_string(kInlinePreviewLimit) +
                     "-byte inline-preview limit; clone the realm to read it",
                 {}};
  }
  const std::string key =
      realm.segment_path.native() + '\n' + file.content_id + '\n' + file.plaintext_blake3;
  std::optional<ContentCache::Entry> entry = contents_.find(key);
  if (!entry) {
    auto record = TRY(realm.content_record(file.content_id));
    if (!record) return Error("content record missing");
    tessal_core::crypto::Bytes bytes = TRY(realm.content_bytes(*record, kInlinePreviewLimit));
    // A content record carries no signature of its own: the bytes are shown only when they are
    // the ones the signed change describes.
    if (tessal_core::crypto::blake3_hex(bytes) != file.plaintext_blake3) {
      return Error("content hash mismatch for " + path);
    }
    auto body = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    entry = ContentCache::Entry{body, json::is_valid_utf8(*body)};
    contents_.store(key, *entry);
  }
  Reply page{200, entry->text ? kPlainText : kOctetStream, {}, {}};
  page.shared_body = std::move(entry->bytes);
  return page;
}

Result<Reply> WebHost::log_page(const std::string& repo_id, const std::string& realm_id) {
  std::vector<tessal_sync::LogEntry> entries = TRY(whole_log_entries(root_, repo_id, realm_id));
  const bool chain_ok = tessal_sync::verify_log_chain(entries).ok();
  const auto names = attribution();
  Html html;
  html.add(
      "<h1>Transparency log <code>{}</code></h1><p><a href=\"{}\">repository</a> \u00b7 <a "
      "href=\"{}/log.json\">json</a></p><p>Chain verification: <strong>{}</strong>. Compare the "
      "latest entry hash with the signed head your <code>txq push</code> stored \u2014 a mismatch "
      "means this host equivocates.</p><table><tr><th>#</th><th>Pushed</th><th>Records</th>"
      "<th>Pusher key</th><th>Entry hash</th></tr>",
      short_id(realm_id), repo_href(repo_id), realm_href(repo_id, realm_id),
      chain_ok ? "ok" : "FAILED");
  for (const tessal_sync::LogEntry& entry : entries) {
    html.add("<tr><td>{}</td><td class=\"muted\">{}</td><td>{}</td><td><code>{}</code>",
             entry.index, date(entry.cert.pushed_at), entry.cert.records_added,
             short_id(entry.cert.pusher_verify_key));
    badge(html, *names, entry.cert.pusher_verify_key);
    html.add("</td><td><code>{}</code></td></tr>", short_id(entry.entry_blake3));
  }
  html.add("</table>");
  return html_page("transparency log", html.str());
}

Result<Reply> WebHost::log_json(const std::string& repo_id, const std::string& realm_id) {
  std::vector<tessal_sync::LogEntry> entries = TRY(whole_log_entries(root_, repo_id, realm_id));
  json::Value out = json::Value::object();
  out.push("repo_id", repo_id);
  out.push("realm_id", realm_id);
  out.push("chain_ok", tessal_sync::verify_log_chain(entries).ok());
  json::Value list = json::Value::array();
  for (const tessal_sync::LogEntry& entry : entries) list.push(TRY(json::to_value(entry)));
  out.push("entries", std::move(list));
  return Reply::json(out);
}

Result<Reply> WebHost::records(const std::string& repo_id, const std::string& realm_id,
                               std::optional<std::uint64_t> from) {
  const fs::path path = root_.realm_segment_path(repo_id, realm_id);
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0 && errno != ENOENT) {
    return txq::platform::file_error(txq::platform::FileOp::kOpen, path, errno);
  }
  auto fd = std::make_shared<txq::platform::UniqueFd>(opened);
  std::uint64_t len = 0;  // a realm with no records yet has no record file
  if (*fd) {
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
      return txq::platform::file_error(txq::platform::FileOp::kStat, path, errno);
    }
    len = static_cast<std::uint64_t>(st.st_size);
  }
  // The lines held end at `from` only when a line of the file ends there: a file that is shorter
  // or was rewritten since is fetched whole again. The start counts as a line end.
  const std::uint64_t start = from.value_or(0);
  bool line_ends = start == 0;
  if (start > 0 && start <= len) {
    // A file cut shorter since its length was taken has no line end there either.
    char before = 0;
    ssize_t n;
    do {
      n = ::pread(fd->get(), &before, 1, static_cast<off_t>(start - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return txq::platform::file_error(txq::platform::FileOp::kRead, path, errno);
    line_ends = n == 1 && before == '\n';
  }
  if (!line_ends) {
    return Reply{416,
                 kPlainText,
                 "this realm's record file has no line ending at byte " + std::to_string(start) +
                     ": fetch the records whole",
                 {}};
  }
  // Only whole lines of the file as it stood when opened: a push still appending leaves its last
  // line for the next fetch, and what it appends while this answer is sent is not part of it.
  // Only the bytes after the last line end are read here; the lines themselves go out from the
  // file as they are sent.
  const std::uint64_t end = TRY(whole_lines_end(fd->get(), path, start, len));
  Reply reply{200, kPlainText, {}, {}};
  if (end > start) {
    reply.file_body = txq::platform::FileRange{std::move(fd), start, end - start};
  } else if (!from) {
    reply.body = "\n";
  }
  return reply;
}

Reply WebHost::well_known_page() const {
  std::optional<std::string> key = published_verify_key(root_);
  if (!key) return Reply::not_found("this host has no sync identity yet");
  auto value = json::to_value(tessal_sync::WellKnownKey{*key});
  return value.ok() ? Reply::json(*value) : Reply{200, kJson, {}, {}};
}

}  // namespace tessal_server::web
