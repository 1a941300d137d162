// Whole records: sealing and signing new change, review, content and attestation records and
// realm introductions, and checking the signatures of stored ones.
//
// A sealed record's ciphertext is bound to its kind, realm and key generation by the associated
// data; a signed record's signature covers realm id, nonce, ciphertext, the author's verify key
// and the generation (or, for an attestation, realm id, sequence, push keys, created_at and verify
// key). Each new record gets a fresh random nonce and its derived id. Keys are only borrowed: no
// copy of a realm key or seed outlives a call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/primitives.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/sealing/record_ids.h"

namespace tessal_core::sealing {

// The realm and key generation a new record is sealed under, with that generation's key (the
// realm's current sealing key).
struct SealingKey {
  std::string_view realm_id;
  std::uint32_t generation;
  crypto::KeySpan key;
};

// The identity that signs a new record, and the name and e-mail shown beside its verify key.
struct Signer {
  const crypto::SigningKey& key;
  std::string_view name;
  std::string_view email;
};

// The author of records signed by `signer`: its name, e-mail and verify key text.
model::Author author_of(const Signer& signer);

// The compact JSON of the plaintext sealed into a change envelope and signed. Fails only on text
// that is not UTF-8 or when the cipher refuses the input ("encryption failed").
Result<model::ChangeEnvelope> seal_change(const model::ChangePlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at);
// A change's operations for a caller that holds them in a form of its own: how many, and what
// appends the compact JSON of the i-th (that of its ChangeOp) to a text.
struct ChangeOpsWriter {
  std::size_t count = 0;
  std::function<Status(std::string& text, std::size_t i)> append;
};
// The same with the operations written by `ops` in place of the plaintext's own, which are not
// read: the bytes sealed are those of the plaintext holding those operations.
Result<model::ChangeEnvelope> seal_change(const model::ChangePlaintext& plaintext,
                                          const ChangeOpsWriter& ops, const SealingKey& sealing,
                                          const Signer& signer, std::int64_t created_at);
// The compact JSON of the plaintext sealed into a review envelope and signed (review writers give
// `recorded_at` and `created_at` the same time). Fails as seal_change does.
Result<model::ReviewEnvelope> seal_review(const model::ReviewPlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at);
// Any bytes sealed into a review envelope and signed, as seal_review does with its JSON.
Result<model::ReviewEnvelope> seal_review_bytes(crypto::ByteView plaintext,
                                                const SealingKey& sealing, const Signer& signer,
                                                std::int64_t created_at);
// A file version's stored bytes (plain, deflated or delta plaintext, as `kind` says) sealed into a
// content record. Nothing is signed.
Result<ContentRecord> seal_content(ContentKind kind, crypto::ByteView stored,
                                   const SealingKey& sealing, std::int64_t created_at);
// A file version sealed straight into the compact line of its store record (no line feed),
// appended to `line`; returns the record's id. For versions too large to hold again as ciphertext
// and again as text: the ciphertext is encoded piece by piece into the line and the id is hashed
// over that text where it lies. The line is byte for byte that of seal_content's record.
Result<std::string> append_sealed_content_line(std::string& line, ContentKind kind,
                                               crypto::ByteView stored, const SealingKey& sealing,
                                               std::int64_t created_at);
// The same line handed to `sink` in pieces (no line feed), for versions too large to hold as text
// at all: the id precedes the ciphertext in the line but covers its text, so the sealing runs
// twice, once to hash the text and once to hand it out. Returns the record's id; stops at the
// first piece the sink fails on, with the sink's error.
Result<std::string> write_sealed_content_line(ContentKind kind, crypto::ByteView stored,
                                              const SealingKey& sealing, std::int64_t created_at,
                                              const std::function<Status(std::string_view)>& sink);
// The same line for stored bytes too large to hold at all: `stored` starts a pass over them (each
// pass must produce the same bytes; its fill may fail, when they are not, with its own error).
// Sealing them twice, the line is made from two passes.
using StoredPass = std::function<Result<crypto::PlaintextFill>()>;
Result<std::string> write_streamed_content_line(
    ContentKind kind, const StoredPass& stored, const SealingKey& sealing, std::int64_t created_at,
    const std::function<Status(std::string_view)>& sink);
// The length of the line append_sealed_content_line makes, so that a caller can reserve it.
Result<std::size_t> sealed_content_line_length(ContentKind kind, std::size_t stored_len,
                                               const SealingKey& sealing, std::int64_t created_at);
// A change too large to hold as text, ciphertext or line, written to `sink` as the compact line of
// its store record in pieces (no line feed): byte for byte the line of seal_change's envelope under
// the same nonce. Its text is made from the plaintext as it is sealed, and sealed three times
// under one nonce: pure Ed25519 hashes the signed text twice, and the id, which comes before the
// ciphertext in the line, covers the signature. Returns the envelope with every field but its
// ciphertext (left empty; the line holds it); fails as seal_change does, or with the sink's
// error at the first piece it fails on.
Result<model::ChangeEnvelope> write_streamed_change_line(
    const model::ChangePlaintext& plaintext, const SealingKey& sealing, const Signer& signer,
    std::int64_t created_at, const std::function<Status(std::string_view)>& sink);
// The same with the operations written by `ops`, as seal_change takes them.
Result<model::ChangeEnvelope> write_streamed_change_line(
    const model::ChangePlaintext& plaintext, const ChangeOpsWriter& ops, const SealingKey& sealing,
    const Signer& signer, std::int64_t created_at,
    const std::function<Status(std::string_view)>& sink);
// A signed attestation of a realm's push keys. Fails when a push key is empty or contains ","
// (see check_attestation_push_keys).
Result<model::AttestationEnvelope> sign_attestation(std::string_view realm_id,
                                                    std::uint64_t sequence,
                                                    std::vector<std::string> push_keys,
                                                    std::int64_t created_at, const Signer& signer);
// The creator's signature text over a realm introduction; `created_by` is the creator's verify key.
std::string sign_realm_intro(const crypto::SigningKey& creator, std::string_view realm_id,
                             std::string_view realm_kind, std::int64_t created_at);
// The creator's signature over a realm introduction: reads `created_by` as a verify key, then
// verifies the signature over the realm-introduction payload.
Status verify_realm_intro_sig(std::string_view created_by, std::string_view realm_id,
                              std::string_view realm_kind, std::int64_t created_at,
                              std::string_view signature);

// The push keys of an attestation are joined by "," in its id and signature, so a key holding ","
// or an empty key would let two different lists share an id and a signature (["a,b"] and
// ["a","b"]; [""] and []). Such keys are refused.
Status check_attestation_push_keys(std::span<const std::string> push_keys);

// The author's verify key read, then the signature checked over the change or review payload.
// Neither the record id nor the author's right to write the realm is checked here.
Status verify_change_envelope(const model::ChangeEnvelope& envelope);
Status verify_review_envelope(const model::ReviewEnvelope& envelope);
// The push keys checked, the id compared with its derived id ("attestation id {} does not match
// its derived id {}"), the author's verify key read, then the signature checked.
Status verify_attestation_envelope(const model::AttestationEnvelope& envelope);

}  // namespace tessal_core::sealing
