// The verifier's shared state and the phases it runs, for the files that hold the phases: the
// whole check of a store is one Audit, its phases split by what they look at.
#pragma once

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
#include "repo/realms/realms.h"
#include "repo/review/custody_policy.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/review_threads.h"
#include "repo/review/signed_policies.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/verify/verify.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/unicode_lower.h"
#include "repo/workspace/views.h"

namespace txq::repo::audit {

using model::ContentEnvelope;
using model::RealmKeys;
using model::RealmManifest;
using model::RevealedReview;
using model::ReviewRecordKind;
using model::StoreRecord;

// The pieces of a finding, joined.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

inline std::string num(std::uint64_t n) { return std::to_string(n); }

inline bool empty_text(std::string_view s) { return json::trim_white_space(s).empty(); }

// Blank log lines hold nothing but these bytes.
inline bool blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  });
}

inline std::string_view record_type_word(std::size_t kind) {
  switch (kind) {
    case StoreRecord::kContent:
      return "content";
    case StoreRecord::kContentDeflate:
      return "content_deflate";
    case StoreRecord::kContentDelta:
      return "content_delta";
    case StoreRecord::kChange:
      return "change";
    case StoreRecord::kReview:
      return "review";
    default:
      return "attestation";
  }
}

inline bool is_content_word(std::string_view word) {
  return word == "content" || word == "content_deflate" || word == "content_delta";
}

inline std::string_view status_name(model::ReviewThreadStatus status) {
  switch (status) {
    case model::ReviewThreadStatus::Open:
      return "open";
    case model::ReviewThreadStatus::Approved:
      return "approved";
    case model::ReviewThreadStatus::Rejected:
      return "rejected";
    case model::ReviewThreadStatus::Abandoned:
      return "abandoned";
    case model::ReviewThreadStatus::Superseded:
      return "superseded";
    case model::ReviewThreadStatus::Promoted:
      return "promoted";
  }
  return "open";
}

struct ConflictEntry {
  std::string id;
  std::string realm_id;
  std::set<std::string> heads;
};

struct ChangeEntry {
  std::string id;
  std::optional<std::vector<std::string>> parents;
};

// Everything the phases share, for one call.
class Audit {
 public:
  explicit Audit(const Repository& repo) : repo_(repo) {}

  Result<model::VerifyReport> run(const std::optional<std::string>& view);

