// bcrypt_pbkdf, the key derivation OpenSSH uses for passphrase-protected private keys: PBKDF2-like
// rounds of a bcrypt-style hash (an expensive Blowfish key schedule over SHA-512 digests).
#pragma once

#include <cstdint>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace txq::crypto {

// `length` bytes (1 to 1024) from the passphrase and salt with `rounds` rounds (at least 1).
tessal_core::Result<tessal_core::crypto::SecretBytes> bcrypt_pbkdf(
    tessal_core::crypto::ByteView passphrase, tessal_core::crypto::ByteView salt,
    std::uint32_t rounds, std::size_t length);

}  // namespace txq::crypto
