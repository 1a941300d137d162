// Keychain and device report forms: the keys left out when empty or absent.
#include "core/model/keychain_reports.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

using testing::expect_written;

// Each case pairs a filled report with its complete JSON text, so a renamed key, a changed key
// order or a different omission rule shows up as a text difference. Members are set by position,
// which ties the cases to the declaration order of the structs as well.
TEST(KeychainReports, WrittenForms) {
  // With custody Unknown the recipient is written without a custody key, while dev carries one.
  // Both texts are reused wherever a recipient is nested.
  KeychainRecipient ssh{"ssh-1", "ssh", "pk", 3, CustodyClass::Unknown};
  KeychainRecipient dev{"device-1", "device", "age1x", 4, CustodyClass::BrowserDevice};
  const std::string ssh_json = R"({"id":"ssh-1","kind":"ssh","public_key":"pk","added_at":3})";
  const std::string dev_json =
      R"({"id":"device-1","kind":"device","public_key":"age1x","added_at":4,"custody":"browser-device"})";

  // Empty recipients and grants stay as [] here, unlike the optional lists further down, which
  // lose their key when empty.
  expect_written(KeychainRecipientsReport{}, R"({"encrypted":false,"recipients":[],"grants":[]})");
  expect_written(
      KeychainRecipientsReport{true, {dev, ssh}, {KeychainGrantView{"realm-1", ssh, 9}}, {}},
      R"({"encrypted":true,"recipients":[)" + dev_json + "," + ssh_json +
          R"(],"grants":[{"realm_id":"realm-1","recipient":)" + ssh_json + R"(,"granted_at":9}]})");

  // The last member, exports, is empty, so its key is absent. Filling it on the same object below
  // adds that key and changes nothing else.
  KeychainGrantSummary grant{{"realm-1"}, {ssh}, 1, {}};
  expect_written(grant,
                 R"({"realms":["realm-1"],"recipients":[)" + ssh_json + R"(],"grants_added":1})");
  grant.exports = {GrantExport{"realm-1", "ssh-1", "AGE"}};
  expect_written(
      grant,
      R"({"realms":["realm-1"],"recipients":[)" + ssh_json +
          R"(],"grants_added":1,"exports":[{"realm_id":"realm-1","recipient_id":"ssh-1","blob":"AGE"}]})");

  // Both rotations and skipped are empty and leave no key, but the empty realms is still written
  // as [].
  KeychainRotateSummary rotate{{}, false, "nothing to rotate", {}, {}};
  expect_written(rotate, R"({"realms":[],"rotated":false,"reason":"nothing to rotate"})");
  rotate.skipped = {"public"};
  expect_written(
      rotate, R"({"realms":[],"rotated":false,"reason":"nothing to rotate","skipped":["public"]})");
  // The three counts 2, 1 and 3 differ, so two swapped fields could not produce the same text.
  rotate = KeychainRotateSummary{
      {"realm-1"}, true, "r", {RealmRotationView{"realm-1", "docs", 2, 1, 3}}, {}};
  expect_written(
      rotate,
      R"({"realms":["realm-1"],"rotated":true,"reason":"r","rotations":[{"realm_id":"realm-1","realm_name":"docs","new_generation":2,"regranted_recipients":1,"excluded_recipients":3}]})");

  // The texts, custody_class and created_at disappear when unset, whereas the flags and
  // granted_realms are written even as false and 0.
  DeviceStatusReport none;
  expect_written(
      none,
      R"({"present":false,"usable":false,"auto_enroll_disabled":false,"keychain_encrypted":false,"enrolled_as_recipient":false,"granted_realms":0})");
  // A custody_class that is set to Unknown is written as "unknown". A KeychainRecipient with the
  // same value drops its custody key, so the two rules must not be merged.
  DeviceStatusReport full{true, true, "p",  "split", CustodyClass::Unknown, "age1x", "device-1", 7,
                          true, true, true, 2};
  expect_written(
      full,
      R"({"present":true,"usable":true,"problem":"p","custody":"split","custody_class":"unknown","public_key":"age1x","recipient_id":"device-1","created_at":7,"auto_enroll_disabled":true,"keychain_encrypted":true,"enrolled_as_recipient":true,"granted_realms":2})");

  expect_written(KeychainUnlockSummary{2, 1, true, "n"},
                 R"({"realms":2,"recipients_removed":1,"membership_preserved":true,"note":"n"})");
  expect_written(
      KeychainRevokeSummary{{"realm-1"}, {"ssh-1"}, 1, true, "n"},
      R"({"realms":["realm-1"],"recipients":["ssh-1"],"revocations_added":1,"forward_only":true,"note":"n"})");
  expect_written(KeychainRememberSummary{"id", "os-keyring", true},
                 R"({"identity":"id","store":"os-keyring","verified":true})");
  expect_written(KeychainForgetSummary{"id", "os-keyring", false},
                 R"({"identity":"id","store":"os-keyring","removed":false})");
  expect_written(
      KeychainBackupExportSummary{"b.age", 2, 3, true, "n"},
      R"({"path":"b.age","realms":2,"generations":3,"identity_included":true,"note":"n"})");
  expect_written(KeychainBackupImportSummary{1, 2, false, "n", {}},
                 R"({"realms_added":1,"realms_merged":2,"identity_replaced":false,"note":"n"})");
  expect_written(
      DeviceEnrollSummary{true, "device-1", "age1x", true, 2, "n"},
      R"({"created":true,"recipient_id":"device-1","public_key":"age1x","enrolled_as_recipient":true,"granted_realms":2,"note":"n"})");
  expect_written(
      DeviceRemoveSummary{true, false, true, 3, true, "n"},
      R"({"file_removed":true,"wrapping_key_removed":false,"envelope_recipient_removed":true,"grants_removed":3,"auto_enroll_disabled":true,"note":"n"})");

  // The pretty form indents by two spaces, keeps empty arrays as [] on one line and ends without a
  // newline.
  EXPECT_EQ(json::to_pretty(KeychainRecipientsReport{}).value(),
            "{\n  \"encrypted\": false,\n  \"recipients\": [],\n  \"grants\": []\n}");
}

}  // namespace
}  // namespace tessal_core::model
