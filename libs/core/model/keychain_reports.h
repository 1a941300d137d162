// Result forms of the keychain and device commands. Written only; an optional field marked
// TXQ_OMIT is left out when absent or empty, never written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "core/model/custody.h"
#include "core/model/keychain.h"

namespace tessal_core::model {

// One grant of the membership as listed.
struct KeychainGrantView {
  std::string realm_id;
  KeychainRecipient recipient;
  std::int64_t granted_at = 0;
  // Not signed along a chain from the realm's membership root: never wrapped again by a
  // rotation. Left out when false.
  bool unverified = false;
};
TXQ_JSON_STRUCT(KeychainGrantView, "KeychainGrantView", TXQ_REQ(realm_id), TXQ_REQ(recipient),
                TXQ_REQ(granted_at), TXQ_OMIT(unverified));

// A revocation: of whom, from which realm, when and why.
struct KeychainRevocationView {
  std::string realm_id;
  KeychainRecipient recipient;
  std::int64_t revoked_at = 0;
  std::optional<std::string> reason;
  bool unverified = false;  // not signed by a member entitled to revoke; left out when false
};
TXQ_JSON_STRUCT(KeychainRevocationView, "KeychainRevocationView", TXQ_REQ(realm_id),
                TXQ_REQ(recipient), TXQ_REQ(revoked_at), TXQ_REQ(reason), TXQ_OMIT(unverified));

// The lists are empty while the keychain is not locked; revocations are left out when none.
struct KeychainRecipientsReport {
  bool encrypted = false;
  std::vector<KeychainRecipient> recipients;        // by id
  std::vector<KeychainGrantView> grants;            // by realm id, then recipient id
  std::vector<KeychainRevocationView> revocations;  // by realm id, then recipient id
  // Ids of the recipients whose signature in the clear list does not verify: written in by hand,
  // never encrypted to again. Left out when empty.
  std::vector<std::string> unverified_recipients = {};
};
TXQ_JSON_STRUCT(KeychainRecipientsReport, "KeychainRecipientsReport", TXQ_REQ(encrypted),
                TXQ_REQ(recipients), TXQ_REQ(grants), TXQ_OMIT(revocations),
                TXQ_OMIT(unverified_recipients));

struct KeychainUnlockSummary {
  std::uint64_t realms = 0;
  std::uint64_t recipients_removed = 0;
  bool membership_preserved = false;
  std::string note;
};
TXQ_JSON_STRUCT(KeychainUnlockSummary, "KeychainUnlockSummary", TXQ_REQ(realms),
                TXQ_REQ(recipients_removed), TXQ_REQ(membership_preserved), TXQ_REQ(note));

struct KeychainGrantSummary {
  std::vector<std::string> realms;
  std::vector<KeychainRecipient> recipients;
  std::uint64_t grants_added = 0;
  std::vector<GrantExport> exports;  // left out when empty
};
TXQ_JSON_STRUCT(KeychainGrantSummary, "KeychainGrantSummary", TXQ_REQ(realms), TXQ_REQ(recipients),
                TXQ_REQ(grants_added), TXQ_OMIT(exports));

struct KeychainRevokeSummary {
  std::vector<std::string> realms;
  std::vector<std::string> recipients;
  std::uint64_t revocations_added = 0;
  bool forward_only = true;
  std::string note;
};
TXQ_JSON_STRUCT(KeychainRevokeSummary, "KeychainRevokeSummary", TXQ_REQ(realms),
                TXQ_REQ(recipients), TXQ_REQ(revocations_added), TXQ_REQ(forward_only),
                TXQ_REQ(note));

struct RealmRotationView {
  std::string realm_id;
  std::string realm_name;
  std::uint32_t new_generation = 0;
  std::uint64_t regranted_recipients = 0;
  std::uint64_t excluded_recipients = 0;
  // The members who keep the realm but do not read it through this keychain (an SSH key's own
  // clone, a browser device's pasted grant): the new generation reaches them only in a fresh
  // bundle, backup or grant export. Left out when empty.
  std::vector<KeychainRecipient> needs_new_generation = {};
  // Grants nobody entitled signed (docs/authority.md): not wrapped again. Left out when empty.
  std::vector<std::string> unverified = {};
  // The devices revoked since the realm's last rotation together with the person they are tied
  // to (`enrolled_through`): the new generation reaches none of them, and nobody sends them a
  // fresh grant. Left out when empty.
  std::vector<KeychainRecipient> dropped = {};
};
TXQ_JSON_STRUCT(RealmRotationView, "RealmRotationView", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(new_generation), TXQ_REQ(regranted_recipients),
                TXQ_REQ(excluded_recipients), TXQ_OMIT(needs_new_generation), TXQ_OMIT(unverified),
                TXQ_OMIT(dropped));

struct KeychainRotateSummary {
  std::vector<std::string> realms;
  bool rotated = false;
  std::string reason;
  std::vector<RealmRotationView> rotations;  // left out when empty
  std::vector<std::string> skipped;          // left out when empty
  // Revoked recipients of the envelope that the rotation encrypted it without; left out when
  // empty.
  std::vector<std::string> envelope_removed = {};
  // Recipients of the envelope's clear list that nobody of the envelope signed: the rotation
  // encrypted it without them. Left out when empty.
  std::vector<std::string> envelope_unverified = {};
};
TXQ_JSON_STRUCT(KeychainRotateSummary, "KeychainRotateSummary", TXQ_REQ(realms), TXQ_REQ(rotated),
                TXQ_REQ(reason), TXQ_OMIT(rotations), TXQ_OMIT(skipped), TXQ_OMIT(envelope_removed),
                TXQ_OMIT(envelope_unverified));

struct KeychainRememberSummary {
  std::string identity;
  std::string store;
  bool verified = true;
};
TXQ_JSON_STRUCT(KeychainRememberSummary, "KeychainRememberSummary", TXQ_REQ(identity),
                TXQ_REQ(store), TXQ_REQ(verified));

struct KeychainForgetSummary {
  std::string identity;
  std::string store;
  bool removed = false;
};
TXQ_JSON_STRUCT(KeychainForgetSummary, "KeychainForgetSummary", TXQ_REQ(identity), TXQ_REQ(store),
                TXQ_REQ(removed));

struct KeychainBackupExportSummary {
  std::string path;
  std::uint64_t realms = 0;
  std::uint64_t generations = 0;
  bool identity_included = true;
  std::string note;
};
TXQ_JSON_STRUCT(KeychainBackupExportSummary, "KeychainBackupExportSummary", TXQ_REQ(path),
                TXQ_REQ(realms), TXQ_REQ(generations), TXQ_REQ(identity_included), TXQ_REQ(note));

struct KeychainBackupImportSummary {
  std::uint64_t realms_added = 0;
  std::uint64_t realms_merged = 0;
  bool identity_replaced = false;
  std::string note;
  // Each realm of the backup left out, with why: "NAME (ID): reason".
  std::vector<std::string> skipped;
};
TXQ_JSON_STRUCT(KeychainBackupImportSummary, "KeychainBackupImportSummary", TXQ_REQ(realms_added),
                TXQ_REQ(realms_merged), TXQ_REQ(identity_replaced), TXQ_REQ(note),
                TXQ_OMIT(skipped));

struct DeviceStatusReport {
  bool present = false;
  bool usable = false;
  std::optional<std::string> problem;
  std::optional<std::string> custody;
  std::optional<CustodyClass> custody_class;
  std::optional<std::string> public_key;
  std::optional<std::string> recipient_id;
  std::optional<std::int64_t> created_at;
  bool auto_enroll_disabled = false;
  bool keychain_encrypted = false;
  bool enrolled_as_recipient = false;
  std::uint64_t granted_realms = 0;
};
TXQ_JSON_STRUCT(DeviceStatusReport, "DeviceStatusReport", TXQ_REQ(present), TXQ_REQ(usable),
                TXQ_OMIT(problem), TXQ_OMIT(custody), TXQ_OMIT(custody_class), TXQ_OMIT(public_key),
                TXQ_OMIT(recipient_id), TXQ_OMIT(created_at), TXQ_REQ(auto_enroll_disabled),
                TXQ_REQ(keychain_encrypted), TXQ_REQ(enrolled_as_recipient),
                TXQ_REQ(granted_realms));

struct DeviceEnrollSummary {
  bool created = false;
  std::string recipient_id;
  std::string public_key;
  bool enrolled_as_recipient = false;
  std::uint64_t granted_realms = 0;
  std::string note;
};
TXQ_JSON_STRUCT(DeviceEnrollSummary, "DeviceEnrollSummary", TXQ_REQ(created), TXQ_REQ(recipient_id),
                TXQ_REQ(public_key), TXQ_REQ(enrolled_as_recipient), TXQ_REQ(granted_realms),
                TXQ_REQ(note));

struct DeviceRemoveSummary {
  bool file_removed = false;
  bool wrapping_key_removed = false;
  bool envelope_recipient_removed = false;
  std::uint64_t grants_removed = 0;
  bool auto_enroll_disabled = true;
  std::string note;
};
TXQ_JSON_STRUCT(DeviceRemoveSummary, "DeviceRemoveSummary", TXQ_REQ(file_removed),
                TXQ_REQ(wrapping_key_removed), TXQ_REQ(envelope_recipient_removed),
                TXQ_REQ(grants_removed), TXQ_REQ(auto_enroll_disabled), TXQ_REQ(note));

}  // namespace tessal_core::model
