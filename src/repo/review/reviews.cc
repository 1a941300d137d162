#include "repo/review/reviews.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "crypto/ssh_keys.h"
#include "platform/files.h"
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

// The realm a record of the log is filed in, by its name when this clone knows the realm.
struct FiledRealm {
  std::string id;
  std::string name;
};

// A review record is read by everybody who holds its realm's key, so the ids it names (and what
// it says about them: a title, a verdict) are told to all of them. Naming a record of another
// realm would tell the readers of a wider realm of a private change and leave a record that no
// clone verifies clean again; naming one of a narrower realm points the narrower realm's readers
// at nothing they can check. So every record a review names must be filed in the review's own
// realm: a request naming records of two realms is refused as a whole, and one naming another
// realm's record is refused with the realm to file it in. Nothing is written on a refusal.
Status ensure_named_in_own_realm(const Repository& repo, const RealmManifest& realm,
                                 std::span<const std::string> ids, std::string_view command) {
  std::vector<std::pair<const std::string*, FiledRealm>> filed;
  std::set<std::string> realm_ids;
  std::vector<std::string> realms_named;
  for (const std::string& id : ids) {
    const std::optional<std::string> realm_id = TRY(record_realm_id(repo, id));
    if (!realm_id) continue;
    FiledRealm where{*realm_id, *realm_id};
    if (Result<RealmManifest> known = resolve_realm(repo, *realm_id); known.ok()) {
      where.name = known->name;
    }
    if (!realm_ids.contains(where.id)) {
      realm_ids.insert(where.id);
      realms_named.push_back(where.name);
    }
    filed.emplace_back(&id, std::move(where));
  }
  if (realms_named.size() > 1) {
    std::sort(realms_named.begin(), realms_named.end());
    std::string names;
    for (const std::string& name : realms_named) names += (names.empty() ? "" : ", ") + name;
    return Error(ErrorCode::Policy,
                 "the records named are in realms " + names +
                     "; a review covers the records of one realm, so that none is told to "
                     "readers of another: run txq review " +
                     std::string(command) + " once per realm, with --realm");
  }
  for (const auto& [id, where] : filed) {
    if (where.id == realm.id) continue;
    return Error(ErrorCode::Policy,
                 *id + " is in realm " + where.name + ", not " + realm.name +
                     "; a review is filed in the realm of the records it names, so that their "
                     "ids reach no other readers: run txq review " +
                     std::string(command) + " --realm " + where.name);
  }
  return {};
}

// The frame of the commands on one subject record: the store lock for the whole run, the
// configuration, the command's required text (trimmed), the realm, the subject, then the record of
// the kind made from the subject's full id and that text.
template <typename MakeKind>
Result<ReviewEnvelope> record_on_subject(const Repository& repo, std::string_view command,
                                         std::string_view realm_ref, std::string_view subject,
                                         std::optional<RequiredText> required, MakeKind make_kind) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::string text;
  if (required) text = TRY(required_text(required->text, required->empty_message));
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::string subject_id = TRY(resolve_store_record_ref(repo, subject));
  TRY(ensure_named_in_own_realm(repo, realm, std::span<const std::string>(&subject_id, 1),
                                command));
  return record_review_kind(repo, lock, realm, make_kind(std::move(subject_id), std::move(text)));
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Result<std::string> verify_key_argument(std::string_view given) {
  const std::string text = TRY(required_text(given, kEmptyReviewerKeyMessage));
  if (tessal_core::crypto::verifying_key_from_b64(text).ok()) return text;
  const std::string shown = tessal_core::json::escape_controls(text);
  const auto expected = [&](std::string_view why) {
    return Error(ErrorCode::Usage,
                 shown + " is not a verify key (" + std::string(why) +
                     "); give the base64 verify key that txq info shows as verify_key");
  };
  struct stat st;
  if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return expected("not the base64 of an Ed25519 public key");
  }
  // txq signs with an identity key of its own, made at init: no SSH key is ever anyone's verify
  // key, so a grant or attestation of one could never match a signature.
  Result<std::string> line = platform::read_file(text);
  if (line.ok() && txq::crypto::parse_ssh_public_key_line(*line).ok()) {
    return Error(ErrorCode::Usage,
                 shown +
                     " is an SSH public-key file, and txq signs with an identity key of its own, "
                     "never an SSH key: give the verify key that txq info shows as verify_key in "
                     "the clone of the person meant");
  }
  return expected("a file, not a key");
}

Result<std::string> required_text(std::string_view text, std::string_view empty_message) {
  const std::string_view trimmed = tessal_core::json::trim_white_space(text);
  if (trimmed.empty()) return Error(std::string(empty_message));
  return std::string(trimmed);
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
  TRY(ensure_named_in_own_realm(repo, realm, change_ids, "propose"));
  return record_review_kind(
      repo, lock, realm,
      ReviewRecordKind::Proposal{std::move(trimmed_title), std::move(description),
                                 std::move(change_ids)});
}

Result<ReviewEnvelope> comment_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject, std::string_view body) {
  return record_on_subject(repo, "comment", realm_ref, subject,
                           RequiredText{body, "review comment body cannot be empty"},
                           [](std::string id, std::string text) {
                             return ReviewRecordKind::Comment{std::move(id), std::move(text)};
                           });
}

Result<ReviewEnvelope> approve_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject,
                                      std::optional<std::string> message) {
  return record_on_subject(repo, "approve", realm_ref, subject, std::nullopt,
                           [&](std::string id, std::string) {
                             return ReviewRecordKind::Approval{std::move(id), std::move(message)};
                           });
}

Result<ReviewEnvelope> reject_review(const Repository& repo, std::string_view realm_ref,
                                     std::string_view subject, std::string_view reason) {
  return record_on_subject(repo, "reject", realm_ref, subject,
                           RequiredText{reason, "review rejection reason cannot be empty"},
                           [](std::string id, std::string text) {
                             return ReviewRecordKind::Rejection{std::move(id), std::move(text)};
                           });
}

Result<ReviewEnvelope> abandon_review(const Repository& repo, std::string_view realm_ref,
                                      std::string_view subject, std::optional<std::string> reason) {
  return record_on_subject(repo, "abandon", realm_ref, subject, std::nullopt,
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
  const std::vector<std::string> named = {subject_id, replacement_id};
  TRY(ensure_named_in_own_realm(repo, realm, named, "supersede"));
  return record_review_kind(
      repo, lock, realm,
      ReviewRecordKind::Supersession{std::move(subject_id), std::move(replacement_id),
                                     std::move(reason)});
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
