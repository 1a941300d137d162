#include "server/web/web_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <unordered_set>
#include <variant>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/json/value.h"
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
std::string badge(const std::map<std::string, std::string>& attribution, const std::string& key) {
  auto it = attribution.find(key);
  if (it == attribution.end()) return {};
  return " <span class=\"kind\">" + escape(it->second) + "</span>";
}

std::string authority_cell(const std::optional<model::ReviewAuthorityAudit>& audit) {
  if (!audit) return "<span class=\"muted\">unreadable</span>";
  using Source = model::ReviewAuthoritySource;
  switch (audit->source) {
    case Source::RealmCreator:
      return "<span class=\"kind\">creator</span>";
    case Source::SignedReviewer:
      return "<span class=\"kind\">signed grant</span>";
    case Source::Revoked:
      return "<span class=\"muted\" title=\"" + escape(audit->reason) +
             "\">revoked before this decision</span>";
    case Source::NotRequired:
      return "<span class=\"muted\">\u2014</span>";
    default:
      return "<span class=\"muted\" title=\"" + escape(audit->reason) + "\">unverified here</span>";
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

Page error_page(const Error& error) {
  std::string body = "error: " + error.message();
  for (const std::string& cause : error.causes()) body += ": " + cause;
  return Page{500, kPlainText, std::move(body), {}};
}

std::vector<std::string> path_segments(std::string_view url) {
  std::string_view path = url.substr(0, url.find('?'));
  std::vector<std::string> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) out.push_back(percent_decode(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool WebHost::sends_hsts() const { return accounts_ && accounts_->https(); }

Page WebHost::handle_request(std::string_view method, std::string_view url,
                             const std::optional<std::string>& cookie, std::string_view body,
                             const accounts::RequestSource& source) {
  if (method == "HEAD") method = "GET";
  const std::size_t mark = url.find('?');
  const std::string_view query = mark == std::string_view::npos ? "" : url.substr(mark + 1);
  auto page = route(method, path_segments(url), query, cookie, body, source);
  if (!page.ok()) return error_page(page.error());
  return std::move(*page);
}

std::optional<std::string> WebHost::session_token(const std::optional<std::string>& cookie) {
  return accounts::session_token_from_cookie(cookie);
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

Result<Page> WebHost::account_route(std::string_view method, std::span<const std::string> segments,
                                    const std::optional<std::string>& cookie, std::string_view body,
                                    const accounts::RequestSource& source) {
  accounts::AccountReply reply =
      TRY(accounts::account_route(accounts_.get(), method, segments, cookie, body, source));
  Page page = reply.account_page ? Page::html("Account", account_page_body(reply.page_account))
                                 : Page{reply.status, reply.content_type, std::move(reply.body),
                                        std::move(reply.set_cookie)};
  // Account answers name the signed-in account and its keys: no cache keeps them.
  page.no_store = true;
  return page;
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

Result<Page> WebHost::route(std::string_view method, const std::vector<std::string>& segments,
                            std::string_view query, const std::optional<std::string>& cookie,
                            std::string_view body, const accounts::RequestSource& source) {
  const std::size_t n = segments.size();
  if (n > 0 && segments[0] == "account") {
    return account_route(method, std::span(segments).subspan(1), cookie, body, source);
  }
  if (method != "GET") return Page::not_found("no such page");
  const std::vector<std::string> keys = viewer_keys(method, cookie);
  if (n == 0) return index_page(keys, read_gate());
  if (n == 2 && segments[0] == ".well-known" && segments[1] == "tessal-remote-key") {
    return well_known_page();
  }
  if (n == 2 && segments[0] == "assets") {
    if (segments[1] == "tessal_wasm.js")
      return Page{200, kJavaScript, std::string(viewer_glue()), {}};
    if (segments[1] == "tessal_wasm_bg.wasm")
      return Page{200, kWasm, std::string(viewer_module()), {}};
  }
  if (segments[0] != "repo" || n < 2 || !valid_id(segments[1], "repo-")) {
    return Page::not_found("no such page");
  }
  const std::string& repo = segments[1];
  if (n == 2) return repo_page(repo, keys, read_gate());
  if (n < 4 || segments[2] != "realm" || !valid_id(segments[3], "realm-")) {
    return Page::not_found("no such page");
  }
  const std::string& realm = segments[3];
  enum class Route { kRealm, kTree, kLog, kLogJson, kRecords, kFile, kChange } which;
  if (n == 4) {
    which = Route::kRealm;
  } else if (segments[4] == "file") {
    which = Route::kFile;
  } else if (n == 6 && segments[4] == "change") {
    which = Route::kChange;
  } else if (n == 5 && segments[4] == "tree") {
    which = Route::kTree;
  } else if (n == 5 && segments[4] == "log") {
    which = Route::kLog;
  } else if (n == 5 && segments[4] == "log.json") {
    which = Route::kLogJson;
  } else if (n == 5 && segments[4] == "records") {
    which = Route::kRecords;
  } else {
    return Page::not_found("no such page");
  }
  auto dir = root_.files().stat(root_.realm_dir(repo, realm));
  if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir() ||
      !realm_visible(repo, realm, keys, read_gate())) {
    return Page::not_found("no such realm");
  }
  switch (which) {
    case Route::kRealm: {
      auto number = query_number(query, "page");
      if (!number.ok() || (*number && **number == 0)) {
        return Page{400, kPlainText, "page must be a page number from 1", {}};
      }
      return realm_page(repo, realm, number->value_or(1));
    }
    case Route::kTree:
      return tree_page(repo, realm);
    case Route::kLog:
      return log_page(repo, realm);
    case Route::kLogJson:
      return log_json(repo, realm);
    case Route::kRecords: {
      auto from = query_number(query, "from");
      if (!from.ok()) {
        return Page{400,
                    kPlainText,
                    "from must be a byte offset: the length of the record lines held already",
                    {}};
      }
      return *from ? records_after(repo, realm, **from) : records_page(repo, realm);
    }
    case Route::kChange:
      return change_page(repo, realm, segments[5]);
    case Route::kFile: {
      std::vector<std::string> rest(segments.begin() + 5, segments.end());
      return file_page(repo, realm, json::join(rest, "/"));
    }
  }
  return Page::not_found("no such page");
}

Result<Page> WebHost::index_page(const std::vector<std::string>& viewer_keys,
                                 const ReadGate& gate) {
  std::string body = "<h1>Repositories</h1>";
  if (accounts_) body += "<p><a href=\"/account\">account</a></p>";
  body += "<table><tr><th>Repository</th><th>Realms</th></tr>";
  for (const std::string& repo : TRY(repo_ids(root_))) {
    std::size_t visible = 0;
    for (const std::string& realm : TRY(realm_ids(root_, repo))) {
      if (realm_visible(repo, realm, viewer_keys, gate)) ++visible;
    }
    const std::string id = escape(repo);
    body += "<tr><td><a href=\"/repo/" + id + "\"><code>" + id + "</code></a></td><td>" +
            std::to_string(visible) + "</td></tr>";
  }
  body += "</table>";
  return Page::html("Tessal", body);
}

Result<Page> WebHost::repo_page(const std::string& repo_id,
                                const std::vector<std::string>& viewer_keys, const ReadGate& gate) {
  if (!repo_exists(root_, repo_id)) return Page::not_found("no such repository");
  const std::string repo = escape(repo_id);
  std::string body = "<h1><code>" + repo +
                     "</code></h1><table><tr><th>Realm</th><th>Kind</th><th>Records</th><th></th>"
                     "</tr>";
  for (const std::string& realm_id : TRY(realm_ids(root_, repo_id))) {
    if (!realm_visible(repo_id, realm_id, viewer_keys, gate)) continue;
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(root_, repo_id, realm_id));
    const std::uint64_t count = TRY(record_count(repo_id, realm_id));
    const bool is_public = intro.kind == model::RealmKind::Public;
    const std::string realm = escape(realm_id);
    const std::string label = is_public ? escape(intro.name ? *intro.name : realm_id)
                                        : "<code>" + escape(short_id(realm_id)) + "</code>";
    body += "<tr><td><a href=\"/repo/" + repo + "/realm/" + realm + "\">" + label +
            "</a></td><td><span class=\"kind\">" + (is_public ? "public" : "private") +
            "</span></td><td>" + std::to_string(count) + "</td><td><a href=\"/repo/" + repo +
            "/realm/" + realm + "/log\">transparency log</a></td></tr>";
  }
  body += "</table>";
  return Page::html(repo_id, body);
}

Result<Page> WebHost::realm_page(const std::string& repo_id, const std::string& realm_id,
                                 std::uint64_t page_number) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  const auto names = attribution();
  const std::string repo = escape(repo_id);
  const std::string realm_e = escape(realm_id);
  const std::string base = "/repo/" + repo + "/realm/" + realm_e;
  // Newest first, a page at a time: the page costs its rows, not the realm's history.
  const std::size_t total = realm->changes.size();
  const std::uint64_t skip = (page_number - 1) * kChangesPerPage;
  if (page_number > 1 && (page_number - 1 > total / kChangesPerPage || skip >= total)) {
    return Page::not_found("no such page of changes");
  }
  const std::size_t shown = std::min<std::size_t>(kChangesPerPage, total - skip);
  std::string body;
  body.reserve(256 * shown + 1024);
  body += "<h1>" + escape(realm->name) +
          " <span class=\"kind\">public</span></h1><p><a href=\"/repo/" + repo +
          "\">repository</a> \u00b7 <a href=\"" + base + "/tree\">files</a> \u00b7 <a href=\"" +
          base +
          "/log\">transparency log</a></p><h2>Changes</h2><table><tr><th>Change</th>"
          "<th>Message</th><th>Author</th><th>Date</th></tr>";
  const auto first = realm->changes.rbegin() + static_cast<std::ptrdiff_t>(skip);
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(shown); ++it) {
    const std::string id = encode_path_component(it->id);
    body += "<tr><td><a href=\"";
    body += base;
    body += "/change/";
    body += id;
    body += "\"><code>";
    body += escape(short_id(it->id));
    body += "</code></a></td><td>";
    body += escape(it->plaintext.message);
    body += "</td><td>";
    body += escape(it->author.name);
    body += badge(*names, it->author.verify_key);
    body += "</td><td class=\"muted\">";
    body += date(it->plaintext.recorded_at);
    body += "</td></tr>";
  }
  body += "</table>";
  const bool newer = page_number > 1;
  const bool older = skip + shown < total;
  if (newer || older) {
    body += "<p>";
    if (newer) {
      body +=
          "<a href=\"" + base + "?page=" + std::to_string(page_number - 1) + "\">newer changes</a>";
    }
    if (newer && older) body += " \u00b7 ";
    if (older) {
      body +=
          "<a href=\"" + base + "?page=" + std::to_string(page_number + 1) + "\">older changes</a>";
    }
    body += "</p>";
  }
  // The review records follow the newest changes only.
  if (!newer && !realm->reviews.empty()) {
    body +=
        "<h2>Review records</h2><table><tr><th>Kind</th><th>Author</th><th>Authority</th>"
        "<th>Date</th></tr>";
    for (const ReviewRow& row : realm->review_rows()) {
      body += "<tr><td><span class=\"kind\">" + escape(row.kind) + "</span></td><td>" +
              escape(row.author_name) + "</td><td>" + authority_cell(row.audit) +
              "</td><td class=\"muted\">" + date(row.created_at) + "</td></tr>";
    }
    body += "</table>";
  }
  return Page::html(realm->name, body);
}

Result<Page> WebHost::private_realm_page(const std::string& repo_id, const std::string& realm_id) {
  const std::uint64_t count = TRY(record_count(repo_id, realm_id));
  const std::size_t pushes = TRY(whole_log_entries(root_, repo_id, realm_id)).size();
  const std::string repo = escape(repo_id);
  std::string body = "<h1><code>" + escape(short_id(realm_id)) +
                     "</code> <span class=\"kind\">private</span></h1><p><a href=\"/repo/" + repo +
                     "\">repository</a></p><p>This realm is private. The host stores " +
                     std::to_string(count) + " encrypted record(s) it cannot read, and " +
                     std::to_string(pushes) + " push certificate(s) in the <a href=\"/repo/" +
                     repo + "/realm/" + escape(realm_id) +
                     "/log\">transparency log</a>. Names, paths, messages, and content exist only "
                     "for realm key holders \u2014 that is the boundary working.</p>";
  if (accounts_) {
    auto intro = read_realm_intro(root_, repo_id, realm_id);
    const std::string manifest = intro.ok() ? intro->sealed_manifest.value_or("") : "";
    body += viewer_block(repo_id, realm_id, manifest);
  }
  return Page::html("private realm", body);
}

Result<Page> WebHost::change_page(const std::string& repo_id, const std::string& realm_id,
                                  const std::string& change_id) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  auto pos = realm->positions.find(change_id);
  if (pos == realm->positions.end()) return Page::not_found("no such change");
  const RealmChange& change = realm->changes[pos->second];
  const std::string repo = escape(repo_id);
  const std::string realm_e = escape(realm_id);
  const std::string base = "/repo/" + repo + "/realm/" + realm_e;
  std::string body = "<h1>" + escape(change.plaintext.message) + "</h1><p><a href=\"" + base +
                     "\">" + escape(realm->name) + "</a></p><p class=\"muted\"><code>" +
                     escape(change.id) + "</code><br>" + escape(change.author.name) + " &lt;" +
                     escape(change.author.email) + "&gt; \u00b7 " +
                     date(change.plaintext.recorded_at) + "</p>";
  if (change.plaintext.parents) {
    for (const std::string& parent : *change.plaintext.parents) {
      body += "<p class=\"muted\">parent <a href=\"" + base + "/change/" +
              encode_path_component(parent) + "\"><code>" + escape(short_id(parent)) +
              "</code></a></p>";
    }
  }
  body += "<h2>Operations</h2><table><tr><th>Op</th><th>Path</th><th>Bytes</th></tr>";
  for (const model::ChangeOp& op : change.plaintext.ops) {
    if (const auto* put = std::get_if<model::PutFile>(&op)) {
      body += "<tr><td><span class=\"kind\">put</span></td><td><a href=\"" + base + "/file/" +
              encode_path(put->path) + "\">" + escape(put->path) + "</a></td><td>" +
              std::to_string(put->byte_len) + "</td></tr>";
    } else {
      body += "<tr><td><span class=\"kind\">delete</span></td><td>" +
              escape(std::get<model::DeleteFile>(op).path) + "</td><td></td></tr>";
    }
  }
  body += "</table>";
  return Page::html(change.plaintext.message, body);
}

Result<Page> WebHost::tree_page(const std::string& repo_id, const std::string& realm_id) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  const std::string repo = escape(repo_id);
  const std::string base = "/repo/" + repo + "/realm/" + escape(realm_id);
  std::string body = "<h1>" + escape(realm->name) + " \u2014 files</h1><p><a href=\"" + base +
                     "\">realm</a></p><table><tr><th>Path</th><th>Size</th><th>Last change</th>"
                     "</tr>";
  for (const auto& [path, file] : realm->files) {
    body += "<tr><td><a href=\"" + base + "/file/" + encode_path(path) + "\">" + escape(path) +
            "</a>" + (file.executable ? " <span class=\"kind\">exec</span>" : "") +
            "</td><td class=\"muted\">" + std::to_string(file.byte_len) + "</td><td><a href=\"" +
            base + "/change/" + encode_path_component(file.change_id) + "\"><code>" +
            escape(short_id(file.change_id)) + "</code></a></td></tr>";
  }
  body += "</table>";
  return Page::html(realm->name + " files", body);
}

