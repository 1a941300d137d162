/*
 * Derives recipient ids, checks and chooses the format of a locked keychain, and holds one realm's
 * keys by generation. Both kinds of id share one helper and differ only in prefix. `create`
 * establishes that the current generation has a key, which `sealing` then relies on.
 */
#include "core/model/keychain.h"

#include <utility>

#include "core/crypto/blake3.h"
#include "core/crypto/fatal.h"
#include "core/json/text.h"
#include "core/model/documents.h"

namespace tessal_core::model {

namespace {

std::string recipient_id(std::string_view prefix, std::string_view public_key) {
  constexpr std::size_t kIdHexDigits = 16;
  std::string id(prefix);
  // Keeps 64 bits of the hash; another length would change every id and miss entries stored under
  // the old ones.
  id.append(crypto::blake3_hex(public_key), 0, kIdHexDigits);
  return id;
}

}  // namespace

std::string ssh_recipient_id(std::string_view public_key) {
  return recipient_id("ssh-", public_key);
}

std::string device_recipient_id(std::string_view public_key) {
  return recipient_id("device-", public_key);
}

Status EncryptedKeychain::check_format() const {
  return check_format_range("encrypted keychain", format, kEncryptedKeychainFormatMin,
                            kEncryptedKeychainFormatMax);
}

Status EncryptedKeychain::check_cipher() const {
  if (cipher == kKeychainCipher) return {};
  return Error("unsupported keychain cipher " + cipher);
}

std::uint32_t encrypted_keychain_format(const Keychain& keychain,
                                        const std::map<std::string, KeychainRecipient>& recipients,
                                        const KeychainMembership& membership) {
  bool device = false;
  for (const auto& [id, r] : recipients) device = device || r.kind == "device";
  for (const auto& [realm, m] : membership.realms) {
    for (const auto& [id, g] : m.granted) device = device || g.recipient.kind == "device";
  }
  // Tested before rotation because the highest need wins: a rotated keychain with a device grantee
  // gets 3, not 2.
  if (device) return 3;
  for (const auto& [realm, entry] : keychain.realms) {
    if (entry.generation != 0 || !entry.previous.empty()) return 2;
  }
  return 1;
}

RealmKeys RealmKeys::create(std::uint32_t current_generation,
                            std::map<std::uint32_t, crypto::SymmetricKey> keys) {
  // Must run before `keys` is moved from below.
  if (keys.find(current_generation) == keys.end()) {
    crypto::fatal_internal_error("RealmKeys must include the current generation's key");
  }
  return RealmKeys(current_generation, std::move(keys));
}

RealmKeys RealmKeys::single(const crypto::SymmetricKey& key) { return create(0, {{0, key}}); }

RealmKeys::Sealing RealmKeys::sealing() const {
  // The result refers into `keys_`, so it must not outlive this set.
  return Sealing{current_, keys_.find(current_)->second};  // present by the invariant
}

// Matches exactly, with no fallback: holding 0 and 2, a request for 1 gives null.
const crypto::SymmetricKey* RealmKeys::for_generation(std::uint32_t generation) const {
  auto it = keys_.find(generation);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace tessal_core::model
