// The local identity as the signer of new records: its decoded signing key with the author fields
// that every record it signs carries.
#pragma once

#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"

namespace txq::repo {

class Repository;

struct SigningIdentity {
  tessal_core::crypto::SigningKey key;
  tessal_core::model::Author author;  // name, e-mail and the verify key of `key`

  // Borrows this identity; it must outlive the signer.
  tessal_core::sealing::Signer signer() const { return {key, author.name, author.email}; }
};

// `identity.json` read and its signing key decoded ("invalid base64 data", "signing key must be 32
// bytes"). A stored verify key that does not belong to the signing key is refused: records would
// carry a name they were never signed under.
tessal_core::Result<SigningIdentity> load_signing_identity(const Repository& repo);

}  // namespace txq::repo
