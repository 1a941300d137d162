/*
 * Turns model records and reports into line-oriented text for the terminal. The renderers build a
 * string through helpers that append whole lines, and the print functions write that same string
 * to standard output. Two line builders split the work: line() escapes its fields itself, while
 * line_with() writes them unchanged because they may be painted, which leaves escaping to its
 * callers. Review threads are shown by the decisions that count, so a thread whose deciding
 * records all lack authority reads as pending.
 */
#include "cli/render.h"

#include <initializer_list>
#include <type_traits>
#include <variant>

#include "cli/output.h"
#include "cli/text.h"
#include "core/json/json.h"

namespace txq::cli {

namespace {

using style::Style;

// Appends the fields joined by sep and a line end.
void line_with(std::string& out, std::string_view sep,
               std::initializer_list<std::string_view> fields) {
  // Fields are written unchanged, since escaping here would also spoil the colour codes of painted
  // ones. Text that comes from records has to be escaped before it is passed in.
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += sep;
    out += f;
    first = false;
  }
  out += '\n';
}

// The JSON name of an enum value, which is also its word in human output.
template <typename E>
std::string_view word_of(E value) {
  return tessal_core::json::Traits<E>::name_of(value);
}

// One tab-separated line. Its fields come from records, so each is shown with its control
// characters escaped: only the separators are tabs and only the end is a line end.
void line(std::string& out, std::initializer_list<std::string_view> fields) {
  // An empty field still gets its separator, so later columns keep their places: "a", "" and "b"
  // give "a\t\tb".
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '\t';
    out += escape_controls(f);
    first = false;
  }
  out += '\n';
}

// The unit is used as given, with no plural rule: 1 and "byte(s)" give "1 byte(s)".
std::string count_of(std::size_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit);
}

// Returns a reference so that the string_view fields made from it do not point at a temporary.
// Absent text shares one static empty string.
const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  // Both arms are const strings that already exist, so nothing is copied. A literal "" in place of
  // kEmpty would create a temporary and leave the returned reference dangling.
  return text ? *text : kEmpty;
}

// A realm that is not in the map is no error; it gets the unknown colour.
Style::RealmColour realm_colour(const RealmKindMap& kinds, const std::string& name) {
  auto it = kinds.find(name);
  if (it == kinds.end()) return Style::RealmColour::kUnknown;
  switch (it->second) {
    case model::RealmKind::Private:
      return Style::RealmColour::kPrivate;
    case model::RealmKind::Local:
      return Style::RealmColour::kLocal;
    case model::RealmKind::Public:
      return Style::RealmColour::kPublic;
  }
  // Reached only by a value outside the cases above. With no default case, a compiler can warn
  // when a new kind is left out.
  return Style::RealmColour::kUnknown;
}

// The message up to its first line end, without a "\r" before it.
std::string_view first_line(std::string_view message) {
  // "fix\r\nmore" gives "fix", but "fix\r" has no line end and comes back whole, "\r" included.
  // The result is a view into the message and must not outlive it.
  std::size_t nl = message.find('\n');
  if (nl == std::string_view::npos) return message;
  std::string_view first = message.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return first;
}

