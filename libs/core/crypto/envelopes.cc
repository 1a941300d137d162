/*
 * Seals changes, reviews and content into encrypted envelopes, and signs and verifies the kinds
 * that carry an author. For a change or review the plaintext is encrypted with the realm and key
 * generation as associated data, the signature is made over the resulting nonce and ciphertext,
 * and the id is derived last because it covers the signature. Content is encrypted but not signed,
 * while an attestation is signed but not encrypted. Verification rebuilds the signed payload from
 * the envelope's own fields, so signing and verifying must pass them alike.
 */
#include "core/crypto/envelopes.h"

#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/payloads.h"
#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/json/text.h"

namespace tessal_core::crypto {

namespace {

// What sets changes and reviews apart: their associated data, signature payload and id.
struct SignedKind {
  std::string (*aad)(std::string_view, std::uint32_t);
  // Takes realm id, nonce, ciphertext, verify key and generation, in that order; the id function
  // below takes the signature between the last two. The texts share one type, so the compiler does
  // not notice two that are swapped.
  std::string (*payload)(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::uint32_t);
  std::string (*id)(std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view, std::uint32_t);
};

// The rows hold functions of matching types, so one that mixed the two kinds would still compile.
constexpr SignedKind kChangeKind{change_aad, change_signature_payload, change_record_id};
constexpr SignedKind kReviewKind{review_aad, review_signature_payload, review_record_id};

// Shared path for changes and reviews. A failed encryption returns before anything is signed. The
// created_at time goes into the envelope but is passed to neither the payload nor the id, unlike
// in an attestation.
template <typename Envelope>
Result<Envelope> seal_signed(const SignedKind& kind, ByteView plaintext, const SealingKey& sealing,
                             const Signer& signer, std::int64_t created_at) {
  SealedText sealed =
      TRY(encrypt(sealing.key, kind.aad(sealing.realm_id, sealing.generation), plaintext));
  Envelope e;
  e.realm_id = std::string(sealing.realm_id);
  e.nonce = std::move(sealed.nonce);
  e.ciphertext = std::move(sealed.ciphertext);
  e.author = author_of(signer);
  // Reads the envelope's fields, since the sealed texts have been moved into them, and needs the
  // author set first because the payload names the verify key.
  e.signature = sign(signer.key, kind.payload(e.realm_id, e.nonce, e.ciphertext,
                                              e.author.verify_key, sealing.generation));
  e.created_at = created_at;
  e.key_generation = sealing.generation;
  e.id = kind.id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.signature,
                 e.key_generation);
  return e;
}

// Checks the signature against the key that the envelope itself names. Success therefore says that
// the holder of that key signed these fields; whether that author is welcome in the realm, and
// whether e.id fits, is not decided here.
template <typename Envelope>
Status verify_signed(const SignedKind& kind, const Envelope& e) {
  VerifyingKey key = TRY(verifying_key_from_b64(e.author.verify_key));
  return verify(
      key, kind.payload(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.key_generation),
      e.signature);
}

}  // namespace

// The verify key is kept as base64 text, and that text, not the raw bytes, is what payloads and
// ids are given.
model::Author author_of(const Signer& signer) {
  return model::Author{std::string(signer.name), std::string(signer.email),
                       encode(signer.key.verifying_key().bytes())};
}

Result<model::ChangeEnvelope> seal_change(const model::ChangePlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at) {
  const std::string json = TRY(json::to_compact(plaintext));
  return seal_signed<model::ChangeEnvelope>(kChangeKind, json, sealing, signer, created_at);
}

Result<model::ReviewEnvelope> seal_review(const model::ReviewPlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at) {
  const std::string json = TRY(json::to_compact(plaintext));
  return seal_review_bytes(json, sealing, signer, created_at);
}

// Seals the bytes as they come, without parsing them as a review; seal_review ends here too once
// it has its JSON.
Result<model::ReviewEnvelope> seal_review_bytes(ByteView plaintext, const SealingKey& sealing,
                                                const Signer& signer, std::int64_t created_at) {
  return seal_signed<model::ReviewEnvelope>(kReviewKind, plaintext, sealing, signer, created_at);
}

