// Keychain documents, custody classes and realm key sets.
#include "core/model/keychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "core/json/json.h"
#include "core/testing/crypto_test_util.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// Fixes the public key at "pk" and added_at at 3, so that recipients in these tests differ only by
// id, kind and custody. The default custody leaves no key in the JSON.
KeychainRecipient recipient(std::string id, std::string kind,
                            CustodyClass custody = CustodyClass::Unknown) {
  return KeychainRecipient{std::move(id), std::move(kind), "pk", 3, custody};
}

// Works up from single realm entries to a whole keychain. The same kc is written twice, first with
// realms only and then with membership added, so the later text depends on the earlier steps.
TEST(Keychain, WrittenForms) {
  // Generation 0 and an empty previous list are both left out, so a realm that was never rotated
  // shows no generation data.
  RealmKeyEntry fresh{"realm-a", "docs", "K0", 10, 0, {}};
  testing::expect_form(fresh,
                       R"({"realm_id":"realm-a","realm_name":"docs","key":"K0","added_at":10})");
  // The entry itself holds the current key, here K1 at generation 1, and the replaced K0 moves
  // into previous with its own added_at. Inside previous the generation is written even when it is
  // 0, unlike in the entry.
  RealmKeyEntry rotated{"realm-a", "docs", "K1", 20, 1, {RealmKeyGeneration{0, "K0", 10}}};
  testing::expect_form(
      rotated,
      R"({"realm_id":"realm-a","realm_name":"docs","key":"K1","added_at":20,"generation":1,"previous":[{"generation":0,"key":"K0","added_at":10}]})");

  // Maps are written in byte order of their keys, whatever the insertion order.
  Keychain kc;
  kc.realms["realm-b"] = RealmKeyEntry{"realm-b", "b", "KB", 2, 0, {}};
  kc.realms["realm-a"] = RealmKeyEntry{"realm-a", "a", "KA", 1, 0, {}};
  testing::expect_form(
      kc,
      R"({"realms":{"realm-a":{"realm_id":"realm-a","realm_name":"a","key":"KA","added_at":1},"realm-b":{"realm_id":"realm-b","realm_name":"b","key":"KB","added_at":2}}})");

  // ssh-2 is inserted before device-9, yet device-9 comes first in the text because granted is
  // ordered by its keys.
  RealmMembership m;
  m.granted["ssh-2"] = RealmGrant{recipient("ssh-2", "ssh"), "AGE", 5};
  m.granted["device-9"] =
      RealmGrant{recipient("device-9", "device", CustodyClass::LocalDevice), "AGE", 6};
  // A missing reason is written as null and so is the unset rotated_at, in contrast to custody,
  // whose key is dropped.
  m.revoked["ssh-1"] = RealmRevocation{recipient("ssh-1", "ssh"), 7, std::nullopt};
  // The membership key appears only from here on, since the earlier text of kc leaves out a
  // membership without realms.
  kc.membership.realms["realm-a"] = m;
  kc.realms.erase("realm-b");
  testing::expect_form(
      kc,
      R"({"realms":{"realm-a":{"realm_id":"realm-a","realm_name":"a","key":"KA","added_at":1}},"membership":{"realms":{"realm-a":{"granted":{"device-9":{"recipient":{"id":"device-9","kind":"device","public_key":"pk","added_at":3,"custody":"local-device"},"encrypted_key":"AGE","granted_at":6},"ssh-2":{"recipient":{"id":"ssh-2","kind":"ssh","public_key":"pk","added_at":3},"encrypted_key":"AGE","granted_at":5}},"revoked":{"ssh-1":{"recipient":{"id":"ssh-1","kind":"ssh","public_key":"pk","added_at":3},"revoked_at":7,"reason":null}},"rotated_at":null}}}})");

  // The fourth member is an empty membership, so nothing stands between recipients and ciphertext
  // in the text.
  EncryptedKeychain locked{1, "age-ssh-v1", {{"ssh-1", recipient("ssh-1", "ssh")}}, {}, "CT", 9};
  testing::expect_form(
      locked,
      R"({"format":1,"cipher":"age-ssh-v1","recipients":{"ssh-1":{"id":"ssh-1","kind":"ssh","public_key":"pk","added_at":3}},"ciphertext":"CT","encrypted_at":9})");

  IdentityFile id{"Ann", "a@x", "SK", "VK"};
  testing::expect_form(id, R"({"name":"Ann","email":"a@x","signing_key":"SK","verify_key":"VK"})");
  // author() takes the name, the email and the verify key. The signing key SK stays out of the
  // result, which matters because an Author is part of signed records.
  EXPECT_EQ(id.author(), (Author{"Ann", "a@x", "VK"}));
  testing::expect_written(GrantExport{"realm-a", "device-1", "AGE"},
                          R"({"realm_id":"realm-a","recipient_id":"device-1","blob":"AGE"})");
}

