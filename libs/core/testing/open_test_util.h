// Shared by the opening tests: realm key sets of fresh keys, and sets that hold only some of
// another set's generations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>

#include "core/crypto/keys.h"
#include "core/model/keychain.h"

namespace tessal_core::read::testing {

// Fresh random keys for `generations`; the highest of them seals.
inline model::RealmKeys fresh_keys(std::initializer_list<std::uint32_t> generations) {
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  for (std::uint32_t g : generations) keys.emplace(g, crypto::random_key());
  return model::RealmKeys::create(std::max(generations), std::move(keys));
}

// The keys of `generations` taken from `from`; the highest of them seals.
inline model::RealmKeys keys_of(const model::RealmKeys& from,
                                std::initializer_list<std::uint32_t> generations) {
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  for (std::uint32_t g : generations) keys.emplace(g, *from.for_generation(g));
  return model::RealmKeys::create(std::max(generations), std::move(keys));
}

}  // namespace tessal_core::read::testing
