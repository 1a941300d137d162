// Opening a ChaCha20-Poly1305 ciphertext too large to hold (a file version of gigabytes read from
// the log), piece by piece.
#pragma once

#include <functional>

#include "core/crypto/primitives.h"

namespace tessal_core::crypto {

// The opening of chacha20poly1305_open over a ciphertext (its tag last) that `fill` produces as
// PlaintextFill does: the plaintext reaches `sink` in pieces of at most kSealPieceLength bytes as
// it is opened, and only the return value says whether the tag matched ("decryption failed"
// otherwise, after every piece was handed out). A caller that must not pass on forged bytes opens
// once to check and again to use them. Stops at the first failure of `fill` or `sink`, with its
// error.
Status chacha20poly1305_open_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink);

}  // namespace tessal_core::crypto
