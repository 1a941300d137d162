#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/text.h"
#include "core/json/value.h"
#include "platform/fd.h"
#include "platform/os_error.h"
#include "server/root/claims.h"
#include "server/root/identity.h"
#include "server/root/realm_store.h"
#include "server/web/asset_names.h"
#include "server/web/assets.h"
#include "server/web/pages.h"
#include "server/web/router.h"
#include "server/web/viewer.h"
#include "sync/log_chain.h"

namespace tessal_server::web {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

std::string short_id(std::string_view id) { return std::string(id.substr(0, 16)); }

void badge(Html& html, const std::map<std::string, std::string>& attribution,
           const std::string& key) {
  auto it = attribution.find(key);
  if (it != attribution.end()) html.add(" <span class=\"kind\">{}</span>", it->second);
}

std::optional<std::string> public_realm_name(const RootView& root, std::string_view repo_id,
                                             std::string_view realm_id) {
  auto intro = read_realm_intro(root, repo_id, realm_id);
  if (!intro.ok() || intro->kind != model::RealmKind::Public) return std::nullopt;
  return intro->name;
}

Html realm_title(const RootView& root, std::string_view repo_id, std::string_view realm_id) {
  Html html;
  if (std::optional<std::string> name = public_realm_name(root, repo_id, realm_id)) {
    html.add("{}", *name);
  } else {
    html.add("<code class=\"id\">{}</code>", realm_id);
  }
  return html;
}

std::optional<std::uint64_t> page_asked(std::string_view query) {
  auto number = query_number(query, "page");
  if (!number.ok() || (*number && **number == 0)) return std::nullopt;
  return number->value_or(1);
}

Reply bad_page_asked() { return Reply::text(400, "page must be a page number from 1"); }

void paging_links(Html& html, const std::string& here, std::uint64_t page, std::uint64_t last,
                  std::string_view things) {
  if (last <= 1) return;
  html.add("<p class=\"paging\">");
  if (page > 1) {
    html.add("<a href=\"{}\">newest</a> \u00b7 <a href=\"{}?page={}\">newer {}</a> \u00b7 ", here,
             here, page - 1, things);
  }
  html.add("page {} of {}", page, last);
  if (page < last) {
    html.add(" \u00b7 <a href=\"{}?page={}\">older {}</a> \u00b7 <a href=\"{}?page={}\">oldest</a>",
             here, page + 1, things, here, last);
  }
  html.add("</p>");
}

namespace {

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

// The other repositories of the root that hold the realm, as claims.json names them.
Result<std::vector<std::string>> sharing_repos(const RootView& root, std::string_view repo_id,
                                               std::string_view realm_id) {
  const Claims claims = TRY(read_claims(root));
  std::vector<std::string> others;
  auto it = claims.find(std::string(realm_id));
  if (it == claims.end()) return others;
  const auto* list = std::get_if<std::vector<std::string>>(&it->second);
  for (const std::string& repo : list ? *list : std::vector<std::string>{}) {
    if (repo != repo_id && repo_exists(root, repo)) others.push_back(repo);
  }
  return others;
}

// Why the realm's push log is not to be trusted: its chain breaks, or the realm holds fewer
// records than its certificates count (a segment cut back). Empty when neither. The log was read
// before the count: a push appends its records before its entry.
Result<std::string> push_log_problem_text(PageContext& c, const std::string& repo_id,
                                          const std::string& realm_id, const PushLog& log) {
  if (!log.chain_error().empty()) return "the push log does not verify: " + log.chain_error();
  const std::uint64_t held = TRY(c.record_count(repo_id, realm_id));
  return tessal_sync::short_realm_problem(realm_id, held, log.certified()).value_or("");
}

}  // namespace

Result<Reply> index_page(PageContext& c) {
  Html html;
  html.add("<h1>Repositories</h1>");
  if (c.has_accounts()) html.add("<p><a href=\"/account\">account</a></p>");
  html.add("<table><tr><th>Repository</th><th>Realms</th></tr>");
  for (const std::string& repo : TRY(repo_ids(c.root()))) {
    std::size_t visible = 0;
    // A repository has no name of its own on the host: it is shown by the names of its public
    // realms, the one thing about it the host can read, and by its id.
    std::string names;
    for (const std::string& realm : TRY(realm_ids(c.root(), repo))) {
      if (!c.realm_visible(repo, realm)) continue;
      ++visible;
      if (std::optional<std::string> name = public_realm_name(c.root(), repo, realm)) {
        if (!names.empty()) names += ", ";
        names += *name;
      }
    }
    html.add("<tr><td><a href=\"{}\">", repo_href(repo));
    if (names.empty()) {
      html.add("<code>{}</code></a>", repo);
    } else {
      html.add("{}</a><br><code class=\"id muted\">{}</code>", names, repo);
    }
    html.add("</td><td>{}</td></tr>", visible);
  }
  html.add("</table>");
  return html_page("Tessal", html.str());
}

Result<Reply> repo_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  if (!repo_exists(c.root(), repo_id)) return Reply::not_found("no such repository");
  Html html;
  html.add(
      "<h1><code class=\"id\">{}</code></h1><p><a href=\"/\">repositories</a></p><table "
      "class=\"realms\"><tr><th>Realm</th><th>Kind</th><th>Records</th><th></th></tr>",
      repo_id);
  for (const std::string& realm_id : TRY(realm_ids(c.root(), repo_id))) {
    if (!c.realm_visible(repo_id, realm_id)) continue;
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(c.root(), repo_id, realm_id));
    const std::uint64_t count = TRY(c.record_count(repo_id, realm_id));
    const bool is_public = intro.kind == model::RealmKind::Public;
    const std::string base = realm_href(repo_id, realm_id);
    html.add("<tr><td><a href=\"{}\">", base);
    // A private realm's name is sealed for its members: its whole id is what the host can show.
    if (is_public && intro.name) {
      html.add("{}", *intro.name);
    } else {
      html.add("<code class=\"id\">{}</code>", realm_id);
    }
    html.add(
        "</a></td><td><span class=\"kind\">{}</span></td><td>{}</td><td><a href=\"{}/log\">"
        "transparency log</a></td></tr>",
        is_public ? "public" : "private", count, base);
  }
  html.add("</table>");
  return html_page(repo_id, html.str());
}

