// Bech32 (BIP 173) text, as age uses it for its keys: no length limit, one case throughout.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::age {

struct Bech32Data {
  std::string hrp;  // as written (its case is that of the whole text)
  tessal_core::crypto::Bytes data;
};

// Lower-case text of `data` under the human-readable part `hrp` (lower case).
std::string bech32_encode(std::string_view hrp, tessal_core::crypto::ByteView data);
// Reads all-lower or all-upper text; mixed case, bad characters, a bad checksum and non-zero
// padding bits are refused.
tessal_core::Result<Bech32Data> bech32_decode(std::string_view text);

}  // namespace tessal_core::age
