/*
 * Turns sealed envelopes back into plaintext in stages, and the first stage to fail ends the call
 * with its error. open_change and the review openers check the signature first, while the others
 * go straight to decryption. All share decrypt_envelope, to which each opener passes the
 * associated-data function of its own record kind. What follows depends on the kind: reading JSON,
 * inflating, or splitting a header from a stream.
 */
#include "core/read/open.h"

#include <algorithm>
#include <string>

#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/sealing/payloads.h"

namespace tessal_core::read {

namespace {

// Matches the generation exactly and never falls back to a neighbour: a keychain with generations
// 0 and 1 gives an error for a record of generation 2.
Result<crypto::KeySpan> key_for(const model::RealmKeys& keys, const std::string& record_id,
                                std::uint32_t generation) {
  const crypto::SymmetricKey* key = keys.for_generation(generation);
  if (key == nullptr) {
    return Error("record " + record_id + " is sealed under realm key generation " +
                 std::to_string(generation) + ", which this keychain does not hold");
  }
  return *key;
}

// Decrypts a sealed envelope's payload under the key of its own generation.
template <typename Envelope>
Result<crypto::Bytes> decrypt_envelope(const Envelope& e, const model::RealmKeys& keys,
                                       std::string (*aad)(std::string_view, std::uint32_t)) {
  crypto::KeySpan key = TRY(key_for(keys, e.id, e.key_generation));
  // The associated data is rebuilt from the envelope's own realm id and generation, so a record
  // sealed under other values, or as another kind, fails to decrypt.
  return crypto::decrypt(key, aad(e.realm_id, e.key_generation), e.nonce, e.ciphertext);
}

}  // namespace

Result<model::ChangePlaintext> open_change(const model::ChangeEnvelope& envelope,
                                           const model::RealmKeys& keys) {
  TRY(sealing::verify_change_envelope(envelope));
  return open_change_unverified(envelope, keys);
}

Result<model::ChangePlaintext> open_change_unverified(const model::ChangeEnvelope& envelope,
                                                      const model::RealmKeys& keys) {
  const crypto::Bytes bytes = TRY(decrypt_envelope(envelope, keys, sealing::change_aad));
  return TRY_CTX("invalid change plaintext",
                 json::from_str<model::ChangePlaintext>(crypto::ByteView(bytes).text()));
}

Result<crypto::Bytes> open_review_bytes(const model::ReviewEnvelope& envelope,
                                        const model::RealmKeys& keys) {
  TRY(sealing::verify_review_envelope(envelope));
  return decrypt_envelope(envelope, keys, sealing::review_aad);
}

Result<model::ReviewPlaintext> open_review(const model::ReviewEnvelope& envelope,
                                           const model::RealmKeys& keys) {
  const crypto::Bytes bytes = TRY(open_review_bytes(envelope, keys));
  return TRY_CTX("invalid review plaintext",
                 json::from_str<model::ReviewPlaintext>(crypto::ByteView(bytes).text()));
}

Result<crypto::Bytes> open_content_limited(const sealing::ContentRecord& record,
                                           const model::RealmKeys& keys, std::uint64_t cap) {
  const model::ContentEnvelope& e = record.envelope;
  switch (record.kind) {
    case sealing::ContentKind::Content:
      return decrypt_envelope(e, keys, sealing::content_aad);
    case sealing::ContentKind::ContentDeflate: {
      // Decryption has its own TRY, so the "is corrupt" context is put only on inflate errors; a
      // wrong key still reads as a decryption failure.
      const crypto::Bytes deflated = TRY(decrypt_envelope(e, keys, sealing::content_deflate_aad));
      return TRY_CTX("content record " + e.id + " is corrupt",
                     encoding::decompress_content_with_limit(deflated, cap));
    }
    // Leaves the switch for the error below, before any key lookup.
    case sealing::ContentKind::ContentDelta:
      break;
  }
  return Error("content record " + e.id + " is a delta and needs a base resolver to open");
}

Result<crypto::Bytes> open_content(const sealing::ContentRecord& record,
                                   const model::RealmKeys& keys) {
  return open_content_limited(record, keys, encoding::kContentSizeCap);
}

Result<DeltaParts> open_delta_parts(const model::ContentEnvelope& envelope,
                                    const model::RealmKeys& keys) {
  crypto::Bytes plaintext = TRY(decrypt_envelope(envelope, keys, sealing::content_delta_aad));
  // Only the first newline splits. The stream is binary and may hold more bytes of value 10, which
  // must stay in it.
  const auto newline = std::find(plaintext.begin(), plaintext.end(), std::uint8_t{'\n'});
  if (newline == plaintext.end()) {
    return Error("content record " + envelope.id + " has no delta header");
  }
  // This view points into plaintext, which must stay alive and unchanged until the header is
  // parsed.
  const std::string_view header_text(reinterpret_cast<const char*>(plaintext.data()),
                                     static_cast<std::size_t>(newline - plaintext.begin()));
  DeltaParts parts;
  parts.header = TRY_CTX("content record " + envelope.id + " has an invalid delta header",
                         json::from_str<DeltaHeader>(header_text));
  // When the newline is the last byte, newline + 1 equals end() and the stream is empty.
  parts.compressed_delta.assign(newline + 1, plaintext.end());
  return parts;
}

}  // namespace tessal_core::read
