#include "core/manifest.h"

#include "core/crypto/payloads.h"
#include "core/crypto/seal.h"

namespace tessal_core::manifest {

Result<std::string> seal_realm_manifest_bytes(crypto::KeySpan key, std::string_view realm_id,
                                              crypto::ByteView document) {
  crypto::SealedText sealed =
      TRY(crypto::encrypt(key, crypto::realm_manifest_aad(realm_id), document));
  std::string out = std::move(sealed.nonce);
  out.push_back('.');
  out.append(sealed.ciphertext);
  return out;
}

Result<crypto::Bytes> open_realm_manifest_bytes(crypto::KeySpan key, std::string_view realm_id,
                                                std::string_view sealed) {
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) {
    return Error("sealed realm manifest has no nonce separator");
  }
  return crypto::decrypt(key, crypto::realm_manifest_aad(realm_id), sealed.substr(0, dot),
                         sealed.substr(dot + 1));
}

}  // namespace tessal_core::manifest
