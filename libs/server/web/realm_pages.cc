#include <algorithm>
#include <optional>
#include <queue>
#include <string>
#include <variant>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/read/path_history.h"
#include "server/web/pages.h"
#include "server/web/router.h"

namespace tessal_server::web {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

namespace {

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

// A change message's subject: its first line, as git's tools take a commit's.
std::string_view subject_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// What follows the subject, the blank lines between them and at its end left out.
std::string_view message_body(std::string_view message) {
  const std::size_t end = message.find('\n');
  if (end == std::string_view::npos) return {};
  std::string_view body = message.substr(end + 1);
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  return body;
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
    const std::optional<std::size_t> at = realm_.positions.find(file.change_id);
    if (!at) return file.change_id;
    const auto& parents = realm_.changes[*at].plaintext.parents;
    if (!parents || parents->size() < 2) return file.change_id;
    if (!history_) {
      entries_.reserve(realm_.changes.size());
      for (std::size_t i = 0; i < realm_.changes.size(); ++i) {
        const RealmChange& change = realm_.changes[i];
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

// The answer of a file page: the bytes of that version (checked against the hash its change
// recorded), or the notice for a file too large to show inline.
Result<Reply> file_answer(ContentCache& contents, const PublicRealm& realm,
                          const tessal_core::read::FoldedFile& file, const std::string& path) {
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
  std::optional<ContentCache::Entry> entry = contents.find(key);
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
    contents.store(key, *entry);
  }
  Reply page{200, entry->text ? kPlainText : kOctetStream, {}, {}};
  page.shared_body = std::move(entry->bytes);
  return page;
}

}  // namespace

Result<Reply> realm_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  const std::optional<std::uint64_t> asked = page_asked(c.query);
  if (!asked) return bad_page_asked();
  const std::uint64_t page_number = *asked;
  std::shared_ptr<const PublicRealm> realm = TRY(c.open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(c);
  const auto names = c.attribution();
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
      "<a href=\"{}/tree\">files</a> \u00b7 <a href=\"{}/log\">transparency log</a></p>",
      realm->name, repo_href(repo_id), base, base);
  if (realm->left_out > 0) {
    html.add(
        "<p class=\"muted\">{} change(s) of this realm claim its key generation but do not open "
        "under its key: each is signed as it stands, so its signer sealed it under a key of their "
        "own making. They are left out and the rest is shown; the realm's creator stops a key "
        "pushing to the realm with txq attest push --realm {} --push-key KEY (each key that keeps "
        "pushing).</p>",
        realm->left_out, realm->name);
  }
  html.add(
      "<h2>Changes</h2><table class=\"changes\"><tr><th>Change</th><th>Message</th><th>Author</th>"
      "<th>Date</th></tr>");
  for (std::size_t row = 0; row < shown; ++row) {
    const RealmChange* it = &realm->changes[total - 1 - skip - row];
    html.add("<tr><td><a href=\"{}/change/{}\"><code>{}</code></a></td><td>{}</td><td>{}", base,
             encode_path_component(it->id), short_id(it->id), subject_line(it->plaintext.message),
             written_by(*it).name);
    badge(html, *names, it->author.verify_key);
    html.add("</td><td class=\"muted\">{}</td></tr>", date(it->plaintext.recorded_at));
  }
  html.add("</table>");
  const bool newer = page_number > 1;
  paging_links(html, base, page_number, (total + kChangesPerPage - 1) / kChangesPerPage, "changes");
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

Result<Reply> change_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  const std::string& change_id = c.params["change"];
  std::shared_ptr<const PublicRealm> realm = TRY(c.open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(c);
  const std::optional<std::size_t> pos = realm->positions.find(change_id);
  if (!pos) return Reply::not_found("no such change");
  const RealmChange& change = realm->changes[*pos];
  const std::string base = realm_href(repo_id, realm_id);
  Html html;
  html.add(
      "<h1>{}</h1><p><a href=\"{}\">{}</a></p><p class=\"muted\"><code class=\"id\">{}</code><br>"
      "{} &lt;{}&gt; \u00b7 <span class=\"date\">{}</span>",
      subject_line(change.plaintext.message), base, realm->name, change.id, written_by(change).name,
      written_by(change).email, date(change.plaintext.recorded_at));
  if (const auto& origin = change.plaintext.origin) {
    html.add("<br>imported from {} commit <code>{}</code>, signed by {} &lt;{}&gt;", origin->system,
             origin->commit, change.author.name, change.author.email);
  }
  html.add("</p>");
  if (std::string_view body = message_body(change.plaintext.message); !body.empty()) {
    html.add("<pre class=\"message\">{}</pre>", body);
  }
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
  return html_page(subject_line(change.plaintext.message), html.str());
}

Result<Reply> tree_page(PageContext& c) {
  const std::string& repo_id = c.params["repo"];
  const std::string& realm_id = c.params["realm"];
  const std::string& dir = c.params["dir"];
  const std::optional<std::uint64_t> asked = page_asked(c.query);
  if (!asked) return bad_page_asked();
  const std::uint64_t page_number = *asked;
  std::shared_ptr<const PublicRealm> realm = TRY(c.open_public_realm(repo_id, realm_id));
  if (!realm) return private_realm_page(c);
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

Result<Reply> file_page(PageContext& c) {
  const std::string& path = c.params["path"];
  std::shared_ptr<const PublicRealm> realm =
      TRY(c.open_public_realm(c.params["repo"], c.params["realm"]));
  if (!realm) return private_realm_page(c);
  auto it = realm->files.find(path);
  if (it == realm->files.end()) return Reply::not_found("no such file at the realm's heads");
  return file_answer(c.contents(), *realm, it->second, path);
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
        if (auto p = realm.positions.find(parent)) visit(*p);
      }
    } else if (i > 0) {
      visit(i - 1);
    }
  }
  return file;
}

}  // namespace

Result<Reply> file_at_change_page(PageContext& c) {
  const std::string& path = c.params["path"];
  std::shared_ptr<const PublicRealm> realm =
      TRY(c.open_public_realm(c.params["repo"], c.params["realm"]));
  if (!realm) return private_realm_page(c);
  const std::optional<std::size_t> pos = realm->positions.find(c.params["change"]);
  if (!pos) return Reply::not_found("no such change");
  std::optional<tessal_core::read::FoldedFile> file = file_at(*realm, *pos, path);
  if (!file) return Reply::not_found("no such file at that change");
  return file_answer(c.contents(), *realm, *file, path);
}

}  // namespace tessal_server::web
