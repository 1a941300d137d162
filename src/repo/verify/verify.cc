/*
 * Audits a store and reports what it finds as problems and warnings instead of stopping at the
 * first fault. The log is parsed line by line into records_ and indexed by id, then the records in
 * scope are checked in log order. That pass leaves behind the parent lists, the referenced content
 * and the realms that failed to open. Later checks on stray content, heads, folds and conflicts
 * work from these and pass over realms that could not be read in full, while the review checks
 * work from the revealed reviews. Since the steps share members, their order in run() is part of
 * the logic.
 */
#include "repo/verify/verify.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/review_threads.h"
#include "repo/review/signed_policies.h"
#include "repo/store/helper_thread.h"
#include "repo/store/layout.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/verify/audit.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/unicode_lower.h"
#include "repo/workspace/views.h"

namespace txq::repo::audit {

// A step wrapped in TRY can end the audit with an error and no report; the others write what they
// find into report_ and carry on. The realm table and the log come before the policy files and the
// records, because those look realms up in realms_ and ids in summaries_. Everything from
// unreferenced_contents() on needs the finished pass of records(), and amendments() reads the
// thread statuses that threads() has built.
Result<model::VerifyReport> Audit::run(const std::optional<std::string>& view) {
  TRY(scope(view));
  TRY(realm_table());
  TRY(record_log());
  indexes();
  unknown_records();
  TRY(keychain_file());
  TRY(envelope_recipient_signatures());
  path_policy_file();
  review_authority_file();
  realm_key_check();
  records();
  unreferenced_contents();
  heads_and_conflicts();
  fold_order_notes();
  realm_order_notes();
  resolution_targets();
  TRY(view_caches(view));
  signed_policy_warnings();
  local_versus_signed();
  review_references();
  threads();
  amendments();
  case_collisions(view);
  // The report is moved out of the member, so an Audit is good for one run.
  return std::move(report_);
}

// Without a view scope_ stays unset. With one it holds the view's realms, and a view that does not
// load ends the audit before anything else is read.
Status Audit::scope(const std::optional<std::string>& view) {
  if (!view) return {};
  const model::ViewManifest manifest = TRY(load_view(repo_, *view));
  scope_.emplace(manifest.realms.begin(), manifest.realms.end());
  return {};
}

Status Audit::realm_table() {
  std::vector<RealmManifest> list = TRY(list_realms(repo_));
  for (RealmManifest& realm : list) {
    // The key is a copy, since the manifest moved in beside it must keep its own id. If an id is
    // listed twice, the later manifest replaces the earlier one.
    std::string id = realm.id;
    realms_.insert_or_assign(std::move(id), std::move(realm));
  }
  return {};
}

// Splits the raw bytes itself and judges each line alone, so that one damaged line does not hide
// the records after it. Good lines go to records_ or unknown_ in log order, which the parent check
// in check_change relies on. A log that cannot be read at all ends the audit.
Status Audit::record_log() {
  const fs::path path = repo_.log().segment_path();
  // A log shorter than the store recorded reads as a sound but older history: the report says so
  // before anything it found in what is left.
  if (Status length = check_log_length(repo_.store()); !length.ok()) {
    problem(length.error().message());
  }
  const std::string bytes = TRY(platform::read_file(path));
  const bool ends_without_newline = bytes.empty() || bytes.back() != '\n';
  // One more than the newlines, for a last line that has none. Blank, bad and unknown lines make
  // this an upper bound.
  records_.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  struct BadLine {
    std::uint64_t number;
    std::string error;
  };
  // Bad lines wait until the whole log is read: whether one is a cut-off tail or damage in the
  // middle depends on which non-blank line turns out to be the last.
  std::vector<BadLine> bad;
  std::uint64_t number = 0;
  std::uint64_t last_nonblank = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bytes.find('\n', start);
    // After a final newline, start equals the size and this is an empty view. It is counted as a
    // line but is blank, so last_nonblank stays on the line before: for "A\nB\n" number ends at 3
    // and last_nonblank at 2.
    const std::string_view line(bytes.data() + start,
                                (end == std::string::npos ? bytes.size() : end) - start);
    ++number;
    if (!blank_line(line)) {
      last_nonblank = number;
      // Tested before parsing, so that bad bytes get a message of their own.
      if (!json::is_valid_utf8(line)) {
        bad.push_back({number, "the line is not valid UTF-8"});
      } else {
        Result<model::SegmentRecord> parsed = model::parse_segment_line(line);
        if (!parsed.ok()) {
          bad.push_back({number, parsed.error().message()});
        } else if (parsed->is_unknown()) {
          unknown_.push_back(std::get<model::SegmentRecord::kUnknown>(std::move(*parsed)));
        } else {
          std::visit(
              [&](auto&& envelope) {
                using T = std::decay_t<decltype(envelope)>;
                if constexpr (!std::is_same_v<T, model::UnknownRecord>) {
                  // The three content kinds share one C++ type, ContentEnvelope, so the type
                  // cannot tell them apart and the index has to. This works only while the content
                  // kinds have the same index in SegmentRecord as in StoreRecord. Moving the
                  // envelope out does not change the index of the variant it came from.
                  const std::size_t kind = parsed->index();
                  StoreRecord record;
                  switch (kind) {
                    case StoreRecord::kContent:
                      // The visitor is instantiated for each envelope type, and emplacing another
                      // type here would not compile; hence the test inside a case that already
                      // implies it.
                      if constexpr (std::is_same_v<T, ContentEnvelope>) {
                        record.emplace<StoreRecord::kContent>(std::move(envelope));
                      }
                      break;
                    case StoreRecord::kContentDeflate:
                      if constexpr (std::is_same_v<T, ContentEnvelope>) {
                        record.emplace<StoreRecord::kContentDeflate>(std::move(envelope));
                      }
                      break;
                    case StoreRecord::kContentDelta:
                      if constexpr (std::is_same_v<T, ContentEnvelope>) {
                        record.emplace<StoreRecord::kContentDelta>(std::move(envelope));
                      }
                      break;
                    default:
                      // Outside content the type alone picks the alternative, so the converting
                      // constructor is enough.
                      if constexpr (!std::is_same_v<T, ContentEnvelope>) {
                        record = StoreRecord(std::move(envelope));
                      }
                  }
                  records_.push_back(std::move(record));
                }
              },
              std::move(*parsed));
        }
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string shown = path.string();
  for (const BadLine& b : bad) {
    if (b.number == last_nonblank && ends_without_newline) {
      problem(cat({"segment ", shown, " ends with a truncated record at line ", num(b.number),
                   "; this usually means a crash interrupted an append, and records before it "
                   "remain valid"}));
    } else {
      problem(cat({"segment record at ", shown, ":", num(b.number), " is unparseable: ", b.error}));
    }
  }
  return {};
}

// Builds the lookups over the whole log, in scope or not, before any record is checked. That lets
// check_change tell a parent that is missing from one that merely comes later. Content is indexed
// by its position in records_, so records_ must not be reordered or shortened after this. When an
// id occurs twice, the later record wins in both maps.
void Audit::indexes() {
  for (std::size_t index = 0; index < records_.size(); ++index) {
    const StoreRecord& record = records_[index];
    std::visit(
        [&](const auto& envelope) {
          using T = std::decay_t<decltype(envelope)>;
          StoreRecordSummary summary{envelope.realm_id, std::nullopt,
                                     std::string(record_type_word(record.index()))};
          // Content envelopes carry no author here, so their summary keeps an empty key;
          // amendments() tests for that before it compares authors.
          if constexpr (!std::is_same_v<T, ContentEnvelope>) {
            summary.author_verify_key = envelope.author.verify_key;
          } else {
            content_index_.insert_or_assign(envelope.id, index);
          }
          ids_.insert(envelope.id);
          summaries_.insert_or_assign(envelope.id, std::move(summary));
        },
        static_cast<const StoreRecord::variant&>(record));
  }
}

// A kind that is not known is no sign of damage, so it is a warning and does not make the report
// fail with a problem.
void Audit::unknown_records() {
  for (const model::UnknownRecord& record : unknown_) {
    warning(cat({"record ", record.id, " has kind ", json::debug_quote(record.record_type),
                 " this txq does not interpret; likely written by a newer txq — it is preserved "
                 "and relayed as-is"}));
  }
}

// An unreadable policy leaves no rules to check, so it ends here with one problem. An unsupported
// format is reported too, but the rules that did parse are still checked, and a rule can draw more
// than one problem.
void Audit::path_policy_file() {
  Result<model::PathPolicy> policy = read_path_policy(repo_.store());
  if (!policy.ok()) {
    problem("path policy is unreadable: " + policy.error().message());
    return;
  }
  if (policy->format != model::kPolicyFormat) {
    problem(cat({"path policy has unsupported format ", num(policy->format), "; expected ",
                 num(model::kPolicyFormat)}));
  }
  for (const model::PathPolicyRule& rule : policy->rules) {
    if (empty_text(rule.pattern)) problem("path policy contains an empty pattern");
    auto realm = realms_.find(rule.realm_id);
    if (realm == realms_.end()) {
      problem(
          cat({"path policy rule ", rule.pattern, " references unknown realm ", rule.realm_id}));
    } else if (realm->second.kind == model::RealmKind::Local) {
      problem(
          cat({"path policy rule ", rule.pattern, " targets local realm ", realm->second.name}));
    }
  }
}

// Checks the local grants and revocations, and keeps them in local_authority_ for
// local_versus_signed() and threads(). If the file cannot be read the member stays as it was, and
// those steps run with that.
void Audit::review_authority_file() {
  Result<model::ReviewAuthorityPolicy> policy = read_review_authority_policy(repo_.store());
  if (!policy.ok()) {
    problem("review authority policy is unreadable: " + policy.error().message());
    return;
  }
  local_authority_ = std::move(policy).value();
  if (local_authority_.format != model::kPolicyFormat) {
    problem(cat({"review authority policy has unsupported format ", num(local_authority_.format),
                 "; expected ", num(model::kPolicyFormat)}));
  }
  for (const auto& [realm_id, entry] : local_authority_.realms) {
    if (realms_.count(realm_id) == 0) {
      problem("review authority policy references unknown realm " + realm_id);
    }
    for (const auto& [key, grant] : entry.reviewers) {
      if (empty_text(key)) {
        problem(cat({"review authority for realm ", realm_id, " contains an empty reviewer key"}));
      }
      // Each entry is filed under its reviewer's key and also names the key inside. The two must
      // agree, because lookups elsewhere go by the map key alone.
      if (grant.verify_key != key) {
        problem(cat({"review authority grant for realm ", realm_id, " reviewer ", key,
                     " has mismatched reviewer metadata"}));
      }
    }
    for (const auto& [key, revocation] : entry.revoked) {
      if (empty_text(key)) {
        problem(cat(
            {"review authority for realm ", realm_id, " contains an empty revoked reviewer key"}));
      }
      if (revocation.verify_key != key) {
        problem(cat({"review authority revocation for realm ", realm_id, " reviewer ", key,
                     " has mismatched reviewer metadata"}));
      }
      // Looked for from the revoked side only, so a reviewer on both lists is reported once and
      // not twice.
      if (entry.reviewers.count(key) > 0) {
        problem(cat({"review authority for realm ", realm_id, " lists reviewer ", key,
                     " as both active and revoked"}));
      }
    }
  }
}

// Opens the changes and reviews of records_[begin, end) ahead of the checks, sharing the work out
// through for_each_shared. The outcome, error or plaintext, waits in a slot until the record's
// turn comes, so problems are still reported in log order however the work was divided.
void Audit::open_ahead(std::size_t begin, std::size_t end) {
  // Keys are loaded here, on the calling thread; the helpers only read them.
  std::vector<const RealmKeys*> record_keys(end - begin, nullptr);
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t kind = records_[i].index();
    if (kind != StoreRecord::kChange && kind != StoreRecord::kReview) continue;
    const std::string& realm_id = kind == StoreRecord::kChange
                                      ? std::get<StoreRecord::kChange>(records_[i]).realm_id
                                      : std::get<StoreRecord::kReview>(records_[i]).realm_id;
    // Records out of scope and those whose realm keys do not load keep a null key, and their slots
    // stay empty. The checks must therefore decide by the same two conditions before they read a
    // slot.
    if (!in_scope(realm_id)) continue;
    const Result<RealmKeys>& loaded = keys(realm_id);
    // A pointer into the result that keys() returned by reference. It has to stay valid while the
    // keys of other realms are loaded and until the sharing below is done.
    if (loaded.ok()) record_keys[i - begin] = &*loaded;
  }
  // Starting both lists afresh drops whatever the last window left. Slot i stands for record
  // window_begin_ + i in both: with a window that begins at 4096, record 4100 is slot 4. At most
  // one of the two is filled for a record, according to its kind.
  opened_changes_.assign(end - begin, std::nullopt);
  opened_reviews_.assign(end - begin, std::nullopt);
  window_begin_ = begin;
  // Each call writes only the slot it was given, so the calls need no lock among themselves.
  for_each_shared(end - begin, [&](std::size_t slot) {
    if (record_keys[slot] == nullptr) return;
    const StoreRecord& record = records_[begin + slot];
    if (const auto* change = std::get_if<StoreRecord::kChange>(&record)) {
      opened_changes_[slot].emplace(tessal_core::read::open_change(*change, *record_keys[slot]));
    } else if (const auto* review = std::get_if<StoreRecord::kReview>(&record)) {
      opened_reviews_[slot].emplace(tessal_core::read::open_review(*review, *record_keys[slot]));
    }
  });
}

void Audit::records() {
  // Records are opened a window at a time, so that the plaintexts held at once stay bounded
  // however long the log is.
  constexpr std::size_t kWindow = 4096;
  // The loop counter is a member because the checks find their opened slot through it, as current_
  // - window_begin_. For 10000 records the windows start at 0, 4096 and 8192, and the last is cut
  // to 1808 records.
  for (current_ = 0; current_ < records_.size(); ++current_) {
    if (current_ % kWindow == 0) {
      open_ahead(current_, std::min(records_.size(), current_ + kWindow));
    }
    const StoreRecord& record = records_[current_];
    const std::size_t kind = record.index();
    std::visit(
        [&](const auto& envelope) {
          using T = std::decay_t<decltype(envelope)>;
          // A record outside the view's realms is neither checked nor counted.
          if (!in_scope(envelope.realm_id)) return;
          ++report_.records_checked;
          if constexpr (std::is_same_v<T, model::ChangeEnvelope>) {
            check_change(envelope);
          } else if constexpr (std::is_same_v<T, model::ReviewEnvelope>) {
            check_review(envelope);
          } else if constexpr (std::is_same_v<T, model::AttestationEnvelope>) {
            check_attestation(envelope);
          } else {
            // What remains are the content kinds, which share one type; the index goes along to
            // say which of them it is.
            check_content(kind, envelope);
          }
        },
        static_cast<const StoreRecord::variant&>(record));
  }
}

// Checks one change: its id, then its opening, its parents and the content of each file it puts. A
// wrong id is reported but does not stop the rest. A change that could not be opened returns early
// and adds nothing to change_lists_ or referenced_.
void Audit::check_change(const model::ChangeEnvelope& envelope) {
  const std::string& id = envelope.id;
  ++report_.changes_checked;
  // Noted before any early return. A change that cannot be opened still has its place in the log,
  // and its children must not be told that it was recorded after them.
  seen_changes_.insert(id);
  const std::string expected = sealing::change_record_id(
      envelope.realm_id, envelope.nonce, envelope.ciphertext, envelope.author.verify_key,
      envelope.signature, envelope.key_generation);
  if (expected != id) problem(cat({"change ", id, " has invalid id; expected ", expected}));
  // Without reading the realm, the author's signature on the envelope can still be checked. The
  // parents and operations inside stay unread.
  if (skipped(envelope.realm_id)) {
    Status signed_by_author = sealing::verify_change_envelope(envelope);
    if (!signed_by_author.ok()) {
      problem(cat({"change ", id, " failed verify: ", signed_by_author.error().message()}));
    }
    opened_changes_[current_ - window_begin_].reset();
    return;
  }

  const Result<RealmKeys>& realm_keys = keys(envelope.realm_id);
  // The slot is dereferenced only when the keys loaded, the same condition under which open_ahead
  // filled it. When they did not load, the key error takes the place of the result.
  Result<model::ChangePlaintext> opened =
      !realm_keys.ok() ? Result<model::ChangePlaintext>(realm_keys.error())
                       : std::move(*opened_changes_[current_ - window_begin_]);
  // The result has been moved out, and clearing the slot lets go of it now instead of at the end
  // of the window.
  opened_changes_[current_ - window_begin_].reset();
  // A generation that has not reached this clone yet (a rotation elsewhere) is told as contents
  // are: the change is there, this keychain cannot read it.
  if (realm_keys.ok() && realm_keys->for_generation(envelope.key_generation) == nullptr) {
    warning(cat({"change ", id, " is sealed under realm key generation ",
                 num(envelope.key_generation), ", which this keychain does not hold"}));
    return;
  }
  // Marking the realm as failed silences the later checks that need its full history. With one
  // change unread, the content it refers to would look stray and its parents would look like extra
  // heads.
  if (!opened.ok()) {
    failed_realms_.insert(envelope.realm_id);
    problem(cat({"change ", id, " failed verify/decrypt: ", opened.error().message()}));
    return;
  }
  const model::ChangePlaintext& plaintext = *opened;

  // Absent parents and an empty list are different things: absent means the change follows the one
  // before it in the realm, as heads_and_conflicts() reads it, while an empty list names no parent
  // at all.
  if (plaintext.parents) {
    std::set<std::string_view> listed;
    for (const std::string& parent : *plaintext.parents) {
      // Each listed parent draws at most one problem, so the order of the tests matters. The
      // change itself is already in seen_changes_ and would pass the order test, so it is caught
      // first. For parents A, A the first is judged by the later tests and the second is told as a
      // repeat.
      auto summary = summaries_.find(parent);
      if (parent == id) {
        problem(cat({"change ", id, " lists itself as a parent"}));
      } else if (listed.count(parent) > 0) {
        problem(cat({"change ", id, " lists parent ", parent, " more than once"}));
      } else if (summary == summaries_.end()) {
        // A different realm is tested before the order: under a view, changes of realms out of
        // scope are not put in seen_changes_, and such a parent would wrongly be told as recorded
        // too late.
        problem(cat({"change ", id, " references missing parent ", parent}));
      } else if (summary->second.record_type == "change" &&
                 summary->second.realm_id != envelope.realm_id) {
        problem(cat({"change ", id, " parent ", parent, " is in a different realm"}));
      } else if (summary->second.record_type == "change" && seen_changes_.count(parent) == 0) {
        problem(cat({"change ", id, " parent ", parent,
                     " was recorded after it; segment order must stay a topological order"}));
      } else if (summary->second.record_type != "change") {
        problem(cat({"change ", id, " parent ", parent, " is not a change"}));
      }
      listed.insert(parent);
    }
  }
  // Entries are added in log order, which stands in for the parent link of changes that have none.
  change_lists_[envelope.realm_id].push_back({id, plaintext.parents});

  for (const model::ChangeOp& op : plaintext.ops) {
    const auto* put = std::get_if<model::PutFile>(&op);
    if (put == nullptr) continue;
    // Marked as referenced before it is looked up or decrypted, so that content that turns out to
    // be damaged is not also reported as stray.
    referenced_.insert(put->content_id);
    auto indexed = content_index_.find(put->content_id);
    if (indexed == content_index_.end()) {
      problem(cat({"change ", id, " references missing content ", put->content_id}));
      continue;
    }
    const sealing::ContentRecord content = content_record(indexed->second);
    Result<std::vector<std::uint8_t>> bytes =
        !realm_keys.ok() ? Result<std::vector<std::uint8_t>>(realm_keys.error())
                         : HistoryQuery(repo_).content_of(content, *realm_keys);
    if (!bytes.ok()) {
      problem(cat({"change ", id, " content ", put->content_id,
                   " failed decrypt: ", bytes.error().message()}));
      continue;
    }
    // Decrypting proves that the content record is sound in itself. The hash ties it to this
    // change: a sound record holding other bytes than the change recorded is found only here.
    if (crypto::blake3_hex(*bytes) != put->plaintext_blake3) {
      problem(cat({"change ", id, " path ", put->path, " has content hash mismatch"}));
    }
  }
}

// Works from the envelope alone, so it needs no realm key. A failed signature ends the check,
// since the author key it names then proves nothing; an attestation for a realm not in the table
// gets no creator warning.
void Audit::check_attestation(const model::AttestationEnvelope& envelope) {
  Status verified = sealing::verify_attestation_envelope(envelope);
  if (!verified.ok()) {
    problem(
        cat({"attestation ", envelope.id, " failed verification: ", verified.error().message()}));
    return;
  }
  auto realm = realms_.find(envelope.realm_id);
  if (realm != realms_.end() && envelope.author.verify_key != realm->second.created_by) {
    warning(
        cat({"attestation ", envelope.id, " in realm ", realm->second.name, " is signed by ",
             envelope.author.verify_key, ", not the realm creator; recorded but never enforced"}));
  }
}

// Checks a content record by itself, whether or not a change refers to it. The kind is the
// StoreRecord index cast to ContentKind, so the two must number the content kinds alike.
void Audit::check_content(std::size_t kind, const ContentEnvelope& envelope) {
  const std::string& id = envelope.id;
  ++report_.contents_checked;
  // Listed before any return; unreferenced_contents() decides afterwards which of them it can
  // judge.
  content_list_.emplace_back(id, envelope.realm_id);
  const sealing::ContentRecord record{static_cast<sealing::ContentKind>(kind), envelope};
  const std::string expected = sealing::expected_content_record_id(record);
  if (expected != id) problem(cat({"content ", id, " has invalid id; expected ", expected}));
  if (skipped(envelope.realm_id)) {
    // Its changes are unread here: not referring to it says nothing.
    unreadable_contents_.insert(id);
    return;
  }
  const Result<RealmKeys>& realm_keys = keys(envelope.realm_id);
  if (!realm_keys.ok()) {
    problem(cat({"content ", id, " realm key unavailable: ", realm_keys.error().message()}));
    return;
  }
  if (realm_keys->for_generation(envelope.key_generation) == nullptr) {
    warning(cat({"content ", id, " is sealed under realm key generation ",
                 num(envelope.key_generation), ", which this keychain does not hold"}));
    // The changes that refer to it are sealed under that generation too: unread, not missing.
    unreadable_contents_.insert(id);
    return;
  }
  // The bytes are decoded only to learn whether that works. What they should hash to is known to
  // the change that refers to them and is compared in check_change.
  Result<std::vector<std::uint8_t>> bytes = HistoryQuery(repo_).content_of(record, *realm_keys);
  if (!bytes.ok()) problem(cat({"content ", id, " failed decrypt: ", bytes.error().message()}));
}

// Runs after the whole log has been checked, because a reference may come from any change of the
// realm. A realm that is not usable or had a change fail to open is passed over: there, the lack
// of a reference proves nothing.
void Audit::unreferenced_contents() {
  for (const auto& [id, realm_id] : content_list_) {
    if (usable_.count(realm_id) == 0 || failed_realms_.count(realm_id) > 0) continue;
    if (referenced_.count(id) > 0 || unreadable_contents_.count(id) > 0) continue;
    warning(cat({"content ", id, " in realm ", display_name(realm_id),
                 " is not referenced by any change; it may be left over from an interrupted "
                 "record"}));
  }
}

// A head is a change that no other change of its realm has as a parent. Take c1 and c2 without a
// parent list and c3 listing c1: c2 follows c1 by log order, so c1 is the only parent, and c2 and
// c3 are two divergent heads.
void Audit::heads_and_conflicts() {
  for (const auto& [realm_id, changes] : change_lists_) {
    if (usable_.count(realm_id) == 0 || failed_realms_.count(realm_id) > 0) continue;
    std::set<std::string> parents;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].parents) {
        parents.insert(changes[i].parents->begin(), changes[i].parents->end());
      } else if (i > 0) {
        // Without a parent list the change before it in the realm's log order is the parent; the
        // first one has none.
        parents.insert(changes[i - 1].id);
      }
    }
    std::set<std::string> heads;
    for (const ChangeEntry& change : changes) {
      if (parents.count(change.id) == 0) heads.insert(change.id);
    }
    const std::string name = display_name(realm_id);
    if (heads.size() > 1) {
      warning(cat(
          {"realm ", name, " has ", num(heads.size()), " divergent heads; run txq merge ", name}));
    }
    for (const ConflictEntry& conflict : conflicts_) {
      if (conflict.realm_id != realm_id || resolved_.count(conflict.id) > 0) continue;
      // An open conflict is in order while all the heads it names are still heads. Once one of
      // them has become a parent, work has gone on past the conflict without a resolution.
      const bool still_heads = std::all_of(conflict.heads.begin(), conflict.heads.end(),
                                           [&](const std::string& h) { return heads.count(h); });
      if (!still_heads) {
        warning(cat({"conflict record ", conflict.id, " in realm ", name,
                     " is open but its heads are no longer the realm's heads; it was joined past "
                     "without a resolution record"}));
      }
    }
  }
}

