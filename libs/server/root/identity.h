// The server's own identity: identity.json holds its Ed25519 key, created on first use and never
// replaced, and wellknown.json says whether its verify key is published.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/crypto/secret_json.h"
#include "core/json/schema.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"

namespace tessal_server {

// identity.json: base64 of the 32-byte Ed25519 seed and of its verify key.
struct ServerIdentity {
  tessal_core::crypto::SecretString signing_key;  // base64 of the Ed25519 seed
  std::string verify_key;
};
TXQ_JSON_STRUCT(ServerIdentity, "ServerIdentity", TXQ_REQ(signing_key), TXQ_REQ(verify_key));

// wellknown.json: whether the server's key is published at the well-known path.
struct WellKnownConfig {
  bool enabled = false;
};
TXQ_JSON_STRUCT(WellKnownConfig, "WellKnownConfig", TXQ_DEF(enabled));

// Writes bytes to path with mode 0600 (created, or truncated and narrowed to 0600).
Status write_private_file(const fs::path& path, std::string_view bytes,
                          const RootFiles& files = posix_root_files());

// The server's signing key; the first call on a root without identity.json creates it.
Result<tessal_core::crypto::SigningKey> server_identity(const ServerRoot& root);
// identity.json's verify_key as stored, for publishing; none when the file cannot be read or
// parsed. Never creates the identity.
std::optional<std::string> published_verify_key(const RootView& root);
// wellknown.json's `enabled`; a missing or bad file is false.
bool wellknown_enabled(const RootView& root);

}  // namespace tessal_server
