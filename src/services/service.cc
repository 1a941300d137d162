#include "services/service.h"

#include <limits>
#include <utility>

#include "cli/history_output.h"
#include "cli/json_builders.h"
#include "cli/json_docs.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "cli/render_views.h"
#include "core/json/json.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/history/history_log.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/attestations.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/review_threads.h"
#include "repo/review/reviews.h"
#include "repo/summary.h"
#include "repo/verify/verify.h"
#include "repo/workspace/overlaps.h"
#include "repo/workspace/promote.h"
#include "repo/workspace/record.h"
#include "repo/workspace/restore.h"
#include "repo/workspace/status.h"

namespace txq::service {

namespace {

using repo::Repository;

const Value* member(const Value& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  return params.find(name);
}

Error missing(std::string_view name) {
  return Error(ErrorCode::Usage, "missing required argument " + std::string(name));
}

// The realm a review operation writes into: the one named, else "public".
std::string realm_or_public(const Value& params) {
  return opt_str(params, "realm").value_or("public");
}

template <typename T>
Result<Value> to_value(const T& doc) {
  return json::to_value(doc);
}

// Operations read no warning channel; the ones an operation left on the handle are dropped so
// that a long-lived server does not collect them.
void drop_warnings(const Repository& repo) { (void)repo.take_warnings(); }

Result<Value> op_info(const Repository& repo, const Value&) {
  return to_value(cli::RepoInfoJson::from_info(TRY(repo::info(repo))));
}

Result<Value> op_status(const Repository& repo, const Value& params) {
  const std::optional<std::string> view = opt_str(params, "view");
  const bool include_ignored = flag(params, "include_ignored");
  return to_value(cli::StatusJson::from_report(TRY(repo::status(repo, view, include_ignored))));
}

Result<Value> op_diff_summary(const Repository& repo, const Value& params) {
  const std::optional<std::string> view = opt_str(params, "view");
  return to_value(cli::StatusJson::from_report(TRY(repo::status(repo, view, false))));
}

Result<Value> op_log(const Repository& repo, const Value& params) {
  model::ChangeLogQuery query;
  query.realm = opt_str(params, "realm");
  query.author = opt_str(params, "author");
  query.path = opt_str(params, "path");
  query.since = integer(params, "since");
  query.until = integer(params, "until");
  const bool superseded = flag(params, "superseded");
  const repo::SupersessionMap supersessions = TRY(repo::change_supersessions(repo));
  repo::FilteredChanges found = TRY(repo::reveal_changes_filtered(repo, query));
  if (!superseded) cli::drop_superseded(found.changes, supersessions);
  return to_value(cli::log_json(std::move(found.changes), supersessions, found.path_then));
}

Result<Value> op_show(const Repository& repo, const Value& params) {
  const std::string change = TRY(require_str(params, "change"));
  model::RevealedChange details = TRY(repo::change_details(repo, change));
  const repo::SupersessionMap supersessions = TRY(repo::change_supersessions(repo));
  std::optional<std::string> superseded_by;
  if (auto it = supersessions.find(details.envelope.id); it != supersessions.end()) {
    superseded_by = it->second;
  }
  return to_value(cli::ChangeJson::from_details(std::move(details), std::move(superseded_by)));
}

// Problems the audit finds are the report, not a failure of the call.
Result<Value> op_verify(const Repository& repo, const Value& params) {
  const std::optional<std::string> view = opt_str(params, "view");
  return to_value(cli::VerifyJson::from_report(TRY(repo::verify(repo, view))));
}

Result<Value> op_realm_list(const Repository& repo, const Value&) {
  return to_value(cli::RealmListJson{TRY(repo::list_realms(repo))});
}

Result<Value> op_view_list(const Repository& repo, const Value&) {
  return to_value(TRY(cli::view_list_json(repo)));
}

Result<Value> op_review_threads(const Repository& repo, const Value& params) {
  model::ReviewThreadQuery query;
  // An unknown status word fails before anything else is read.
  if (std::optional<std::string> status = opt_str(params, "status")) {
    query.status = TRY(cli::parse_review_thread_status(*status));
  }
  query.realm = opt_str(params, "realm");
  query.author = opt_str(params, "author");
  query.change = opt_str(params, "change");
  return to_value(TRY(repo::review_threads_filtered(repo, query)));
}

Result<Value> op_path_policy_list(const Repository& repo, const Value&) {
  return to_value(TRY(repo::path_policy(repo)));
}

Result<Value> op_review_authority_list(const Repository& repo, const Value& params) {
  const std::optional<std::string> realm = opt_str(params, "realm");
  std::optional<std::string_view> ref;
  if (realm) ref = *realm;
  return to_value(TRY(repo::review_authority(repo, ref)));
}

Result<Value> op_attest_list(const Repository& repo, const Value& params) {
  const std::optional<std::string> realm = opt_str(params, "realm");
  std::optional<std::string_view> ref;
  if (realm) ref = *realm;
  return to_value(TRY(repo::attestation_report(repo, ref)));
}

Result<Value> op_keychain_status(const Repository& repo, const Value&) {
  return to_value(cli::keychain_status_json(TRY(repo::keychain_state(repo))));
}

Result<Value> op_keychain_recipients(const Repository& repo, const Value&) {
  return to_value(TRY(repo::keychain_recipients(repo)));
}

// A realm that failed after other realms were recorded fails the call; the changes already
// recorded stay in the log and show in the next log or status.
Result<Value> recorded_result(const Repository& repo, repo::Recorded recorded) {
  if (recorded.failure) return std::move(*recorded.failure);
  return record_result(repo, std::move(recorded.changes));
}

Result<Value> op_record(const Repository& repo, const Value& params) {
  const std::vector<std::filesystem::path> paths = TRY(repo_relative_paths(repo, params, true));
  const std::optional<std::string> realm = opt_str(params, "realm");
  const std::string message = TRY(require_str(params, "message"));
  const std::optional<std::string> view = opt_str(params, "view");
  std::optional<std::string_view> realm_ref;
  if (realm) realm_ref = *realm;
  repo::Recorded recorded = TRY(repo::record_paths_in_view_with_options(
      repo, paths, realm_ref, message, {.allow_ignored = false, .force = false}, view));
  return recorded_result(repo, std::move(recorded));
}

Result<Value> op_record_all(const Repository& repo, const Value& params) {
  const std::optional<std::string> realm = opt_str(params, "realm");
  const std::string message = TRY(require_str(params, "message"));
  const std::optional<std::string> view = opt_str(params, "view");
  std::optional<std::string_view> realm_ref;
  if (realm) realm_ref = *realm;
  return recorded_result(repo, TRY(repo::record_all(repo, realm_ref, message, view)));
}

Result<Value> op_restore_paths(const Repository& repo, const Value& params) {
  std::string view = TRY(require_str(params, "view"));
  const std::vector<std::filesystem::path> paths = TRY(repo_relative_paths(repo, params, true));
  std::vector<std::string> restored = TRY(repo::restore_paths(repo, view, paths));
  return to_value(cli::RestorePathsJson{std::move(view), std::move(restored)});
}

Result<Value> op_amend(const Repository& repo, const Value& params) {
  const std::optional<std::string> change = opt_str(params, "change");
  const std::vector<std::filesystem::path> paths = TRY(repo_relative_paths(repo, params, false));
  const std::optional<std::string> message = opt_str(params, "message");
  const std::optional<std::string> reason = opt_str(params, "reason");
  return to_value(TRY(repo::amend_change(repo, change, paths, message, reason, false)));
}

Result<Value> op_unrecord(const Repository& repo, const Value& params) {
  const std::string change = TRY(require_str(params, "change"));
  const std::optional<std::string> reason = opt_str(params, "reason");
  return to_value(TRY(repo::unrecord_change(repo, change, reason, false)));
}

Result<Value> op_promote(const Repository& repo, const Value& params) {
  const std::vector<std::filesystem::path> paths = TRY(repo_relative_paths(repo, params, true));
  const std::string from_view = TRY(require_str(params, "from_view"));
  const std::string to_realm = opt_str(params, "to_realm").value_or("public");
  const std::string message = TRY(require_str(params, "message"));
  const std::optional<std::string> review = opt_str(params, "review");
  return to_value(TRY(repo::promote_paths_from_view_with_review(repo, paths, from_view, to_realm,
                                                                message, review)));
}

Result<Value> op_review_propose(const Repository& repo, const Value& params) {
  const std::string realm = realm_or_public(params);
  const std::string title = TRY(require_str(params, "title"));
  std::optional<std::string> description = opt_str(params, "description");
  const std::vector<std::string> changes = string_vec(params, "changes");
  if (changes.empty()) {
    return Error(ErrorCode::Usage, "review_propose needs at least one change id");
  }
  return to_value(TRY(repo::propose_review(repo, realm, title, std::move(description), changes)));
}

Result<Value> op_review_comment(const Repository& repo, const Value& params) {
  const std::string realm = realm_or_public(params);
  const std::string subject = TRY(require_str(params, "subject"));
  const std::string body = TRY(require_str(params, "body"));
  return to_value(TRY(repo::comment_review(repo, realm, subject, body)));
}

Result<Value> op_review_approve(const Repository& repo, const Value& params) {
  const std::string realm = realm_or_public(params);
  const std::string subject = TRY(require_str(params, "subject"));
  std::optional<std::string> message = opt_str(params, "message");
  return to_value(TRY(repo::approve_review(repo, realm, subject, std::move(message))));
}

Result<Value> op_review_reject(const Repository& repo, const Value& params) {
  const std::string realm = realm_or_public(params);
  const std::string subject = TRY(require_str(params, "subject"));
  const std::string reason = TRY(require_str(params, "reason"));
  return to_value(TRY(repo::reject_review(repo, realm, subject, reason)));
}

// The realm's heads and what merging them would do, with the open conflict records; writes
// nothing.
Result<Value> op_merge_preview(const Repository& repo, const Value& params) {
  const std::string realm = TRY(require_str(params, "realm"));
  return to_value(TRY(repo::merge_preview(repo, realm)));
}

Result<Value> op_conflicts(const Repository& repo, const Value& params) {
  if (flag(params, "cross_realm")) return to_value(TRY(repo::cross_realm_overlaps(repo)));
  const std::optional<std::string> realm = opt_str(params, "realm");
  const std::optional<std::string> status = opt_str(params, "status");
  return to_value(TRY(repo::conflicts_report(repo, realm, status)));
}

using Operation = Result<Value> (*)(const Repository&, const Value&);

struct Row {
  std::string_view name;
  Operation run;
};

constexpr std::array<Row, 26> kRows = {{
    {"info", op_info},
    {"status", op_status},
    {"diff_summary", op_diff_summary},
    {"log", op_log},
    {"show", op_show},
    {"verify", op_verify},
    {"realm_list", op_realm_list},
    {"view_list", op_view_list},
    {"review_threads", op_review_threads},
    {"path_policy_list", op_path_policy_list},
    {"review_authority_list", op_review_authority_list},
    {"attest_list", op_attest_list},
    {"keychain_status", op_keychain_status},
    {"keychain_recipients", op_keychain_recipients},
    {"record", op_record},
    {"record_all", op_record_all},
    {"restore_paths", op_restore_paths},
    {"amend", op_amend},
    {"unrecord", op_unrecord},
    {"promote", op_promote},
    {"review_propose", op_review_propose},
    {"review_comment", op_review_comment},
    {"review_approve", op_review_approve},
    {"review_reject", op_review_reject},
    {"merge_preview", op_merge_preview},
    {"conflicts", op_conflicts},
}};

constexpr bool rows_match_names() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name != kOperationNames[i]) return false;
  }
  return true;
}
static_assert(rows_match_names(), "the dispatch table and the operation list differ");

}  // namespace

