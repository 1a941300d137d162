/*
 * Checks that a sealed realm manifest opens to the same value and that faulty input fails with
 * exact messages. The first test seals one manifest twice, opens both, then decrypts one by hand
 * to pin the plaintext bytes and the associated data. The second takes one good sealed text apart,
 * damages one aspect per case, and compares the whole list of error messages. Documents that the
 * manifest writer would not produce come from seal_bytes, which encrypts arbitrary bytes under the
 * same associated data.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/sealing/payloads.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::manifest {
namespace {

using crypto::testing::as_text;
using crypto::testing::chain;
using Chain = std::vector<std::string>;

// The name mixes non-ASCII letters, quotes and a backslash to exercise escaping. kDocument must
// stay its exact compact form: quotes and backslash are escaped, while the umlaut remains plain
// UTF-8.
const SealedRealmManifest kManifest{"Ümläut \"quoted\" \\ realm", "AAAA"};
const std::string kDocument =
    "{\"name\":\"Ümläut \\\"quoted\\\" \\\\ realm\",\"created_by\":\"AAAA\"}";

// Seals any bytes the way the manifest is sealed, as a faulty or foreign writer would.
std::string seal_bytes(const crypto::SymmetricKey& key, crypto::ByteView document) {
  // The realm id is fixed, so text sealed here must be opened as "realm-m"; under another id it
  // would stop at decryption and not reach the JSON reader.
  auto sealed = crypto::encrypt(key, sealing::realm_manifest_aad("realm-m"), document);
  EXPECT_TRUE(sealed.ok());
  return sealed->nonce + "." + sealed->ciphertext;
}

TEST(SealedRealmManifest, SealsFreshlyAndOpens) {
  const crypto::SymmetricKey key = crypto::random_key();
  auto a = seal_realm_manifest(key, "realm-m", kManifest.name, kManifest.created_by);
  auto b = seal_realm_manifest(key, "realm-m", kManifest.name, kManifest.created_by);
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal inputs must give different texts, because a fresh nonce is drawn for each call.
  EXPECT_NE(*a, *b);
  // "{nonce}.{ciphertext}": a 16-character nonce, then the document and its tag.
  ASSERT_EQ(a->find('.'), 16u);
  // The 17 is the nonce and its dot: 12 nonce bytes make 16 base64 characters. The tag is added
  // before the length is encoded, since document and tag are encoded together as one base64 text.
  EXPECT_EQ(a->size(), 17 + crypto::encoded_length(kDocument.size() + crypto::kTagLength));
  for (const std::string* sealed : {&*a, &*b}) {
    auto opened = open_realm_manifest(key, "realm-m", *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, kManifest);
  }
  // The plaintext is the compact document, and the associated data is the manifest's own: it
  // never names a generation.
  auto raw =
      crypto::decrypt(key, "tessal-realm-manifest-v1:realm-m", a->substr(0, 16), a->substr(17));
  // A failed decryption becomes an empty value, which differs from kDocument and so fails the
  // comparison.
  EXPECT_EQ(as_text(std::move(raw).value_or({})), kDocument);
  EXPECT_EQ(sealing::realm_manifest_aad("realm-m"), "tessal-realm-manifest-v1:realm-m");

  // Other writers' forms of the document read as well: keys in another order, unknown keys, the
  // array form.
  for (const char* doc : {"{\"created_by\":\"AAAA\",\"x\":1,\"name\":\"n\"}", "[\"n\",\"AAAA\"]"}) {
    EXPECT_EQ(open_realm_manifest(key, "realm-m", seal_bytes(key, doc)).value_or({}),
              (SealedRealmManifest{"n", "AAAA"}))
        << doc;
  }
  // Text that is not UTF-8 is never sealed.
  EXPECT_FALSE(seal_realm_manifest(key, "realm-m", "\xff", "AAAA").ok());
}

TEST(SealedRealmManifest, OpeningFailures) {
  const crypto::SymmetricKey key = crypto::random_key();
  const std::string sealed =
      seal_realm_manifest(key, "realm-m", kManifest.name, kManifest.created_by).value_or("");
  const std::string nonce = sealed.substr(0, 16);
  // Position 17 skips the 16 nonce characters and the dot.
  const std::string ciphertext = sealed.substr(17);
  // `want` holds the full chain of messages, so a context that is added or lost fails the case as
  // well.
  struct Case {
    const char* name;
    std::string realm_id;
    std::string text;
    bool other_key;
    Chain want;
  };
  // The second-dot case names symbol 46, the ASCII code of ".", at an offset counted from the
  // start of the ciphertext, not of the whole text. The altered ciphertext swaps its first
  // character for a different base64 one, so it still decodes and the failure comes from
  // decryption. Columns count characters of the decrypted document: {"name":"n"} has 12, and a
  // missing field is reported at the closing brace. The repeated name is reported at column 18,
  // where the second "name" key ends, before the rest is read.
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
      // A plaintext of another shape: the reader's message alone, without context.
      {"no creator",
       "realm-m",
       seal_bytes(key, "{\"name\":\"n\"}"),
       false,
       {"missing field `created_by` at line 1 column 12"}},
      {"no name",
       "realm-m",
       seal_bytes(key, "{\"created_by\":\"AAAA\"}"),
       false,
       {"missing field `name` at line 1 column 21"}},
      {"a repeated name",
       "realm-m",
       seal_bytes(key, "{\"name\":\"n\",\"name\":\"m\",\"created_by\":\"AAAA\"}"),
       false,
       {"duplicate field `name` at line 1 column 18"}},
      {"a string",
       "realm-m",
       seal_bytes(key, "\"n\""),
       false,
       {"invalid type: string \"n\", expected struct SealedRealmManifest at line 1 column 3"}},
      {"an array of one",
       "realm-m",
       seal_bytes(key, "[\"n\"]"),
       false,
       {"invalid length 1, expected struct SealedRealmManifest with 2 elements at line 1 column "
        "5"}},
  };
  // The texts are all sealed under `key`, so opening with this second random key must fail in
  // decryption.
  const crypto::SymmetricKey other = crypto::random_key();
  for (const auto& c : cases) {
    EXPECT_EQ(chain(open_realm_manifest(c.other_key ? other : key, c.realm_id, c.text)), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace tessal_core::manifest
