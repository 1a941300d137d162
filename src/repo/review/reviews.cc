#include "repo/review/reviews.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/envelopes.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/read/open.h"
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

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Result<std::string> verify_key_argument(std::string_view given) {
  const std::string text = TRY(required_text(given, kEmptyReviewerKeyMessage));
  if (tessal_core::crypto::verifying_key_from_b64(text).ok()) return text;
  const auto expected = [&](std::string_view why) {
    return Error(ErrorCode::Usage,
                 tessal_core::json::escape_controls(text) + " is not a verify key (" +
                     std::string(why) +
                     "); give the base64 verify key that txq info shows, or the path of an "
                     "ssh-ed25519 public-key file (.pub) of that key");
  };
  struct stat st;
  if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return expected("neither a verify key nor a readable file");
  }
  Result<std::string> line = platform::read_file(text);
  if (!line.ok()) return expected("the file cannot be read: " + line.error().message());
  Result<txq::crypto::SshPublicKey> key = txq::crypto::parse_ssh_public_key_line(*line);
  if (!key.ok()) return expected("the file holds no OpenSSH public key");
  if (key->type != txq::crypto::SshKeyType::kEd25519) {
    return expected("only ssh-ed25519 keys are verify keys");
  }
  return tessal_core::crypto::encode(key->ed25519);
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
