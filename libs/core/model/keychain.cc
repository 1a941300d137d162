#include "core/model/keychain.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/json/text.h"
#include "core/model/documents.h"

namespace tessal_core::model {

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
  if (device) return 3;
  for (const auto& [realm, entry] : keychain.realms) {
    if (entry.generation != 0 || !entry.previous.empty()) return 2;
  }
  return 1;
}

RealmKeys RealmKeys::create(std::uint32_t current_generation,
                            std::map<std::uint32_t, RealmKey> keys) {
  if (keys.find(current_generation) == keys.end()) {
    std::fputs("fatal internal error: RealmKeys must include the current generation's key\n",
               stderr);
    std::abort();
  }
  return RealmKeys(current_generation, std::move(keys));
}

RealmKeys RealmKeys::single(const RealmKey& key) { return create(0, {{0, key}}); }

RealmKeys::~RealmKeys() {
  for (auto& [generation, key] : keys_) {
    volatile std::uint8_t* p = key.data();
    for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
  }
}

RealmKeys::Sealing RealmKeys::sealing() const {
  return Sealing{current_, keys_.find(current_)->second};  // present by the invariant
}

const RealmKey* RealmKeys::for_generation(std::uint32_t generation) const {
  auto it = keys_.find(generation);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace tessal_core::model