namespace {

// Applies one change to a map from path to content hash and executable bit, so that comparing two
// maps compares the files. A flip of the bit alone counts as a difference.
void apply_for_note(std::map<std::string, std::pair<std::string, bool>>& files,
                    const CachedChangeOps& change) {
  for (const model::ChangeOp& op : change.ops) {
    if (const auto* put = std::get_if<model::PutFile>(&op)) {
      files.insert_or_assign(put->path, std::make_pair(put->plaintext_blake3, put->executable));
    } else {
      files.erase(std::get<model::DeleteFile>(op).path);
    }
  }
}

}  // namespace

// Folds each realm's changes twice, once in log order and once in the order realm_fold_order()
// gives, and warns where the files differ. If change 0 puts x as 1, change 1 puts x as 2 and the
// graph order is 1, 0, the log fold ends with 2 and the graph fold with 1, so x is named.
void Audit::fold_order_notes() {
  const HistoryQuery history(repo_);
  for (const auto& [realm_id, entries] : change_lists_) {
    if (usable_.count(realm_id) == 0 || failed_realms_.count(realm_id) > 0) continue;
    Result<RealmOpsList> list = history.realm_changes(realm_id);
    // A realm whose changes cannot be listed gets no note; this step only advises and does not
    // fail the audit.
    if (!list.ok()) continue;
    const std::vector<CachedChangeOps>& changes = **list;
    const std::vector<std::size_t> order = realm_fold_order(changes);
    bool straight = order.size() == changes.size();
    // When the graph order is the log order, both folds would be the same, so the work is skipped.
    for (std::size_t i = 0; straight && i < order.size(); ++i) straight = order[i] == i;
    if (straight) continue;
    // Every change of a realm is in the reach of its heads: both folds take them all.
    std::map<std::string, std::pair<std::string, bool>> by_log, by_graph;
    for (const CachedChangeOps& change : changes) apply_for_note(by_log, change);
    for (std::size_t i : order) apply_for_note(by_graph, changes[i]);
    if (by_log == by_graph) continue;
    std::vector<std::string> paths;
    for (const auto& [path, state] : by_log) {
      auto it = by_graph.find(path);
      if (it == by_graph.end() || it->second != state) paths.push_back(path);
    }
    // The loop above found paths that differ or are gone from the graph fold; this one adds those
    // that only the graph fold has. No path is added twice, but the list is no longer in order,
    // hence the sort.
    for (const auto& [path, state] : by_graph) {
      if (!by_log.contains(path)) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    warning(cat({"realm ", display_name(realm_id),
                 ": the files at its heads now follow the change graph, not this clone's record "
                 "order, and differ from what earlier versions showed at ",
                 tessal_core::json::escape_controls(tessal_core::json::join(paths, ", ")),
                 "; every clone now shows the same files (an old join restated nothing it "
                 "merged); check them, and record what they should hold"}));
  }
}

// Does for paths held by several realms what fold_order_notes() does within one: it folds all
// readable realms together in the former order and in the present one, and names the paths where
// the outcome differs.
void Audit::realm_order_notes() {
  std::set<std::string> realms;
  for (const auto& [realm_id, entries] : change_lists_) {
    if (usable_.count(realm_id) > 0 && failed_realms_.count(realm_id) == 0) realms.insert(realm_id);
  }
  // A single realm has nothing to interleave with.
  if (realms.size() < 2) return;
  Result<InterleavedOps> ops = interleaved_ops(repo_, realms);
  if (!ops.ok() || ops->withheld) return;
  // Before, each realm's changes took the realm's log positions, ascending, in its fold order.
  std::vector<std::pair<std::uint64_t, InterleavedOps::Change>> by_log;
  for (std::size_t r = 0; r < ops->lists.size(); ++r) {
    const std::vector<CachedChangeOps>& list = *ops->lists[r];
    const std::vector<std::size_t> order = realm_fold_order(list);
    std::vector<std::uint64_t> slots;
    for (std::size_t i : order) slots.push_back(list[i].position);
    // The realm's own positions are handed out again in ascending order along its fold order. With
    // changes at 10, 20 and 30 and fold order 0, 2, 1, change 2 takes slot 20 and change 1 takes
    // slot 30. The realm keeps its places among the others while its changes follow the graph.
    std::sort(slots.begin(), slots.end());
    for (std::size_t k = 0; k < order.size(); ++k)
      by_log.push_back({slots[k], {r, &list[order[k]]}});
  }
  // Sorted by slot alone; stable, so that equal slots would keep the order of the realms and the
  // result does not vary.
  std::stable_sort(by_log.begin(), by_log.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  using Files = std::map<std::string, std::pair<std::size_t, std::string>>;
  // The realm is part of the value, so the same bytes coming from another realm count as a
  // difference. A delete removes the path whichever realm had put it there.
  const auto apply = [](Files& files, const InterleavedOps::Change& c) {
    for (const model::ChangeOp& op : c.change->ops) {
      if (const auto* put = std::get_if<model::PutFile>(&op)) {
        files.insert_or_assign(
            put->path,
            std::make_pair(c.realm, put->plaintext_blake3 + (put->executable ? "+x" : "")));
      } else {
        files.erase(std::get<model::DeleteFile>(op).path);
      }
    }
  };
  Files before, now;
  for (const auto& [slot, c] : by_log) apply(before, c);
  for (const InterleavedOps::Change& c : ops->changes) apply(now, c);
  if (before == now) return;
  // A set, so the paths come out sorted and once each although two loops add to it.
  std::set<std::string> paths;
  for (const auto& [path, file] : before) {
    auto it = now.find(path);
    if (it == now.end() || it->second != file) paths.insert(path);
  }
  for (const auto& [path, file] : now) {
    if (!before.contains(path)) paths.insert(path);
  }
  warning(
      cat({"paths several realms hold now take the realm whose change was recorded last, not "
           "the one last in this clone's record order, and differ from what earlier versions "
           "showed at ",
           tessal_core::json::escape_controls(
               tessal_core::json::join(std::vector<std::string>(paths.begin(), paths.end()), ", ")),
           "; every clone now shows the same files; check them, and record what they should "
           "hold"}));
}

// Each target is searched for among all revealed reviews, whatever their order. A target that is
// not among them is passed over: it may be sealed in a realm that was not read, and only a record
// seen to be of another kind is a problem.
void Audit::resolution_targets() {
  for (const RevealedReview& review : revealed_) {
    const auto* resolution = std::get_if<ReviewRecordKind::Resolution>(&review.plaintext.kind);
    if (resolution == nullptr) continue;
    auto target = std::find_if(revealed_.begin(), revealed_.end(), [&](const RevealedReview& r) {
      return r.envelope.id == resolution->conflict_id;
    });
    if (target != revealed_.end() &&
        !std::holds_alternative<ReviewRecordKind::Conflict>(target->plaintext.kind)) {
      problem(cat({"review ", review.envelope.id, " resolution target ", resolution->conflict_id,
                   " is not a conflict record"}));
    }
  }
}

// Compares the files of each cached snapshot with a freshly built one. A view without a usable
// cache, or one that cannot be built now, has nothing to compare and is passed over; only a
// failure to list the views ends the audit.
Status Audit::view_caches(const std::optional<std::string>& view) {
  std::vector<std::string> names;
  if (view) {
    names.push_back(*view);
  } else {
    std::vector<model::ViewManifest> views = TRY(list_views(repo_));
    for (model::ViewManifest& v : views) names.push_back(std::move(v.name));
    std::sort(names.begin(), names.end());
    // The reach view is added by its own name, after the sort, so it is checked last.
    names.emplace_back(kReachViewName);
  }
  for (const std::string& name : names) {
    Result<std::optional<ViewSnapshot>> cached = read_view_snapshot_cache(repo_, name, false);
    if (!cached.ok() || !*cached) continue;
    Result<ViewSnapshot> fresh = build_view_snapshot(repo_, name);
    if (!fresh.ok()) continue;
    if ((*cached)->files != fresh->files) {
      warning(cat({"view snapshot cache for ", name,
                   " is stale despite matching stamps; deleting .txq/cache is safe and it will be "
                   "rebuilt"}));
    }
  }
  return {};
}

// Signed policies come from the reviews, so records() must have run. The result is kept in signed_
// for local_versus_signed().
void Audit::signed_policy_warnings() {
  signed_ = derive_signed_policies(revealed_, realms_);
  for (const std::string& line : signed_.warnings) warning(line);
}

// Looks for keys on which the two policies contradict each other, in realms that both of them
// mention: granted by signature but revoked locally, or the reverse. A key that only one side
// knows, or on which both agree, draws nothing.
void Audit::local_versus_signed() {
  for (const auto& [realm_id, signed_realm] : signed_.authority) {
    auto local = local_authority_.realms.find(realm_id);
    if (local == local_authority_.realms.end()) continue;
    const std::string name = display_name(realm_id);
    for (const auto& [key, grant] : signed_realm.reviewers) {
      if (local->second.revoked.count(key) > 0) {
        warning(cat({"reviewer ", key, " in realm ", name,
                     " is locally revoked but trusted by a signed grant; local policy wins on this "
                     "clone"}));
      }
    }
    for (const auto& [key, revocation] : signed_realm.revoked) {
      if (local->second.reviewers.count(key) > 0) {
        warning(cat({"reviewer ", key, " in realm ", name,
                     " is locally trusted but revoked by a signed revocation; local policy wins on "
                     "this clone"}));
      }
    }
  }
}

// Sends each id that a review names through validate_review_reference with its role and the type
// it must have. With no type given, a change or a review will do, and content will not.
// Resolutions have no branch here, as resolution_targets() looks after them.
void Audit::review_references() {
  for (const RevealedReview& review : revealed_) {
    const std::string& id = review.envelope.id;
    const std::string& realm = review.envelope.realm_id;
    auto check = [&](std::string_view ref, std::string_view role,
                     std::optional<std::string_view> expected) {
      validate_review_reference(
          id, realm, ref, role, expected, summaries_, report_.problems, report_.warnings,
          [&](std::string_view realm_id) { return display_name(std::string(realm_id)); });
    };
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ReviewRecordKind::Promotion>) {
            check(k.promoted_change_id, "promoted change", "change");
            if (k.review_id) check(*k.review_id, "promotion review", "review");
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Proposal>) {
            for (const std::string& change : k.change_ids)
              check(change, "proposal change", "change");
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Comment>) {
            check(k.subject_id, "comment subject", std::nullopt);
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Approval>) {
            check(k.subject_id, "approval subject", std::nullopt);
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Rejection>) {
            check(k.subject_id, "rejection subject", std::nullopt);
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Abandonment>) {
            check(k.subject_id, "abandonment subject", std::nullopt);
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Supersession>) {
            check(k.subject_id, "supersession subject", std::nullopt);
            check(k.replacement_id, "supersession replacement", std::nullopt);
          } else if constexpr (std::is_same_v<K, ReviewRecordKind::Amendment>) {
            check(k.superseded_change_id, "amendment superseded change", "change");
            check(k.replacement_change_id, "amendment replacement change", "change");
          }
        },
        static_cast<const ReviewRecordKind::variant&>(review.plaintext.kind));
  }
}

