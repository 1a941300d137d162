// Record ids of the six record kinds, and the content record as the library handles it.
//
// An id is "txq-" and the 64 lower-case hex digits of the BLAKE3 hash of the kind's domain tag
// followed by each part after one NUL byte. Parts are the envelope's text fields byte for byte
// (nonce, ciphertext, verify key and signature as their base64 texts). Sealed kinds add a last
// part "g{n}" for a key generation n other than 0; attestations have no generation.
//
//   change       "tessal-change-id-v1"          realm id, nonce, ciphertext, verify key, signature
//   review       "tessal-review-id-v1"          realm id, nonce, ciphertext, verify key, signature
//   content      "tessal-content-id-v1"         realm id, nonce, ciphertext
//   deflated     "tessal-content-deflate-id-v1" realm id, nonce, ciphertext
//   delta        "tessal-content-delta-id-v1"   realm id, nonce, ciphertext
//   attestation  "tessal-attestation-id-v1"     realm id, sequence, push keys joined by ",",
//                                               created_at, verify key, signature
//
// Ids cover nothing else: created_at of sealed records and the author's name and e-mail are
// outside them. All functions are pure and cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/blake3.h"
#include "core/model/records.h"

namespace tessal_core::sealing {

// Feeds an id input piece by piece, so that large ciphertexts are hashed where they lie.
class RecordIdHasher {
 public:
  explicit RecordIdHasher(std::string_view domain_tag) { hasher_.update(domain_tag); }
  // One NUL byte, then the part.
  RecordIdHasher& part(std::string_view text) {
    hasher_.update_byte(0).update(text);
    return *this;
  }
  // More text of the part fed last, for a part that arrives in pieces.
  RecordIdHasher& extend(std::string_view more) {
    hasher_.update(more);
    return *this;
  }
  // One NUL byte, then the items joined by `separator` (nothing for no items).
  RecordIdHasher& joined_part(std::span<const std::string> items, char separator);
  // The part "g{generation}" when the generation is not 0; nothing for generation 0.
  RecordIdHasher& generation(std::uint32_t generation);
  // "txq-" and the hex digits of the hash of everything fed so far.
  std::string finish() const;

 private:
  crypto::Blake3Hasher hasher_;
};

std::string change_record_id(std::string_view realm_id, std::string_view nonce,
                             std::string_view ciphertext, std::string_view verify_key,
                             std::string_view signature, std::uint32_t generation);
std::string review_record_id(std::string_view realm_id, std::string_view nonce,
                             std::string_view ciphertext, std::string_view verify_key,
                             std::string_view signature, std::uint32_t generation);
std::string content_record_id(std::string_view realm_id, std::string_view nonce,
                              std::string_view ciphertext, std::uint32_t generation);
std::string content_deflate_record_id(std::string_view realm_id, std::string_view nonce,
                                      std::string_view ciphertext, std::uint32_t generation);
std::string content_delta_record_id(std::string_view realm_id, std::string_view nonce,
                                    std::string_view ciphertext, std::uint32_t generation);
std::string attestation_record_id(std::string_view realm_id, std::uint64_t sequence,
                                  std::span<const std::string> push_keys, std::int64_t created_at,
                                  std::string_view verify_key, std::string_view signature);

// How a content record stores its file version: plain, deflated, or as a delta against an earlier
// content. The order is that of the record kinds.
enum class ContentKind : std::uint8_t { Content = 0, ContentDeflate = 1, ContentDelta = 2 };

// The record kind text: "content", "content_deflate" or "content_delta".
std::string_view content_kind_text(ContentKind kind);

// One stored content record: its envelope together with its kind.
struct ContentRecord {
  ContentKind kind = ContentKind::Content;
  model::ContentEnvelope envelope;

  friend bool operator==(const ContentRecord&, const ContentRecord&) = default;
};

// The hasher of the id of a content record of this kind, fed its realm id and nonce; the
// ciphertext part and the generation follow.
RecordIdHasher content_id_hasher(ContentKind kind, std::string_view realm_id,
                                 std::string_view nonce);

// The content record a store record holds, or none for the other kinds.
std::optional<ContentRecord> as_content_record(model::StoreRecord record);
// The store record of a content record.
model::StoreRecord to_store_record(ContentRecord record);

// The id the content record must carry, derived by its kind from its realm id, nonce, ciphertext
// and key generation.
std::string expected_content_record_id(const ContentRecord& record);

// The id any stored record must carry, derived by its kind from its own fields.
std::string expected_record_id(const model::StoreRecord& record);

}  // namespace tessal_core::sealing