Result<Reply> private_realm_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  const std::uint64_t count = TRY(c.record_count(repo_id, realm_id));
  const std::size_t pushes = TRY(c.push_log(repo_id, realm_id))->size();
  Html html;
  html.add(
      "<h1><code class=\"id\">{}</code> <span class=\"kind\">private</span></h1><p><a "
      "href=\"{}\">repository</a></p><p id=\"private-note\">This realm is private. The host stores "
      "{} {} it cannot read, "
      "and {} {} in the <a href=\"{}/log\">transparency log</a>. Names, paths, "
      "messages, and content exist only for realm key holders \u2014 that is the boundary "
      "working.</p>",
      realm_id, repo_href(repo_id), count, count == 1 ? "encrypted record" : "encrypted records",
      pushes, pushes == 1 ? "push certificate" : "push certificates",
      realm_href(repo_id, realm_id));
  if (c.has_accounts()) {
    auto intro = read_realm_intro(c.root(), repo_id, realm_id);
    const std::string manifest = intro.ok() ? intro->sealed_manifest.value_or("") : "";
    html.add("{}", raw(viewer_block(repo_id, realm_id, manifest,
                                    TRY(sharing_repos(c.root(), repo_id, realm_id)))));
  }
  return html_page("private realm", html.str());
}

Result<Reply> log_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  const std::optional<std::uint64_t> asked = page_asked(c.query);
  if (!asked) return bad_page_asked();
  const std::uint64_t page_number = *asked;
  std::shared_ptr<const PushLog> log = TRY(c.push_log(repo_id, realm_id));
  const std::string problem = TRY(push_log_problem_text(c, repo_id, realm_id, *log));
  // Newest first, a page at a time, as the realm's changes.
  const std::size_t total = log->size();
  const std::uint64_t skip = (page_number - 1) * kPushesPerPage;
  if (page_number > 1 && (page_number - 1 > total / kPushesPerPage || skip >= total)) {
    return Reply::not_found("no such page of pushes");
  }
  const std::size_t shown = std::min<std::size_t>(kPushesPerPage, total - skip);
  const auto names = c.attribution();
  const std::string base = realm_href(repo_id, realm_id);
  Html html;
  html.reserve(256 * shown + 1024);
  html.add(
      "<h1>Transparency log of {}</h1><p><a href=\"{}\">repository</a> \u00b7 <a href=\"{}\">"
      "realm</a> \u00b7 <a href=\"{}/log.json\">json</a></p><p>Chain verification: "
      "<strong>{}</strong>. Compare the "
      "latest entry hash with the signed head your <code>txq push</code> stored \u2014 a mismatch "
      "means this host equivocates.</p><table "
      "class=\"pushes\"><tr><th>#</th><th>Pushed</th><th>Records</th>"
      "<th>Pusher key</th><th>Entry hash</th></tr>",
      raw(realm_title(c.root(), repo_id, realm_id).str()), repo_href(repo_id), base, base,
      problem.empty() ? "ok" : "FAILED");
  for (std::size_t k = 0; k < shown; ++k) {
    const tessal_sync::LogEntry& entry = log->at(total - 1 - skip - k);
    html.add("<tr><td>{}</td><td class=\"muted\">{}</td><td>{}</td><td><code>{}</code>",
             entry.index, date(entry.cert.pushed_at), entry.cert.records_added,
             short_id(entry.cert.pusher_verify_key));
    badge(html, *names, entry.cert.pusher_verify_key);
    html.add("</td><td><code>{}</code></td></tr>", short_id(entry.entry_blake3));
  }
  html.add("</table>");
  if (!problem.empty()) html.add("<p><strong>{}</strong></p>", problem);
  paging_links(html, base + "/log", page_number, (total + kPushesPerPage - 1) / kPushesPerPage,
               "pushes");
  return html_page(
      "transparency log of " + public_realm_name(c.root(), repo_id, realm_id).value_or(realm_id),
      html.str());
}