// Decisions that need authority: everything that moves a thread, but comments and proposals.
bool is_decision(const ReviewRecordKind& kind) {
  // Amendments, conflicts and resolutions are not in the list either, so authorization() lets them
  // pass without a finding.
  return std::holds_alternative<ReviewRecordKind::Promotion>(kind) ||
         std::holds_alternative<ReviewRecordKind::Approval>(kind) ||
         std::holds_alternative<ReviewRecordKind::Rejection>(kind) ||
         std::holds_alternative<ReviewRecordKind::Abandonment>(kind) ||
         std::holds_alternative<ReviewRecordKind::Supersession>(kind);
}

// An author whose authority is merely unproven gets a warning, as a grant can still settle it; any
// other lack of authority is a problem. Kinds that are not decisions are not judged.
void Audit::authorization(const model::ReviewThreadRecord& record, std::string_view realm_name) {
  if (!is_decision(record.kind) || record.authority.authorized) return;
  if (record.authority.source == model::ReviewAuthoritySource::Unproven) {
    warning(cat({"review ", record.id, " in realm ", realm_name, ": ", record.authority.reason,
                 "; grant the author with txq review authority grant, or treat the decision as "
                 "unverified"}));
  } else {
    problem(cat({"review ", record.id, " is not authorized in realm ", realm_name, ": ",
                 record.authority.reason}));
  }
}