 private:
  Status scope(const std::optional<std::string>& view);
  Status realm_table();
  Status record_log();
  void indexes();
  void unknown_records();
  Status keychain_file();
  // Revocations this clone made or saw that keychain.json no longer holds (it was put back).
  void revocations_kept(const tessal_core::model::EncryptedKeychain& envelope);
  Status envelope_recipient_signatures();
  void membership_signatures(const std::string& realm_id,
                             const tessal_core::model::RealmMembership& realm);
  void path_policy_file();
  void review_authority_file();
  void realm_key_check();
  void records();
  void open_ahead(std::size_t begin, std::size_t end);
  void check_change(const model::ChangeEnvelope& envelope);
  void check_review(const model::ReviewEnvelope& envelope);
  void check_review_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind& kind);
  // The checks of each kind of review payload, beyond those of its envelope.
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Promotion& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Proposal& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Comment& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Approval& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Rejection& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Abandonment& k);
  void check_payload(const model::ReviewEnvelope& envelope,
                     const ReviewRecordKind::Supersession& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Amendment& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Conflict& k);
  void check_payload(const model::ReviewEnvelope& envelope, const ReviewRecordKind::Resolution& k);
  // The authority and path-rule kinds, and those with nothing to check (custody rules).
  template <typename K>
  void check_payload(const model::ReviewEnvelope& envelope, const K& k);
  void check_conflict_references(const model::ReviewEnvelope& envelope,
                                 const ReviewRecordKind::Conflict& k);
  void check_conflict_sides(const model::ReviewEnvelope& envelope,
                            const ReviewRecordKind::Conflict& k);
  // Whether the record `ref`, known to the log, is a change of the realm `realm_id`.
  bool is_change_in(const std::string& ref, std::string_view realm_id) const {
    auto it = summaries_.find(ref);
    return it->second.record_type == "change" && it->second.realm_id == realm_id;
  }
  void check_attestation(const model::AttestationEnvelope& envelope);
  void check_content(std::size_t kind, const ContentEnvelope& envelope);
  void unreferenced_contents();
  void heads_and_conflicts();
  // Notes each realm whose files at its heads differ between the clone's record order and the
  // fold order (a history with an old join that restated nothing).
  void fold_order_notes();
  // Notes the paths several realms hold whose files differ between the clone's log order (which
  // decided them before) and the order the realms' changes were recorded in.
  void realm_order_notes();
  void resolution_targets();
  Status view_caches(const std::optional<std::string>& view);
  void signed_policy_warnings();
  void local_versus_signed();
  void review_references();
  void threads();
  void authorization(const model::ReviewThreadRecord& record, std::string_view realm_name);
  void amendments();
  void case_collisions(const std::optional<std::string>& view);

  bool in_scope(std::string_view realm_id) const {
    return !scope_ || scope_->count(std::string(realm_id)) > 0;
  }
  std::string display_name(std::string_view realm_id) const {
    auto it = realms_.find(std::string(realm_id));
    return it == realms_.end() ? std::string(realm_id) : it->second.name;
  }
  bool missing(std::string_view id) const { return ids_.count(std::string(id)) == 0; }
  // The realm's keys, loaded once per call (the keychain does not change under the verifier).
  const Result<RealmKeys>& keys(const std::string& realm_id) {
    auto it = keys_.find(realm_id);
    if (it == keys_.end()) it = keys_.emplace(realm_id, realm_keys(repo_, realm_id)).first;
    return it->second;
  }
  // The content record at this place of the log (the index holds places, so that each
  // ciphertext is held once).
  sealing::ContentRecord content_record(std::size_t index) const {
    const StoreRecord& record = records_[index];
    sealing::ContentRecord out;
    out.kind = static_cast<sealing::ContentKind>(record.index());
    std::visit(
        [&](const auto& envelope) {
          if constexpr (std::is_same_v<std::decay_t<decltype(envelope)>, ContentEnvelope>) {
            out.envelope = envelope;
          }
        },
        static_cast<const StoreRecord::variant&>(record));
    return out;
  }
  void problem(std::string line) { report_.problems.push_back(std::move(line)); }
  // A review record of `kind` whose subject is not in the store.
  void check_subject(std::string_view review_id, std::string_view kind,
                     std::string_view subject_id) {
    if (missing(subject_id)) {
      problem(cat({"review ", review_id, " ", kind, " references missing subject ", subject_id}));
    }
  }
  void warning(std::string line) { report_.warnings.push_back(std::move(line)); }

  const Repository& repo_;
  model::VerifyReport report_;

  std::optional<std::set<std::string>> scope_;
  std::map<std::string, RealmManifest> realms_;
  std::vector<StoreRecord> records_;
  std::vector<model::UnknownRecord> unknown_;
  std::set<std::string> ids_;
  RecordSummaries summaries_;
  std::map<std::string, std::size_t> content_index_;  // id to its place in records_
  std::set<std::string> usable_;
  // Realms this keychain holds no key for (a clone that is not a member): their records' ids and
  // signatures are checked, nothing that needs their plaintext.
  std::set<std::string> skipped_;
  bool skipped(std::string_view realm_id) const { return skipped_.contains(std::string(realm_id)); }
  model::ReviewAuthorityPolicy local_authority_;
  std::map<std::string, Result<RealmKeys>> keys_;
  // The opened change and review records of phase 10 by their place in records_, opened ahead on
  // helper threads; each slot is taken (and emptied) when its record is checked.
  std::vector<std::optional<Result<model::ChangePlaintext>>> opened_changes_;
  std::vector<std::optional<Result<model::ReviewPlaintext>>> opened_reviews_;
  std::size_t window_begin_ = 0;
  std::size_t current_ = 0;

  std::set<std::string> failed_realms_;
  std::set<std::string> seen_changes_;
  std::map<std::string, std::vector<ChangeEntry>> change_lists_;
  std::set<std::string> referenced_;
  std::set<std::string> unreadable_contents_;  // sealed under a generation not held
  std::vector<std::pair<std::string, std::string>> content_list_;
  std::vector<RevealedReview> revealed_;
  std::vector<ConflictEntry> conflicts_;
  std::set<std::string> resolved_;
  SignedPolicies signed_;
  model::ReviewThreadReport threads_;
};

}  // namespace txq::repo::audit
