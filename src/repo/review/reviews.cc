#include "repo/review/reviews.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/crypto/clock.h"
#include "core/crypto/envelopes.h"
#include "core/json/text.h"
#include "core/read/open.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/indexed_records.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/signing_identity.h"

namespace txq::repo {

namespace {

// A text a command requires, and its refusal when the text is blank.
struct RequiredText {
  std::string_view text;
  std::string_view empty_message;
};

// The frame of the commands on one subject record: the store lock for the whole run, the
// configuration, the command's required text (trimmed), the realm, the subject, then the record of
// the kind made from the subject's full id and that text.
template <typename MakeKind>
Result<ReviewEnvelope> record_on_subject(const Repository& repo, std::string_view realm_ref,
                                         std::string_view subject,
                                         std::optional<RequiredText> required, MakeKind make_kind) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::string text;
  if (required) text = TRY(required_text(required->text, required->empty_message));
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::string subject_id = TRY(resolve_store_record_ref(repo, subject));
  return record_review_kind(repo, lock, realm, make_kind(std::move(subject_id), std::move(text)));
}

// Opens every review record whose realm has a manifest, in log order. Strict: the first record
// that cannot be opened (no key, bad signature, undecryptable, unreadable plaintext) ends the
// reveal with its error. Lenient: such records are left out.
Result<std::vector<RevealedReview>> reveal(const Repository& repo, bool strict) {
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  std::vector<ReviewEnvelope> envelopes = TRY(list_review_envelopes(repo));
  // Each realm's keys are taken once per reveal, not once per record: the keychain is read from
  // its file on every call.
  std::map<std::string, Result<RealmKeys>, std::less<>> keys;
  std::vector<RevealedReview> out;
  out.reserve(envelopes.size());
  for (ReviewEnvelope& envelope : envelopes) {
    auto realm = realms.find(envelope.realm_id);
    if (realm == realms.end()) continue;
    auto realm_keys = keys.find(envelope.realm_id);
    if (realm_keys == keys.end()) {
      realm_keys =
          keys.emplace(envelope.realm_id, txq::repo::realm_keys(repo, envelope.realm_id)).first;
    }
    if (!realm_keys->second.ok()) {
      if (strict) return realm_keys->second.error();
      continue;
    }
    Result<ReviewPlaintext> plaintext =
        tessal_core::read::open_review(envelope, *realm_keys->second);
    if (!plaintext.ok()) {
      if (strict) return std::move(plaintext).error();
      continue;
    }
    out.push_back(
        RevealedReview{std::move(envelope), std::move(plaintext).value(), realm->second.name});
  }
  return out;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Result<std::string> required_text(std::string_view text, std::string_view empty_message) {
  const std::string_view trimmed = tessal_core::json::trim_white_space(text);
  if (trimmed.empty()) return Error(std::string(empty_message));
  return std::string(trimmed);
}

// ---- The writer --------------------------------------------------------------------------------

Result<ReviewEnvelope> record_review_kind(const Repository& repo, const StoreLock& lock,
                                          const RealmManifest& realm, ReviewRecordKind kind) {
  const RealmKeys keys = TRY(realm_keys(repo, realm.id));
  const RealmKeys::Sealing sealing = keys.sealing();
  const SigningIdentity identity = TRY(load_signing_identity(repo));
  // One clock reading: the time shown (`recorded_at`) is the time decisions are judged at
  // (`created_at`).
  const std::int64_t now = crypto::now_unix();
  const ReviewPlaintext plaintext{now, std::move(kind)};
  ReviewEnvelope envelope = TRY(
      crypto::seal_review(plaintext, crypto::SealingKey{realm.id, sealing.generation, sealing.key},
                          identity.signer(), now));
  TRY(repo.log().append_record(lock,
                               StoreRecord(std::in_place_index<StoreRecord::kReview>, envelope)));
  return envelope;
}

// ---- The review commands -----------------------------------------------------------------------

Result<ReviewEnvelope> propose_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view title,
                                      std::optional<std::string> description,
                                      std::span<const std::string> changes) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::string trimmed_title = TRY(required_text(title, "review proposal title cannot be empty"));
  if (changes.empty()) {
    return Error(ErrorCode::Usage, "review proposal needs at least one --change");
  }
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::vector<std::string> change_ids;
  change_ids.reserve(changes.size());
  for (const std::string& change : changes) {
    change_ids.push_back(TRY(resolve_store_record_ref(repo, change)));
  }
  return record_review_kind(
      repo, lock, realm,
      ReviewRecordKind::Proposal{std::move(trimmed_title), std::move(description),
                                 std::move(change_ids)});
}