// The subject id of the kinds that name one, else none.
const std::string* subject_of(const ReviewRecordKind& kind) {
  // The choice is made at compile time by whether the kind has a subject_id field, so a new kind
  // with that field is taken up without a change here.
  return std::visit(
      [](const auto& k) -> const std::string* {
        if constexpr (requires { k.subject_id; }) {
          return &k.subject_id;
        } else {
          return nullptr;
        }
      },
      static_cast<const ReviewRecordKind::variant&>(kind));
}

// Builds the threads from the revealed reviews and the local policy, then replays each one in
// record order to see whether its decisions follow from one another. An identity that cannot be
// read just leaves own_key empty.
void Audit::threads() {
  std::optional<std::string> own_key;
  if (Result<model::IdentityFile> identity = repo_.identity(); identity.ok()) {
    own_key = identity->verify_key;
  }
  threads_ = build_review_thread_report(revealed_, realms_, local_authority_.realms, own_key);
  using Status_ = model::ReviewThreadStatus;
  for (const model::ReviewThread& thread : threads_.threads) {
    for (const model::ReviewThreadRecord& record : thread.records) {
      authorization(record, thread.realm_name);
    }
    auto is_change = [&](const std::string& id) {
      return std::find(thread.change_ids.begin(), thread.change_ids.end(), id) !=
             thread.change_ids.end();
    };
    auto is_record = [&](const std::string& id) {
      return std::any_of(thread.records.begin(), thread.records.end(),
                         [&](const model::ReviewThreadRecord& r) { return r.id == id; });
    };
    // The state of the replay: the first approval or rejection, and the record that closed the
    // thread, each with its record id for the messages.
    std::optional<std::pair<Status_, std::string>> decision;
    std::optional<std::pair<Status_, std::string>> closure;
    // Starts at the second record; the first one's authority has been checked above, but it takes
    // no part in the replay.
    for (std::size_t i = 1; i < thread.records.size(); ++i) {
      const model::ReviewThreadRecord& record = thread.records[i];
      // After an abandonment or a supersession each further record is a problem, a comment as much
      // as a decision, whatever it refers to.
      if (closure) {
        problem(cat({"review ", record.id, " occurs after thread ", thread.proposal_id,
                     " was closed as ", status_name(closure->first), " by ", closure->second}));
        continue;
      }
      bool targets = false;
      if (const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&record.kind)) {
        // A promotion belongs to the thread if its review id names the proposal or a record of the
        // thread, or if it promotes one of the thread's changes. The other kinds must have the
        // proposal or a change as their subject: an approval of a comment does not decide the
        // thread.
        targets = (promotion->review_id && (*promotion->review_id == thread.proposal_id ||
                                            is_record(*promotion->review_id))) ||
                  is_change(promotion->promoted_change_id);
      } else if (const std::string* subject = subject_of(record.kind)) {
        targets = *subject == thread.proposal_id || is_change(*subject);
      }
      if (!targets) continue;
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ReviewRecordKind::Approval> ||
                          std::is_same_v<K, ReviewRecordKind::Rejection>) {
              const Status_ status = std::is_same_v<K, ReviewRecordKind::Approval>
                                         ? Status_::Approved
                                         : Status_::Rejected;
              // The first decision stands and a contrary one is reported without replacing it.
              // After an approval, a rejection and a promotion, only the rejection is a problem.
              // After a rejection, an approval and a promotion, both the approval and the
              // promotion are, since the decision is still Rejected.
              if (!decision) {
                decision.emplace(status, record.id);
              } else if (decision->first != status) {
                problem(cat({"review ", record.id, " conflicts with ", status_name(decision->first),
                             " decision ", decision->second, " on thread ", thread.proposal_id}));
              }
            } else if constexpr (std::is_same_v<K, ReviewRecordKind::Promotion>) {
              if (!decision || decision->first != Status_::Approved) {
                problem(cat({"review ", record.id, " promotes thread ", thread.proposal_id,
                             " before approval"}));
              }
            } else if constexpr (std::is_same_v<K, ReviewRecordKind::Abandonment>) {
              closure.emplace(Status_::Abandoned, record.id);
            } else if constexpr (std::is_same_v<K, ReviewRecordKind::Supersession>) {
              // A replacement inside the same thread would send the reader in a circle. It is
              // reported, and the thread still counts as closed.
              if (k.replacement_id == thread.proposal_id || is_change(k.replacement_id) ||
                  is_record(k.replacement_id)) {
                problem(
                    cat({"review ", record.id, " supersession replacement points back to thread ",
                         thread.proposal_id}));
              }
              closure.emplace(Status_::Superseded, record.id);
            }
          },
          static_cast<const ReviewRecordKind::variant&>(record.kind));
    }
  }
  // Reviews that belong to no thread have no sequence to replay, so only their authority is
  // checked.
  for (const model::ReviewThreadRecord& record : threads_.unthreaded) {
    authorization(record, record.realm_name);
  }
}

