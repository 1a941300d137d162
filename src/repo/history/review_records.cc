#include "repo/history/review_records.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/crypto/clock.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/store/indexed_records.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/signing_identity.h"

namespace txq::repo {

namespace {

// Opens every review record whose realm has a manifest, in log order. Strict: the first record
// that cannot be opened (no key, bad signature, undecryptable, unreadable plaintext) ends the
// reveal with its error, but for one its signer sealed so that it does not open: its signature
// verifies and the key of its generation does not decrypt it (a pusher's key of his own making,
// which the server cannot tell), which is left out with a warning, or one such push would stop
// every member's log and review threads. Lenient: such records are left out.
Result<std::vector<RevealedReview>> reveal(const Repository& repo, bool strict,
                                           std::vector<std::string>* keyless = nullptr) {
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  std::vector<ReviewEnvelope> envelopes = TRY(list_review_envelopes(repo));
  // Each realm's keys are taken once per reveal, not once per record: the keychain is read from
  // its file on every call.
  std::map<std::string, Result<RealmKeys>, std::less<>> keys;
  std::vector<RevealedReview> out;
  out.reserve(envelopes.size());
  std::map<std::string, std::size_t> unopened;  // by realm name
  for (ReviewEnvelope& envelope : envelopes) {
    auto realm = realms.find(envelope.realm_id);
    if (realm == realms.end()) continue;
    auto realm_keys = keys.find(envelope.realm_id);
    if (realm_keys == keys.end()) {
      realm_keys =
          keys.emplace(envelope.realm_id, txq::repo::realm_keys(repo, envelope.realm_id)).first;
    }
    if (!realm_keys->second.ok()) {
      if (keyless != nullptr && error_code(realm_keys->second.error()) == ErrorCode::Locked) {
        if (std::find(keyless->begin(), keyless->end(), realm->second.name) == keyless->end()) {
          keyless->push_back(realm->second.name);
        }
        continue;
      }
      if (strict) return realm_keys->second.error();
      continue;
    }
    Result<ReviewPlaintext> plaintext =
        tessal_core::read::open_review(envelope, *realm_keys->second);
    if (!plaintext.ok()) {
      // open_review checks the signature before it decrypts: this failure is the sealing's.
      if (plaintext.error().message() == "decryption failed") {
        ++unopened[realm->second.name];
        continue;
      }
      if (strict) {
        return std::move(plaintext).error().context("failed to open review record " + envelope.id);
      }
      continue;
    }
    out.push_back(
        RevealedReview{std::move(envelope), std::move(plaintext).value(), realm->second.name});
  }
  // A lenient reveal (policies, statuses) leaves them out as it leaves out every record it cannot
  // open; the strict ones, which name what they show, say why.
  if (strict) {
    for (const auto& [name, count] : unopened) {
      repo.add_warning(unopened_reviews_warning(name, count));
    }
  }
  return out;
}

}  // namespace

// ---- The writer --------------------------------------------------------------------------------

Result<ReviewEnvelope> record_review_kind(const Repository& repo, const StoreLock& lock,
                                          const RealmManifest& realm, ReviewRecordKind kind) {
  const RealmKeys keys = TRY(realm_keys(repo, realm.id));
  TRY(check_sealing_generation(repo, realm, keys));
  const RealmKeys::Sealing sealing = keys.sealing();
  const SigningIdentity identity = TRY(load_signing_identity(repo));
  // One clock reading: the time shown (`recorded_at`) is the time decisions are judged at
  // (`created_at`).
  const std::int64_t now = crypto::now_unix();
  const ReviewPlaintext plaintext{now, std::move(kind)};
  ReviewEnvelope envelope = TRY(sealing::seal_review(
      plaintext, sealing::SealingKey{realm.id, sealing.generation, sealing.key}, identity.signer(),
      now));
  TRY(repo.log().append_record(lock,
                               StoreRecord(std::in_place_index<StoreRecord::kReview>, envelope)));
  return envelope;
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

std::string unopened_reviews_warning(const std::string& realm_name, std::size_t count) {
  return "warning: skipping " + std::to_string(count) + " review record(s) of realm " + realm_name +
         " that do not open under the key of the generation they claim: each is signed as it "
         "stands, so its signer sealed it under a key of their own making. txq verify names "
         "them; the realm's creator stops a key pushing to the realm with txq attest push "
         "--realm " +
         realm_name + " --push-key KEY (each key that keeps pushing)\n";
}

Result<std::vector<ReviewEnvelope>> list_review_envelopes(const Repository& repo) {
  return indexed_records<StoreRecord::kReview>(repo, "review", "a review");
}

Result<std::vector<RevealedReview>> reveal_reviews(const Repository& repo) {
  return reveal(repo, /*strict=*/true);
}

Result<std::vector<RevealedReview>> reveal_reviews_readable(const Repository& repo,
                                                            std::vector<std::string>& keyless) {
  std::vector<RevealedReview> out = TRY(reveal(repo, /*strict=*/true, &keyless));
  std::sort(keyless.begin(), keyless.end());
  return out;
}

Result<std::vector<RevealedReview>> reveal_reviews_lenient(const Repository& repo) {
  return reveal(repo, /*strict=*/false);
}

bool review_author_matches(const Author& author, std::string_view filter) {
  const std::string_view trimmed = tessal_core::json::trim_white_space(filter);
  if (trimmed.empty()) return true;
  if (author.verify_key.starts_with(trimmed)) return true;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string needle = lower(trimmed);
  return lower(author.name).find(needle) != std::string::npos ||
         lower(author.email).find(needle) != std::string::npos;
}

bool origin_author_matches(const tessal_core::model::ChangePlaintext& change,
                           std::string_view filter) {
  if (!change.origin) return false;
  // The author of the commit the change was imported from, matched by name or e-mail as a
  // signer is (an origin has no key).
  return review_author_matches(
      Author{change.origin->author_name, change.origin->author_email, std::string()}, filter);
}

}  // namespace txq::repo
