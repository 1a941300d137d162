// The keychain file: reading either form, the unlock pipeline's entry, writing back in the form
// found, the envelope's recipients report, and merging key generations.
#include "repo/realms/keychain.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/keychain_reports.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "crypto/env_age_callbacks.h"
#include "platform/fd.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/keychain_memo.h"
#include "repo/realms/membership_signing.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

// Returned by ensure_whole_keychain. The advice names the envelope because opening more grants
// would not help: a keychain assembled from grants is marked partial whichever realms it holds.
constexpr std::string_view kGrantOnlyRewrite =
    "the keychain was unlocked through realm grants alone and holds only some realms' keys; "
    "rewriting its envelope now would drop every other realm's key. Unlock with an identity that "
    "is a recipient of the keychain envelope (TXQ_KEYCHAIN_IDENTITY or this clone's device "
    "identity, see txq keychain recipients) and try again";

// The age file (base64) of plaintext encrypted to every public key.
Result<std::string> age_encrypt_to_recipients(const std::vector<std::string>& public_keys,
                                              std::string_view plaintext) {
  return txq::crypto::age_encrypt_to_recipients(public_keys, crypto::ByteView(plaintext));
}

// Worked out afresh from the environment on each call, in the order of keychain_identity_paths.
std::vector<std::string> identity_path_texts() {
  std::vector<std::string> texts;
  for (const fs::path& path : keychain_identity_paths()) texts.push_back(path.string());
  return texts;
}