// Counts the amendments for each change they supersede, then uses the counts for three kinds of
// warning: ambiguous corrections, amended changes in decided threads, and amended promotions. It
// reads threads_, so threads() must run first.
void Audit::amendments() {
  std::map<std::string, std::uint64_t> superseded;
  for (const RevealedReview& review : revealed_) {
    const auto* amendment = std::get_if<ReviewRecordKind::Amendment>(&review.plaintext.kind);
    if (amendment == nullptr) continue;
    ++superseded[amendment->superseded_change_id];
    auto original = summaries_.find(amendment->superseded_change_id);
    // An original that is not in the log, or is content and so has no author key, leaves nothing
    // to compare.
    if (original != summaries_.end() && original->second.author_verify_key &&
        *original->second.author_verify_key != review.envelope.author.verify_key) {
      warning(cat({"amendment ", review.envelope.id, " supersedes change ",
                   amendment->superseded_change_id,
                   " by a different author; the original author did not sign the correction"}));
    }
  }
  for (const auto& [change, count] : superseded) {
    // If two amendments replace A, one with B and one with C, the count for A is 2 and nothing
    // here says which of them holds.
    if (count > 1) {
      warning(cat({"change ", change, " is superseded by ", num(count),
                   " amendments; the presented history is ambiguous"}));
    }
  }
  if (superseded.empty()) return;
  for (const model::ReviewThread& thread : threads_.threads) {
    if (thread.status != model::ReviewThreadStatus::Approved &&
        thread.status != model::ReviewThreadStatus::Promoted) {
      continue;
    }
    for (const std::string& change : thread.change_ids) {
      if (superseded.count(change) == 0) continue;
      warning(cat({"change ", change, " in ", status_name(thread.status), " thread ",
                   thread.proposal_id, " was amended after the review decision"}));
    }
  }
  for (const RevealedReview& review : revealed_) {
    const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&review.plaintext.kind);
    if (promotion == nullptr || superseded.count(promotion->promoted_change_id) == 0) continue;
    warning(cat({"promoted change ", promotion->promoted_change_id,
                 " was later superseded by an amendment"}));
  }
}