// Compiles only while each kind of op has a path member. The lambda's explicit return type
// matters: without it the path would be copied and the returned reference would dangle.
const std::string& op_path(const model::ChangeOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

// The indent is added before line() is called, so it belongs to no field: a deletion reads "
// delete\t" and then the path.
void append_ops(std::string& out, const std::vector<model::ChangeOp>& ops) {
  for (const model::ChangeOp& op : ops) {
    if (const auto* del = std::get_if<model::DeleteFile>(&op)) {
      out += "  ";
      line(out, {"delete", del->path});
      continue;
    }
    // std::get throws when the op holds another type, so a new kind of op needs its own branch
    // above this line.
    const auto& put = std::get<model::PutFile>(op);
    out += "  ";
    const std::string bytes = count_of(put.byte_len, "byte(s)");
    if (put.renamed_from) {
      // The joined "renamed from" text is a temporary that lives until line() returns, which is as
      // long as the string_view list needs it.
      line(out,
           {"put", put.path, bytes, put.plaintext_blake3, "renamed from " + *put.renamed_from});
    } else {
      line(out, {"put", put.path, bytes, put.plaintext_blake3});
    }
  }
}

// Picks the columns by the record's kind at compile time. Each kind's first line starts with id,
// realm and kind word; proposals and promotions add further lines for the entries they hold.
void append_review(std::string& out, const std::string& id, const std::string& realm,
                   const model::ReviewRecordKind& kind) {
  using K = model::ReviewRecordKind;
  const std::string_view word = kind.tag();
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, K::Proposal>) {
          line(out, {id, realm, word, k.title, count_of(k.change_ids.size(), "change(s)")});
          for (const std::string& c : k.change_ids) line(out, {"change", c});
        } else if constexpr (std::is_same_v<T, K::Comment>) {
          line(out, {id, realm, word, k.subject_id, k.body});
        } else if constexpr (std::is_same_v<T, K::Approval>) {
          // A missing message leaves an empty last column, so the line then ends in a tab.
          line(out, {id, realm, word, k.subject_id, or_empty(k.message)});
        } else if constexpr (std::is_same_v<T, K::Rejection>) {
          line(out, {id, realm, word, k.subject_id, k.reason});
        } else if constexpr (std::is_same_v<T, K::Abandonment>) {
          line(out, {id, realm, word, k.subject_id, or_empty(k.reason)});
        } else if constexpr (std::is_same_v<T, K::Supersession>) {
          line(out, {id, realm, word, k.subject_id, k.replacement_id, or_empty(k.reason)});
        } else if constexpr (std::is_same_v<T, K::Amendment>) {
          line(out, {id, realm, word, word_of(k.action), k.superseded_change_id,
                     k.replacement_change_id, or_empty(k.reason)});
        } else if constexpr (std::is_same_v<T, K::AuthorityGrant>) {
          line(out, {id, realm, word, k.verify_key, or_empty(k.name)});
        } else if constexpr (std::is_same_v<T, K::AuthorityRevocation>) {
          line(out, {id, realm, word, k.verify_key, or_empty(k.reason)});
        } else if constexpr (std::is_same_v<T, K::CustodyRule>) {
          // The classes form a single field, as in "denies a, b". A rule with an empty list is a
          // cleared one and reads "denies nothing (cleared)".
          std::string denied;
          for (const model::CustodyClass c : k.denied) {
            if (!denied.empty()) denied += ", ";
            denied += c.text();
          }
          line(out,
               {id, realm, word, "denies " + (k.denied.empty() ? "nothing (cleared)" : denied)});
        } else if constexpr (std::is_same_v<T, K::PathRule> ||
                             std::is_same_v<T, K::PathRuleRemoval>) {
          line(out, {id, realm, word, k.pattern});
        } else if constexpr (std::is_same_v<T, K::Conflict>) {
          line(out, {id, realm, word, k.path, count_of(k.heads.size(), "head(s)")});
        } else if constexpr (std::is_same_v<T, K::Resolution>) {
          line(out, {id, realm, word, k.conflict_id, k.resolved_change_id});
        } else {
          // Names the one kind left, so a kind added to the variant without a branch of its own
          // stops the build here instead of being printed as a promotion.
          static_assert(std::is_same_v<T, K::Promotion>);
          line(out, {id, realm, word, k.source_view ? *k.source_view : "-", k.promoted_change_id,
                     count_of(k.paths.size(), "path(s)")});
          line(out, {"target", k.target_realm_name});
          for (const model::PromotionPath& p : k.paths) {
            line(out, {"path", p.path, "policy", p.policy ? p.policy->pattern : "<none>"});
          }
        }
      },
      kind);
}

// The realm, heads and base lines that previews and summaries begin with.
void append_merge_head(std::string& out, const std::string& realm_name,
                       const std::vector<std::string>& heads,
                       const std::optional<std::string>& base) {
  line(out, {"realm", realm_name});
  // The heads share one field, parted by spaces, so this line has two columns however many heads
  // there are.
  line(out, {"heads", tessal_core::json::join(heads, " ")});
  if (base) line(out, {"base", *base});
}

