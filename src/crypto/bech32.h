// Bech32 as age uses it, from the record library, under the client's crypto names.
#pragma once

#include "core/age/bech32.h"

namespace txq::crypto {

using tessal_core::age::bech32_decode;
using tessal_core::age::bech32_encode;
using tessal_core::age::Bech32Data;

}  // namespace txq::crypto
