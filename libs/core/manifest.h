// Sealed realm manifests: a private realm's name and creator, as a small JSON document sealed
// under the realm key, travel as one line of text, "{nonce}.{ciphertext}" (both base64). The
// associated data, "tessal-realm-manifest-v1:{realm id}", names no key generation, so the sealed
// text does not say which key sealed it.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/primitives.h"
#include "core/errors.h"

namespace tessal_core::manifest {

// The manifest document's bytes sealed under the realm key with a fresh nonce: the sealed text.
// Fails only when the cipher refuses the input ("encryption failed").
Result<std::string> seal_realm_manifest_bytes(crypto::KeySpan key, std::string_view realm_id,
                                              crypto::ByteView document);

// The manifest document's bytes from a sealed text. The text is split at its first "." (a text
// without one fails with "sealed realm manifest has no nonce separator"); the part before is the
// nonce, everything after it the ciphertext; then the decryption's own failures.
Result<crypto::Bytes> open_realm_manifest_bytes(crypto::KeySpan key, std::string_view realm_id,
                                                std::string_view sealed);

}  // namespace tessal_core::manifest
