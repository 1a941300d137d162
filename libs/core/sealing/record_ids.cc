/*
 * Derives record ids by streaming a record's fields through a BLAKE3 hasher, and converts between
 * store records and content records. For a store record, expected_record_id picks the id function
 * by the variant's index. Changes and reviews share signed_id, the three content kinds share
 * sealed_content_id, and attestations have a field list of their own. The order of the part calls
 * is the format itself: swapping two of them, or leaving out an empty one, gives a different id.
 */
#include "core/sealing/record_ids.h"

#include <charconv>
#include <utility>

#include "core/crypto/hex.h"

namespace tessal_core::sealing {

using crypto::hex_encode_to;
using crypto::kBlake3Length;

namespace {

// The result points into the caller's buffer, which must outlive it. The longest values take 20
// characters, such as 18446744073709551615 and -9223372036854775808. Since to_chars writes no
// terminator, the length comes from its end pointer.
template <typename Int>
std::string_view decimal(Int value, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

std::string sealed_content_id(ContentKind kind, std::string_view realm_id, std::string_view nonce,
                              std::string_view ciphertext, std::uint32_t generation) {
  // The calls return references to the temporary hasher, which lives until the end of this
  // statement, after finish() has returned its own string.
  return content_id_hasher(kind, realm_id, nonce).part(ciphertext).generation(generation).finish();
}

// The verify key and signature are hashed as well, so the same ciphertext signed with another key
// gets another id.
std::string signed_id(std::string_view tag, std::string_view realm_id, std::string_view nonce,
                      std::string_view ciphertext, std::string_view verify_key,
                      std::string_view signature, std::uint32_t generation) {
  return RecordIdHasher(tag)
      .part(realm_id)
      .part(nonce)
      .part(ciphertext)
      .part(verify_key)
      .part(signature)
      .generation(generation)
      .finish();
}

// The kind is passed separately because the three content kinds share one envelope type, which
// does not tell them apart.
std::string content_id(ContentKind kind, const model::ContentEnvelope& e) {
  return sealed_content_id(kind, e.realm_id, e.nonce, e.ciphertext, e.key_generation);
}

}  // namespace

RecordIdHasher& RecordIdHasher::generation(std::uint32_t generation) {
  // Returning before part() leaves out the NUL as well, so generation 0 adds no bytes at all, not
  // even an empty part.
  if (generation == 0) return *this;
  char buf[24];
  buf[0] = 'g';
  // The digits start after the "g" and number at most ten, so the buffer cannot run out.
  // Generation 12 becomes the part "g12".
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, generation);
  (void)ec;
  return part(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

RecordIdHasher& RecordIdHasher::joined_part(std::span<const std::string> items, char separator) {
  // Written before looking at the items, so an empty list still counts as one empty part. The
  // items "k1" and "k2" feed the same bytes as part("k1,k2") would, without building the joined
  // text.
  hasher_.update_byte(0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) hasher_.update_byte(static_cast<std::uint8_t>(separator));
    hasher_.update(items[i]);
  }
  return *this;
}

std::string RecordIdHasher::finish() const {
  std::string out = "txq-";
  // The string gets its full 68 characters first, because the hex digits are written straight into
  // its storage, after the four characters of the prefix.
  out.resize(4 + 2 * kBlake3Length);
  hex_encode_to(hasher_.finalize(), out.data() + 4);
  return out;
}

std::string change_record_id(std::string_view realm_id, std::string_view nonce,
                             std::string_view ciphertext, std::string_view verify_key,
                             std::string_view signature, std::uint32_t generation) {
  // Only the tag differs from the one for reviews. It keeps a change and a review with equal
  // fields from getting the same id.
  return signed_id("tessal-change-id-v1", realm_id, nonce, ciphertext, verify_key, signature,
                   generation);
}

std::string review_record_id(std::string_view realm_id, std::string_view nonce,
                             std::string_view ciphertext, std::string_view verify_key,
                             std::string_view signature, std::uint32_t generation) {
  return signed_id("tessal-review-id-v1", realm_id, nonce, ciphertext, verify_key, signature,
                   generation);
}

RecordIdHasher content_id_hasher(ContentKind kind, std::string_view realm_id,
                                 std::string_view nonce) {
  // The plain content tag is the starting value, so a kind outside the enum would be hashed under
  // it too.
  std::string_view tag = "tessal-content-id-v1";
  if (kind == ContentKind::ContentDeflate) tag = "tessal-content-deflate-id-v1";
  if (kind == ContentKind::ContentDelta) tag = "tessal-content-delta-id-v1";
  // Returned unfinished, so that a caller can feed a ciphertext in pieces with part() and then
  // extend(). The generation has to follow the whole ciphertext, or the id will differ from
  // sealed_content_id's.
  RecordIdHasher hasher(tag);
  hasher.part(realm_id).part(nonce);
  return hasher;
}

std::string content_record_id(std::string_view realm_id, std::string_view nonce,
                              std::string_view ciphertext, std::uint32_t generation) {
  return sealed_content_id(ContentKind::Content, realm_id, nonce, ciphertext, generation);
}

std::string content_deflate_record_id(std::string_view realm_id, std::string_view nonce,
                                      std::string_view ciphertext, std::uint32_t generation) {
  return sealed_content_id(ContentKind::ContentDeflate, realm_id, nonce, ciphertext, generation);
}

std::string content_delta_record_id(std::string_view realm_id, std::string_view nonce,
                                    std::string_view ciphertext, std::uint32_t generation) {
  return sealed_content_id(ContentKind::ContentDelta, realm_id, nonce, ciphertext, generation);
}

std::string attestation_record_id(std::string_view realm_id, std::uint64_t sequence,
                                  std::span<const std::string> push_keys, std::int64_t created_at,
                                  std::string_view verify_key, std::string_view signature) {
  // Each number has its own buffer, so neither view can be overwritten by the other.
  char seq_buf[24];
  char at_buf[24];
  return RecordIdHasher("tessal-attestation-id-v1")
      .part(realm_id)
      .part(decimal(sequence, seq_buf))
      .joined_part(push_keys, ',')
      .part(decimal(created_at, at_buf))
      .part(verify_key)
      .part(signature)
      .finish();
}

std::string_view content_kind_text(ContentKind kind) {
  switch (kind) {
    case ContentKind::Content:
      return "content";
    case ContentKind::ContentDeflate:
      return "content_deflate";
    case ContentKind::ContentDelta:
      return "content_delta";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets compilers warn
  // when a new kind is not handled.
  return "content";
}

// Taken by value so that the envelope can be moved out. A caller that is done with its record can
// move it in and avoid copying the ciphertext.
std::optional<ContentRecord> as_content_record(model::StoreRecord record) {
  using K = model::StoreRecord::Kind;
  // Three alternatives hold the same envelope type, so the lookup must go by index; std::get by
  // type would not compile.
  switch (record.index()) {
    case K::kContent:
      return ContentRecord{ContentKind::Content, std::get<K::kContent>(std::move(record))};
    case K::kContentDeflate:
      return ContentRecord{ContentKind::ContentDeflate,
                           std::get<K::kContentDeflate>(std::move(record))};
    case K::kContentDelta:
      return ContentRecord{ContentKind::ContentDelta,
                           std::get<K::kContentDelta>(std::move(record))};
    default:
      return std::nullopt;
  }
}

model::StoreRecord to_store_record(ContentRecord record) {
  using K = model::StoreRecord::Kind;
  switch (record.kind) {
    case ContentKind::Content:
      // Leaves the switch for the return at the end, which also gives a value outside the enum a
      // result.
      break;
    case ContentKind::ContentDeflate:
      // The index has to be named, as the envelope's type alone does not say which of the three
      // alternatives to fill. It is where the kind lives from here on.
      return model::StoreRecord(std::in_place_index<K::kContentDeflate>,
                                std::move(record.envelope));
    case ContentKind::ContentDelta:
      return model::StoreRecord(std::in_place_index<K::kContentDelta>, std::move(record.envelope));
  }
  return model::StoreRecord(std::in_place_index<K::kContent>, std::move(record.envelope));
}

std::string expected_content_record_id(const ContentRecord& record) {
  return content_id(record.kind, record.envelope);
}

std::string expected_record_id(const model::StoreRecord& record) {
  using K = model::StoreRecord::Kind;
  switch (record.index()) {
    case K::kContent:
      return content_id(ContentKind::Content, std::get<K::kContent>(record));
    case K::kContentDeflate:
      return content_id(ContentKind::ContentDeflate, std::get<K::kContentDeflate>(record));
    case K::kContentDelta:
      return content_id(ContentKind::ContentDelta, std::get<K::kContentDelta>(record));
    case K::kChange: {
      const auto& e = std::get<K::kChange>(record);
      return change_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.signature,
                              e.key_generation);
    }
    case K::kReview: {
      const auto& e = std::get<K::kReview>(record);
      return review_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.signature,
                              e.key_generation);
    }
    // Every index not listed above is taken for an attestation. A new kind without its own case
    // would make std::get throw std::bad_variant_access here instead of getting a wrong id.
    default: {
      const auto& e = std::get<K::kAttestation>(record);
      return attestation_record_id(e.realm_id, e.sequence, e.push_keys, e.created_at,
                                   e.author.verify_key, e.signature);
    }
  }
}

}  // namespace tessal_core::sealing