// Each row gives a type name, the input and the expected outcome: the JSON written back after
// reading, or ERR followed by the exact message and position. Writing back normalises, so a
// generation of 0, an empty previous list or an empty membership in the input is gone from the
// output.
TEST(Keychain, ReaderCases) {
  const std::string classes =
      "one of `local-device`, `browser-device`, `server-custody`, `unknown`";
  // The members come without braces so that rows can append a custody key or nest them. The text
  // is 56 bytes long, which fixes the columns below: an opening brace and ,"custody": bring the
  // count to 68, so a value of the wrong type is reported at column 69, and a misspelt name of 14
  // bytes with quotes at its end, 68 + 14 = 82.
  const std::string rcp = R"("id":"ssh-1","kind":"ssh","public_key":"pk","added_at":3)";
  // Records also read from arrays, by position. RealmKeyEntry accepts four elements because the
  // rest have defaults, but RealmRevocation refuses two: its reason may be missing from an object,
  // not from an array. Generations must fit 32 bits, so -1 and 4294967296, one above the maximum,
  // are errors. Custody also accepts an object with the class as its key and null as its value,
  // and is written back as a plain string.
  testing::run_read_cases({
      {"Keychain", R"({"realms":{}})", R"({"realms":{}})"},
      {"Keychain", R"({"realms":{},"membership":{"realms":{}}})", R"({"realms":{}})"},
      {"Keychain", "{}", "ERR missing field `realms` at line 1 column 2"},
      {"RealmKeyEntry",
       R"({"realm_id":"r","realm_name":"n","key":"k","added_at":1,"generation":0,"previous":[]})",
       R"({"realm_id":"r","realm_name":"n","key":"k","added_at":1})"},
      {"RealmKeyEntry", R"(["r","n","k",1])",
       R"({"realm_id":"r","realm_name":"n","key":"k","added_at":1})"},
      {"RealmKeyEntry",
       R"({"realm_id":"r","realm_name":"n","key":"k","added_at":1,"generation":-1})",
       "ERR invalid value: integer `-1`, expected u32 at line 1 column 71"},
      {"RealmKeyGeneration", R"({"generation":4294967296,"key":"k","added_at":1})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"RealmMembership", "{}", R"({"granted":{},"revoked":{},"rotated_at":null})"},
      {"RealmMembership", "[]", R"({"granted":{},"revoked":{},"rotated_at":null})"},
      {"RealmMembership",
       R"({"rotated_at":5,"granted":{"b":)"
       "{\"recipient\":{" +
           rcp + R"(},"encrypted_key":"x","granted_at":1},"a":{"recipient":{)" + rcp +
           R"(},"encrypted_key":"y","granted_at":2}}})",
       R"({"granted":{"a":{"recipient":{)" + rcp +
           R"(},"encrypted_key":"y","granted_at":2},"b":{"recipient":{)" + rcp +
           R"(},"encrypted_key":"x","granted_at":1}},"revoked":{},"rotated_at":5})"},
      // A map key read twice keeps its last value.
      {"KeychainMembership", R"({"realms":{"r":{"rotated_at":1},"r":{"rotated_at":2}}})",
       R"({"realms":{"r":{"granted":{},"revoked":{},"rotated_at":2}}})"},
      {"RealmRevocation", R"({"recipient":{)" + rcp + R"(},"revoked_at":4})",
       R"({"recipient":{)" + rcp + R"(},"revoked_at":4,"reason":null})"},
      {"RealmRevocation", R"([{)" + rcp + R"(},4])",
       "ERR invalid length 2, expected struct RealmRevocation with 5 elements at line 1 column 62"},
      {"RealmRevocation", R"([{)" + rcp + R"(},4,"left"])",
       R"({"recipient":{)" + rcp + R"(},"revoked_at":4,"reason":"left"})"},
      // Custody: "unknown" is left out and a missing key reads as "unknown"; null is refused.
      {"KeychainRecipient", "{" + rcp + R"(,"custody":"unknown"})", "{" + rcp + "}"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":{"server-custody":null}})",
       "{" + rcp + R"(,"custody":"server-custody"})"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":"Local-device"})",
       "ERR unknown variant `Local-device`, expected " + classes + " at line 1 column 82"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":"local_device"})",
       "ERR unknown variant `local_device`, expected " + classes + " at line 1 column 82"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":0})",
       "ERR expected value at line 1 column 69"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":null})",
       "ERR expected value at line 1 column 69"},
      {"KeychainRecipient", "{" + rcp + R"(,"custody":["unknown"]})",
       "ERR expected value at line 1 column 69"},
      {"KeychainRecipient", R"(["ssh-1","ssh","pk",3])", "{" + rcp + "}"},
      // A plaintext keychain never reads as a locked one.
      {"EncryptedKeychain", R"({"realms":{}})", "ERR missing field `format` at line 1 column 13"},
      {"EncryptedKeychain",
       R"({"format":2,"cipher":"age-ssh-v1","recipients":{},"membership":{"realms":{}},"ciphertext":"c","encrypted_at":1})",
       R"({"format":2,"cipher":"age-ssh-v1","recipients":{},"ciphertext":"c","encrypted_at":1})"},
      // Names and field counts of the array forms.
      {"Keychain", "[]",
       "ERR invalid length 0, expected struct Keychain with 3 elements at line 1 column 2"},
      {"RealmKeyEntry", "[]",
       "ERR invalid length 0, expected struct RealmKeyEntry with 7 elements at line 1 column 2"},
      {"RealmKeyGeneration", "[]",
       "ERR invalid length 0, expected struct RealmKeyGeneration with 3 elements at line 1 column "
       "2"},
      {"KeychainMembership", "[]",
       "ERR invalid length 0, expected struct KeychainMembership with 1 element at line 1 column "
       "2"},
      {"RealmGrant", "[]",
       "ERR invalid length 0, expected struct RealmGrant with 6 elements at line 1 column 2"},
      {"KeychainRecipient", "[]",
       "ERR invalid length 0, expected struct KeychainRecipient with 6 elements at line 1 column "
       "2"},
      {"EncryptedKeychain", "[]",
       "ERR invalid length 0, expected struct EncryptedKeychain with 8 elements at line 1 column "
       "2"},
      {"IdentityFile", "[]",
       "ERR invalid length 0, expected struct IdentityFile with 4 elements at line 1 column 2"},
      {"IdentityFile", "5",
       "ERR invalid type: integer `5`, expected struct IdentityFile at line 1 column 1"},
  });
}

// The arrays all and texts run in parallel, so a class and its text must keep the same index.
TEST(CustodyClass, TextFormsParseOrderAndDisplay) {
  const CustodyClass all[] = {CustodyClass::LocalDevice, CustodyClass::BrowserDevice,
                              CustodyClass::ServerCustody, CustodyClass::Unknown};
  const char* texts[] = {"local-device", "browser-device", "server-custody", "unknown"};
  // Checks text(), parse() and the JSON form against one spelling, so the three cannot drift
  // apart.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].text(), texts[i]);
    EXPECT_EQ(CustodyClass::parse(texts[i]), all[i]);
    EXPECT_EQ(json::to_compact(all[i]).value(), "\"" + std::string(texts[i]) + "\"");
  }
  // Parsing is an exact match: no trimming, no case folding, no underscore for the hyphen, and an
  // empty text gives no value.
  for (const char* bad :
       {"Local-device", " local-device", "local-device ", "local_device", "", "LOCAL-DEVICE"}) {
    EXPECT_FALSE(CustodyClass::parse(bad).has_value()) << bad;
  }
  // Sorted by declared position, not alphabetically.
  std::vector<CustodyClass> v = {CustodyClass::Unknown, CustodyClass::ServerCustody,
                                 CustodyClass::LocalDevice};
  // Both std::sort here and the std::set below rely on the class's less-than order.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(json::to_compact(v).value(), R"(["local-device","server-custody","unknown"])");
  std::set<CustodyClass> s = {CustodyClass::Unknown, CustodyClass::BrowserDevice};
  EXPECT_EQ(*s.begin(), CustodyClass::BrowserDevice);
  // Display ignores width and alignment.
  std::ostringstream os;
  // The text has 14 characters, so a field width of 20 with left alignment would put six blanks
  // before the bar if it were honoured.
  os << std::setw(20) << std::left << CustodyClass(CustodyClass::ServerCustody) << "|";
  EXPECT_EQ(os.str(), "server-custody|");
}

