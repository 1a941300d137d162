// The checks of review records: their envelope, then each kind of payload.
#include <string>
#include <string_view>

#include "core/model/review.h"
#include "repo/verify/audit.h"

namespace txq::repo::audit {

// Checks one review record from the outside in: its id, then its signature or decrypted payload,
// then the rules of its kind. A record of a skipped realm stops after the signature, as no key is
// held to open it. Otherwise the result waiting in opened_reviews_ is taken, and
// check_review_payload picks the check_payload overload for its kind. Findings go to problem() and
// seldom end the work early. Along the way conflicts_, resolved_ and revealed_ gather what was
// seen, also from records that had findings.
void Audit::check_review(const model::ReviewEnvelope& envelope) {
  const std::string& id = envelope.id;
  // The id is computed again from the envelope's own fields, so a change to one of them shows up
  // as a mismatch. That is reported without returning, and the signature or payload is still
  // checked.
  const std::string expected = sealing::review_record_id(
      envelope.realm_id, envelope.nonce, envelope.ciphertext, envelope.author.verify_key,
      envelope.signature, envelope.key_generation);
  if (expected != id) problem(cat({"review ", id, " has invalid id; expected ", expected}));
  if (skipped(envelope.realm_id)) {
    // The signature can be verified without the realm's key, so it is still checked for a realm
    // that cannot be read here.
    Status signed_by_author = sealing::verify_review_envelope(envelope);
    if (!signed_by_author.ok()) {
      problem(cat({"review ", id, " failed verify: ", signed_by_author.error().message()}));
    }
    // Slots are counted from the start of the window: with window_begin_ 200 and current_ 203 this
    // is slot 3. It is emptied on this path too, so no result outlives its record.
    opened_reviews_[current_ - window_begin_].reset();
    return;
  }
  const Result<RealmKeys>& realm_keys = keys(envelope.realm_id);
  // A key error takes precedence and the slot is then not read at all. When the keys are good, the
  // slot must already be filled, since it is dereferenced without a test.
  Result<model::ReviewPlaintext> opened =
      !realm_keys.ok() ? Result<model::ReviewPlaintext>(realm_keys.error())
                       : std::move(*opened_reviews_[current_ - window_begin_]);
  // Moving out of an optional leaves it engaged, so it needs an explicit reset to become empty.
  opened_reviews_[current_ - window_begin_].reset();
  if (!opened.ok()) {
    problem(cat({"review ", id, " failed verify/decrypt: ", opened.error().message()}));
    return;
  }
  // Must come before the plaintext is moved into revealed_ below, because the check reads the kind
  // from it.
  check_review_payload(envelope, opened->kind);
  auto realm = realms_.find(envelope.realm_id);
  // The revealed entry carries the realm's name, so a record whose realm has no manifest is
  // checked but not collected.
  if (realm != realms_.end()) {
    revealed_.push_back(RevealedReview{envelope, std::move(opened).value(), realm->second.name});
  }
}

void Audit::check_review_payload(const model::ReviewEnvelope& envelope,
                                 const ReviewRecordKind& kind) {
  // The cast hands std::visit the variant that the kind is built on. For each alternative a plain
  // check_payload overload wins over the template, which takes the kinds that have none of their
  // own.
  std::visit([&](const auto& k) { check_payload(envelope, k); },
             static_cast<const ReviewRecordKind::variant&>(kind));
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Promotion& k) {
  const std::string& id = envelope.id;
  if (k.target_realm_id != envelope.realm_id) {
    problem(cat({"review ", id, " promotion target realm does not match envelope realm"}));
  }
  if (missing(k.promoted_change_id)) {
    problem(cat({"review ", id, " references missing promoted change ", k.promoted_change_id}));
  }
  // The review a promotion refers to is optional; its absence is fine, but an id that is given
  // must be found.
  if (k.review_id && missing(*k.review_id)) {
    problem(cat({"review ", id, " promotion references missing review ", *k.review_id}));
  }
  for (const model::PromotionPath& path : k.paths) {
    if (path.path.empty()) problem(cat({"review ", id, " contains an empty promotion path"}));
  }
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Proposal& k) {
  const std::string& id = envelope.id;
  if (empty_text(k.title)) problem(cat({"review ", id, " proposal has empty title"}));
  // An empty list is reported here because the loop below would pass over it in silence.
  if (k.change_ids.empty()) problem(cat({"review ", id, " proposal references no changes"}));
  for (const std::string& change : k.change_ids) {
    if (missing(change)) {
      problem(cat({"review ", id, " proposal references missing change ", change}));
    }
  }
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Comment& k) {
  const std::string& id = envelope.id;
  if (empty_text(k.body)) problem(cat({"review ", id, " comment has empty body"}));
  check_subject(id, "comment", k.subject_id);
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Approval& k) {
  // An approval has no text of its own that must be filled in, so only its subject is checked; the
  // word passed along names the kind.
  check_subject(envelope.id, "approval", k.subject_id);
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Rejection& k) {
  const std::string& id = envelope.id;
  if (empty_text(k.reason)) problem(cat({"review ", id, " rejection has empty reason"}));
  check_subject(id, "rejection", k.subject_id);
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Abandonment& k) {
  check_subject(envelope.id, "abandonment", k.subject_id);
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Supersession& k) {
  const std::string& id = envelope.id;
  // Replacing a record with itself would leave nothing standing in its place. The checks below
  // still run, so the same record can also be reported as missing.
  if (k.subject_id == k.replacement_id) {
    problem(cat({"review ", id, " supersession replaces a record with itself"}));
  }
  check_subject(id, "supersession", k.subject_id);
  if (missing(k.replacement_id)) {
    problem(
        cat({"review ", id, " supersession references missing replacement ", k.replacement_id}));
  }
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Amendment& k) {
  const std::string& id = envelope.id;
  if (k.superseded_change_id == k.replacement_change_id) {
    problem(cat({"review ", id, " amendment supersedes a change with itself"}));
  }
  // Both ids are looked up separately, even when they are equal: an amendment naming one missing
  // change twice gets three problems, one for the self-reference and one for each lookup.
  if (missing(k.superseded_change_id)) {
    problem(cat({"review ", id, " amendment references missing superseded change ",
                 k.superseded_change_id}));
  }
  if (missing(k.replacement_change_id)) {
    problem(cat({"review ", id, " amendment references missing replacement change ",
                 k.replacement_change_id}));
  }
}

// Takes the kinds without an overload of their own. Grants and revocations of authority need a
// key, and path rules need a valid pattern; for other kinds the body compiles to nothing, so a
// newly added kind passes unchecked until it gets a branch or an overload.
template <typename K>
void Audit::check_payload(const model::ReviewEnvelope& envelope, const K& k) {
  if constexpr (std::is_same_v<K, ReviewRecordKind::AuthorityGrant> ||
                std::is_same_v<K, ReviewRecordKind::AuthorityRevocation>) {
    if (empty_text(k.verify_key)) {
      problem(cat({"review ", envelope.id, " authority policy record has an empty reviewer key"}));
    }
  } else if constexpr (std::is_same_v<K, ReviewRecordKind::PathRule> ||
                       std::is_same_v<K, ReviewRecordKind::PathRuleRemoval>) {
    // Only whether the pattern can be normalized matters; the normalized text is not compared with
    // the stored one.
    Result<std::string> normalized = normalize_policy_pattern(k.pattern);
    if (!normalized.ok()) {
      problem(cat({"review ", envelope.id,
                   " path rule record has an invalid pattern: ", normalized.error().message()}));
    }
  }
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Conflict& k) {
  const std::string& id = envelope.id;
  if (empty_text(k.path)) problem(cat({"review ", id, " conflict record has an empty path"}));
  // A conflict needs at least two heads to be one, and likewise two sides; the two lists are
  // counted apart, so a record can fail both tests.
  if (k.heads.size() < 2) {
    problem(cat({"review ", id, " conflict record lists fewer than two heads"}));
  }
  if (k.sides.size() < 2) {
    problem(cat({"review ", id, " conflict record lists fewer than two sides"}));
  }
  check_conflict_references(envelope, k);
  check_conflict_sides(envelope, k);
  // Noted even when problems were found above, with the heads copied, so the entry does not depend
  // on the opened payload, which is moved away later.
  conflicts_.push_back({id, envelope.realm_id, {k.heads.begin(), k.heads.end()}});
}

// The heads, the base and the sides' changes must be changes of the record's realm.
void Audit::check_conflict_references(const model::ReviewEnvelope& envelope,
                                      const ReviewRecordKind::Conflict& k) {
  // The views point into the payload, which outlives this call. Repeats are kept: heads A and B,
  // base C and sides A and B give five references, so a missing A is reported twice.
  std::vector<std::string_view> refs(k.heads.begin(), k.heads.end());
  if (k.base_change_id) refs.push_back(*k.base_change_id);
  for (const model::ConflictSideState& side : k.sides) refs.push_back(side.change_id);
  for (std::string_view ref : refs) {
    const std::string text(ref);
    // Absence is tested first, so that a record that exists but is of another type or realm gets
    // its own message.
    if (summaries_.find(text) == summaries_.end()) {
      problem(cat({"review ", envelope.id, " conflict record references missing change ", ref}));
    } else if (!is_change_in(text, envelope.realm_id)) {
      problem(cat({"review ", envelope.id, " conflict record reference ", ref,
                   " is not a change in its realm"}));
    }
  }
}

// A side names its content and the content's hash together, and the content is of its realm.
void Audit::check_conflict_sides(const model::ReviewEnvelope& envelope,
                                 const ReviewRecordKind::Conflict& k) {
  const std::string& id = envelope.id;
  for (const model::ConflictSideState& side : k.sides) {
    // Either both are given or neither is; one without the other is reported.
    if (side.content_id.has_value() != side.plaintext_blake3.has_value()) {
      problem(cat({"review ", id, " conflict side ", side.change_id,
                   " has inconsistent content metadata"}));
    }
    // A side without content has nothing to look up, and if it carries a hash alone that was
    // reported just above.
    if (!side.content_id) continue;
    auto content = summaries_.find(*side.content_id);
    if (content == summaries_.end()) {
      problem(cat({"review ", id, " conflict side ", side.change_id, " references missing content ",
                   *side.content_id}));
    } else if (!is_content_word(content->second.record_type) ||
               content->second.realm_id != envelope.realm_id) {
      problem(cat({"review ", id, " conflict side ", side.change_id, " content ", *side.content_id,
                   " is not content in its realm"}));
    }
  }
}

void Audit::check_payload(const model::ReviewEnvelope& envelope,
                          const ReviewRecordKind::Resolution& k) {
  const std::string& id = envelope.id;
  // The conflict may be named by a wrong id in two ways: no such record, or a record that is not a
  // review of this realm. Each has its own message.
  auto conflict = summaries_.find(k.conflict_id);
  if (conflict == summaries_.end()) {
    problem(cat({"review ", id, " resolution references missing conflict ", k.conflict_id}));
  } else if (conflict->second.record_type != "review" ||
             conflict->second.realm_id != envelope.realm_id) {
    problem(cat({"review ", id, " resolution reference ", k.conflict_id,
                 " is not a review record in its realm"}));
  }
  // The resolved change is checked on its own, whatever was found about the conflict, so one
  // resolution can yield two problems.
  if (summaries_.find(k.resolved_change_id) == summaries_.end()) {
    problem(cat({"review ", id, " resolution references missing change ", k.resolved_change_id}));
  } else if (!is_change_in(k.resolved_change_id, envelope.realm_id)) {
    problem(cat({"review ", id, " resolution change ", k.resolved_change_id,
                 " is not a change in its realm"}));
  }
  // Recorded whatever the checks above found, so the conflict's id is in resolved_ even when the
  // resolved change is missing.
  resolved_.insert(k.conflict_id);
}

}  // namespace txq::repo::audit
