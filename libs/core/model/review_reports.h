// Result forms of the review, review-authority, attestation, path-policy and custody-policy
// operations. Written only, except PathPolicyRuleView (review.h), which promotion records store.
// Unlike the history reports, most optional values here are written as null when absent; the one
// left out is a custody rule's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core/model/custody.h"
#include "core/model/records.h"
#include "core/model/review.h"

namespace tessal_core::model {

// Why a review record's author has or lacks review authority.
enum class ReviewAuthoritySource : std::uint8_t {
  RealmCreator,
  ExplicitReviewer,
  SignedReviewer,
  Revoked,
  NotReviewer,
  Unproven,
  NotRequired,
  UnknownRealm,
};
// Texts pair with the enumerators by position, so an insertion or reordering must be made in both
// lists at once. The third enumerator, SignedReviewer, takes the third text, "signed_reviewer".
// The enums below work the same way.
TXQ_JSON_ENUM(ReviewAuthoritySource, "ReviewAuthoritySource", "realm_creator", "explicit_reviewer",
              "signed_reviewer", "revoked", "not_reviewer", "unproven", "not_required",
              "unknown_realm");

enum class ReviewThreadStatus : std::uint8_t {
  Open,
  Approved,
  Rejected,
  Abandoned,
  Superseded,
  Promoted,
};
TXQ_JSON_ENUM(ReviewThreadStatus, "ReviewThreadStatus", "open", "approved", "rejected", "abandoned",
              "superseded", "promoted");

enum class ReviewThreadEventCategory : std::uint8_t { Structure, Lifecycle, Authority, Promotion };
TXQ_JSON_ENUM(ReviewThreadEventCategory, "ReviewThreadEventCategory", "structure", "lifecycle",
              "authority", "promotion");

// An audit left unfilled reads as not authorised, with the source `unproven` and an empty reason.
struct ReviewAuthorityAudit {
  bool authorized = false;
  ReviewAuthoritySource source = ReviewAuthoritySource::Unproven;
  std::string reason;

  friend bool operator==(const ReviewAuthorityAudit&, const ReviewAuthorityAudit&) = default;
};
TXQ_JSON_STRUCT(ReviewAuthorityAudit, "ReviewAuthorityAudit", TXQ_REQ(authorized), TXQ_REQ(source),
                TXQ_REQ(reason));

// The kind is written as an object under its own key, as in
// "kind":{"kind":"comment","subject_id":"p1","body":"ok"}, so a consumer finds the tag one level
// down.
struct ReviewThreadRecord {
  std::string id;
  std::string realm_id;
  std::string realm_name;
  Author author;
  ReviewAuthorityAudit authority;
  std::int64_t recorded_at = 0;
  ReviewRecordKind kind;  // carries its own "kind" tag
};
TXQ_JSON_STRUCT(ReviewThreadRecord, "ReviewThreadRecord", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(author), TXQ_REQ(authority), TXQ_REQ(recorded_at),
                TXQ_REQ(kind));

// Starts as a structure event that is not ok, so a builder must set `category` and `ok` for
// anything else.
struct ReviewThreadEvent {
  std::string record_id;
  ReviewThreadEventCategory category = ReviewThreadEventCategory::Structure;
  bool ok = false;
  std::string summary;
};
TXQ_JSON_STRUCT(ReviewThreadEvent, "ReviewThreadEvent", TXQ_REQ(record_id), TXQ_REQ(category),
                TXQ_REQ(ok), TXQ_REQ(summary));

// The lists are written in the order they are held, so any sorting is up to the builder. The
// declared field order is also the key order of the output.
struct ReviewThread {
  std::string proposal_id;
  std::string realm_id;
  std::string realm_name;
  ReviewThreadStatus status = ReviewThreadStatus::Open;
  std::string title;
  std::optional<std::string> description;  // null when absent
  std::vector<std::string> change_ids;
  std::int64_t opened_at = 0;
  std::int64_t updated_at = 0;
  std::vector<ReviewThreadRecord> records;
  std::vector<ReviewThreadEvent> events;
};
TXQ_JSON_STRUCT(ReviewThread, "ReviewThread", TXQ_REQ(proposal_id), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(status), TXQ_REQ(title), TXQ_REQ(description),
                TXQ_REQ(change_ids), TXQ_REQ(opened_at), TXQ_REQ(updated_at), TXQ_REQ(records),
                TXQ_REQ(events));

// Both lists are written even when empty, so an empty report is {"threads":[],"unthreaded":[]}.
struct ReviewThreadReport {
  std::vector<ReviewThread> threads;
  std::vector<ReviewThreadRecord> unthreaded;
};
TXQ_JSON_STRUCT(ReviewThreadReport, "ReviewThreadReport", TXQ_REQ(threads), TXQ_REQ(unthreaded));

// The filter of a thread report; an absent part does not filter.
struct ReviewThreadQuery {
  std::optional<std::string> realm;  // realm reference
  std::optional<ReviewThreadStatus> status;
  std::optional<std::string> author;
  std::optional<std::string> change;  // record reference