Result<Reply> log_json(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  auto asked = query_number(c.query, "from");
  if (!asked.ok()) {
    return Reply::text(400, "from must be an entry number: the count of entries held already");
  }
  std::shared_ptr<const PushLog> log = TRY(c.push_log(repo_id, realm_id));
  json::Value out = json::Value::object();
  out.push("repo_id", repo_id);
  out.push("realm_id", realm_id);
  const std::string problem = TRY(push_log_problem_text(c, repo_id, realm_id, *log));
  out.push("chain_ok", problem.empty());
  if (!problem.empty()) out.push("problem", problem);
  // The whole log's length, so that a reader holding the entries before `from` knows it holds
  // them all once it adds these.
  out.push("count", static_cast<std::uint64_t>(log->size()));
  json::Value list = json::Value::array();
  const std::uint64_t from = std::min<std::uint64_t>(asked->value_or(0), log->size());
  for (std::size_t i = static_cast<std::size_t>(from); i < log->size(); ++i) {
    list.push(TRY(json::to_value(log->at(i))));
  }
  out.push("entries", std::move(list));
  return Reply::json(out);
}

Result<Reply> records(PageContext& c) {
  auto asked = query_number(c.query, "from");
  if (!asked.ok()) {
    return Reply::text(400,
                       "from must be a byte offset: the length of the record lines held already");
  }
  const std::optional<std::uint64_t> from = *asked;
  const fs::path path = c.root().realm_segment_path(c.params["repo"], c.params["realm"]);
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

Result<Reply> well_known_page(PageContext& c) {
  std::optional<std::string> key = published_verify_key(c.root());
  if (!key) return Reply::not_found("this host has no sync identity yet");
  auto value = json::to_value(tessal_sync::WellKnownKey{*key});
  return value.ok() ? Reply::json(*value) : Reply{200, kJson, {}, {}};
}

Reply not_found_page(const PageContext& c, Reply text, bool realm_shown) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  Html html;
  html.add("<h1>Not found</h1><p>{}.</p><p><a href=\"/\">repositories</a>", text.body);
  if (!repo_id.empty() && repo_exists(c.root(), repo_id)) {
    html.add(" \u00b7 <a href=\"{}\">repository</a>", repo_href(repo_id));
    if (realm_shown && !realm_id.empty()) {
      html.add(" \u00b7 <a href=\"{}\">realm</a>", realm_href(repo_id, realm_id));
    }
  }
  html.add("</p>");
  Reply page = html_page(text.body, html.str());
  page.status = 404;
  page.for_reader = text.for_reader;
  return page;
}

Result<Reply> viewer_glue_asset(PageContext&) {
  return Reply{200, kJavaScript, std::string(viewer_glue()), {}};
}

Result<Reply> viewer_module_asset(PageContext&) {
  return Reply{200, kWasm, std::string(viewer_module()), {}};
}

Result<Reply> hashed_asset(PageContext& c) {
  const std::string path = "/assets/" + c.params["name"];
  Reply reply;
  if (path == hashed_glue_path()) {
    reply = Reply{200, kJavaScript, hashed_glue(), {}};
  } else if (path == hashed_module_path()) {
    reply = Reply{200, kWasm, std::string(viewer_module()), {}};
  } else if (path == hashed_viewer_worker_path()) {
    reply = Reply{200, kJavaScript, hashed_viewer_worker(), {}};
  } else {
    return Reply::not_found(
        "no such asset: a page of an older build names it; load the page again");
  }
  reply.immutable = true;
  return reply;
}

}  // namespace tessal_server::web
