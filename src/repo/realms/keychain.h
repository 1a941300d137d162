// The keychain file `keychain.json` as the store keeps it: plaintext, or locked into an envelope
// with the membership in the clear beside it. The Repository methods that read and write it are
// declared in repository.h; the pieces here need no handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "crypto/age_wrappers.h"
#include "repo/realms/device.h"
#include "repo/store/repository.h"

namespace txq::repo {

// What the keychain status shows: a plaintext keychain with its realm count, or an envelope with
// the realms an unlock reached (none when it failed), its recipient count and whether it opened.
struct KeychainState {
  bool encrypted = false;
  std::optional<std::uint64_t> realms;
  std::uint64_t recipients = 0;
  bool unlockable = true;

  friend bool operator==(const KeychainState&, const KeychainState&) = default;
};

// The keychain entry of a realm made here: a fresh random key at generation 0, added when the
// realm was created.
tessal_core::model::RealmKeyEntry new_realm_key_entry(
    const tessal_core::model::RealmManifest& realm);

// Unites two copies of one realm's key generations into `held`. A generation both hold must carry
// the same key text (code `verification` otherwise, `held` unchanged); the highest generation
// becomes current and the others its previous generations, ascending. `held` keeps its realm id
// and name, and its `added_at` for each generation it already had.
tessal_core::Status merge_realm_key_generations(tessal_core::model::RealmKeyEntry& held,
                                                const tessal_core::model::RealmKeyEntry& incoming);

// The envelope when `keychain.json` parses as one, else none (it is then read as a plaintext
// keychain). "failed to read {}"; "unsupported keychain cipher {}" for another cipher.
Result<std::optional<tessal_core::model::EncryptedKeychain>> encrypted_keychain(
    const fs::path& store);

// The unlocked keychain: a plaintext file as it is (re-read on every call). An envelope is served
// from the keychain memo, else opened whole with the device identity and the SSH identity files,
// else assembled realm by realm from the grants they open (code `locked` when nothing opens).
// A decrypting unlock marks the handle family for the automatic enrolment of this clone's device,
// which the command runs when it ends (enroll_device_after_unlock).
Result<tessal_core::model::Keychain> keychain(const Repository& repo);
// keychain, without marking the family for enrolment when `enroll` is false (device removal must
// not enrol the device it is about to remove).
Result<tessal_core::model::Keychain> unlock_keychain(const Repository& repo, bool enroll);

// Whether an unlock of this family decrypted the envelope itself and asked for enrolment since
// the last call; the mark is cleared.
bool take_enrolment_mark(const Repository& repo);

// The SSH identity files this family unlocks with, each read and opened (its passphrase asked)
// at most once.
std::shared_ptr<txq::crypto::IdentityCache> unlock_identities(const Repository& repo);

// An age text (the envelope's ciphertext, a grant) opened with the device identity, when given,
// and the SSH identity files.
Result<txq::crypto::IdentityCache::Opened> open_age_text(
    const Repository& repo, std::string_view ciphertext,
    const std::optional<device::DeviceIdentity>& device);

// The keychain inside the envelope, opened with this clone's SSH identity files alone, and the id
// of the envelope recipient whose key opened it (none when no recipient's key matches the file).
struct OpenedEnvelope {
  tessal_core::model::Keychain keychain;
  std::optional<std::string> opened_through;
};
Result<OpenedEnvelope> open_envelope_with_ssh(
    const Repository& repo, const tessal_core::model::EncryptedKeychain& envelope);

// The id of a grant of the realm that this clone's SSH identity files open (grants in id order,
// `except` passed over); none when none opens.
std::optional<std::string> grant_opened_through(
    const Repository& repo, const tessal_core::model::EncryptedKeychain& envelope,
    const std::string& realm_id, std::string_view except);

// The keys this clone holds: its device identity's, and those of its SSH identity files.
std::set<txq::crypto::RecipientKey> own_keys(const Repository& repo,
                                             const std::optional<device::DeviceIdentity>& device);

// False when the handle family's keychain came from realm grants alone: it then lacks the realms
// the grants do not cover, and an envelope rewrite or re-encryption from it would drop their keys.
bool keychain_unlocked_whole(const Repository& repo);
// Code `locked`, naming the next step, when keychain_unlocked_whole is false. Writers that build a
// new envelope from the unlocked keychain call it first; membership-only writes need not.
Status ensure_whole_keychain(const Repository& repo);

// The keychain inside an envelope, opened with the device identity and the SSH identity files.
// The envelope's format is checked first (code `unsupported`).
Result<tessal_core::model::Keychain> decrypt_keychain(
    const Repository& repo, const tessal_core::model::EncryptedKeychain& envelope);

// A parse failure of decrypted key material, without the values the parser would quote.
Error secret_parse_error(Error error, std::string message);

// Stores a changed keychain in the form `keychain.json` has: plaintext with its membership, or a
// new envelope to the old envelope's recipients with the old envelope's membership. Then the
// keychain memo holds it. A failure leaves file and memo as they were.
Status write_keychain(const Repository& repo, const StoreLock& lock,
                      const tessal_core::model::Keychain& keychain);

// A new envelope (not written): the keychain's realms encrypted to every recipient, the
// membership in the clear, the lowest format that describes them.
Result<tessal_core::model::EncryptedKeychain> encrypt_keychain_for_recipients_with_membership(
    const tessal_core::model::Keychain& keychain,
    const std::map<std::string, tessal_core::model::KeychainRecipient>& recipients,
    const tessal_core::model::KeychainMembership& membership);

// The envelope's recipients a writer that opened the whole `keychain` encrypts it to again: those
// the envelope key inside signed (a recipient written into the clear list by hand, or put back from
// an older envelope, is left out). When that would leave out every key this clone holds, so that
// the rewrite locked this clone out of its own keychain, `command` is refused (code
// `verification`), naming the recipients nobody signed and the way out.
Result<std::map<std::string, tessal_core::model::KeychainRecipient>> recipients_to_encrypt_again(
    const Repository& repo, const tessal_core::model::EncryptedKeychain& envelope,
    const tessal_core::model::Keychain& keychain, std::string_view command);

// The SSH identity files tried when unlocking: the entries of TXQ_KEYCHAIN_IDENTITY when it is
// set (even empty), else ~/.ssh/id_ed25519 and ~/.ssh/id_rsa where they exist.
std::vector<fs::path> keychain_identity_paths();

Result<KeychainState> keychain_state(const Repository& repo);

// The envelope's recipients and grants, without unlocking; both empty for a plaintext keychain.
Result<tessal_core::model::KeychainRecipientsReport> keychain_recipients(const Repository& repo);

}  // namespace txq::repo