Result<Page> WebHost::file_page(const std::string& repo_id, const std::string& realm_id,
                                const std::string& path) {
  std::shared_ptr<const PublicRealm> realm = TRY(open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(repo_id, realm_id);
  auto it = realm->files.find(path);
  if (it == realm->files.end()) return Page::not_found("no such file at the realm's heads");
  const tessal_core::read::FoldedFile& file = it->second;
  if (file.byte_len > kInlinePreviewLimit) {
    return Page{200,
                kPlainText,
                "file is " + std::to_string(file.byte_len) + " bytes, over this host's " +
                    std::to_string(kInlinePreviewLimit) +
                    "-byte inline-preview limit; clone the realm to read it",
                {}};
  }
  const std::string key =
      realm->segment_path.native() + '\n' + file.content_id + '\n' + file.plaintext_blake3;
  std::optional<ContentCache::Entry> entry = contents_.find(key);
  if (!entry) {
    auto record = TRY(realm->content_record(file.content_id));
    if (!record) return Error("content record missing");
    tessal_core::crypto::Bytes bytes = TRY(realm->content_bytes(*record, kInlinePreviewLimit));
    // A content record carries no signature of its own: the bytes are shown only when they are
    // the ones the signed change describes.
    if (tessal_core::crypto::blake3_hex(bytes) != file.plaintext_blake3) {
      return Error("content hash mismatch for " + path);
    }
    auto body = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    entry = ContentCache::Entry{body, json::is_valid_utf8(*body)};
    contents_.store(key, *entry);
  }
  Page page{200, entry->text ? kPlainText : kOctetStream, {}, {}};
  page.shared_body = std::move(entry->bytes);
  return page;
}

Result<Page> WebHost::log_page(const std::string& repo_id, const std::string& realm_id) {
  std::vector<tessal_sync::LogEntry> entries = TRY(whole_log_entries(root_, repo_id, realm_id));
  const bool chain_ok = tessal_sync::verify_log_chain(entries).ok();
  const auto names = attribution();
  const std::string repo = escape(repo_id);
  std::string body = "<h1>Transparency log <code>" + escape(short_id(realm_id)) +
                     "</code></h1><p><a href=\"/repo/" + repo +
                     "\">repository</a> \u00b7 <a href=\"/repo/" + repo + "/realm/" +
                     escape(realm_id) + "/log.json\">json</a></p><p>Chain verification: <strong>" +
                     (chain_ok ? "ok" : "FAILED") +
                     "</strong>. Compare the latest entry hash with the signed head your "
                     "<code>txq push</code> stored \u2014 a mismatch means this host "
                     "equivocates.</p><table><tr><th>#</th><th>Pushed</th><th>Records</th>"
                     "<th>Pusher key</th><th>Entry hash</th></tr>";
  for (const tessal_sync::LogEntry& entry : entries) {
    body += "<tr><td>" + std::to_string(entry.index) + "</td><td class=\"muted\">" +
            date(entry.cert.pushed_at) + "</td><td>" + std::to_string(entry.cert.records_added) +
            "</td><td><code>" + escape(short_id(entry.cert.pusher_verify_key)) + "</code>" +
            badge(*names, entry.cert.pusher_verify_key) + "</td><td><code>" +
            escape(short_id(entry.entry_blake3)) + "</code></td></tr>";
  }
  body += "</table>";
  return Page::html("transparency log", body);
}

Result<Page> WebHost::log_json(const std::string& repo_id, const std::string& realm_id) {
  std::vector<tessal_sync::LogEntry> entries = TRY(whole_log_entries(root_, repo_id, realm_id));
  json::Value out = json::Value::object();
  out.push("repo_id", repo_id);
  out.push("realm_id", realm_id);
  out.push("chain_ok", tessal_sync::verify_log_chain(entries).ok());
  json::Value list = json::Value::array();
  for (const tessal_sync::LogEntry& entry : entries) list.push(TRY(json::to_value(entry)));
  out.push("entries", std::move(list));
  return Page::json(out);
}

Result<Page> WebHost::records_page(const std::string& repo_id, const std::string& realm_id) {
  std::optional<FileInfo> info =
      TRY(root_.files().stat(root_.realm_segment_path(repo_id, realm_id)));
  const std::uint64_t len = info ? info->len : 0;
  std::string body;
  for (const RecordLine& line : TRY(record_lines_with_offsets(root_, repo_id, realm_id))) {
    if (line.offset >= len || torn_tail(line.line, line.offset, len)) break;
    body += line.line;
    body += '\n';
  }
  if (body.empty()) body = "\n";
  return Page{200, kPlainText, std::move(body), {}};
}

Result<std::optional<std::uint64_t>> query_number(std::string_view query, std::string_view name) {
  std::optional<std::uint64_t> found;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (!pair.starts_with(name) || pair.substr(name.size(), 1) != "=") continue;
    std::string_view digits = pair.substr(name.size() + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Error(std::string(name) + " is not a decimal number");
    }
    found = value;
  }
  return found;
}