Result<Value> dispatch(const repo::Repository& repo, std::string_view name, const Value& params) {
  for (const Row& row : kRows) {
    if (row.name != name) continue;
    Result<Value> result = row.run(repo, params);
    drop_warnings(repo);
    return result;
  }
  return Error(ErrorCode::NotFound, "unknown operation " + std::string(name));
}

Value error_envelope(const Error& error) {
  // The command line's own envelope, so that both print the same object.
  Result<Value> value = json::to_value(cli::error_envelope(error));
  if (value.ok()) return std::move(value).value();
  // Unreachable: the envelope's texts are made valid UTF-8 first.
  Value body = Value::object();
  body.push("code", "error");
  body.push("exit_code", std::uint64_t{1});
  body.push("message", "error");
  body.push("chain", Value::array());
  Value out = Value::object();
  out.push("error", std::move(body));
  return out;
}

Result<std::string> require_str(const Value& params, std::string_view name) {
  std::optional<std::string> text = opt_str(params, name);
  if (!text) return missing(name);
  return std::move(*text);
}

std::optional<std::string> opt_str(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view trimmed = json::trim_white_space(v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> string_vec(const Value& params, std::string_view name) {
  std::vector<std::string> out;
  const Value* v = member(params, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

Result<std::vector<std::filesystem::path>> repo_relative_paths(const repo::Repository& repo,
                                                               const Value& params, bool required) {
  std::vector<std::filesystem::path> out;
  for (const std::string& p : string_vec(params, "paths")) out.push_back(repo.root() / p);
  if (required && out.empty()) return missing("paths");
  return out;
}

bool flag(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::optional<std::int64_t> integer(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  if (v == nullptr) return std::nullopt;
  if (v->type() == Value::Type::Int) return v->as_int();
  if (v->type() == Value::Type::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return std::nullopt;
}

Result<Value> record_result(const repo::Repository& repo,
                            std::vector<model::ChangeEnvelope> changes) {
  return to_value(TRY(cli::record_json(repo, changes)));
}

}  // namespace txq::service