void append_clean_paths(std::string& out, const std::vector<model::MergeCleanPath>& paths) {
  for (const model::MergeCleanPath& p : paths) line(out, {"clean", p.action, p.path});
}

void append_conflicts(std::string& out, const std::vector<model::MergeConflictView>& conflicts) {
  for (const model::MergeConflictView& c : conflicts) {
    line(out, {"conflict", c.path});
    for (const model::ConflictSideState& side : c.sides) {
      out += "  ";
      // No content hash means that this side deleted the file. The test has to come first, because
      // both other branches dereference the hash.
      if (!side.plaintext_blake3) {
        line(out, {"side", side.change_id, "delete"});
      } else if (side.executable) {
        line(out, {"side", side.change_id, "put", *side.plaintext_blake3, "executable"});
      } else {
        line(out, {"side", side.change_id, "put", *side.plaintext_blake3});
      }
    }
    if (c.conflict_id) {
      out += "  ";
      line(out, {"record", *c.conflict_id});
    }
  }
}

// Renderers that return nothing drop a failed write: the command's result stands.
void print_text(const std::string& text) { (void)write_stdout(text); }

}  // namespace

std::string state_code(const Style& style, model::StatusEntryState state) {
  switch (state) {
    case model::StatusEntryState::Added:
      return style.paint(Style::kGreen, "A");
    case model::StatusEntryState::Modified:
      return style.paint(Style::kYellow, "M");
    case model::StatusEntryState::Deleted:
      return style.paint(Style::kRed, "D");
  }
  // Reached only by a value outside the cases above; it is left unpainted.
  return "?";
}

std::string render_status(const std::vector<model::StatusEntry>& entries, std::string_view view,
                          const Style& style) {
  std::string out;
  if (entries.empty()) {
    // A clean view gets a line of its own, so the text is not empty when there is nothing to list.
    line_with(out, "  ", {style.added("clean"), view});
    return out;
  }
  for (const model::StatusEntry& e : entries) {
    line_with(out, "  ", {state_code(style, e.state), escape_controls(e.path)});
  }
  return out;
}

void print_status(const std::vector<model::StatusEntry>& entries, std::string_view view,
                  const Style& style) {
  print_text(render_status(entries, view, style));
}

// Builds each line from pieces that are escaped first and painted afterwards. The maps are keyed
// by full change id and raw realm name, not by the shortened or escaped forms on display. A change
// that is absent from superseded_by or path_then just lacks that note.
std::string render_revealed_changes(const std::vector<model::RevealedChange>& changes, bool verbose,
                                    const SupersessionMap& superseded_by,
                                    const RealmKindMap& realm_kinds, const PathThenMap& path_then,
                                    const Style& style) {
  std::string out;
  for (const model::RevealedChange& change : changes) {
    const std::string& id = change.envelope.id;
    const std::string short_change = style.paint(Style::kYellow, short_id(id));
    const std::string realm = style.realm(escape_controls(change.realm_name),
                                          realm_colour(realm_kinds, change.realm_name));
    const std::vector<model::ChangeOp>& ops = change.plaintext.ops;
    // Only the first op's path is shown, however many there are. The empty check also guards
    // front(), which is undefined on an empty vector.
    const std::string path =
        ops.empty() ? std::string("<empty>") : escape_controls(op_path(ops.front()));
    // The message is cut before it is escaped; the other way round, the line end would already be
    // replaced and first_line could not find it.
    std::string message = escape_controls(first_line(change.plaintext.message));
    if (auto then = path_then.find(id); then != path_then.end()) {
      message += "  " + style.dim("(as " + escape_controls(then->second) + ")");
    }
    // The commit an imported change came from, by which `show` also finds it.
    if (const auto& origin = change.plaintext.origin) {
      // substr takes at most 12 characters, so a shorter commit is shown whole. This note and the
      // one above are added to the message field and make no column of their own.
      message += "  " + style.dim(escape_controls(origin->system) + " " +
                                  escape_controls(origin->commit.substr(0, 12)));
    }
    if (auto by = superseded_by.find(id); by != superseded_by.end()) {
      const std::string note = style.dim("[superseded by " + short_id(by->second) + "]");
      // The note is a fifth field only where it exists; the other branch passes four, so its lines
      // have no trailing separator.
      line_with(out, "  ", {short_change, realm, path, message, note});
    } else {
      line_with(out, "  ", {short_change, realm, path, message});
    }
    if (verbose) append_ops(out, ops);
  }
  return out;
}

