/*
 * Tests the device functions through their public text interface, using the age and crypto
 * libraries directly to build inputs the functions themselves would not produce. Each test makes a
 * fresh device, so none depends on another's state. Round trips show that grants and slots open
 * with the matching secret, PRF output or passphrase; tables of altered or mismatched inputs then
 * pin the message each refusal gives. Those messages are compared by prefix, which leaves the
 * library's own detail after a colon free to change.
 */
#include "wasm/device.h"

#include <gtest/gtest.h>

#include "core/age/age.h"
#include "core/age/recipients.h"
#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/json/schema.h"
#include "core/model/keychain.h"

namespace tessal_wasm {
namespace {

namespace age = tessal_core::age;
namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;

// Holds plain strings for comparing. It does not clash with the struct of the same name in
// device.cc, since each sits in its own unnamed namespace.
struct NewDevice {
  std::string secret;
  std::string public_key;
  std::string recipient_id;
};

// Reads the members by position, so a reordering of the JSON fails here as well as a missing or
// extra member.
NewDevice generate() {
  auto text = device_generate();
  EXPECT_TRUE(text.ok());
  auto value = json::parse(*text);
  EXPECT_TRUE(value.ok());
  const auto& object = value->as_object();
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object[0].first, "secret");
  EXPECT_EQ(object[1].first, "public_key");
  EXPECT_EQ(object[2].first, "recipient_id");
  return {object[0].second.as_string(), object[1].second.as_string(), object[2].second.as_string()};
}

// Gives a success a text of its own, so a call that should have failed shows up as a mismatch
// instead of an access to an error that is not there.
template <typename T>
std::string message(const tessal_core::Result<T>& result) {
  return result.ok() ? "(no error)" : result.error().message();
}

// The outcome of a call that answers text or a secret, kept as its error message.
struct Outcome {
  // Left implicit and templated so that one table can list calls answering std::string beside
  // calls answering SecretString.
  template <typename T>
  Outcome(const tessal_core::Result<T>& result)  // NOLINT: cases list results as they come
      : message(result.ok() ? "(no error)" : result.error().message()) {}
  std::string message;
};

// A grant as `txq keychain grant --export` makes it: the entry's JSON in an age file for the
// device, in base64.
std::string grant_for(const std::string& public_key, std::string_view entry_json) {
  // The entry text is encrypted unchecked, which lets a test put a malformed entry inside a sound
  // age file and reach the checks that follow decryption.
  auto recipient = age::X25519Recipient::parse(public_key);
  EXPECT_TRUE(recipient.ok());
  auto file = age::age_encrypt({&*recipient}, entry_json);
  EXPECT_TRUE(file.ok());
  return crypto::encode(*file);
}

// The key is taken as base64 text and not checked, so a caller can pass one of the wrong length.
std::string entry_json(std::string realm_id, std::string key) {
  model::RealmKeyEntry entry{std::move(realm_id), "secrets", std::move(key), 7, 0, {}};
  return *json::to_compact(entry);
}

TEST(Device, GeneratedDeviceIsAnAgeIdentityWithItsRecipientId) {
  const NewDevice device = generate();
  EXPECT_TRUE(device.secret.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_TRUE(device.public_key.starts_with("age1"));
  EXPECT_EQ(device.recipient_id, model::device_recipient_id(device.public_key));
  EXPECT_EQ(*secret_public_key(device.secret), device.public_key);
  // A second device must have another secret, which would fail if generation were fixed.
  EXPECT_NE(generate().secret, device.secret);
  // rfind() with position 0 can match only at the start, so 0 means that the message begins with
  // this prefix.
  EXPECT_EQ(message(secret_public_key("AGE-SECRET-KEY-1nope")).rfind("invalid device secret: ", 0),
            0u);
}

TEST(Device, GrantOpensForItsDeviceOnly) {
  const NewDevice device = generate();
  const std::string entry = entry_json("realm-1", crypto::encode(crypto::random_key()));
  const std::string grant = grant_for(device.public_key, entry);
  // Equality with the whole text shows that the entry comes back byte for byte.
  EXPECT_EQ(*unwrap_grant(grant, device.secret), entry);

  // One byte short of a realm key, though still valid base64, so only the entry check can refuse
  // it.
  const std::string short_key = crypto::encode(crypto::Bytes(31, 1));
  crypto::Bytes truncated = *crypto::decode(grant);
  // Cuts into the payload at the end of the file and leaves the header whole, unlike not_age,
  // whose very first line is wrong.
  truncated.resize(truncated.size() - 5);
  const std::string not_age = crypto::encode(std::string_view("age-encryption.org/v2\n"));
  struct Case {
    std::string blob;
    std::string secret;
    std::string want;
  } cases[] = {
      {grant, generate().secret, "this device is not a recipient of that grant"},
      {grant + "=", device.secret, "grant blob is not valid base64"},
      {not_age, device.secret, "grant blob is not an age file: "},
      {crypto::encode(truncated), device.secret, "grant blob is not an age file: "},
      {grant_for(device.public_key, "{\"realm_id\":1}"), device.secret,
       "grant did not contain a realm key entry"},
      {grant_for(device.public_key, entry_json("realm-1", short_key)), device.secret,
       "invalid realm key entry"},
      {grant_for(device.public_key, entry_json("repo-1", crypto::encode(crypto::random_key()))),
       device.secret, "invalid realm key entry"},
      {grant, "not a secret", "invalid device secret: "},
  };
  for (const Case& c : cases) {
    auto result = unwrap_grant(c.blob, c.secret);
    // The wanted text sets how much is compared: "invalid device secret: " matches whatever reason
    // the parser adds after it.
    EXPECT_EQ(message(result).substr(0, c.want.size()), c.want) << c.blob;
  }
}

TEST(Device, SlotsOpenWithWhatWrappedThem) {
  const NewDevice device = generate();
  const crypto::Bytes prf(32, 0x5a);
  auto prf_slot = wrap_secret_prf(device.secret, prf);
  ASSERT_TRUE(prf_slot.ok());
  // Pins the nonce as the second member of a PRF slot; the passphrase slot below must go straight
  // from kind to ciphertext, with no null nonce between them.
  EXPECT_TRUE(prf_slot->starts_with("{\"kind\":\"prf\",\"nonce\":\""));
  EXPECT_EQ(*unwrap_secret_prf(*prf_slot, prf), device.secret);
  // A longer PRF output is used whole.
  const crypto::Bytes long_prf(64, 0x5a);
  // Wrapping and unwrapping must both accept 64 bytes, so the length check may not demand exactly
  // 32.
  EXPECT_EQ(*unwrap_secret_prf(*wrap_secret_prf(device.secret, long_prf), long_prf), device.secret);

  auto pass_slot = wrap_secret_passphrase(device.secret, "correct horse");
  ASSERT_TRUE(pass_slot.ok());
  EXPECT_TRUE(pass_slot->starts_with("{\"kind\":\"passphrase\",\"ciphertext\":\""));
  EXPECT_EQ(*unwrap_secret_passphrase(*pass_slot, "correct horse"), device.secret);
}

TEST(Device, SlotRefusals) {
  const NewDevice device = generate();
  const crypto::Bytes prf(32, 1);
  const std::string prf_slot = *wrap_secret_prf(device.secret, prf);
  const std::string pass_slot = *wrap_secret_passphrase(device.secret, "pw");
  // A slot sealed like a PRF slot over bytes that are not text.
  const crypto::SecretBytes kek = *crypto::hkdf_sha256(prf, {}, kKekLabel, crypto::kKeyLength);
  // Unwrapping takes the nonce from the slot, so any 12 bytes serve here.
  const std::array<std::uint8_t, 12> nonce{};
  const std::string binary_slot =
      R"({"kind":"prf","nonce":")" + crypto::encode(nonce) + R"(","ciphertext":")" +
      crypto::encode(*crypto::chacha20poly1305_seal(crypto::KeySpan(kek.data(), 32), nonce,
                                                    kSlotLabel, "\xff\xfe")) +
      "\"}";

  // The calls run while the table is built, and the loop only compares. The handmade slots each
  // get one check further: without a ciphertext parsing fails, "AAAA" as nonce is 3 bytes and
  // fails the length check, and sixteen letters decode to the 12 bytes needed, so that "AA=" is
  // then refused as ciphertext.
  struct Case {
    Outcome result;
    std::string want;
  } cases[] = {
      {unwrap_secret_prf(prf_slot, crypto::Bytes(32, 2)),
       "this passkey's PRF output does not open the device key"},
      {unwrap_secret_prf(prf_slot, crypto::Bytes(31, 1)),
       "PRF output must be at least 32 bytes; got 31"},
      {wrap_secret_prf(device.secret, crypto::Bytes(16, 1)),
       "PRF output must be at least 32 bytes; got 16"},
      {unwrap_secret_passphrase(pass_slot, "wrong"),
       "that passphrase does not open the device key"},
      {unwrap_secret_passphrase(prf_slot, "pw"),
       "wrap slot is prf-wrapped, not passphrase-wrapped"},
      {unwrap_secret_prf(pass_slot, prf), "wrap slot is passphrase-wrapped, not PRF-wrapped"},
      {unwrap_secret_prf("{\"kind\":\"prf\"", prf), "failed to parse wrapped device key: "},
      {unwrap_secret_prf(R"({"kind":"prf","nonce":"AAAA"})", prf),
       "failed to parse wrapped device key: "},
      {unwrap_secret_prf(R"({"kind":"pin","ciphertext":"AAAA"})", prf), "malformed wrap slot"},
      {unwrap_secret_prf(R"({"kind":"prf","ciphertext":"AAAA"})", prf), "malformed wrap slot"},
      {unwrap_secret_passphrase(R"({"kind":"passphrase","nonce":"AAAA","ciphertext":"AAAA"})",
                                "pw"),
       "malformed wrap slot"},
      {unwrap_secret_prf(R"({"kind":"prf","nonce":"AAAA","ciphertext":"AAAA"})", prf),
       "invalid slot nonce"},
      {unwrap_secret_prf(R"({"kind":"prf","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AA="})", prf),
       "invalid slot ciphertext"},
      {unwrap_secret_passphrase(R"({"kind":"passphrase","ciphertext":"AAAA"})", "pw"),
       "invalid slot ciphertext"},
      {unwrap_secret_prf(binary_slot, prf), "device secret is not UTF-8"},
      {wrap_secret_passphrase("AGE-SECRET-KEY-1", "pw"), "invalid device secret: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.message.substr(0, c.want.size()), c.want);
  }
}

TEST(Device, PassphraseSlotAboveTheWorkFactorLimitIsRefusedBeforeAnyWork) {
  const NewDevice device = generate();
  const age::ScryptRecipient recipient("pw", kPassphraseWorkFactor);
  // Built with the age library directly, because the header must be edited before the file is
  // encoded into a slot.
  crypto::Bytes file = *age::age_encrypt({&recipient}, device.secret);
  // The stanza's work factor raised past the limit, as a hostile host could store it.
  std::string text(file.begin(), file.end());
  // The scrypt stanza's line ends in its work factor, so " 16" and a line end finds it in the
  // header, which comes before the encrypted bytes.
  const std::string from = " " + std::to_string(kPassphraseWorkFactor) + "\n";
  // One above the limit gives 19, which has as many digits as 16, so the file keeps its length.
  const std::string to = " " + std::to_string(kMaxPassphraseWorkFactor + 1) + "\n";
  // Without a match the replace below would be given npos as its position, so the test stops here
  // instead.
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), to);
  const std::string slot = R"({"kind":"passphrase","ciphertext":")" + crypto::encode(text) + "\"}";
  // The passphrase is the right one, so the answer must blame the slot and not say that the
  // passphrase does not open it.
  EXPECT_EQ(message(unwrap_secret_passphrase(slot, "pw")), "invalid slot ciphertext");
}

}  // namespace
}  // namespace tessal_wasm
