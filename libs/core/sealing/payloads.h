// The exact bytes that bind sealed and signed records: associated-data texts, signature payloads
// and record ids. All are pure functions of their arguments and cannot fail.
//
// Key generation 0 adds nothing anywhere; every other generation adds ":g{n}" to associated data
// and one more "g{n}" part to payloads and ids. Payloads and ids are a domain tag followed by each
// part after one NUL byte; texts enter byte for byte (keys, nonces and ciphertexts as their base64
// texts), numbers in decimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessal_core::sealing {

std::string change_aad(std::string_view realm_id, std::uint32_t generation);
std::string review_aad(std::string_view realm_id, std::uint32_t generation);
std::string content_aad(std::string_view realm_id, std::uint32_t generation);
std::string content_deflate_aad(std::string_view realm_id, std::uint32_t generation);
std::string content_delta_aad(std::string_view realm_id, std::uint32_t generation);
// The sealed realm manifest's associated data: it never names a key generation.
std::string realm_manifest_aad(std::string_view realm_id);

std::string change_signature_payload(std::string_view realm_id, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view verify_key,
                                     std::uint32_t generation);
std::string review_signature_payload(std::string_view realm_id, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view verify_key,
                                     std::uint32_t generation);
std::string attestation_signature_payload(std::string_view realm_id, std::uint64_t sequence,
                                          std::span<const std::string> push_keys,
                                          std::int64_t created_at, std::string_view verify_key);
std::string realm_intro_signature_payload(std::string_view realm_id, std::string_view realm_kind,
                                          std::string_view created_by, std::int64_t created_at);

// "txq-" and the 64 lower-case hex digits of the BLAKE3 hash of the tag and the NUL-led parts.
std::string record_id(std::string_view domain_tag, std::span<const std::string> parts);
// The parts with "g{generation}" appended when the generation is not 0.
std::vector<std::string> id_parts(std::vector<std::string> parts, std::uint32_t generation);

}  // namespace tessal_core::sealing
