/*
 * Turns what the repository reports into the output of commands: tab-separated lines for info and
 * changes, and raw bytes or a JSON document for a file's content. For a file, cat_output_bytes
 * reads it either as of one change or from a view, and cat_output hands the same bytes on as a
 * string. Failures come back as errors in the Result, so no partial output is returned. log_query
 * works the other way, turning parsed options into a query.
 */
#include "cli/history_output.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "cli/dispatch.h"
#include "cli/text.h"
#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"

namespace txq::cli {

namespace {

// Record-borne: the name and e-mail lie outside a change's id and signature.
std::string author_text(std::string_view name, std::string_view email) {
  return escape_controls(name) + " <" + escape_controls(email) + ">";
}

// Values above the signed maximum are clamped to it: 9223372036854775808 becomes
// 9223372036854775807, where a bare cast would turn it negative and reverse the meaning of a time
// bound. An absent time stays absent.
std::optional<std::int64_t> signed_time(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(*seconds > kMax ? kMax : *seconds);
}

template <typename T>
Result<std::string> json_document(const T& value) {
  std::string out = TRY(tessal_core::json::to_pretty(value));
  out.push_back('\n');
  return out;
}

std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return tessal_core::crypto::encode(tessal_core::crypto::ByteView(bytes.data(), bytes.size()));
}

}  // namespace

// One "key, tab, value" line per fact. An optional fact that is absent has no line at all, rather
// than an empty value.
std::string render_info(const repo::RepoInfo& info) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append("\t").append(value).append("\n");
  };
  line("name", info.name);
  // native() gives the path as stored; it fits a string_view only where paths are made of char, as
  // on POSIX systems.
  line("root", info.root.native());
  if (info.repo_id) line("repo_id", *info.repo_id);
  line("default_view", info.default_view);
  line("realms", std::to_string(info.realms));
  if (info.reach_realms) line("reach_realms", std::to_string(*info.reach_realms));
  line("views", std::to_string(info.views));
  line("changes", std::to_string(info.changes));
  if (info.verify_key) line("verify_key", *info.verify_key);
  return out;
}

// Each line is split by tabs and ended by a newline, so a stray control character in free text
// could pass for another field or line. That is why realm name, authors, origin and message go
// through escape_controls.
std::string render_change_details(const model::RevealedChange& change,
                                  const std::optional<std::string>& superseded_by) {
  const model::ChangePlaintext& body = change.plaintext;
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append("\t").append(value).append("\n");
  };
  line("change", change.envelope.id);
  line("realm", escape_controls(change.realm_name));
  // An imported change was written by the commit's author and signed by whoever imported it:
  // the author shown is the one the history names, and the signer follows it.
  if (body.origin) {
    line("author", author_text(body.origin->author_name, body.origin->author_email));
    line("signer", author_text(change.envelope.author.name, change.envelope.author.email));
  } else {
    line("author", author_text(change.envelope.author.name, change.envelope.author.email));
  }
  line("recorded_at", std::to_string(body.recorded_at));
  if (body.origin) {
    // This line has two values after its key, the system and the commit, so a reader must expect
    // three columns.
    line("origin",
         escape_controls(body.origin->system) + "\t" + escape_controls(body.origin->commit));
    line("origin_author", author_text(body.origin->author_name, body.origin->author_email));
    line("origin_authored_at", std::to_string(body.origin->authored_at));
  }
  // An absent list prints no line, while an empty one prints "parents" with an empty value, so the
  // two can be told apart.
  if (body.parents) {
    std::string parents;
    for (const std::string& parent : *body.parents) {
      if (!parents.empty()) parents += ' ';
      parents += parent;
    }
    line("parents", parents);
  }
  line("message", escape_controls(body.message));
  if (superseded_by) line("superseded_by", *superseded_by);
  // A bare heading without a tab; everything after it is the rendered list of operations.
  out += "ops\n";
  out += render_change_ops(body.ops);
  return out;
}

// Keeps the order it is given, and an empty list gives an empty string.
std::string render_change_envelopes(const std::vector<model::ChangeEnvelope>& changes) {
  std::string out;
  for (const model::ChangeEnvelope& change : changes) {
    out.append(change.id).append("\t").append(change.realm_id).append("\n");
  }
  return out;
}

model::ChangeLogQuery log_query(const Log& log) {
  model::ChangeLogQuery query;
  query.realm = log.realm;
  query.author = log.author;
  query.path = log.path;
  query.since = signed_time(log.since);
  query.until = signed_time(log.until);
  return query;
}

// `view` is the resolved name, not the option as typed. "reach" gets its own wording; the hint
// about a missing key is added to either form.
Error cat_absent_error(const repo::Repository& repo, std::string_view view,
                       const std::string& path) {
  std::string message = view == "reach" ? path + " is not present in your reach"
                                        : path + " is not present in view " + std::string(view);
  // A file of the local realm is out of reach only when that realm's key is gone: say so.
  if (const std::optional<std::string> missing = repo::missing_local_realm_key(repo)) {
    message += "; " + *missing +
               ", so its files cannot be read: restore the key with txq keychain backup import "
               "FILE, from a backup of this clone";
  }
  return Error(ErrorCode::NotFound, std::move(message));
}

Result<std::vector<std::uint8_t>> cat_output_bytes(bool json, const repo::Repository& repo,
                                                   const Cat& cat,
                                                   const ViewFileReader& read_view_file) {
  // Gives the JSON branches the same byte result as the raw ones, and passes a failed document on
  // as its error.
  auto text = [](Result<std::string> document) -> Result<std::vector<std::uint8_t>> {
    if (!document.ok()) return std::move(document).error();
    return std::vector<std::uint8_t>(document->begin(), document->end());
  };
  const std::filesystem::path path(cat.path);
  if (cat.change) {
    // Refused before anything is read, so the combination fails the same way whatever the change
    // or path.
    if (cat.view) {
      return Error(ErrorCode::Usage,
                   "--change cannot be combined with --view; a change's frontier is realm-scoped");
    }
    repo::FileAtChange file = TRY(repo::HistoryQuery(repo).file_at(*cat.change, path));
    // `bytes` is unset when the file is absent. An empty file has bytes of size zero and is output
    // normally.
    if (!file.bytes) {
      return Error(ErrorCode::NotFound,
                   file.path + " is not present as of change " + file.change.id);
    }
    if (!json) return std::move(*file.bytes);
    // The moves take only the ids and the path; `bytes` is still whole when its size and base64
    // are computed.
    return text(json_document(CatAtChangeJson{std::move(file.change.id),
                                              std::move(file.change.realm_id), std::move(file.path),
                                              file.bytes->size(), base64_of(*file.bytes)}));
  }
  // Resolved once up front, because the read, the error and the JSON document must all name the
  // same view.
  const std::string view = repo.view_or_default(cat.view);
  ViewFile file = TRY(read_view_file(view, path));
  if (!file.bytes) return cat_absent_error(repo, view, file.path);
  if (!json) return std::move(*file.bytes);
  return text(json_document(
      CatJson{view, std::move(file.path), file.bytes->size(), base64_of(*file.bytes)}));
}

Result<std::string> cat_output(bool json, const repo::Repository& repo, const Cat& cat,
                               const ViewFileReader& read_view_file) {
  // Copied by range, so zero bytes inside a binary file do not cut the string short.
  const std::vector<std::uint8_t> bytes = TRY(cat_output_bytes(json, repo, cat, read_view_file));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace txq::cli