Result<Page> WebHost::records_after(const std::string& repo_id, const std::string& realm_id,
                                    std::uint64_t from) {
  const fs::path path = root_.realm_segment_path(repo_id, realm_id);
  txq::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return txq::platform::file_error(txq::platform::FileOp::kOpen, path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return txq::platform::file_error(txq::platform::FileOp::kStat, path, errno);
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // The lines held end at `from` only when a line of the file ends there: a file that is shorter
  // or was rewritten since is fetched whole again.
  std::string tail;
  if (from == 0) {
    // Read from the start, as if a line had ended just before it.
    tail = "\n" + TRY(txq::platform::read_exact_at(fd.get(), 0, len)
                          .context("failed to read " + path.native()));
  } else if (from <= len) {
    tail = TRY(txq::platform::read_exact_at(fd.get(), from - 1, len - from + 1)
                   .context("failed to read " + path.native()));
  }
  if (tail.empty() || tail.front() != '\n') {
    return Page{416,
                kPlainText,
                "this realm's record file has no line ending at byte " + std::to_string(from) +
                    ": fetch the records whole",
                {}};
  }
  // Only whole lines: a push still appending leaves its last line for the next fetch.
  tail.erase(tail.rfind('\n') + 1);
  tail.erase(0, 1);
  return Page{200, kPlainText, std::move(tail), {}};
}

Page WebHost::well_known_page() const {
  std::optional<std::string> key = published_verify_key(root_);
  if (!key) return Page::not_found("this host has no sync identity yet");
  return Page::json(tessal_sync::WellKnownKey{*key});
}

}  // namespace tessal_server::web
