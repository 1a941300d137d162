#include "core/manifest.h"

#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/crypto_test_util.h"
#include "core/crypto/keys.h"
#include "core/crypto/payloads.h"
#include "core/crypto/seal.h"

namespace tessal_core::manifest {
namespace {

using crypto::testing::as_text;
using crypto::testing::chain;
using Chain = std::vector<std::string>;

const std::string kDocument =
    "{\"name\":\"Ümläut \\\"quoted\\\" \\\\ realm\",\"created_by\":\"AAAA\"}";

TEST(SealedRealmManifest, SealsFreshlyAndOpens) {
  const crypto::SymmetricKey key = crypto::random_key();
  auto a = seal_realm_manifest_bytes(key, "realm-m", kDocument);
  auto b = seal_realm_manifest_bytes(key, "realm-m", kDocument);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // "{nonce}.{ciphertext}": a 16-character nonce, then the document and its tag.
  ASSERT_EQ(a->find('.'), 16u);
  EXPECT_EQ(a->size(), 17 + crypto::encoded_length(kDocument.size() + crypto::kTagLength));
  for (const std::string* sealed : {&*a, &*b}) {
    EXPECT_EQ(as_text(open_realm_manifest_bytes(key, "realm-m", *sealed).value_or({})), kDocument);
  }
  // The associated data is the manifest's own and never names a generation.
  auto raw =
      crypto::decrypt(key, "tessal-realm-manifest-v1:realm-m", a->substr(0, 16), a->substr(17));
  EXPECT_EQ(as_text(std::move(raw).value_or({})), kDocument);
  EXPECT_EQ(crypto::realm_manifest_aad("realm-m"), "tessal-realm-manifest-v1:realm-m");
}

TEST(SealedRealmManifest, OpeningFailures) {
  const crypto::SymmetricKey key = crypto::random_key();
  const std::string sealed = seal_realm_manifest_bytes(key, "realm-m", kDocument).value_or("");
  const std::string nonce = sealed.substr(0, 16);
  const std::string ciphertext = sealed.substr(17);
  struct Case {
    const char* name;
    std::string realm_id;
    std::string text;
    bool other_key;
    Chain want;
  };
  const Case cases[] = {
      {"another realm's id", "realm-n", sealed, false, {"decryption failed"}},
      {"another key", "realm-m", sealed, true, {"decryption failed"}},
      {"no separator",
       "realm-m",
       nonce + ciphertext,
       false,
       {"sealed realm manifest has no nonce separator"}},
      {"empty text", "realm-m", "", false, {"sealed realm manifest has no nonce separator"}},
      {"a second dot falls into the ciphertext",
       "realm-m",
       sealed + ".x",
       false,
       {"invalid base64 data",
        "Invalid symbol 46, offset " + std::to_string(ciphertext.size()) + "."}},
      {"empty nonce", "realm-m", "." + ciphertext, false, {"nonce must be 12 bytes"}},
      {"altered ciphertext",
       "realm-m",
       nonce + "." + (ciphertext[0] == 'A' ? "B" : "A") + ciphertext.substr(1),
       false,
       {"decryption failed"}},
  };
  const crypto::SymmetricKey other = crypto::random_key();
  for (const auto& c : cases) {
    EXPECT_EQ(chain(open_realm_manifest_bytes(c.other_key ? other : key, c.realm_id, c.text)),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace tessal_core::manifest