void print_revealed_changes(const std::vector<model::RevealedChange>& changes, bool verbose,
                            const SupersessionMap& superseded_by, const RealmKindMap& realm_kinds,
                            const PathThenMap& path_then, const Style& style) {
  print_text(
      render_revealed_changes(changes, verbose, superseded_by, realm_kinds, path_then, style));
}

std::string render_change_ops(const std::vector<model::ChangeOp>& ops) {
  std::string out;
  append_ops(out, ops);
  return out;
}

std::string render_review(const model::RevealedReview& review) {
  std::string out;
  append_review(out, review.envelope.id, review.realm_name, review.plaintext.kind);
  return out;
}

void print_review(const model::RevealedReview& review) { print_text(render_review(review)); }

std::string render_review_created(const model::ReviewEnvelope& envelope,
                                  std::string_view kind_word) {
  std::string out;
  line(out, {"recorded review", kind_word, envelope.id});
  return out;
}

namespace {

// The thread status a decision sets; none for the kinds that decide nothing.
std::optional<model::ReviewThreadStatus> decided_status(const model::ReviewRecordKind& kind) {
  using K = model::ReviewRecordKind;
  using S = model::ReviewThreadStatus;
  // Both authority_mark and thread_status_word rely on this list. A deciding kind left out of it
  // would get no mark and could never turn its thread to pending.
  if (std::holds_alternative<K::Approval>(kind)) return S::Approved;
  if (std::holds_alternative<K::Rejection>(kind)) return S::Rejected;
  if (std::holds_alternative<K::Abandonment>(kind)) return S::Abandoned;
  if (std::holds_alternative<K::Supersession>(kind)) return S::Superseded;
  if (std::holds_alternative<K::Promotion>(kind)) return S::Promoted;
  return std::nullopt;
}

// The mark of a decision that does not count: nobody has shown its author may decide here
// (unproven), or the author may not (unauthorised). Empty for one that counts, and for a record
// that needs no authority.
std::string authority_mark(const model::ReviewThreadRecord& r) {
  // A comment gets no mark even when its author has no authority, because it decides nothing.
  if (r.authority.authorized || !decided_status(r.kind)) return "";
  return r.authority.source == model::ReviewAuthoritySource::Unproven ? "UNPROVEN" : "UNAUTHORISED";
}

// A thread's status word: a decided status stands only when a decision of that kind counts;
// otherwise the thread is shown as pending, naming the decision that does not count.
std::string thread_status_word(const model::ReviewThread& t) {
  // Looks for one counting decision that matches the thread's status. With status Approved and a
  // single unauthorised approval the result is "pending (no authorised ...)" with that record's
  // kind word; one authorised approval anywhere among the records restores the plain status word.
  const model::ReviewThreadRecord* uncounted = nullptr;
  for (const model::ReviewThreadRecord& r : t.records) {
    // An empty optional is never equal to a status, so records that decide nothing are passed over
    // here too.
    if (decided_status(r.kind) != t.status) continue;
    if (r.authority.authorized) return std::string(word_of(t.status));
    // The search goes on, since a later record may count. If none does, the last one kept here
    // supplies the kind word.
    uncounted = &r;
  }
  // No decision matches the status, so there is nothing to doubt and the status stands as
  // reported.
  if (uncounted == nullptr) return std::string(word_of(t.status));
  return "pending (no authorised " + std::string(uncounted->kind.tag()) + ")";
}

// The number of fields is known only at run time, which the initializer_list of line() cannot
// express. The fields are therefore gathered in a vector and joined here under the same rule: each
// one escaped, with tabs between.
void record_line(std::string& out, std::string_view head, const model::ReviewThreadRecord& r) {
  std::vector<std::string> fields{std::string(head), r.id, r.realm_name, std::string(r.kind.tag())};
  if (std::string mark = authority_mark(r); !mark.empty()) {
    // Mark and reason make up one fifth field; a record without a mark ends after its kind word.
    fields.push_back(mark + ": " + r.authority.reason);
  }
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += '\t';
    text += escape_controls(fields[i]);
  }
  out += text + "\n";
}

}  // namespace

