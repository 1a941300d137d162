// Record lines for server root tests, made by the record library as a client would make them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"

namespace tessal_server::testing {

// The line of a sealed content record holding `plaintext` in the realm.
inline std::string content_line(std::string_view realm_id, std::string_view plaintext,
                                std::int64_t created_at = 1700000000,
                                std::uint32_t generation = 0) {
  static const tessal_core::crypto::SymmetricKey key = tessal_core::crypto::random_key();
  tessal_core::sealing::SealingKey sealing{realm_id, generation, key.span()};
  auto record = tessal_core::sealing::seal_content(tessal_core::sealing::ContentKind::Content,
                                                   plaintext, sealing, created_at);
  EXPECT_TRUE(record.ok());
  auto line = tessal_core::json::to_compact(tessal_core::sealing::to_store_record(*record));
  EXPECT_TRUE(line.ok());
  return *line;
}

// The line of an attestation signed by `signer` listing push keys.
inline std::string attestation_line(std::string_view realm_id, std::uint64_t sequence,
                                    std::vector<std::string> push_keys,
                                    const tessal_core::crypto::SigningKey& signer,
                                    std::int64_t created_at = 1700000000) {
  tessal_core::sealing::Signer s{signer, "Creator", "creator@example.org"};
  auto att = tessal_core::sealing::sign_attestation(realm_id, sequence, std::move(push_keys),
                                                    created_at, s);
  EXPECT_TRUE(att.ok());
  auto line = tessal_core::json::to_compact(tessal_core::model::StoreRecord(*att));
  EXPECT_TRUE(line.ok());
  return *line;
}

inline std::string key_text(const tessal_core::crypto::SigningKey& key) {
  return tessal_core::crypto::encode(key.verifying_key().bytes());
}

}  // namespace tessal_server::testing
