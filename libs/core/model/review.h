// The opened body of a review-kind record: when it was made and what it is, one of fifteen kinds
// under the tag `kind`: the review-thread kinds (promotion, proposal, comment, approval,
// rejection, abandonment, supersession), the amendment of a change, the creator-signed policy
// kinds, and the conflict and resolution records of merges.
//
// Absent optional texts take two forms, and which one a field uses is part of the format: the
// thread kinds write some of them as `null` (TXQ_REQ on an optional: a missing key reads as absent,
// but the array form needs the element), the others are left out and defaulted (TXQ_OMIT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/declare.h"
#include "core/model/custody.h"
#include "core/model/records.h"

namespace tessal_core::model {

// What an amendment record did to the superseded change.
enum class AmendmentAction : std::uint8_t { Amend, Unrecord };
TXQ_JSON_ENUM(AmendmentAction, "AmendmentAction", "amend", "unrecord");

// One head's state of a conflicting path. A head that holds the path has both `content_id` and
// `plaintext_blake3`; a head that does not has neither, and is written with `change_id` alone.
struct ConflictSideState {
  std::string change_id;
  std::optional<std::string> content_id;
  std::optional<std::string> plaintext_blake3;
  bool executable = false;

  friend bool operator==(const ConflictSideState&, const ConflictSideState&) = default;
};
TXQ_JSON_STRUCT(ConflictSideState, "ConflictSideState", TXQ_REQ(change_id), TXQ_OMIT(content_id),
                TXQ_OMIT(plaintext_blake3), TXQ_OMIT(executable));

// One path rule as it stood when it was shown or stored (inside promotion records and in
// path-policy reports).
struct PathPolicyRuleView {
  std::string pattern;
  std::string realm_id;
  std::string realm_name;
  std::int64_t added_at = 0;

  friend bool operator==(const PathPolicyRuleView&, const PathPolicyRuleView&) = default;
};
TXQ_JSON_STRUCT(PathPolicyRuleView, "PathPolicyRuleView", TXQ_REQ(pattern), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(added_at));

// One promoted path and the effective path rule that matched it (none when no rule did).
struct PromotionPath {
  std::string path;
  std::optional<PathPolicyRuleView> policy;

  friend bool operator==(const PromotionPath&, const PromotionPath&) = default;
};
TXQ_JSON_STRUCT(PromotionPath, "PromotionPath", TXQ_REQ(path), TXQ_REQ(policy));

// The fifteen kinds, as ReviewRecordKind::Promotion and so on.
namespace review_kind {

// Paths of a view promoted into a target realm.
struct Promotion {
  std::optional<std::string> source_view;
  std::string target_realm_id;
  std::string target_realm_name;
  std::string promoted_change_id;
  std::optional<std::string> review_id;  // the proposal id of the approved thread, if any
  std::vector<PromotionPath> paths;

  friend bool operator==(const Promotion&, const Promotion&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Promotion, "ReviewRecordKind::Promotion", TXQ_OMIT(source_view),
                        TXQ_REQ(target_realm_id), TXQ_REQ(target_realm_name),
                        TXQ_REQ(promoted_change_id), TXQ_OMIT(review_id), TXQ_REQ(paths));

// Opens a review thread.
struct Proposal {
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> change_ids;

  friend bool operator==(const Proposal&, const Proposal&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Proposal, "ReviewRecordKind::Proposal", TXQ_REQ(title),
                        TXQ_REQ(description), TXQ_REQ(change_ids));

struct Comment {
  std::string subject_id;
  std::string body;

  friend bool operator==(const Comment&, const Comment&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Comment, "ReviewRecordKind::Comment", TXQ_REQ(subject_id), TXQ_REQ(body));

struct Approval {
  std::string subject_id;
  std::optional<std::string> message;

  friend bool operator==(const Approval&, const Approval&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Approval, "ReviewRecordKind::Approval", TXQ_REQ(subject_id),
                        TXQ_REQ(message));

struct Rejection {
  std::string subject_id;
  std::string reason;

  friend bool operator==(const Rejection&, const Rejection&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Rejection, "ReviewRecordKind::Rejection", TXQ_REQ(subject_id),
                        TXQ_REQ(reason));

struct Abandonment {
  std::string subject_id;
  std::optional<std::string> reason;

  friend bool operator==(const Abandonment&, const Abandonment&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Abandonment, "ReviewRecordKind::Abandonment", TXQ_REQ(subject_id),
                        TXQ_REQ(reason));

struct Supersession {
  std::string subject_id;
  std::string replacement_id;
  std::optional<std::string> reason;

  friend bool operator==(const Supersession&, const Supersession&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Supersession, "ReviewRecordKind::Supersession", TXQ_REQ(subject_id),
                        TXQ_REQ(replacement_id), TXQ_REQ(reason));

// A change superseded by another (amend or unrecord). History stays forward-only: the superseded
// change remains in the log.
struct Amendment {
  AmendmentAction action = AmendmentAction::Amend;
  std::string superseded_change_id;
  std::string replacement_change_id;
  std::optional<std::string> reason;

  friend bool operator==(const Amendment&, const Amendment&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Amendment, "ReviewRecordKind::Amendment", TXQ_REQ(action),
                        TXQ_REQ(superseded_change_id), TXQ_REQ(replacement_change_id),
                        TXQ_OMIT(reason));

// The realm's creator gives a reviewer's key review authority in the record's realm.
struct AuthorityGrant {
  std::string verify_key;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> reason;

