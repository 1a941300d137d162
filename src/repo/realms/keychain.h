// The keychain file `keychain.json` as the store keeps it: plaintext, or locked into an envelope
// with the membership in the clear beside it. The Repository methods that read and write it are
// declared in repository.h; the pieces here need no handle.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"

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

// Overwrites the key texts of every entry (current and previous generations) before the keychain
// is dropped.
void wipe_keys(tessal_core::model::Keychain& keychain);

// Unites two copies of one realm's key generations into `held`. A generation both hold must carry
// the same key text (code `verification` otherwise, `held` unchanged); the highest generation
// becomes current and the others its previous generations, ascending. `held` keeps its realm id
// and name, and its `added_at` for each generation it already had.
tessal_core::Status merge_realm_key_generations(tessal_core::model::RealmKeyEntry& held,
                                                const tessal_core::model::RealmKeyEntry& incoming);

}  // namespace txq::repo
