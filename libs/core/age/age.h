// The age v1 file format (age-encryption.org/v1): the header with its recipient stanzas and MAC,
// the file key, and the STREAM payload of 64 KiB ChaCha20-Poly1305 chunks. Only the binary form
// is read and written; the ASCII-armoured form is refused. Recipient and identity types live in
// age_recipients.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::age {

inline constexpr std::size_t kAgeChunkSize = 64 * 1024;

// One recipient stanza: "-> type args..." and its body.
struct AgeStanza {
  std::string type;
  std::vector<std::string> args;
  tessal_core::crypto::Bytes body;
};

using AgeFileKey = tessal_core::crypto::SecretArray<16>;

// Makes the stanzas that carry a file key to one recipient.
class AgeRecipient {
 public:
  virtual ~AgeRecipient() = default;
  virtual tessal_core::Result<std::vector<AgeStanza>> wrap(const AgeFileKey& file_key) const = 0;
  // A recipient that must be the file's only one (a passphrase).
  virtual bool must_be_alone() const { return false; }
};

// Opens stanzas. `unwrap` answers the file key, none when the stanza is not for this identity,
// or an error (a malformed stanza of its type, a key that cannot be used), which ends the whole
// decryption.
class AgeIdentity {
 public:
  virtual ~AgeIdentity() = default;
  virtual tessal_core::Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) = 0;
};

struct AgeHeader {
  std::vector<AgeStanza> stanzas;
  std::array<std::uint8_t, 32> mac{};
  std::size_t mac_input_size = 0;  // the header bytes the MAC covers (through "---")
  std::array<std::uint8_t, 16> nonce{};
  std::size_t payload_offset = 0;  // the first chunk, after the nonce
};

// How a decryption ended, for callers that tell failures apart.
enum class AgeFault {
  kNone,
  kHeader,   // the header (or the nonce after it) does not parse, or a stanza is refused
  kNoMatch,  // no identity opens any stanza
  kHmac,     // a file key was found but the header MAC does not match
  kPayload,  // the payload does not decrypt to its end
};

// Reads the header and the payload nonce with the format's strict grammar.
tessal_core::Result<AgeHeader> age_read_header(tessal_core::crypto::ByteView file);

// The file key: identities in order, each against every stanza in order; then the header MAC.
// `fault` (optional) receives kHeader, kNoMatch or kHmac on failure.
tessal_core::Result<AgeFileKey> age_unwrap(const AgeHeader& header,
                                           tessal_core::crypto::ByteView file,
                                           const std::vector<AgeIdentity*>& identities,
                                           AgeFault* fault = nullptr);

// The plaintext of the payload. On failure, `released` (optional) receives the plaintext of the
// chunks that authenticated before the fault, which a streaming reader would have handed out.
tessal_core::Result<tessal_core::crypto::SecretBytes> age_read_payload(
    const AgeHeader& header, const AgeFileKey& file_key, tessal_core::crypto::ByteView file,
    tessal_core::crypto::SecretBytes* released = nullptr);

// Header, file key and payload in one call.
tessal_core::Result<tessal_core::crypto::SecretBytes> age_decrypt(
    tessal_core::crypto::ByteView file, const std::vector<AgeIdentity*>& identities,
    AgeFault* fault = nullptr, tessal_core::crypto::SecretBytes* released = nullptr);

// A whole age file of `plaintext` for the recipients, stanzas in their order.
tessal_core::Result<tessal_core::crypto::Bytes> age_encrypt(
    const std::vector<const AgeRecipient*>& recipients, tessal_core::crypto::ByteView plaintext);

}  // namespace tessal_core::age