// The format is the lowest that can describe the contents: 1 for unrotated realms and ssh
// recipients, 2 once a realm has rotated, 3 once a device takes part. When several conditions
// hold, the highest number wins.
TEST(Keychain, EnvelopeFormatAndGates) {
  Keychain plain;
  plain.realms["r"] = RealmKeyEntry{"r", "n", "k", 1, 0, {}};
  std::map<std::string, KeychainRecipient> ssh = {{"ssh-1", recipient("ssh-1", "ssh")}};
  EXPECT_EQ(encrypted_keychain_format(plain, ssh, {}), 1u);

  Keychain rotated = plain;
  // A previous key alone raises the format to 2, even though the entry's generation is still 0.
  rotated.realms["r"].previous.push_back(RealmKeyGeneration{0, "k0", 0});
  EXPECT_EQ(encrypted_keychain_format(rotated, ssh, {}), 2u);
  rotated.realms["r"].previous.clear();
  // The other sign of rotation is tested by itself: previous is empty again and only the
  // generation is nonzero.
  rotated.realms["r"].generation = 1;
  EXPECT_EQ(encrypted_keychain_format(rotated, ssh, {}), 2u);

  auto with_device = ssh;
  // A device among the envelope's recipients is enough for format 3, although no realm has
  // rotated.
  with_device["device-1"] = recipient("device-1", "device");
  EXPECT_EQ(encrypted_keychain_format(plain, with_device, {}), 3u);

  KeychainMembership m;
  m.realms["r"].revoked["device-1"] = RealmRevocation{recipient("device-1", "device"), 1, {}};
  EXPECT_EQ(encrypted_keychain_format(plain, ssh, m), 1u);  // revoked recipients do not count
  // The device is found through a realm's grant this time, as the envelope's recipients hold only
  // ssh. The rotated keychain alone would give 2, and the device lifts it to 3.
  m.realms["r"].granted["device-2"] = RealmGrant{recipient("device-2", "device"), "x", 1};
  EXPECT_EQ(encrypted_keychain_format(rotated, ssh, m), 3u);

  // One envelope serves all the gate checks, with only the field under test changed between them.
  EncryptedKeychain e{0, "age-ssh-v1", {}, {}, "c", 1};
  for (std::uint32_t ok : {1u, 2u, 3u}) {
    e.format = ok;
    EXPECT_TRUE(e.check_format().ok());
  }
  // The message names both the format found and the highest supported one, so raising the limit
  // changes this text too.
  e.format = 4;
  auto newer = e.check_format();
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(errors::error_code(newer.error()), ErrorCode::Unsupported);
  EXPECT_EQ(newer.error().message(),
            "encrypted keychain format 4 is newer than this txq supports (format 3); upgrade txq "
            "to use it");
  // Zero is refused as well, so the accepted range 1 to 3 has a lower bound and not just an upper
  // one.
  e.format = 0;
  EXPECT_EQ(errors::error_code(e.check_format().error()), ErrorCode::Unsupported);
  // The cipher check does not look at the format: it passes while the format is still the refused
  // 0. A caller therefore needs both checks.
  EXPECT_TRUE(e.check_cipher().ok());
  e.cipher = "age-x25519";
  auto cipher = e.check_cipher();
  ASSERT_FALSE(cipher.ok());
  EXPECT_EQ(cipher.error().message(), "unsupported keychain cipher age-x25519");
  // A bad cipher carries the general Error code, not the Unsupported code of a bad format, so
  // callers that branch on the code see the two differently.
  EXPECT_EQ(errors::error_code(cipher.error()), ErrorCode::Error);
}