  // Absent equals only absent, so a query without a status differs from one that asks for Open.
  // Unlike the report types around it, the query has no JSON declaration here.
  friend bool operator==(const ReviewThreadQuery&, const ReviewThreadQuery&) = default;
};

// Serves for a realm's creator as well as for its reviewers. `source` starts as ExplicitReviewer,
// so a creator's entry shows `explicit_reviewer` until it is set.
struct ReviewAuthorityGrantView {
  std::string verify_key;
  std::optional<std::string> name;   // null when absent
  std::optional<std::string> email;  // null when absent
  std::int64_t granted_at = 0;
  ReviewAuthoritySource source = ReviewAuthoritySource::ExplicitReviewer;
};
TXQ_JSON_STRUCT(ReviewAuthorityGrantView, "ReviewAuthorityGrantView", TXQ_REQ(verify_key),
                TXQ_REQ(name), TXQ_REQ(email), TXQ_REQ(granted_at), TXQ_REQ(source));

// Unlike the stored revocation, an absent `granted_at` is written here as null.
struct ReviewAuthorityRevocationView {
  std::string verify_key;
  std::int64_t revoked_at = 0;
  std::optional<std::string> reason;       // null when absent
  // Optional rather than defaulted to 0, since 0 is itself a possible time.
  std::optional<std::int64_t> granted_at;  // null when absent
  // Plain text instead of the enum: the type allows any string, so whoever fills it must keep to
  // these two words. It starts empty.
  std::string source;                      // "local" or "signed"
};
TXQ_JSON_STRUCT(ReviewAuthorityRevocationView, "ReviewAuthorityRevocationView", TXQ_REQ(verify_key),
                TXQ_REQ(revoked_at), TXQ_REQ(reason), TXQ_REQ(granted_at), TXQ_REQ(source));

struct ReviewAuthorityRealmView {
  std::string realm_id;
  std::string realm_name;
  // A single required object, so it is written even if nothing filled it, then with an empty key
  // and a time of 0.
  ReviewAuthorityGrantView creator;
  std::vector<ReviewAuthorityGrantView> reviewers;
  std::vector<ReviewAuthorityRevocationView> revoked;
};
TXQ_JSON_STRUCT(ReviewAuthorityRealmView, "ReviewAuthorityRealmView", TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(creator), TXQ_REQ(reviewers), TXQ_REQ(revoked));

// The list is wrapped in an object, so a report without realms is {"realms":[]}.
struct ReviewAuthorityReport {
  std::vector<ReviewAuthorityRealmView> realms;
};
TXQ_JSON_STRUCT(ReviewAuthorityReport, "ReviewAuthorityReport", TXQ_REQ(realms));

struct ReviewAuthorityUpdateSummary {
  std::string realm_id;
  std::string realm_name;
  std::string verify_key;
  std::uint64_t reviewers = 0;  // local reviewers after the change
};
TXQ_JSON_STRUCT(ReviewAuthorityUpdateSummary, "ReviewAuthorityUpdateSummary", TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(verify_key), TXQ_REQ(reviewers));

// The two literals join into one text, and the space that ends the first keeps `and` apart from
// the comma.
inline constexpr std::string_view kReviewRevocationNote =
    "revocation is forward-only; decisions signed before the revocation keep their audit result, "
    "and revoked reviewers may already have read review context";

struct ReviewAuthorityRevokeSummary {
  std::string realm_id;
  std::string realm_name;
  std::string verify_key;
  bool revoked = false;  // an active local grant was removed
  std::uint64_t reviewers = 0;
  // Stays true unless overwritten, also when `revoked` is false because no local grant was
  // removed.
  bool forward_only = true;
  // The braces are needed: std::string takes a string_view only through an explicit constructor,
  // so `=` would not compile. Each summary owns its copy of the text.
  std::string note{kReviewRevocationNote};
};
TXQ_JSON_STRUCT(ReviewAuthorityRevokeSummary, "ReviewAuthorityRevokeSummary", TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(verify_key), TXQ_REQ(revoked), TXQ_REQ(reviewers),
                TXQ_REQ(forward_only), TXQ_REQ(note));

struct AttestationView {
  std::string realm_id;
  std::string realm_name;
  // Unsigned 64-bit, so it can hold the largest sequence a record line carries,
  // 18446744073709551615. Consumers that keep numbers as doubles lose exactness above 2^53.
  std::uint64_t sequence = 0;
  std::vector<std::string> push_keys;
  std::int64_t attested_at = 0;
};
TXQ_JSON_STRUCT(AttestationView, "AttestationView", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(sequence), TXQ_REQ(push_keys), TXQ_REQ(attested_at));

// The lists are not parallel: `unproven` holds messages, and a position in it says nothing about
// the same position in `attestations`.
struct AttestationReport {
  std::vector<AttestationView> attestations;
  std::vector<std::string> unproven;  // one message per attestation not signed by the creator
};
TXQ_JSON_STRUCT(AttestationReport, "AttestationReport", TXQ_REQ(attestations), TXQ_REQ(unproven));

// Has the fields of PathPolicyRuleView plus the author's key, which stands before `added_at` in
// the output.
struct SignedPathRuleView {
  std::string pattern;
  std::string realm_id;
  std::string realm_name;
  std::string author_verify_key;
  std::int64_t added_at = 0;
};
TXQ_JSON_STRUCT(SignedPathRuleView, "SignedPathRuleView", TXQ_REQ(pattern), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(author_verify_key), TXQ_REQ(added_at));

// The two lists have different element types; merging them into the first would lose the author
// keys of the signed rules.
struct PathPolicyReport {
  std::vector<PathPolicyRuleView> rules;
  std::vector<SignedPathRuleView> signed_rules;
};
TXQ_JSON_STRUCT(PathPolicyReport, "PathPolicyReport", TXQ_REQ(rules), TXQ_REQ(signed_rules));

struct PathPolicyCheck {
  std::string path;
  // Holds its own copy of the rule, so the result stays valid after the rule list changes.
  std::optional<PathPolicyRuleView> matched;  // null when no rule routes the path
};
TXQ_JSON_STRUCT(PathPolicyCheck, "PathPolicyCheck", TXQ_REQ(path), TXQ_REQ(matched));

struct PathPolicyUpdateSummary {
  std::string pattern;  // normalised
  std::string realm_id;
  std::string realm_name;
  std::uint64_t rules = 0;  // local rules after the addition
};
TXQ_JSON_STRUCT(PathPolicyUpdateSummary, "PathPolicyUpdateSummary", TXQ_REQ(pattern),
                TXQ_REQ(realm_id), TXQ_REQ(realm_name), TXQ_REQ(rules));

struct PathPolicyRemoveSummary {
  std::string pattern;
  // A count, not a flag; 0 is written like any other number.
  std::uint64_t removed = 0;
};
TXQ_JSON_STRUCT(PathPolicyRemoveSummary, "PathPolicyRemoveSummary", TXQ_REQ(pattern),
                TXQ_REQ(removed));

struct CustodyPolicyView {
  std::string realm_id;
  std::string realm_name;
  // Written in the order held, as in ["browser-device","server-custody"]; an empty list still
  // gives [].
  std::vector<CustodyClass> denied;
  std::int64_t set_at = 0;
  std::optional<std::string> reason;  // left out when absent
};
// Changing `reason` to TXQ_REQ would write an absent one as null and so change the output.
TXQ_JSON_STRUCT(CustodyPolicyView, "CustodyPolicyView", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(denied), TXQ_REQ(set_at), TXQ_OMIT(reason));

struct CustodyPolicyReport {
  std::vector<CustodyPolicyView> rules;
};
TXQ_JSON_STRUCT(CustodyPolicyReport, "CustodyPolicyReport", TXQ_REQ(rules));

}  // namespace tessal_core::model