// Looks at one view only, the one asked for or else the repository's default. A snapshot that
// cannot be built ends the check without a finding.
void Audit::case_collisions(const std::optional<std::string>& view) {
  const std::string name = view ? *view : repo_.view_or_default(std::nullopt);
  Result<Snapshot> snapshot = view_snapshot(repo_, name);
  if (!snapshot.ok()) return;
  // Groups keyed by the lower-case form, in the order of their first path.
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> order;
  for (const auto& [path, file] : *snapshot) {
    // The first path with a given lower-case form opens the group and fixes its place in the
    // order. README.md and readme.md share the key readme.md and give one warning that names both;
    // a path alone in its group gives none.
    auto [it, fresh] = groups.try_emplace(unicode_lowercase(path));
    if (fresh) order.push_back(it->first);
    it->second.push_back(path);
  }
  for (const std::string& key : order) {
    const std::vector<std::string>& paths = groups[key];
    if (paths.size() < 2) continue;
    std::string joined;
    for (const std::string& path : paths) {
      if (!joined.empty()) joined += ", ";
      joined += path;
    }
    warning(cat({"paths ", joined,
                 " differ only by case and will collide when materialized on a case-insensitive "
                 "filesystem"}));
  }
}

}  // namespace txq::repo::audit

namespace txq::repo {

using audit::cat;
using audit::is_content_word;

// Each call makes its own Audit, so nothing gathered in one run reaches the next.
Result<model::VerifyReport> verify(const Repository& repo, const std::optional<std::string>& view) {
  audit::Audit run(repo);
  return run.run(view);
}

// Judges one reference against the summaries it is given. The type and the realm are tested
// independently, so one reference can add both a problem and a warning.
void validate_review_reference(std::string_view review_id, std::string_view review_realm_id,
                               std::string_view referenced_id, std::string_view role,
                               std::optional<std::string_view> expected_type,
                               const RecordSummaries& summaries, std::vector<std::string>& problems,
                               std::vector<std::string>& warnings,
                               const std::function<std::string(std::string_view)>& realm_name) {
  auto found = summaries.find(referenced_id);
  // An id that is not in the log is passed over here without a finding.
  if (found == summaries.end()) return;
  const StoreRecordSummary& summary = found->second;
  if (expected_type) {
    // A promotion whose promoted change turns out to be a review, for example, is a problem that
    // names both the type found and the one expected.
    if (summary.record_type != *expected_type) {
      problems.push_back(cat({"review ", review_id, " ", role, " ", referenced_id, " is a ",
                              summary.record_type, ", expected ", *expected_type}));
    }
  } else if (is_content_word(summary.record_type)) {
    problems.push_back(cat({"review ", review_id, " ", role, " ", referenced_id,
                            " points to content, expected change or review"}));
  }
  // Filed in the wrong realm, a review tells its readers the id (and title, verdict) of a record
  // of another realm. Records are append-only, so nothing can mend it: a warning that says what
  // it told and what to do, not a failure every clone meets forever.
  if (summary.realm_id != review_realm_id) {
    const std::string own = realm_name(summary.realm_id);
    const std::string filed = realm_name(review_realm_id);
    warnings.push_back(
        cat({"review ", review_id, " ", role, " ", referenced_id, " is in a different realm (", own,
             ", not ", filed, "): whoever reads ", filed,
             " has seen what the record says of it, and records cannot be taken "
             "back; file reviews of it in realm ",
             own, " from now on (txq review ... --realm ", own, ")"}));
  }
}

}  // namespace txq::repo