// An error's message and its causes on one line.
std::string error_chain_text(const Error& error) {
  // A message "a" with causes "b" and "c" gives "a: b: c".
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

// Parses through a view over the decrypted bytes, so this step makes no extra string copy of key
// material.
template <typename T>
Result<T> parse_secret(const crypto::SecretBytes& bytes) {
  return tessal_core::json::from_str<T>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The keychain assembled realm by realm from the grants this clone's identities open.
Result<Keychain> unlock_through_grants(const Repository& repo, const EncryptedKeychain& envelope,
                                       const std::optional<device::DeviceIdentity>& device,
                                       const Error& whole_failure,
                                       const std::optional<Error>& device_problem) {
  // Only realms is filled in here. The result may lack realms that the envelope's ciphertext
  // holds, which is why unlock_keychain marks it as not whole.
  Keychain keychain;
  std::vector<std::string> failures;
  bool tried = false;
  // Every grant is tried, with no stop at the first success: two grants for one realm may carry
  // different generations, and the merge below collects them all. A grant that fails is noted and
  // passed over, so one bad grant does not hide the others.
  for (const auto& [realm_id, membership] : envelope.membership.realms) {
    for (const auto& [recipient_id, grant] : membership.granted) {
      tried = true;
      Result<txq::crypto::IdentityCache::Opened> opened =
          open_age_text(repo, grant.encrypted_key, device);
      if (!opened.ok()) {
        failures.push_back(opened.error().message());
        continue;
      }
      Result<RealmKeyEntry> entry = parse_secret<RealmKeyEntry>(opened->plaintext);
      if (!entry.ok()) {
        failures.emplace_back("decrypted realm grant is invalid");
        continue;
      }
      // The realm id sealed inside the grant must equal the id it is listed under. Without this
      // check a grant filed under another realm would put its key into the wrong entry.
      if (entry->realm_id != realm_id) {
        failures.push_back("realm grant for " + realm_id + " decrypted mismatched realm " +
                           entry->realm_id);
        continue;
      }
      // The first usable grant founds the realm's entry and later ones are merged into it. If a
      // merge finds conflicting keys, the entry stays as it was and the conflict is only noted.
      auto held = keychain.realms.find(realm_id);
      if (held == keychain.realms.end()) {
        keychain.realms.emplace(realm_id, std::move(entry).value());
      } else if (Status merged = merge_realm_key_generations(held->second, *entry); !merged.ok()) {
        failures.push_back(merged.error().message());
      }
    }
  }
  // One opened realm is enough for success, and the collected failures are then dropped. They
  // reach the user only when no realm could be opened.
  if (!keychain.realms.empty()) return keychain;
  // Tells two cases apart: the envelope lists no grants at all, or it lists some and each failed,
  // in which case the reasons are joined with "; ".
  std::string inner = "no realm grants available for encrypted keychain";
  if (tried) {
    inner = "no usable realm grants available for encrypted keychain: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) inner += "; ";
      inner += failures[i];
    }
  }
  // A device identity that is there but could not be used (its secret store locked or out of
  // reach) is the likely reason; it is named last.
  Error failure = device_problem ? Error("this clone's device identity could not be used: " +
                                         error_chain_text(*device_problem))
                                       .context(std::move(inner))
                                 : Error(std::move(inner));
  std::string message = "full keychain unlock failed: " + whole_failure.message();
  // Unless the failure already names its way out (a passphrase to give), say which identities
  // were tried and how to offer the right one.
  if (message.find("TXQ_KEYCHAIN_") == std::string::npos) {
    // With the paths /a and /b the message ends in "tried /a, /b"; with none it says that no SSH
    // identity was found.
    const std::vector<std::string> tried = identity_path_texts();
    std::string list;
    for (const std::string& path : tried) list += (list.empty() ? "" : ", ") + path;
    message +=
        "; set TXQ_KEYCHAIN_IDENTITY to the SSH private key the keychain is locked or "
        "granted to (" +
        (tried.empty() ? std::string("no SSH identity was found in ~/.ssh") : "tried " + list) +
        ")";
  }
  // The outer layer carries the Locked code and the failure of the whole unlock; the trouble with
  // the grants and with the device identity lies beneath it as causes.
  return std::move(failure).context(ErrorCode::Locked, std::move(message));
}

// A killed writer of `keychain.json` or `identity.json` may have left its temporary sibling,
// which holds keys. It is removed by the next command that finds the store lock free.
void remove_stale_secret_temporaries(const Repository& repo) {
  {
    // The flag is set before the work and shared through the repository's memos, so the directory
    // is scanned at most once for them, even when the store lock turns out to be busy. The mutex
    // is let go before any file access.
    KeychainMemo& memo = *repo.memos().keychain;
    std::lock_guard guard(memo.mutex);
    if (std::exchange(memo.temporaries_checked, true)) return;
  }
  // A scan without the store lock comes first, so that an ordinary read takes the lock only when
  // there is something to remove. A directory error ends the scan, and cleaning up never fails the
  // caller.
  bool found = false;
  std::error_code ec;
  for (fs::directory_iterator it(repo.store(), ec), end; !ec && it != end && !found;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (std::string_view target : {kKeychainFileName, kIdentityFileName}) {
      found = found || name.starts_with(std::string(target) + ".tmp-");
    }
  }
  if (!found) return;
  // A writer at work holds the lock and its temporary is no leftover; then they wait.
  Result<StoreLock> lock = repo.lock_store();
  // A busy lock is not reported: the unlock that called this goes on, and the files stay where
  // they are.
  if (!lock.ok()) return;
  remove_stale_temporaries(*lock, repo.store() / kKeychainFileName);
  remove_stale_temporaries(*lock, repo.store() / kIdentityFileName);
}

// `keychain.json` read once: its text (a secret: it may hold keys) and, when it parses as an
// envelope, the envelope with its cipher checked.
struct KeychainFile {
  fs::path path;
  crypto::SecretString text;
  std::optional<EncryptedKeychain> envelope;
};

// Text that does not parse as an envelope is no error here. The envelope stays empty and the
// caller goes on to treat the text as a plain keychain. An envelope that parses but fails its
// cipher check is an error, so it is not mistaken for the plain form.
Result<KeychainFile> read_keychain_file(const fs::path& store) {
  KeychainFile file;
  file.path = store / kKeychainFileName;
  file.text = TRY(platform::read_file(file.path));
  if (Result<EncryptedKeychain> envelope =
          tessal_core::json::from_str<EncryptedKeychain>(file.text.view());
      envelope.ok()) {
    TRY(envelope->check_cipher());
    file.envelope = std::move(envelope).value();
  }
  return file;
}

// The generations of an entry: generation to (key text, added_at), previous ones first, so the
// current one wins a repeated generation.
std::map<std::uint32_t, RealmKeyGeneration> generation_table(const RealmKeyEntry& entry) {
  // Keyed by generation, so the table is sorted and its last element is the highest one. It has at
  // least one element, since the current generation is put in whatever previous holds.
  std::map<std::uint32_t, RealmKeyGeneration> table;
  for (const RealmKeyGeneration& g : entry.previous) table.insert_or_assign(g.generation, g);
  table.insert_or_assign(entry.generation,
                         RealmKeyGeneration{entry.generation, entry.key, entry.added_at});
  return table;
}

}  // namespace