// Fills the whole key with one byte value, so keys made from different numbers always differ.
crypto::SymmetricKey key_of(std::uint8_t b) {
  crypto::SymmetricKey k;
  std::fill(k.data(), k.data() + k.size(), b);
  return k;
}

// sealing() returns the current generation with its key, while for_generation() looks up any held
// generation and returns a pointer that is null when there is none.
TEST(RealmKeys, SealingAndLookupByGeneration) {
  // Generation g holds key_of(10 + g), so a lookup that returned a neighbouring generation would
  // be noticed.
  auto keys = RealmKeys::create(2, {{0, key_of(10)}, {1, key_of(11)}, {2, key_of(12)}});
  auto s = keys.sealing();
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.key, key_of(12));
  ASSERT_NE(keys.for_generation(1), nullptr);
  EXPECT_EQ(*keys.for_generation(1), key_of(11));
  EXPECT_EQ(keys.for_generation(3), nullptr);
  // The keys are lent where the ciphers take a key span, without a copy.
  const crypto::KeySpan span = *keys.for_generation(1);
  // Equal addresses show that the span points into the storage of keys, so it must not outlive
  // that object.
  EXPECT_EQ(span.data(), keys.for_generation(1)->data());

  auto copy = keys;
  EXPECT_EQ(copy.sealing().key, key_of(12));
  // A copy has equal key bytes at a different address, so each RealmKeys owns its keys and can be
  // replaced alone.
  EXPECT_NE(copy.sealing().key.data(), keys.sealing().key.data());
  copy = RealmKeys::single(key_of(7));  // the replaced keys wipe themselves
  // single() stores its key as generation 0. The assignment replaced the whole set, so generation
  // 1 is no longer found in copy, while keys still seals with its own key.
  EXPECT_EQ(copy.sealing().generation, 0u);
  EXPECT_EQ(copy.sealing().key, key_of(7));
  EXPECT_EQ(copy.for_generation(1), nullptr);
  EXPECT_EQ(keys.sealing().key, key_of(12));
}

