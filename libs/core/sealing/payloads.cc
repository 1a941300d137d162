/*
 * Builds the byte strings that sealing and signing are bound to, and hashes lists of parts into
 * record ids. Each public payload or associated-data function picks its own tag and hands its
 * fields to a shared builder: aad, payload, or sealed_payload, which is payload plus the
 * generation. The record_id function feeds a RecordIdHasher instead of building a string. Changing
 * a tag, a separator or the order of fields changes the bytes, and whatever was sealed or signed
 * over the old ones no longer matches.
 */
#include "core/sealing/payloads.h"

#include <initializer_list>

#include "core/sealing/record_ids.h"

namespace tessal_core::sealing {

namespace {

// The 12 spare bytes fit the longest suffix, ":g" and the ten digits of 4294967295.
std::string aad(std::string_view prefix, std::string_view realm_id, std::uint32_t generation) {
  std::string out;
  out.reserve(prefix.size() + realm_id.size() + 12);
  out.append(prefix).append(realm_id);
  if (generation != 0) out.append(":g").append(std::to_string(generation));
  return out;
}

// Tag, then each field after one NUL byte.
std::string payload(std::string_view tag, std::initializer_list<std::string_view> fields) {
  // Each field costs its length and one NUL. The 12 bytes reserved on top leave room for the part
  // sealed_payload may append: a NUL, "g" and up to ten digits.
  std::size_t size = tag.size();
  for (auto f : fields) size += 1 + f.size();
  std::string out;
  out.reserve(size + 12);
  out.append(tag);
  for (auto f : fields) {
    // Written for empty fields too, so that a field keeps its position: the fields "a", "" and the
    // fields "", "a" give different bytes.
    out.push_back('\0');
    out.append(f);
  }
  return out;
}

std::string sealed_payload(std::string_view tag, std::string_view realm_id, std::string_view nonce,
                           std::string_view ciphertext, std::string_view verify_key,
                           std::uint32_t generation) {
  std::string out = payload(tag, {realm_id, nonce, ciphertext, verify_key});
  // The count-and-character form is needed for the NUL, since append("\0") would read an empty C
  // string and add nothing.
  if (generation != 0) out.append(1, '\0').append("g").append(std::to_string(generation));
  return out;
}

// Separators go between items only: "k1" and "k2" give "k1,k2", one item gives itself, and no
// items give an empty text.
std::string joined(std::span<const std::string> items, char separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(separator);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

std::string change_aad(std::string_view realm_id, std::uint32_t generation) {
  return aad("tessal-change-v1:", realm_id, generation);
}
std::string review_aad(std::string_view realm_id, std::uint32_t generation) {
  return aad("tessal-review-v1:", realm_id, generation);
}
std::string content_aad(std::string_view realm_id, std::uint32_t generation) {
  return aad("tessal-content-v1:", realm_id, generation);
}
std::string content_deflate_aad(std::string_view realm_id, std::uint32_t generation) {
  return aad("tessal-content-deflate-v1:", realm_id, generation);
}
std::string content_delta_aad(std::string_view realm_id, std::uint32_t generation) {
  return aad("tessal-content-delta-v1:", realm_id, generation);
}
std::string realm_manifest_aad(std::string_view realm_id) {
  // Generation 0 makes aad leave the suffix out.
  return aad("tessal-realm-manifest-v1:", realm_id, 0);
}

std::string change_signature_payload(std::string_view realm_id, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view verify_key,
                                     std::uint32_t generation) {
  return sealed_payload("tessal-change-signature-v1", realm_id, nonce, ciphertext, verify_key,
                        generation);
}

std::string review_signature_payload(std::string_view realm_id, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view verify_key,
                                     std::uint32_t generation) {
  return sealed_payload("tessal-review-signature-v1", realm_id, nonce, ciphertext, verify_key,
                        generation);
}

std::string attestation_signature_payload(std::string_view realm_id, std::uint64_t sequence,
                                          std::span<const std::string> push_keys,
                                          std::int64_t created_at, std::string_view verify_key) {
  // The field list holds views only, so the number and key texts are kept in locals that outlast
  // the payload call.
  const std::string seq = std::to_string(sequence);
  const std::string keys = joined(push_keys, ',');
  const std::string at = std::to_string(created_at);
  return payload("tessal-attestation-signature-v1", {realm_id, seq, keys, at, verify_key});
}

std::string realm_intro_signature_payload(std::string_view realm_id, std::string_view realm_kind,
                                          std::string_view created_by, std::int64_t created_at) {
  const std::string at = std::to_string(created_at);
  return payload("tessal-realm-intro-v1", {realm_id, realm_kind, created_by, at});
}

// The hasher takes the tag first and part() puts a NUL before each part, so the hashed bytes equal
// what payload() would build from the same tag and parts, without holding them in one string.
std::string record_id(std::string_view domain_tag, std::span<const std::string> parts) {
  RecordIdHasher hasher(domain_tag);
  for (const auto& part : parts) hasher.part(part);
  return hasher.finish();
}

// Works on its own copy of the list. The added element becomes an ordinary last part in record_id,
// with its own NUL, which matches what RecordIdHasher::generation feeds.
std::vector<std::string> id_parts(std::vector<std::string> parts, std::uint32_t generation) {
  if (generation != 0) parts.push_back("g" + std::to_string(generation));
  return parts;
}

}  // namespace tessal_core::sealing