// The time comes from the manifest, not from the clock, so the first key is dated to the realm's
// creation. The generation keeps the default of RealmKeyEntry.
RealmKeyEntry new_realm_key_entry(const RealmManifest& realm) {
  RealmKeyEntry entry;
  entry.realm_id = realm.id;
  entry.realm_name = realm.name;
  const crypto::SymmetricKey key = crypto::random_key();
  entry.key = crypto::encode_secret(key.span());
  entry.added_at = realm.created_at;
  return entry;
}

// Works on a table copied from held, so a conflict returns with held unchanged. The caller must
// pass entries of the same realm, as the ids are not compared here. For example, held at
// generation 2 with previous 1, merged with incoming 3 with previous 2, ends at current 3 with
// previous 1 and 2, provided both sides have the same key for 2.
Status merge_realm_key_generations(RealmKeyEntry& held, const RealmKeyEntry& incoming) {
  std::map<std::uint32_t, RealmKeyGeneration> merged = generation_table(held);
  for (auto& [generation, item] : generation_table(incoming)) {
    auto it = merged.find(generation);
    if (it == merged.end()) {
      merged.emplace(generation, std::move(item));
    } else if (it->second.key != item.key) {
      return Error(ErrorCode::Verification,
                   "realm " + held.realm_id + " generation " + std::to_string(generation) +
                       " arrives with a different key than the keychain holds");
    }
  }
  // The highest generation becomes the current one, whichever side it came from. The table is
  // never empty, so there is a last element to take.
  auto current = std::prev(merged.end());
  held.generation = current->first;
  held.key = std::move(current->second.key);
  held.added_at = current->second.added_at;
  // Taken out before previous is rebuilt; otherwise the current generation would be listed there
  // too, with its key already moved away.
  merged.erase(current);
  held.previous.clear();
  for (auto& [generation, item] : merged) held.previous.push_back(std::move(item));
  // A grant key already held wins, and the incoming one only fills a gap; a difference between the
  // two is not reported.
  if (!held.grant_key) held.grant_key = incoming.grant_key;
  return {};
}

// ---- Reading -----------------------------------------------------------------------------------

Result<std::optional<EncryptedKeychain>> encrypted_keychain(const fs::path& store) {
  // An empty result means only that the text did not parse as an envelope. Whether it is a valid
  // plain keychain is not checked here.
  KeychainFile file = TRY(read_keychain_file(store));
  return std::move(file.envelope);
}

Result<Keychain> keychain(const Repository& repo) { return unlock_keychain(repo, true); }