Result<ReviewEnvelope> comment_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject, std::string_view body) {
  return record_on_subject(repo, realm_ref, subject,
                           RequiredText{body, "review comment body cannot be empty"},
                           [](std::string id, std::string text) {
                             return ReviewRecordKind::Comment{std::move(id), std::move(text)};
                           });
}

Result<ReviewEnvelope> approve_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject,
                                      std::optional<std::string> message) {
  return record_on_subject(repo, realm_ref, subject, std::nullopt,
                           [&](std::string id, std::string) {
                             return ReviewRecordKind::Approval{std::move(id), std::move(message)};
                           });
}

Result<ReviewEnvelope> reject_review(const Repository& repo, std::string_view realm_ref,
                                     std::string_view subject, std::string_view reason) {
  return record_on_subject(repo, realm_ref, subject,
                           RequiredText{reason, "review rejection reason cannot be empty"},
                           [](std::string id, std::string text) {
                             return ReviewRecordKind::Rejection{std::move(id), std::move(text)};
                           });
}

Result<ReviewEnvelope> abandon_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject, std::optional<std::string> reason) {
  return record_on_subject(repo, realm_ref, subject, std::nullopt,
                           [&](std::string id, std::string) {
                             return ReviewRecordKind::Abandonment{std::move(id), std::move(reason)};
                           });
}

Result<ReviewEnvelope> supersede_review(const Repository& repo, std::string_view realm_ref,
                                        std::string_view subject, std::string_view replacement,
                                        std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::string subject_id = TRY(resolve_store_record_ref(repo, subject));
  std::string replacement_id = TRY(resolve_store_record_ref(repo, replacement));
  if (subject_id == replacement_id) {
    return Error("review supersession replacement must differ from subject");
  }
  return record_review_kind(
      repo, lock, realm,
      ReviewRecordKind::Supersession{std::move(subject_id), std::move(replacement_id),
                                     std::move(reason)});
}

Result<ReviewEnvelope> record_promotion_review(const Repository& repo, const StoreLock& lock,
                                               const RealmManifest& target,
                                               std::string_view promoted_change_id,
                                               std::optional<std::string> review_id,
                                               std::vector<PromotionPath> paths) {
  ReviewRecordKind::Promotion promotion;
  promotion.target_realm_id = target.id;
  promotion.target_realm_name = target.name;
  promotion.promoted_change_id = std::string(promoted_change_id);
  promotion.review_id = std::move(review_id);
  promotion.paths = std::move(paths);
  return record_review_kind(repo, lock, target, std::move(promotion));
}

// ---- Reading -----------------------------------------------------------------------------------

Result<std::vector<ReviewEnvelope>> list_review_envelopes(const Repository& repo) {
  return indexed_records<StoreRecord::kReview>(repo, "review", "a review");
}

Result<std::vector<RevealedReview>> reveal_reviews(const Repository& repo) {
  return reveal(repo, /*strict=*/true);
}

Result<std::vector<RevealedReview>> reveal_reviews_lenient(const Repository& repo) {
  return reveal(repo, /*strict=*/false);
}

bool review_record_matches_change(const tessal_core::model::ReviewThreadRecord& record,
                                  std::string_view change_id) {
  const ReviewRecordKind& kind = record.kind;
  if (const auto* proposal = std::get_if<ReviewRecordKind::Proposal>(&kind)) {
    return contains(proposal->change_ids, change_id);
  }
  if (const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&kind)) {
    return promotion->promoted_change_id == change_id;
  }
  if (const auto* amendment = std::get_if<ReviewRecordKind::Amendment>(&kind)) {
    return amendment->superseded_change_id == change_id ||
           amendment->replacement_change_id == change_id;
  }
  if (const auto* conflict = std::get_if<ReviewRecordKind::Conflict>(&kind)) {
    return contains(conflict->heads, change_id) || conflict->base_change_id == change_id ||
           std::any_of(conflict->sides.begin(), conflict->sides.end(),
                       [&](const auto& side) { return side.change_id == change_id; });
  }
  if (const auto* resolution = std::get_if<ReviewRecordKind::Resolution>(&kind)) {
    return resolution->resolved_change_id == change_id;
  }
  return false;
}

}  // namespace txq::repo