  friend bool operator==(const AuthorityGrant&, const AuthorityGrant&) = default;
};
TXQ_JSON_STRUCT_VARIANT(AuthorityGrant, "ReviewRecordKind::AuthorityGrant", TXQ_REQ(verify_key),
                        TXQ_OMIT(name), TXQ_OMIT(email), TXQ_OMIT(reason));

// The realm's creator withdraws a key's review authority in the record's realm.
struct AuthorityRevocation {
  std::string verify_key;
  std::optional<std::string> reason;

  friend bool operator==(const AuthorityRevocation&, const AuthorityRevocation&) = default;
};
TXQ_JSON_STRUCT_VARIANT(AuthorityRevocation, "ReviewRecordKind::AuthorityRevocation",
                        TXQ_REQ(verify_key), TXQ_OMIT(reason));

// The custody classes that must not receive the realm's key; an empty list clears the rule.
// Written in the order given (its writers sort it first).
struct CustodyRule {
  std::vector<CustodyClass> denied;
  std::optional<std::string> reason;

  friend bool operator==(const CustodyRule&, const CustodyRule&) = default;
};
TXQ_JSON_STRUCT_VARIANT(CustodyRule, "ReviewRecordKind::CustodyRule", TXQ_REQ(denied),
                        TXQ_OMIT(reason));

// Routes paths that match `pattern` into the record's realm.
struct PathRule {
  std::string pattern;
  std::optional<std::string> reason;

  friend bool operator==(const PathRule&, const PathRule&) = default;
};
TXQ_JSON_STRUCT_VARIANT(PathRule, "ReviewRecordKind::PathRule", TXQ_REQ(pattern), TXQ_OMIT(reason));

// Withdraws the realm's signed path rule with the same pattern.
struct PathRuleRemoval {
  std::string pattern;
  std::optional<std::string> reason;

  friend bool operator==(const PathRuleRemoval&, const PathRuleRemoval&) = default;
};
TXQ_JSON_STRUCT_VARIANT(PathRuleRemoval, "ReviewRecordKind::PathRuleRemoval", TXQ_REQ(pattern),
                        TXQ_OMIT(reason));

// A path on which the realm's heads disagree. The optional base stands between two required
// lists, so the array form needs all four elements (the base possibly null).
struct Conflict {
  std::string path;
  std::vector<std::string> heads;
  std::optional<std::string> base_change_id;
  std::vector<ConflictSideState> sides;  // one per head, in the order of `heads`

  friend bool operator==(const Conflict&, const Conflict&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Conflict, "ReviewRecordKind::Conflict", TXQ_REQ(path), TXQ_REQ(heads),
                        TXQ_OMIT(base_change_id), TXQ_REQ(sides));

// A recorded conflict resolved by a change.
struct Resolution {
  std::string conflict_id;
  std::string resolved_change_id;
  std::optional<std::string> strategy;  // "worktree" when the merge took the working tree's files

  friend bool operator==(const Resolution&, const Resolution&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Resolution, "ReviewRecordKind::Resolution", TXQ_REQ(conflict_id),
                        TXQ_REQ(resolved_change_id), TXQ_OMIT(strategy));

}  // namespace review_kind

// What a review-kind record is, tagged by `kind`. The alternatives' order fixes the order of names
// in the reader's unknown-variant message.
struct ReviewRecordKind
    : std::variant<review_kind::Promotion, review_kind::Proposal, review_kind::Comment,
                   review_kind::Approval, review_kind::Rejection, review_kind::Abandonment,
                   review_kind::Supersession, review_kind::Amendment, review_kind::AuthorityGrant,
                   review_kind::AuthorityRevocation, review_kind::CustodyRule,
                   review_kind::PathRule, review_kind::PathRuleRemoval, review_kind::Conflict,
                   review_kind::Resolution> {
  using variant::variant;

  using Promotion = review_kind::Promotion;
  using Proposal = review_kind::Proposal;
  using Comment = review_kind::Comment;
  using Approval = review_kind::Approval;
  using Rejection = review_kind::Rejection;
  using Abandonment = review_kind::Abandonment;
  using Supersession = review_kind::Supersession;
  using Amendment = review_kind::Amendment;
  using AuthorityGrant = review_kind::AuthorityGrant;
  using AuthorityRevocation = review_kind::AuthorityRevocation;
  using CustodyRule = review_kind::CustodyRule;
  using PathRule = review_kind::PathRule;
  using PathRuleRemoval = review_kind::PathRuleRemoval;
  using Conflict = review_kind::Conflict;
  using Resolution = review_kind::Resolution;

  // The kind's tag text ("promotion" ... "resolution").
  std::string_view tag() const;
};
TXQ_JSON_UNION(ReviewRecordKind, "ReviewRecordKind", "kind", "promotion", "proposal", "comment",
               "approval", "rejection", "abandonment", "supersession", "amendment",
               "authority_grant", "authority_revocation", "custody_rule", "path_rule",
               "path_rule_removal", "conflict", "resolution");

// The sealed body of a review-kind record: `recorded_at` (the same time as the envelope's
// `created_at`), then the kind.
struct ReviewPlaintext {
  std::int64_t recorded_at = 0;
  ReviewRecordKind kind;

  friend bool operator==(const ReviewPlaintext&, const ReviewPlaintext&) = default;
};
TXQ_JSON_STRUCT(ReviewPlaintext, "ReviewPlaintext", TXQ_REQ(recorded_at), TXQ_REQ(kind));

// An opened review record: the envelope as stored, its decrypted body and its realm's name.
// In memory only.
struct RevealedReview {
  ReviewEnvelope envelope;
  ReviewPlaintext plaintext;
  std::string realm_name;

  friend bool operator==(const RevealedReview&, const RevealedReview&) = default;
};

}  // namespace tessal_core::model