// A plain file is parsed and returned at once. For an envelope the order is the memo, then the
// whole ciphertext, then the separate realm grants; only an unlock that succeeds is memoised.
Result<Keychain> unlock_keychain(const Repository& repo, bool enroll) {
  remove_stale_secret_temporaries(repo);
  KeychainFile file = TRY(read_keychain_file(repo.store()));
  if (!file.envelope) {
    Result<Keychain> plain = tessal_core::json::from_str<Keychain>(file.text.view());
    if (!plain.ok()) {
      // The parser's error may quote the text it failed on, which can hold keys here, so it goes
      // through secret_parse_error.
      return secret_parse_error(std::move(plain).error(),
                                platform::file_error_text(platform::FileOp::kParse, file.path));
    }
    return plain;
  }

  // The memo serves only the file it was made from: another process may have rotated, granted
  // or re-locked since, and sealing under the keychain as it was would use a retired generation.
  const std::string source = keychain_text_digest(file.text.view());
  KeychainMemo& memo = *repo.memos().keychain;
  {
    // The mutex is released before decryption because open_age_text reaches unlock_identities,
    // which takes the same mutex on this thread. Two threads may therefore both decrypt, and the
    // later one's result stays in the memo. A value that no longer matches is dropped now, so a
    // failed unlock leaves no old keychain behind.
    std::lock_guard guard(memo.mutex);
    if (memo.value && memo.source == source) return *memo.value;
    memo.value.reset();
  }
  std::optional<device::DeviceIdentity> device;
  // Failing to load the device identity does not stop the unlock, since an SSH identity may still
  // open the envelope. The error is kept to explain a failure of every way in.
  std::optional<Error> device_problem;
  if (Result<std::optional<device::DeviceIdentity>> loaded = device::load(repo.store());
      loaded.ok()) {
    device = std::move(loaded).value();
  } else {
    device_problem = std::move(loaded).error();
  }
  bool whole = true;
  // Wrapped in a lambda so that TRY leaves only this attempt. A failure of the format check, the
  // decryption or the parsing thus leads to the grants instead of ending the function.
  Result<Keychain> opened = [&]() -> Result<Keychain> {
    TRY(file.envelope->check_format());
    txq::crypto::IdentityCache::Opened plain =
        TRY(open_age_text(repo, file.envelope->ciphertext, device));
    Result<Keychain> inside = parse_secret<Keychain>(plain.plaintext);
    if (!inside.ok())
      return secret_parse_error(std::move(inside).error(), "decrypted keychain is invalid");
    return inside;
  }();
  if (!opened.ok()) {
    whole = false;
    Error failure = std::move(opened).error();
    opened = unlock_through_grants(repo, *file.envelope, device, failure, device_problem);
    if (!opened.ok()) return opened;
  }
  {
    // The digest stored is that of the text read at the start. If the file was replaced during
    // decryption, the next call sees a different digest and opens it again.
    std::lock_guard guard(memo.mutex);
    memo.value = *opened;
    memo.source = source;
    memo.whole = whole;
    // Set only by a fresh unlock; a call answered from the memo returns earlier and leaves the
    // mark as it was.
    memo.enrolment_due = enroll;
  }
  return opened;
}

// Reads and clears the mark under one lock, so of several callers after one unlock just one gets
// true.
bool take_enrolment_mark(const Repository& repo) {
  KeychainMemo& memo = *repo.memos().keychain;
  std::lock_guard guard(memo.mutex);
  return std::exchange(memo.enrolment_due, false);
}

// Made on first use and then shared, so what the cache learns serves later decryptions too. The
// caller gets its own shared pointer and uses the cache after the memo's mutex is released.
std::shared_ptr<txq::crypto::IdentityCache> unlock_identities(const Repository& repo) {
  KeychainMemo& memo = *repo.memos().keychain;
  std::lock_guard guard(memo.mutex);
  if (!memo.identities) {
    memo.identities =
        std::make_shared<txq::crypto::IdentityCache>(txq::crypto::EnvAgeCallbacks::factory());
  }
  return memo.identities;
}

Result<txq::crypto::IdentityCache::Opened> open_age_text(
    const Repository& repo, std::string_view ciphertext,
    const std::optional<device::DeviceIdentity>& device) {
  // The device identity is only lent to the cache for this call; without one a null pointer is
  // passed and the SSH paths alone are left.
  return unlock_identities(repo)->decrypt(ciphertext, identity_path_texts(),
                                          device ? device->identity.get() : nullptr);
}

