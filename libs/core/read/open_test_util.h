// Shared by the opening tests: a realm key set by generation, in the shape the openers take.
#pragma once

#include <cstdint>
#include <map>

#include "core/crypto/keys.h"

namespace tessal_core::read::testing {

struct TestKeys {
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  const crypto::SymmetricKey* for_generation(std::uint32_t generation) const {
    auto it = keys.find(generation);
    return it == keys.end() ? nullptr : &it->second;
  }
};

}  // namespace tessal_core::read::testing
