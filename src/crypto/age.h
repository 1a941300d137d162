// The age v1 container of the record library, under the client's crypto names.
#pragma once

#include "core/age/age.h"

namespace txq::crypto {

using tessal_core::age::age_decrypt;
using tessal_core::age::age_encrypt;
using tessal_core::age::age_read_header;
using tessal_core::age::age_read_payload;
using tessal_core::age::age_unwrap;
using tessal_core::age::AgeFault;
using tessal_core::age::AgeFileKey;
using tessal_core::age::AgeHeader;
using tessal_core::age::AgeIdentity;
using tessal_core::age::AgeRecipient;
using tessal_core::age::AgeStanza;
using tessal_core::age::kAgeChunkSize;

}  // namespace txq::crypto
