/*
 * Binds operation names to engine calls. A wrapper takes its arguments from the Call by name,
 * calls into repo and turns the answer into a JSON value. The table builders further down pair the
 * wrappers with the parameters the dispatcher is to read, and operation_table joins them once into
 * a static list behind operations() and find_operation(). The name and accessor used in a wrapper
 * must match the name and kind declared in its row, because a mismatch reads as absent and raises
 * no error. Skipped realms and view case collisions travel in the call's warnings, apart from the
 * document.
 */
#include "services/operations.h"

#include <iterator>
#include <utility>
#include <vector>

#include "core/json/cursor.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/keychain_reports.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "json_docs/warnings.h"
#include "repo/editing/editing.h"
#include "repo/history/history_query.h"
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
#include "services/service.h"

namespace txq::service {

// Scans in the order the values were set, so the first of two equal names wins. get_if gives null
// when the entry holds another alternative, which makes a flag asked for as a text look like a
// name never set. The pointer reaches into values_, so a later set may leave it dangling.
template <typename T>
const T* Args::find(std::string_view name) const {
  for (const auto& [n, value] : values_) {
    if (n == name) return std::get_if<T>(&value);
  }
  return nullptr;
}

// Returning a reference means absence needs an object that outlives the call, hence the static.
// Two cases fold into one here: a name that was never set, and one set to nullopt because the
// caller left it out.
const std::optional<std::string>& Args::text(std::string_view name) const {
  static const std::optional<std::string> kAbsent;
  const auto* text = find<std::optional<std::string>>(name);
  return text != nullptr ? *text : kAbsent;
}

// The view points into the string stored in the Args, so it must not be kept after the call ends.
std::optional<std::string_view> Args::text_view(std::string_view name) const {
  const std::optional<std::string>& t = text(name);
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

// Absence comes out as an empty string and not as an error, because refusing a missing argument is
// the job of read_args before the wrapper runs. Use it for parameters that are declared required
// or have a fallback; for another optional text it would hide that nothing was given.
const std::string& Args::required_text(std::string_view name) const {
  static const std::string kEmpty;
  const std::optional<std::string>& t = text(name);
  return t ? *t : kEmpty;
}

// Zero is a real value: since=0 reaches the query as 0, while a missing since stays nullopt and
// leaves that bound unset.
std::optional<std::int64_t> Args::integer(std::string_view name) const {
  const auto* n = find<std::optional<std::int64_t>>(name);
  return n != nullptr ? *n : std::nullopt;
}

// A flag that was not sent and one sent as false look the same, so a new flag has to be named for
// the unusual case, as superseded and cross_realm are.
bool Args::flag(std::string_view name) const {
  const bool* f = find<bool>(name);
  return f != nullptr && *f;
}

// Finds TextList parameters only. Paths are stored as another alternative, so list("paths") would
// give the empty list even when paths were sent.
const std::vector<std::string>& Args::list(std::string_view name) const {
  static const std::vector<std::string> kEmpty;
  const auto* l = find<std::vector<std::string>>(name);
  return l != nullptr ? *l : kEmpty;
}

// The entries were already joined to the repository root by repo_relative_paths. An optional list
// that was left out arrives empty, as it can for amend.
const std::vector<std::filesystem::path>& Args::paths(std::string_view name) const {
  static const std::vector<std::filesystem::path> kEmpty;
  const auto* p = find<std::vector<std::filesystem::path>>(name);
  return p != nullptr ? *p : kEmpty;
}

namespace {

using repo::Repository;

// The conversion can fail as well as the engine call, and its error then becomes the result of the
// operation.
template <typename T>
Result<Value> to_value(const T& doc) {
  return json::to_value(doc);
}

// Whole warning lines into the call's warnings.
void add_warnings(Call& call, std::string lines) {
  // An empty string means there is nothing to tell. One entry may hold several lines;
  // warning_texts splits them later.
  if (!lines.empty()) call.warnings.push_back(std::move(lines));
}

// ---------------------------------------------------------------------------------------------
// Parameters. Those several tools share carry the same description everywhere.

Param text(std::string_view name, std::string_view description = {}) {
  return Param{.name = name, .kind = ParamKind::Text, .description = description};
}
Param integer(std::string_view name) { return Param{.name = name, .kind = ParamKind::Integer}; }
Param flag(std::string_view name, std::string_view description = {}) {
  return Param{.name = name, .kind = ParamKind::Flag, .description = description};
}
// Takes and returns the Param by value, so the helpers nest: required(text("message")) is a text
// parameter with one field changed.
Param required(Param p) {
  p.required = true;
  return p;
}
// The dispatcher uses a fallback only for a text that is absent and not required. Wrapping the
// result in required() too would make the fallback dead, since the call would be refused first. As
// it stands, review_comment without a realm runs with the realm "public".
Param or_public(Param p) {
  p.fallback = "public";
  return p;
}

Param view() {
  return text("view", "View name; defaults to the reach (every realm the local keychain can open)");
}
Param realm() {
  return text("realm",
              "Realm name or id. For record/record_all, omitting it routes each tracked path back "
              "to its own realm (new paths default to public); elsewhere it defaults to public");
}
// The name is fixed because the dispatcher's path reader looks up the key "paths" itself, whatever
// the Param is called. A PathList under another name would still be filled from "paths".
Param paths() {
  return Param{.name = "paths",
               .kind = ParamKind::PathList,
               .description = "Paths relative to the repository root"};
}
Param reason() { return text("reason", "Optional reason recorded with the operation"); }

// ---------------------------------------------------------------------------------------------
// The engine calls and their documents.

Result<Value> op_info(Call& c) {
  // TRY hands an engine error straight back as the wrapper's result, so the document is built only
  // from a successful answer.
  return to_value(cli::RepoInfoJson::from_info(TRY(repo::info(c.repo))));
}

Result<Value> op_status(Call& c) {
  return to_value(cli::StatusJson::from_report(
      TRY(repo::status(c.repo, c.args.text("view"), c.args.flag("include_ignored")))));
}

// Builds the same document as op_status with include_ignored fixed at false, so for one view it
// answers as status does without that flag.
Result<Value> op_diff_summary(Call& c) {
  return to_value(
      cli::StatusJson::from_report(TRY(repo::status(c.repo, c.args.text("view"), false))));
}

Result<Value> op_log(Call& c) {
  model::ChangeLogQuery query;
  query.realm = c.args.text("realm");
  query.author = c.args.text("author");
  query.path = c.args.text("path");
  query.since = c.args.integer("since");
  query.until = c.args.integer("until");
  const repo::HistoryQuery history(c.repo);
  // Read before the changes because the map serves twice: to drop superseded changes and, further
  // down, to build the log document.
  const repo::SupersessionMap supersessions = TRY(history.supersessions());
  repo::FilteredChanges found = TRY(history.changes(query));
  // This filter works on the engine's answer; the query itself knows nothing of the flag. With
  // superseded=true the list stays as it was found.
  if (!c.args.flag("superseded")) cli::drop_superseded(found.changes, supersessions);
  // A realm that had to be skipped does not fail the log. The caller gets the changes that were
  // found together with a warning.
  add_warnings(c, cli::skipped_realm_warnings(found.skipped_realms));
  return to_value(cli::log_json(std::move(found.changes), supersessions, found.path_then));
}

Result<Value> op_show(Call& c) {
  const repo::HistoryQuery history(c.repo);
  model::RevealedChange details = TRY(history.change(c.args.required_text("change")));
  const repo::SupersessionMap supersessions = TRY(history.supersessions());
  std::optional<std::string> superseded_by;
  // Looks up the id from the envelope and not the argument, which may be only a prefix such as the
  // first few characters. It has to happen before details is moved into the document.
  if (auto it = supersessions.find(details.envelope.id); it != supersessions.end()) {
    superseded_by = it->second;
  }
  return to_value(cli::ChangeJson::from_details(std::move(details), std::move(superseded_by)));
}

// Problems the audit finds are the report, not a failure of the call.
Result<Value> op_verify(Call& c) {
  return to_value(cli::VerifyJson::from_report(TRY(repo::verify(c.repo, c.args.text("view")))));
}

Result<Value> op_realm_list(Call& c) {
  return to_value(cli::RealmListJson{TRY(repo::list_realms(c.repo))});
}

Result<Value> op_view_list(Call& c) { return to_value(TRY(cli::view_list_json(c.repo))); }

Result<Value> op_review_threads(Call& c) {
  model::ReviewThreadQuery query;
  // An unknown status word fails before anything runs.
  if (const std::optional<std::string>& status = c.args.text("status")) {
    query.status = TRY(cli::parse_review_thread_status(*status));
  }
  query.realm = c.args.text("realm");
  query.author = c.args.text("author");
  query.change = c.args.text("change");
  // The engine fills this list while it runs, so the report is held in a variable and the warnings
  // are added afterwards. If the call or the conversion fails, TRY returns first and the skipped
  // realms go unreported.
  std::vector<std::string> skipped;
  Value report = TRY(to_value(TRY(repo::review_threads_filtered(c.repo, query, &skipped))));
  add_warnings(c, cli::skipped_realm_warnings(skipped));
  return report;
}

Result<Value> op_path_policy_list(Call& c) { return to_value(TRY(repo::path_policy(c.repo))); }

// The realm has no fallback in this row, so leaving it out passes nullopt to the engine and not
// "public". The same holds for op_attest_list.
Result<Value> op_review_authority_list(Call& c) {
  return to_value(TRY(repo::review_authority(c.repo, c.args.text_view("realm"))));
}

Result<Value> op_attest_list(Call& c) {
  return to_value(TRY(repo::attestation_report(c.repo, c.args.text_view("realm"))));
}

Result<Value> op_keychain_status(Call& c) {
  return to_value(cli::keychain_status_json(TRY(repo::keychain_state(c.repo))));
}

Result<Value> op_keychain_recipients(Call& c) {
  return to_value(TRY(repo::keychain_recipients(c.repo)));
}

// A realm that failed after other realms were recorded fails the call; the changes already
// recorded stay in the log and show in the next log or status.
Result<Value> recorded_result(Call& c, repo::Recorded recorded) {
  // Tested before the changes are used: when there is a failure the caller gets only the error,
  // without the list of changes that were recorded.
  if (recorded.failure) return std::move(*recorded.failure);
  return record_result(c.repo, std::move(recorded.changes));
}

Result<Value> op_record(Call& c) {
  // Both options are constants because the row declares no parameter for them. A caller that sends
  // "force" changes nothing, since the dispatcher reads declared names only.
  return recorded_result(c, TRY(repo::record_paths_in_view_with_options(
                                c.repo, c.args.paths("paths"), c.args.text_view("realm"),
                                c.args.required_text("message"),
                                {.allow_ignored = false, .force = false}, c.args.text("view"))));
}

// An absent realm stays absent on its way to the engine. Giving this parameter the "public"
// fallback would remove the difference between no realm, which routes by path, and an explicit
// one.
Result<Value> op_record_all(Call& c) {
  return recorded_result(
      c, TRY(repo::record_all(c.repo, c.args.text_view("realm"), c.args.required_text("message"),
                              c.args.text("view"))));
}

Result<Value> op_restore_paths(Call& c) {
  // The reference stays good throughout, since the Args outlive the wrapper. Warnings added at
  // this point also survive a failed restore, because the dispatcher collects them after an error
  // too.
  const std::string& view = c.args.required_text("view");
  // Told before the files are written, as the command line tells them.
  add_warnings(c, cli::view_case_collision_warnings(c.repo, view));
  std::vector<std::string> restored = TRY(repo::restore_paths(c.repo, view, c.args.paths("paths")));
  return to_value(cli::RestorePathsJson{view, std::move(restored)});
}

// Nothing is required here: change, message and reason may be absent and paths may be empty, and
// the engine receives them that way. The closing false is fixed, as no parameter sets it.
Result<Value> op_amend(Call& c) {
  return to_value(TRY(repo::amend_change(c.repo, c.args.text("change"), c.args.paths("paths"),
                                         c.args.text("message"), c.args.text("reason"), false)));
}

Result<Value> op_unrecord(Call& c) {
  return to_value(TRY(
      repo::unrecord_change(c.repo, c.args.required_text("change"), c.args.text("reason"), false)));
}

// to_realm is read as a required text though its row does not mark it required; the "public"
// fallback guarantees a value. from_view has no fallback, so a call must name its source.
Result<Value> op_promote(Call& c) {
  return to_value(TRY(repo::promote_paths_from_view_with_review(
      c.repo, c.args.paths("paths"), c.args.required_text("from_view"),
      c.args.required_text("to_realm"), c.args.required_text("message"), c.args.text("review"))));
}

// The changes list holds at least one string by the time this runs, because the row marks it
// required and read_args refuses an empty one.
Result<Value> op_review_propose(Call& c) {
  return to_value(
      TRY(repo::propose_review(c.repo, c.args.required_text("realm"), c.args.required_text("title"),
                               c.args.text("description"), c.args.list("changes"))));
}

Result<Value> op_review_comment(Call& c) {
  return to_value(
      TRY(repo::comment_review(c.repo, c.args.required_text("realm"),
                               c.args.required_text("subject"), c.args.required_text("body"))));
}

Result<Value> op_review_approve(Call& c) {
  return to_value(
      TRY(repo::approve_review(c.repo, c.args.required_text("realm"),
                               c.args.required_text("subject"), c.args.text("message"))));
}

// The reason is required, so a missing or blank one is refused before this runs. An approval's
// message is optional and is passed on as possibly absent.
Result<Value> op_review_reject(Call& c) {
  return to_value(
      TRY(repo::reject_review(c.repo, c.args.required_text("realm"),
                              c.args.required_text("subject"), c.args.required_text("reason"))));
}

// The realm's heads and what merging them would do, with the open conflict records; writes
// nothing.
Result<Value> op_merge_preview(Call& c) {
  return to_value(TRY(repo::merge_preview(c.repo, c.args.required_text("realm"))));
}

// With cross_realm the realm and the status play no part.
Result<Value> op_conflicts(Call& c) {
  if (c.args.flag("cross_realm")) return to_value(TRY(repo::cross_realm_overlaps(c.repo)));
  return to_value(TRY(repo::conflicts_report(c.repo, c.args.text("realm"), c.args.text("status"))));
}

// Rows are positional and this is their last field. A row that stops at its function keeps the
// default InResult, so an operation whose result must stay free of a warnings member has to name
// kBeside.
constexpr WarningPlace kBeside = WarningPlace::Beside;

// The operations that read the repository and its records.
std::vector<Operation> inspecting_operations() {
  // The number after the name is the place in the greeting, while the order of the rows is the
  // tool order. In this part the two agree, from 0 to 13; in the whole table they do not.
  return {
      {"info",
       0,
       "Repository name, root, default view, and realm/view/change counts.",
       {},
       op_info},
      {"status",
       1,
       "Working-tree status against a view: added/modified/deleted entries plus rename hints.",
       {view(), flag("include_ignored")},
       op_status},
      {"diff_summary",
       2,
       "Summary of changed paths against a view (no file contents).",
       {view()},
       op_diff_summary},
      {"log",
       3,
       "Revealed changes, newest last, filtered by realm, author, touched path, or recorded time "
       "(unix seconds). Superseded changes are hidden unless superseded=true.",
       {text("realm"), text("author", "Substring of name/email or verify-key prefix"),
        text("path", "File or directory path relative to the repository root"), integer("since"),
        integer("until"), flag("superseded", "Include superseded changes")},
       op_log},
      {"show",
       4,
       "One change with its operations, by id or unique id prefix.",
       {required(text("change"))},
       op_show},
      {"verify",
       5,
       "Verify the store. Returns problems (failures) and warnings (honest gaps such as unproven "
       "imported review decisions); the call itself succeeds either way.",
       {view()},
       op_verify},
      {"realm_list", 6, "List realms with kind and id.", {}, op_realm_list},
      {"view_list", 7, "List views and the realms they project.", {}, op_view_list},
      {"review_threads",
       8,
       "Review records grouped by proposal thread, with lifecycle status, authority audits, and "
       "event summaries.",
       {text("realm"),
        text("status", "open, approved, rejected, abandoned, superseded, or promoted"),
        text("author"), text("change", "Change id a thread must reference")},
       op_review_threads},
      {"path_policy_list",
       9,
       "Local and creator-signed path-to-realm rules.",
       {},
       op_path_policy_list},
      {"review_authority_list",
       10,
       "Realm creators, trusted reviewers (local and signed), and revocations.",
       {text("realm")},
       op_review_authority_list},
      {"attest_list",
       11,
       "Current creator-signed push attestation per realm (who may push via a sync server), plus "
       "recorded-but-unenforced ones.",
       {text("realm")},
       op_attest_list},
      {"keychain_status",
       12,
       "Whether the keychain is plaintext or encrypted, and whether this machine can unlock it.",
       {},
       op_keychain_status},
      {"keychain_recipients",
       13,
       "Encrypted-keychain recipients and realm grants, readable without unlocking.",
       {},
       op_keychain_recipients},
  };
}

// The operations that record, restore, rewrite or review changes.
std::vector<Operation> recording_operations() {
  // The numbers go from 15 to 18 because 16 and 17 belong to merge_operations, whose rows come
  // last in the table. A new operation needs a number that none of the three parts uses.
  return {
      {"record",
       14,
       "Record the given paths as signed changes. Without a realm, each tracked path routes back "
       "to the realm it lives in and new paths default to public; one change is recorded per "
       "routed realm. Path policy and ignore rules are enforced and refusals are errors; there is "
       "deliberately no force option.",
       {required(paths()), realm(), required(text("message")), view()},
       op_record},
      {"record_all",
       15,
       "Record every non-ignored visible change in the view, one signed change per routed realm "
       "(tracked paths stay in their own realm; new paths default to public, or to the given "
       "realm).",
       {realm(), required(text("message")), view()},
       op_record_all},
      {"restore_paths",
       18,
       "Overwrite the named working-tree paths with their recorded state from a view.",
       {required(text("view")), required(paths())},
       op_restore_paths},
      {"amend",
       19,
       "Record the current workspace state of a change's paths as a replacement and mark the old "
       "change superseded. Supersession, never erasure.",
       {text("change", "Change to amend; defaults to your latest change"), paths(), text("message"),
        reason()},
       op_amend},
      {"unrecord",
       20,
       "Append the inverse of a change and mark it superseded. Forward-only: recorded content "
       "remains in history and exported bundles. Refuses when later changes touched the same "
       "paths.",
       {required(text("change")), reason()},
       op_unrecord},
      {"promote",
       21,
       "Declassification: record file state from a source view into a target realm, optionally "
       "linked to an approved review thread. Only use on explicit user instruction.",
       {required(paths()), required(text("from_view")),
        or_public(text("to_realm", "Target realm; defaults to public")), required(text("message")),
        text("review", "Approved proposal id to link")},
       op_promote,
       kBeside},
      {"review_propose",
       22,
       "Create a signed review proposal naming one or more changes.",
       {or_public(realm()), required(text("title")), text("description"),
        Param{.name = "changes",
              .kind = ParamKind::TextList,
              .required = true,
              .when_empty = "review_propose needs at least one change id"}},
       op_review_propose,
       kBeside},
      {"review_comment",
       23,
       "Attach a signed comment to a change or review record.",
       {or_public(realm()), required(text("subject")), required(text("body"))},
       op_review_comment,
       kBeside},
      {"review_approve",
       24,
       "Record a signed approval of a proposal or change, signed by the local identity.",
       {or_public(realm()), required(text("subject")), text("message")},
       op_review_approve,
       kBeside},
      {"review_reject",
       25,
       "Record a signed rejection with a required reason.",
       {or_public(realm()), required(text("subject")), required(text("reason"))},
       op_review_reject,
       kBeside},
  };
}

// The read-only looks at merges and conflicts.
std::vector<Operation> merge_operations() {
  // merge_preview describes its realm with text() and not realm(), whose wording promises a public
  // default. Here the realm is required and has no fallback, so a call without one is refused.
  return {
      {"merge_preview",
       16,
       "A realm's heads, merge base, and per-path three-way outcomes (clean paths and conflicts). "
       "Read-only; running the merge itself is a human decision made with the txq CLI.",
       {required(text("realm", "Realm name or id"))},
       op_merge_preview},
      {"conflicts",
       17,
       "Conflict records across the reach with open/resolved status, or (with cross_realm) "
       "workspace paths whose live state spans more than one reach realm.",
       {text("realm"), text("status", "open or resolved"),
        flag("cross_realm", "Report cross-realm path overlaps instead of conflict records")},
       op_conflicts},
  };
}

// The table, in the order the servers list the operations as tools. Built at its first use: only
// the tool server and the daemon read it, and every other command would pay for it at start.
const std::vector<Operation>& operation_table() {
  // A function-local static is initialized once, even when threads race to the first call. The
  // vector is const afterwards, which keeps the pointers from find_operation and the parameter
  // names held as views in Args valid.
  static const std::vector<Operation> kOperations = [] {
    std::vector<Operation> all = inspecting_operations();
    // The elements of a braced list are const, so auto makes a copy of each part and the rows are
    // moved out of that copy. The inspecting rows are already in place, giving 14 + 10 + 2 = 26.
    for (auto part : {recording_operations(), merge_operations()}) {
      all.insert(all.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return kOperations;
}

}  // namespace

// The span looks into the static table, so callers may keep it without owning anything.
std::span<const Operation> operations() { return operation_table(); }

// A linear search in which the first match wins, so names have to be unique across the three
// parts. Null means unknown, which dispatch turns into a NotFound error.
const Operation* find_operation(std::string_view name) {
  for (const Operation& op : operations()) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

}  // namespace txq::service
