// The unlocked keychain a handle family keeps (its memo) serves only the `keychain.json` it was
// read from or written as. A long-lived handle (the daemon, the MCP server) would otherwise keep
// sealing with the keychain as it was when it first unlocked, after another process rotated a
// realm: under a retired generation that revoked members hold.
#pragma once

#include <string>
#include <string_view>

#include "core/model/keychain.h"
#include "repo/store/repository.h"

namespace txq::repo {

// What the memo remembers of the file: the BLAKE3 of its text.
std::string keychain_text_digest(std::string_view text);

// The memo holds `keychain`, just written to `keychain.json` under the store lock.
void remember_written_keychain(const Repository& repo,
                               const tessal_core::model::Keychain& keychain);

}  // namespace txq::repo
