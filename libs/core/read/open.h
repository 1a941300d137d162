// Opening stored records: signature first (changes and reviews), then decryption under the key
// of exactly the record's key generation, then the plaintext's own form. Nothing here follows a
// reference to another record: a delta is split into its header and op stream, and the caller
// resolves its base.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/crypto/envelopes.h"
#include "core/crypto/primitives.h"
#include "core/crypto/record_ids.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/records.h"

namespace tessal_core::read {

// A realm's keys as the openers see them: the key of exactly one generation, or none. Any key
// set with `for_generation(generation)` returning a pointer to its 32 key bytes (or null when it
// holds no key for that generation) converts to it, and is borrowed for the call.
class KeyLookup {
 public:
  template <typename KeySet>
  requires(!std::same_as<KeySet, KeyLookup>) && requires(const KeySet& keys) {
    { *keys.for_generation(std::uint32_t{0}) } -> std::convertible_to<crypto::KeySpan>;
  }
  KeyLookup(const KeySet& keys)  // NOLINT: implicit on purpose, a key set is a key lookup
      : keys_(&keys), find_(&find_in<KeySet>) {}

  std::optional<crypto::KeySpan> for_generation(std::uint32_t generation) const {
    return find_(keys_, generation);
  }

 private:
  template <typename KeySet>
  static std::optional<crypto::KeySpan> find_in(const void* keys, std::uint32_t generation) {
    const auto* key = static_cast<const KeySet*>(keys)->for_generation(generation);
    if (key == nullptr) return std::nullopt;
    return crypto::KeySpan(*key);
  }

  const void* keys_;
  std::optional<crypto::KeySpan> (*find_)(const void*, std::uint32_t);
};

// A delta record's plaintext split at its first newline: the header, and the raw-DEFLATE
// compressed op stream after it (possibly empty).
struct DeltaParts {
  DeltaHeader header;
  std::vector<std::uint8_t> compressed_delta;
};

// The change's plaintext: signature checked, decrypted, read as a ChangePlaintext ("invalid
// change plaintext" over the reader's error). The record id is not compared here.
Result<model::ChangePlaintext> open_change(const model::ChangeEnvelope& envelope, KeyLookup keys);

// A review's plaintext bytes: signature checked and decrypted, not yet read.
Result<crypto::Bytes> open_review_bytes(const model::ReviewEnvelope& envelope, KeyLookup keys);

// A review's plaintext read as `Plaintext`, a failed read reported as "invalid review plaintext".
template <typename Plaintext>
Result<Plaintext> open_review_as(const model::ReviewEnvelope& envelope, KeyLookup keys) {
  const crypto::Bytes bytes = TRY(open_review_bytes(envelope, keys));
  return TRY_CTX("invalid review plaintext",
                 json::from_str<Plaintext>(crypto::ByteView(bytes).text()));
}

// A file version's bytes. A plain record is returned as decrypted (`cap` does not apply); a
// deflated one is inflated to at most `cap` bytes; a delta record is refused before any key is
// looked up, since it needs its base.
Result<crypto::Bytes> open_content_limited(const crypto::ContentRecord& record, KeyLookup keys,
                                           std::uint64_t cap);
// open_content_limited under the 1 GiB content size cap.
Result<crypto::Bytes> open_content(const crypto::ContentRecord& record, KeyLookup keys);

// A delta record decrypted and split into its header and op stream. The record's kind is not
// looked at: callers pass delta records only.
Result<DeltaParts> open_delta_parts(const model::ContentEnvelope& envelope, KeyLookup keys);

}  // namespace tessal_core::read
