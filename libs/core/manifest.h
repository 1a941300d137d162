// Sealed realm manifests: a private realm's name and creator, as a small JSON document sealed
// under the realm key, travel as one line of text, "{nonce}.{ciphertext}" (both base64). The
// associated data, "tessal-realm-manifest-v1:{realm id}", names no key generation, so the sealed
// text does not say which key sealed it.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/primitives.h"
#include "core/errors.h"
#include "core/json/declare.h"

namespace tessal_core::manifest {

// The sealed document: the realm's name and its creator's verify key text, as in the realm's
// manifest. Written compact, `name` then `created_by`.
struct SealedRealmManifest {
  std::string name;
  std::string created_by;

  friend bool operator==(const SealedRealmManifest&, const SealedRealmManifest&) = default;
};
TXQ_JSON_STRUCT(SealedRealmManifest, "SealedRealmManifest", TXQ_REQ(name), TXQ_REQ(created_by));

// The manifest of `name` and `created_by` sealed under the realm key with a fresh nonce: the
// sealed text. Fails only on text that is not UTF-8 or when the cipher refuses the input
// ("encryption failed").
Result<std::string> seal_realm_manifest(crypto::KeySpan key, std::string_view realm_id,
                                        std::string_view name, std::string_view created_by);

// The manifest in a sealed text. The text is split at its first "." (a text without one fails
// with "sealed realm manifest has no nonce separator"); the part before is the nonce, everything
// after it the ciphertext. Then the decryption's own failures, then the JSON reader's message as
// it is.
Result<SealedRealmManifest> open_realm_manifest(crypto::KeySpan key, std::string_view realm_id,
                                                std::string_view sealed);

}  // namespace tessal_core::manifest
