// Opening stored records: signature first (changes and reviews), then decryption under the key
// of exactly the record's key generation, then the plaintext's own form. Nothing here follows a
// reference to another record: a delta is split into its header and op stream, and the caller
// resolves its base.
#pragma once

#include <cstdint>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"

namespace tessal_core::read {

// A delta record's plaintext split at its first newline: the header, and the raw-DEFLATE
// compressed op stream after it (possibly empty).
struct DeltaParts {
  DeltaHeader header;
  std::vector<std::uint8_t> compressed_delta;
};

// Every opener takes the realm's key set and uses only the key of exactly the record's
// generation; a set without it fails with "record {id} is sealed under realm key generation {n},
// which this keychain does not hold".

// The change's plaintext: signature checked, decrypted, read as a ChangePlaintext ("invalid
// change plaintext" over the reader's error). The record id is not compared here.
Result<model::ChangePlaintext> open_change(const model::ChangeEnvelope& envelope,
                                           const model::RealmKeys& keys);

// open_change without the signature check, for a caller that checks the signature of every
// change it opened so (sealing::verify_change_envelope) before it uses or reports anything it read.
Result<model::ChangePlaintext> open_change_unverified(const model::ChangeEnvelope& envelope,
                                                      const model::RealmKeys& keys);

// A review's plaintext bytes: signature checked and decrypted, not yet read.
Result<crypto::Bytes> open_review_bytes(const model::ReviewEnvelope& envelope,
                                        const model::RealmKeys& keys);

// A review's plaintext: open_review_bytes, then read as a ReviewPlaintext ("invalid review
// plaintext" over the reader's error). The record id is not compared here.
Result<model::ReviewPlaintext> open_review(const model::ReviewEnvelope& envelope,
                                           const model::RealmKeys& keys);

// A file version's bytes. A plain record is returned as decrypted (`cap` does not apply); a
// deflated one is inflated to at most `cap` bytes; a delta record is refused before any key is
// looked up, since it needs its base.
Result<crypto::Bytes> open_content_limited(const sealing::ContentRecord& record,
                                           const model::RealmKeys& keys, std::uint64_t cap);
// open_content_limited under the 1 GiB content size cap.
Result<crypto::Bytes> open_content(const sealing::ContentRecord& record,
                                   const model::RealmKeys& keys);

// A delta record decrypted and split into its header and op stream. The record's kind is not
// looked at: callers pass delta records only.
Result<DeltaParts> open_delta_parts(const model::ContentEnvelope& envelope,
                                    const model::RealmKeys& keys);

}  // namespace tessal_core::read
