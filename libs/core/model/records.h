// The records of the record log: the four envelopes, their signer, the tagged record of one line,
// and the parsed form of a line with its fallback for kinds this build does not know. Every writer
// of a record line uses the compact form; the key orders below are part of the format because
// lines are hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"

namespace tessal_core::model {

// The signer of a record.
struct Author {
  std::string name;
  std::string email;
  std::string verify_key;  // base64 of the 32-byte Ed25519 verify key

  friend bool operator==(const Author&, const Author&) = default;
};
TXQ_JSON_STRUCT(Author, "Author", TXQ_REQ(name), TXQ_REQ(email), TXQ_REQ(verify_key));

// A sealed file content (stored plain, deflated or as a delta, by the record kind).
struct ContentEnvelope {
  std::string id;
  std::string realm_id;
  std::string nonce;
  std::string ciphertext;
  std::int64_t created_at = 0;
  std::uint32_t key_generation = 0;

  friend bool operator==(const ContentEnvelope&, const ContentEnvelope&) = default;
};
TXQ_JSON_STRUCT(ContentEnvelope, "ContentEnvelope", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(nonce),
                TXQ_REQ(ciphertext), TXQ_REQ(created_at), TXQ_OMIT(key_generation));

// A sealed, signed change; its ciphertext seals a ChangePlaintext.
struct ChangeEnvelope {
  std::string id;
  std::string realm_id;
  std::string nonce;
  std::string ciphertext;
  Author author;
  std::string signature;
  std::int64_t created_at = 0;
  std::uint32_t key_generation = 0;

  friend bool operator==(const ChangeEnvelope&, const ChangeEnvelope&) = default;
};
TXQ_JSON_STRUCT(ChangeEnvelope, "ChangeEnvelope", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(nonce),
                TXQ_REQ(ciphertext), TXQ_REQ(author), TXQ_REQ(signature), TXQ_REQ(created_at),
                TXQ_OMIT(key_generation));

// A sealed, signed review-kind record; its ciphertext seals a ReviewPlaintext.
struct ReviewEnvelope {
  std::string id;
  std::string realm_id;
  std::string nonce;
  std::string ciphertext;
  Author author;
  std::string signature;
  std::int64_t created_at = 0;
  std::uint32_t key_generation = 0;

  friend bool operator==(const ReviewEnvelope&, const ReviewEnvelope&) = default;
};
TXQ_JSON_STRUCT(ReviewEnvelope, "ReviewEnvelope", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(nonce),
                TXQ_REQ(ciphertext), TXQ_REQ(author), TXQ_REQ(signature), TXQ_REQ(created_at),
                TXQ_OMIT(key_generation));

// A realm creator's signed, unencrypted attestation of the realm's push keys.
struct AttestationEnvelope {
  std::string id;
  std::string realm_id;
  std::uint64_t sequence = 0;
  std::vector<std::string> push_keys;
  std::int64_t created_at = 0;
  Author author;
  std::string signature;

  friend bool operator==(const AttestationEnvelope&, const AttestationEnvelope&) = default;
};
TXQ_JSON_STRUCT(AttestationEnvelope, "AttestationEnvelope", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(sequence), TXQ_REQ(push_keys), TXQ_REQ(created_at), TXQ_REQ(author),
                TXQ_REQ(signature));

// One record of the log, tagged by `record_type`. The alternatives are in the kinds' order.
struct StoreRecord : std::variant<ContentEnvelope, ContentEnvelope, ContentEnvelope, ChangeEnvelope,
                                  ReviewEnvelope, AttestationEnvelope> {
  using variant::variant;

  enum Kind : std::size_t {
    kContent = 0,
    kContentDeflate = 1,
    kContentDelta = 2,
    kChange = 3,
    kReview = 4,
    kAttestation = 5,
  };
};
TXQ_JSON_UNION(StoreRecord, "StoreRecord", "record_type", "content", "content_deflate",
               "content_delta", "change", "review", "attestation");

// A line whose `record_type` this build does not know. It is kept whole and written back byte for
// byte, so that newer kinds survive compaction, bundles and sync unchanged.
struct UnknownRecord {
  std::string id;
  std::string realm_id;
  std::string record_type;
  std::string line;  // the whole line as given to the parser, without its line end

  friend bool operator==(const UnknownRecord&, const UnknownRecord&) = default;
};

// One parsed line of the record log: the six kinds of StoreRecord at the same indexes, then
// kUnknown. It has no JSON form of its own: a known kind is written as its StoreRecord, an unknown
// one as its stored line.
struct SegmentRecord
    : std::variant<ContentEnvelope, ContentEnvelope, ContentEnvelope, ChangeEnvelope,
                   ReviewEnvelope, AttestationEnvelope, UnknownRecord> {
  using variant::variant;

  using Kind = StoreRecord::Kind;
  static constexpr std::size_t kUnknown = 6;

  // Moves the envelope of `record` into the same kind.
  static SegmentRecord from_store_record(StoreRecord&& record);

  bool is_unknown() const { return index() == kUnknown; }
  // The stored `id` and `realm_id` texts, for every kind.
  std::string_view id() const;
  std::string_view realm_id() const;
  // The kind's name: the tag of a known kind, the stored `record_type` of an unknown one.
  std::string_view record_type() const;
};

// Parses one line of the record log (without its line end). A line of a known kind is read once,
// typed; only a line the typed read refused is read again generically, to tell an unknown kind
// (kept with its id, realm id, type and raw line) from a malformed known one (the typed error).
Result<SegmentRecord> parse_segment_line(std::string_view line);

// Appends the line of `record` (no line end): the canonical compact form of a known kind, the
// stored line of an unknown one. On failure (text that is not UTF-8) `out` is left as it was.
Status append_segment_line(std::string& out, const SegmentRecord& record);
Result<std::string> segment_line(const SegmentRecord& record);

}  // namespace tessal_core::model
