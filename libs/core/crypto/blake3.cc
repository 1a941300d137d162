/*
 * Every digest here comes from one finalizing step; the hex forms only encode its 32 bytes.
 */
#include "core/crypto/blake3.h"

#include "core/crypto/hex.h"

namespace tessal_core::crypto {

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return hex_encode(finalize()); }

// The temporary hasher outlives the whole expression, so the reference update() returns stays
// valid.
Blake3Digest blake3(ByteView bytes) { return Blake3Hasher().update(bytes).finalize(); }

std::string blake3_hex(ByteView bytes) { return hex_encode(blake3(bytes)); }

}  // namespace tessal_core::crypto