// Debian's b3sum over the public-key text as printf writes it.
TEST(RecipientId, SixteenHexDigitsOfTheKeyTextsHash) {
  // A missing tool fails the test instead of skipping it, and GTEST_FAIL returns at once, so the
  // commands below are not run without it.
  if (!crypto::testing::program_exists("/usr/bin/b3sum")) {
    GTEST_FAIL() << "b3sum is not installed (scripts/setup.sh)";
  }
  // Returns the first 16 hex digits, which are 8 bytes of the hash. printf with %s adds no
  // newline, which would change the hash. The text is placed between single quotes in a shell
  // command, so it must not contain one itself.
  auto b3sum16 = [](const std::string& text) {
    auto out =
        crypto::testing::run_command("printf '%s' '" + text + "' | /usr/bin/b3sum --no-names");
    EXPECT_EQ(out.status, 0);
    return out.out.substr(0, 16);
  };
  const std::string ssh =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl ada@host";
  const std::string device = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
  const std::string id = ssh_recipient_id(ssh);
  EXPECT_EQ(id, "ssh-" + b3sum16(ssh));
  // Four characters of "ssh-" and 16 digits make 20.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(device_recipient_id(device), "device-" + b3sum16(device));
  // The text is hashed as given: a trailing space makes another recipient.
  EXPECT_NE(ssh_recipient_id(ssh + " "), id);
  // An empty key text is not refused: it gets the id made from the hash of empty input.
  EXPECT_EQ(ssh_recipient_id(""), "ssh-" + b3sum16(""));
}

// Generations 0 and 1 are given but 2 is named as current, so create() ends the process instead of
// returning an error. EXPECT_DEATH runs the call in a child process and matches the text against
// its error output.
TEST(RealmKeysDeathTest, MissingCurrentGenerationIsFatal) {
  EXPECT_DEATH(RealmKeys::create(2, {{0, key_of(1)}, {1, key_of(2)}}),
               "RealmKeys must include the current generation's key");
}

}  // namespace
}  // namespace tessal_core::model