// Passes no device identity and does not fall back to grants, so success means that one of the
// identity paths opened the whole envelope. The memoised keychain is neither used nor changed.
Result<OpenedEnvelope> open_envelope_with_ssh(const Repository& repo,
                                              const EncryptedKeychain& envelope) {
  TRY(envelope.check_format());
  txq::crypto::IdentityCache::Opened plain =
      TRY(open_age_text(repo, envelope.ciphertext, std::nullopt));
  Result<Keychain> inside = parse_secret<Keychain>(plain.plaintext);
  if (!inside.ok())
    return secret_parse_error(std::move(inside).error(), "decrypted keychain is invalid");
  OpenedEnvelope out{std::move(inside).value(), std::nullopt};
  // The keychain is returned even when the recipient can't be named: opened_through stays empty if
  // no path was reported, if the path has no public key, or if no listed recipient has that key.
  if (plain.ssh_path) {
    if (std::optional<txq::crypto::RecipientKey> key =
            unlock_identities(repo)->public_key(*plain.ssh_path)) {
      for (const auto& [id, recipient] : envelope.recipients) {
        // Compares parsed keys, not recipient ids. If two recipients share a key, the first in map
        // order is named.
        if (member_key(recipient) == *key) {
          out.opened_through = id;
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> grant_opened_through(const Repository& repo,
                                                const EncryptedKeychain& envelope,
                                                const std::string& realm_id,
                                                std::string_view except) {
  auto realm = envelope.membership.realms.find(realm_id);
  if (realm == envelope.membership.realms.end()) return std::nullopt;
  // The grant may have been opened by this clone's device identity (an age key a member granted
  // himself and opens the store through): what it grants onward is tied to it, however many hops
  // away from the person that makes.
  const std::optional<device::DeviceIdentity> device = device::load_quiet(repo.store());
  // Returns the first grant in map order that opens. Opening is the whole test: the plaintext is
  // not parsed, nor its realm id compared, as unlock_through_grants does. The excepted id is
  // skipped before any decryption is tried.
  for (const auto& [id, grant] : realm->second.granted) {
    if (id == except) continue;
    if (open_age_text(repo, grant.encrypted_key, device).ok()) return id;
  }
  return std::nullopt;
}

// Paths for which the cache has no public key are left out, so the set may be empty even when
// identity paths exist.
std::set<txq::crypto::RecipientKey> own_keys(const Repository& repo,
                                             const std::optional<device::DeviceIdentity>& device) {
  std::set<txq::crypto::RecipientKey> own;
  if (device) own.insert(member_key(device->public_key));
  const std::shared_ptr<txq::crypto::IdentityCache> identities = unlock_identities(repo);
  for (const std::string& path : identity_path_texts()) {
    if (std::optional<txq::crypto::RecipientKey> key = identities->public_key(path)) {
      own.insert(*std::move(key));
    }
  }
  return own;
}

// True also when nothing is memoised, so it says that no partial unlock is on record, not that an
// unlock took place. Ask it after the keychain has been unlocked.
bool keychain_unlocked_whole(const Repository& repo) {
  KeychainMemo& memo = *repo.memos().keychain;
  std::lock_guard guard(memo.mutex);
  return !memo.value || memo.whole;
}

Status ensure_whole_keychain(const Repository& repo) {
  if (keychain_unlocked_whole(repo)) return {};
  return Error(ErrorCode::Locked, std::string(kGrantOnlyRewrite));
}

// Opens the envelope handed in, not the file on disk, and bypasses the memo. There is no fallback
// to grants, so the caller gets the whole keychain or an error.
Result<Keychain> decrypt_keychain(const Repository& repo, const EncryptedKeychain& envelope) {
  TRY(envelope.check_format());
  const std::optional<device::DeviceIdentity> device = device::load_quiet(repo.store());
  txq::crypto::IdentityCache::Opened plain = TRY(open_age_text(repo, envelope.ciphertext, device));
  Result<Keychain> keychain = parse_secret<Keychain>(plain.plaintext);
  if (!keychain.ok()) {
    return secret_parse_error(std::move(keychain).error(), "decrypted keychain is invalid");
  }
  return keychain;
}

// Quoted values are removed before the context is added, so the error can be shown or logged
// without carrying pieces of a key.
Error secret_parse_error(Error error, std::string message) {
  return without_quoted_values(std::move(error)).context(std::move(message));
}

// ---- Writing -----------------------------------------------------------------------------------

// The held lock is the caller's proof that no other writer replaces the file meanwhile.
Status write_keychain(const Repository& repo, const StoreLock& lock, const Keychain& keychain) {
  // Read again under the lock, so the form, recipients and membership carried over are those on
  // disk now, not those seen at an earlier unlock.
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  const fs::path path = repo.store() / kKeychainFileName;
  if (!envelope) {
    TRY(write_json(lock, path, keychain));
  } else {
    // Must come before the encryption: a keychain built from grants holds only some realms, and
    // sealing it would replace the ciphertext that holds the rest.
    TRY(ensure_whole_keychain(repo));
    // The recipients are checked before anything is encrypted, and those that are not honoured are
    // left out of the new envelope. The membership is carried over as it stands; grants are not
    // wrapped again here.
    EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
        keychain,
        TRY(recipients_to_encrypt_again(repo, *envelope, keychain, "writing the keychain")),
        envelope->membership));
    TRY(write_json(lock, path, next));
  }
  // Runs only after a successful write, because TRY returns earlier on failure and the memo then
  // still describes the old file.
  remember_written_keychain(repo, keychain);
  return {};
}

// Call this after the file is written, with the full keychain, because the memo is marked whole.
// The digest is taken from the file read back, since unlock_keychain compares against the exact
// text on disk.
void remember_written_keychain(const Repository& repo, const Keychain& keychain) {
  // Unreadable now: the next use opens the file again.
  std::string source;
  if (Result<std::string> read = platform::read_file(repo.store() / kKeychainFileName); read.ok()) {
    const crypto::SecretString text(std::move(read).value());
    source = keychain_text_digest(text.view());
  }
  KeychainMemo& memo = *repo.memos().keychain;
  std::lock_guard guard(memo.mutex);
  memo.value = keychain;
  memo.whole = true;
  memo.source = std::move(source);
}

// Lets the memo recognise a file without keeping a second copy of its text, which may hold keys.
// Any change of a byte, even in spacing, counts as a new file.
std::string keychain_text_digest(std::string_view text) {
  return crypto::blake3_hex(crypto::ByteView(text));
}

Result<EncryptedKeychain> encrypt_keychain_for_recipients_with_membership(
    const Keychain& keychain, const std::map<std::string, KeychainRecipient>& recipients,
    const KeychainMembership& membership) {
  std::vector<std::string> public_keys;
  public_keys.reserve(recipients.size());
  for (const auto& [id, recipient] : recipients) public_keys.push_back(recipient.public_key);
  Keychain sealed;
  sealed.realms = keychain.realms;
  // Every recipient written here is signed by the key sealed inside; a keychain from before
  // signed recipients gets one now, and what it is encrypted to is its list's first signed state.
  sealed.envelope_key = keychain.envelope_key;
  // Must precede the serialisation: the key that signs the recipients at the end has to be inside
  // the ciphertext, or a later holder of the keychain could not sign with it.
  adopt_envelope_key(sealed);
  Result<std::string> compact = tessal_core::json::to_compact(sealed);
  if (!compact.ok()) return std::move(compact).error();
  const crypto::SecretString plaintext(std::move(compact).value());
  Result<std::string> ciphertext = age_encrypt_to_recipients(public_keys, plaintext);
  if (!ciphertext.ok()) return std::move(ciphertext).error();

  EncryptedKeychain envelope;
  envelope.format = tessal_core::model::encrypted_keychain_format(keychain, recipients, membership);
  envelope.cipher = std::string(tessal_core::model::kKeychainCipher);
  envelope.recipients = recipients;
  envelope.membership = membership;
  envelope.ciphertext = std::move(ciphertext).value();
  envelope.encrypted_at = crypto::now_unix();
  // Comes last, when the recipients are in place. The signer is dereferenced without a test
  // because adopt_envelope_key has just seen to it that there is a key.
  sign_envelope_recipients(envelope, *envelope_signer(sealed));
  return envelope;
}

// With every recipient verified, the honoured list is returned as it is. With some unverified, it
// is returned only if this clone holds a key in it. For example, with A honoured and B unverified,
// a clone holding A's key goes on and leaves B out; a clone holding only B's key is refused.
Result<std::map<std::string, KeychainRecipient>> recipients_to_encrypt_again(
    const Repository& repo, const EncryptedKeychain& envelope, const Keychain& keychain,
    std::string_view command) {
  EnvelopeRecipientsCheck check = check_envelope_recipients(envelope, &keychain);
  if (check.unverified.empty()) return std::move(check.honoured);
  const std::set<txq::crypto::RecipientKey> own = own_keys(repo, device::load_quiet(repo.store()));
  for (const auto& [id, recipient] : check.honoured) {
    // Without a key of its own in the list, this clone would write an envelope it could not open
    // again.
    if (own.contains(member_key(recipient))) return std::move(check.honoured);
  }
  std::string ids;
  for (const std::string& id : check.unverified) ids += (ids.empty() ? "" : ", ") + id;
  return Error(ErrorCode::Verification,
               std::string(command) + " refused: the keychain envelope's recipient(s) " + ids +
                   " carry no signature of a person of the envelope (written into keychain.json "
                   "by hand), and without them no recipient is left whose key this clone holds; "
                   "lock the keychain again to the recipients that stay (txq keychain lock "
                   "--recipient KEY.pub, naming each), then run it again");
}

// A set TXQ_KEYCHAIN_IDENTITY replaces the files in ~/.ssh altogether. Its paths are taken as
// given, without a look at whether they exist, while the ones under HOME are listed only if stat
// finds them.
std::vector<fs::path> keychain_identity_paths() {
  std::vector<fs::path> paths;
  if (const char* list = ::getenv("TXQ_KEYCHAIN_IDENTITY"); list != nullptr) {
    std::string_view rest(list);
    for (;;) {
      // For "/a:/b" the first round finds the colon at 2, adds "/a" and leaves "/b"; the second
      // finds none, so substr takes all that is left and the loop ends. Empty parts are kept:
      // "a::b" gives three paths.
      const std::size_t colon = rest.find(':');
      paths.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return paths;
  }
  if (const char* home = ::getenv("HOME"); home != nullptr) {
    for (const char* name : {"id_ed25519", "id_rsa"}) {
      fs::path path = fs::path(home) / ".ssh" / name;
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) paths.push_back(std::move(path));
    }
  }
  return paths;
}

// ---- Reports -----------------------------------------------------------------------------------

Result<KeychainState> keychain_state(const Repository& repo) {
  // The form is found out first because the two differ on failure: a plain keychain that can't be
  // read is an error, while an envelope that can't be opened is a state to report.
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  KeychainState state;
  if (!envelope) {
    // The qualified name is needed, since the local variable hides the function of the same name.
    Keychain keychain = TRY(txq::repo::keychain(repo));
    state.realms = keychain.realms.size();
    return state;
  }
  state.encrypted = true;
  state.recipients = envelope->recipients.size();
  // After an unlock through grants, unlockable is true and realms counts only the realms those
  // grants opened.
  Result<Keychain> keychain = txq::repo::keychain(repo);
  state.unlockable = keychain.ok();
  if (keychain.ok()) state.realms = keychain->realms.size();
  return state;
}

// Works from the envelope's clear parts and decrypts nothing, so the report is there for someone
// who can't unlock the keychain. A plain keychain gives a report without entries.
Result<KeychainRecipientsReport> keychain_recipients(const Repository& repo) {
  TRY(repo.ensure_config());
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  KeychainRecipientsReport report;
  if (!envelope) return report;
  report.encrypted = true;
  for (auto& [id, recipient] : envelope->recipients) report.recipients.push_back(recipient);
  // Checked against the envelope key named in the clear, as the membership is below.
  report.unverified_recipients = check_envelope_recipients(*envelope, nullptr).unverified;
  for (auto& [realm_id, membership] : envelope->membership.realms) {
    // Checked against the root named in the clear: a writer that opens the whole keychain
    // checks against the root's own seed before it wraps anything.
    const std::optional<tessal_core::sealing::MembershipCheck> check =
        check_membership(membership, realm_id, nullptr);
    // The last field marks a grant that the check listed as unverified. When check_membership
    // gives no result it is false, so false alone does not say that a signature was verified; the
    // same holds for revocations.
    for (auto& [recipient_id, grant] : membership.granted) {
      report.grants.push_back(
          KeychainGrantView{realm_id, grant.recipient, grant.granted_at,
                            check && check->unverified_grants.contains(recipient_id)});
    }
    for (auto& [recipient_id, revocation] : membership.revoked) {
      report.revocations.push_back(tessal_core::model::KeychainRevocationView{
          realm_id, revocation.recipient, revocation.revoked_at, revocation.reason,
          check && check->unverified_revocations.contains(recipient_id)});
    }
  }
  return report;
}

}  // namespace txq::repo