std::string render_review_threads(const model::ReviewThreadReport& report) {
  std::string out;
  for (const model::ReviewThread& t : report.threads) {
    line(out, {t.proposal_id, t.realm_name, thread_status_word(t), t.title,
               count_of(t.records.size(), "record(s)")});
    for (const std::string& c : t.change_ids) line(out, {"change", c});
    for (const model::ReviewThreadRecord& r : t.records) record_line(out, "record", r);
  }
  // These follow after the last thread, and their first word tells them apart from the "record"
  // lines of that thread.
  for (const model::ReviewThreadRecord& r : report.unthreaded) record_line(out, "unthreaded", r);
  return out;
}

void print_review_threads(const model::ReviewThreadReport& report) {
  print_text(render_review_threads(report));
}

std::string render_review_authority(const std::vector<model::ReviewAuthorityRealmView>& realms) {
  std::string out;
  for (const model::ReviewAuthorityRealmView& r : realms) {
    line(out, {"realm", r.realm_name, r.realm_id});
    // The grant value is printed as the plain number held in the view, as is the revocation value
    // below.
    line(out, {"creator", r.creator.verify_key, std::to_string(r.creator.granted_at)});
    for (const model::ReviewAuthorityGrantView& g : r.reviewers) {
      // Name and email keep their columns when absent, so the email is the fourth field whether or
      // not there is a name.
      line(out, {"reviewer", g.verify_key, or_empty(g.name), or_empty(g.email)});
    }
    for (const model::ReviewAuthorityRevocationView& v : r.revoked) {
      line(out, {"revoked", v.verify_key, std::to_string(v.revoked_at), or_empty(v.reason)});
    }
  }
  return out;
}

void print_review_authority(const std::vector<model::ReviewAuthorityRealmView>& realms) {
  print_text(render_review_authority(realms));
}

std::string render_merge_preview(const model::MergePreview& preview) {
  std::string out;
  append_merge_head(out, preview.realm_name, preview.heads, preview.base_change_id);
  // This check comes after the head lines, so a realm that has not diverged still shows its name,
  // heads and base. Its path and conflict lists are not looked at.
  if (!preview.diverged) {
    out += "single head; nothing to merge\n";
    return out;
  }
  append_clean_paths(out, preview.clean_paths);
  append_conflicts(out, preview.conflicts);
  return out;
}

void print_merge_preview(const model::MergePreview& preview) {
  print_text(render_merge_preview(preview));
}

std::string render_merge_summary(const model::MergeSummary& summary) {
  std::string out;
  append_merge_head(out, summary.realm_name, summary.heads, summary.base_change_id);
  append_clean_paths(out, summary.clean_paths);
  append_conflicts(out, summary.conflicts);
  for (const std::string& id : summary.conflicts_recorded) line(out, {"conflict_recorded", id});
  for (const std::string& id : summary.resolutions_recorded) line(out, {"resolution_recorded", id});
  // Written only when the merge produced a change; the note after it is written in either case, so
  // it closes the summary.
  if (summary.merged_change_id) line(out, {"merged", *summary.merged_change_id});
  line(out, {"note", summary.note});
  return out;
}

void print_merge_summary(const model::MergeSummary& summary) {
  print_text(render_merge_summary(summary));
}

// No conflicts give an empty text; unlike render_status, there is no line for the empty case.
std::string render_merge_conflicts(const std::vector<model::MergeConflictView>& conflicts) {
  std::string out;
  append_conflicts(out, conflicts);
  return out;
}

void print_merge_conflicts(const std::vector<model::MergeConflictView>& conflicts) {
  print_text(render_merge_conflicts(conflicts));
}

}  // namespace txq::cli
