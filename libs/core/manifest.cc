/*
 * Turns a realm's name and creator into one sealed line of text and back. Sealing writes the
 * compact JSON, encrypts it with associated data made from the realm id, and joins nonce and
 * ciphertext with a dot; opening undoes these steps in reverse. Both sides must therefore use the
 * same key and realm id, and the first step that fails ends the call with its error.
 */
#include "core/manifest.h"

#include <utility>

#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/sealing/payloads.h"

namespace tessal_core::manifest {

Result<std::string> seal_realm_manifest(crypto::KeySpan key, std::string_view realm_id,
                                        std::string_view name, std::string_view created_by) {
  const std::string document =
      TRY(json::to_compact(SealedRealmManifest{std::string(name), std::string(created_by)}));
  crypto::SealedText sealed =
      TRY(crypto::encrypt(key, sealing::realm_manifest_aad(realm_id), document));
  std::string out = std::move(sealed.nonce);
  out.push_back('.');
  out.append(sealed.ciphertext);
  return out;
}

Result<SealedRealmManifest> open_realm_manifest(crypto::KeySpan key, std::string_view realm_id,
                                                std::string_view sealed) {
  // Base64 has no dot, so the first one ends the nonce. A later dot stays in the ciphertext and
  // fails there as an invalid symbol.
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) {
    return Error("sealed realm manifest has no nonce separator");
  }
  const crypto::Bytes document = TRY(crypto::decrypt(
      key, sealing::realm_manifest_aad(realm_id), sealed.substr(0, dot), sealed.substr(dot + 1)));
  return json::from_str<SealedRealmManifest>(crypto::ByteView(document).text());
}

}  // namespace tessal_core::manifest
