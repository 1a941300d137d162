// What this host checked of a public realm's record file, kept beside the realm's index in
// web-verified.bin so that a restart does not check every signature again: the length of a
// stretch of the file from its start (ending at a line end) whose changes were all checked and
// opened under the realm's key, and the BLAKE3 of those bytes. An open that finds the file's first
// bytes hash as stated opens their changes without checking their signatures again, and checks
// those past them; any other state of the file (damaged, cut short, rewritten, another key or
// creator) is not believed, the realm is checked whole, and the file written again.
//
// The file is derived and never flushed (a crash may lose or cut it; it is then rebuilt): magic
// "txqwebv2", the checked length u64 (little-endian), the BLAKE3 of those bytes, the BLAKE3 of
// the realm's identity (key and creator), and the host key's seal of everything before it, so
// that a statement the host did not write itself is not believed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/crypto/blake3.h"
#include "server/root/root_files.h"
#include "server/web/host_key.h"

namespace tessal_server::web {

inline constexpr std::string_view kVerifiedPrefixFile = "web-verified.bin";

struct VerifiedPrefix {
  std::uint64_t len = 0;
  tessal_core::crypto::Blake3Digest digest{};
  friend bool operator==(const VerifiedPrefix&, const VerifiedPrefix&) = default;
};

// What the realm was opened as: its key text and creator, as realm.json names them.
tessal_core::crypto::Blake3Digest realm_identity(std::string_view key_b64,
                                                 std::string_view created_by);

// The file's statement for a realm of that identity; none when it is missing, damaged or names
// another identity.
std::optional<VerifiedPrefix> load_verified_prefix(
    const RootFiles& files, const fs::path& realm_dir,
    const tessal_core::crypto::Blake3Digest& identity, const HostKey& key);
// Writes the statement through a temporary file and a rename. False when it could not be written
// (a host that may not write the server root keeps checking on every start).
bool store_verified_prefix(const RootFiles& files, const fs::path& realm_dir,
                           const tessal_core::crypto::Blake3Digest& identity, const HostKey& key,
                           const VerifiedPrefix& prefix);

}  // namespace tessal_server::web