Result<ContentRecord> seal_content(ContentKind kind, ByteView stored, const SealingKey& sealing,
                                   std::int64_t created_at) {
  // The kind picks the associated data, and decryption must present the same data or
  // authentication fails. Plain content is the default, so a new kind without a line of its own
  // would be sealed as plain.
  std::string (*aad)(std::string_view, std::uint32_t) = content_aad;
  if (kind == ContentKind::ContentDeflate) aad = content_deflate_aad;
  if (kind == ContentKind::ContentDelta) aad = content_delta_aad;
  SealedText sealed = TRY(encrypt(sealing.key, aad(sealing.realm_id, sealing.generation), stored));
  ContentRecord record;
  record.kind = kind;
  model::ContentEnvelope& e = record.envelope;
  e.realm_id = std::string(sealing.realm_id);
  e.nonce = std::move(sealed.nonce);
  e.ciphertext = std::move(sealed.ciphertext);
  e.created_at = created_at;
  e.key_generation = sealing.generation;
  // Derived from the record itself, so the kind and the other fields must be in place first.
  e.id = expected_content_record_id(record);
  return record;
}

// Keeps the joined key list unambiguous: the keys \"a\" and \"b\" would read the same as the
// single key \"a,b\", and a list of one empty key the same as an empty list. An empty list passes,
// and repeated keys are not refused.
Status check_attestation_push_keys(std::span<const std::string> push_keys) {
  for (const std::string& key : push_keys) {
    if (key.empty()) {
      return Error(
          "attestation push keys include an empty key, which an attestation's id and signature "
          "cannot tell apart from no key; leave it out");
    }
    if (key.find(',') != std::string::npos) {
      return Error("attestation push key " + json::debug_quote(key) +
                   " contains \",\", which separates push keys in an attestation's id and "
                   "signature; list each verify key as a push key of its own");
    }
  }
  return {};
}

Result<model::AttestationEnvelope> sign_attestation(std::string_view realm_id,
                                                    std::uint64_t sequence,
                                                    std::vector<std::string> push_keys,
                                                    std::int64_t created_at, const Signer& signer) {
  // Comes before the list is moved into the envelope and before anything is signed, so no
  // signature is made over an ambiguous list.
  TRY(check_attestation_push_keys(push_keys));
  model::AttestationEnvelope e;
  e.realm_id = std::string(realm_id);
  e.sequence = sequence;
  e.push_keys = std::move(push_keys);
  e.created_at = created_at;
  e.author = author_of(signer);
  e.signature = sign(signer.key, attestation_signature_payload(e.realm_id, e.sequence, e.push_keys,
                                                               e.created_at, e.author.verify_key));
  e.id = attestation_record_id(e.realm_id, e.sequence, e.push_keys, e.created_at,
                               e.author.verify_key, e.signature);
  return e;
}

// Returns just the signature. The creator's own verify key goes into the payload, so whoever
// checks it needs that key along with the same realm id, kind and time.
std::string sign_realm_intro(const SigningKey& creator, std::string_view realm_id,
                             std::string_view realm_kind, std::int64_t created_at) {
  const std::string created_by = encode(creator.verifying_key().bytes());
  return sign(creator, realm_intro_signature_payload(realm_id, realm_kind, created_by, created_at));
}

Status verify_change_envelope(const model::ChangeEnvelope& envelope) {
  return verify_signed(kChangeKind, envelope);
}

Status verify_review_envelope(const model::ReviewEnvelope& envelope) {
  return verify_signed(kReviewKind, envelope);
}

// Runs from the cheap checks to the costly one: the push keys, then the id, then the signature.
// The same list check as in signing applies, because an envelope may have been made elsewhere.
Status verify_attestation_envelope(const model::AttestationEnvelope& e) {
  TRY(check_attestation_push_keys(e.push_keys));
  const std::string derived = attestation_record_id(e.realm_id, e.sequence, e.push_keys,
                                                    e.created_at, e.author.verify_key, e.signature);
  // The signature does not cover the id, so an altered id is caught by this comparison alone.
  if (derived != e.id) {
    return Error("attestation id " + e.id + " does not match its derived id " + derived);
  }
  VerifyingKey key = TRY(verifying_key_from_b64(e.author.verify_key));
  return verify(key,
                attestation_signature_payload(e.realm_id, e.sequence, e.push_keys, e.created_at,
                                              e.author.verify_key),
                e.signature);
}

}  // namespace tessal_core::crypto
