// Administration of the keychain: locking it to SSH keys (and this clone's device), unlocking it
// back to plaintext, granting single realm keys to further recipients, revoking them, and
// rotating realm keys to a new generation. Each writes `keychain.json` once, at its end, under the
// store lock; a failure anywhere leaves the file as it was. Lock and grant hand keys out, so the
// realms' creator-signed custody rules decide whom to. Recipients are matched by key, whatever
// comment their key line carries.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/model/custody.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

// What `keychain lock` wrote.
struct KeychainLockSummary {
  std::uint64_t realms = 0;
  std::uint64_t recipients = 0;
  bool device_included = false;
};

// The plaintext keychain encrypted to the SSH public keys of `recipient_files` and, when custody
// allows and enrolment is not switched off, this clone's device identity. An envelope is locked
// again to the new recipients with its grants and revocations carried over; that needs the whole
// keychain (code `locked` after an unlock through grants alone). A key revoked in some realm is
// refused (code `policy`): the envelope would hand it that realm again.
Result<KeychainLockSummary> lock_keychain_with_custody(
    const Repository& repo, const std::vector<std::string>& recipient_files,
    tessal_core::model::CustodyClass custody);

// The envelope decrypted whole and written back as plaintext, its membership kept in the file.
// (The one-argument form; unlock_keychain(repo, enroll) of keychain.h only reads the keychain.)
Result<tessal_core::model::KeychainUnlockSummary> unlock_keychain(const Repository& repo);

// Wraps the keys of the selected realms for each recipient, into the envelope's membership.
Result<tessal_core::model::KeychainGrantSummary> grant_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_files,
    const std::vector<std::string>& device_pubkeys, const std::vector<std::string>& realms,
    bool all_realms, tessal_core::model::CustodyClass custody, bool export_grants);

// Moves recipients from the selected realms' grants to their revocations (forward-only), with
// the devices enrolled through them. A recipient of the envelope is revoked too: the next
// rotation encrypts the envelope without it. Code `not_found` for a key that holds nothing in the
// selected realms.
Result<tessal_core::model::KeychainRevokeSummary> revoke_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_refs,
    const std::vector<std::string>& realms, bool all_realms, std::optional<std::string> reason);

// Bundle export's part in the membership. check_bundle_recipients refuses (code `policy`) a
// recipient revoked from one of the realms, as lock does: the bundle would hand it the newest
// key. record_bundle_holders then records every recipient that is no envelope recipient as a
// grant of each realm (under the store lock), so that revoke, rotate and its `needs` know who
// holds a bundle.
Status check_bundle_recipients(
    const Repository& repo, const std::set<std::string>& realm_ids,
    const std::vector<tessal_core::model::KeychainRecipient>& recipients);
Status record_bundle_holders(const Repository& repo, const std::set<std::string>& realm_ids,
                             const std::vector<tessal_core::model::KeychainRecipient>& recipients);

// A new key generation for each selected private realm; the remaining grants are wrapped again.
// The envelope is encrypted again without the recipients a revocation reaches (each keeps, as a
// grant, the realms it was not revoked from); refused (code `policy`) when no recipient this
// clone can open would be left.
Result<tessal_core::model::KeychainRotateSummary> rotate_keychain_realms(
    const Repository& repo, const std::vector<std::string>& realms, bool all_realms);

// The realms a grant or revoke applies to: every public and private realm of the keychain that
// has a manifest, or the named ones (a local realm refused, one without a key entry refused).
Result<tessal_core::model::RealmSelection> select_grant_realms(
    const Repository& repo, const std::vector<std::string>& realms, bool all_realms,
    const tessal_core::model::Keychain& keychain);

// SSH recipients read from public-key files, one per distinct key (the first file's line), in id
// order.
Result<std::vector<tessal_core::model::KeychainRecipient>> bundle_recipients(
    const std::vector<std::string>& recipient_files, tessal_core::model::CustodyClass custody);

// Device recipients from "age1..." texts (trimmed), one per distinct key, in id order. Code
// `usage` "bad --device-pubkey" for a text that is not an age X25519 recipient.
Result<std::vector<tessal_core::model::KeychainRecipient>> device_recipients(
    const std::vector<std::string>& public_keys, tessal_core::model::CustodyClass custody);

// The recipient id a revoke reference names: the id the envelope knows the key of an SSH
// public-key file under, or an id of its recipients, grants or revocations. Code `not_found`
// otherwise.
Result<std::string> resolve_recipient_ref(std::string_view reference,
                                          const tessal_core::model::EncryptedKeychain& envelope);

}  // namespace txq::repo
