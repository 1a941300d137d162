/*
 * Keeps a 32-byte secret in one file under the server root and turns it into keyed seals over
 * named pieces of data. The loader reads the file or makes it on first use, and hands back a
 * HostKey that holds its own copy of the secret, so sealing touches no file.
 */
#include "server/web/host_key.h"

#include <blake3.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "core/crypto/random.h"
#include "platform/files.h"
#include "server/root/layout.h"

namespace tessal_server::web {

namespace crypto = tessal_core::crypto;

crypto::Blake3Digest HostKey::seal(std::string_view purpose, std::string_view head,
                                   std::string_view bytes) const {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, secret_.data());
  blake3_hasher_update(&hasher, purpose.data(), purpose.size());
  // The zero byte ends the purpose: purpose "a" with bytes "bc" hashes differently from "ab" with
  // "c". Nothing divides head from bytes, so they seal as one joined string.
  const char separator = '\0';
  blake3_hasher_update(&hasher, &separator, 1);
  blake3_hasher_update(&hasher, head.data(), head.size());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  crypto::Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

namespace {

std::optional<HostKey> host_key_of(const Result<std::string>& bytes) {
  if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> secret{};
  std::memcpy(secret.data(), bytes->data(), secret.size());
  return HostKey(secret);
}

}  // namespace

std::optional<HostKey> load_or_make_host_key(const RootFiles& files, const fs::path& root) {
  const fs::path path = root / kWebHostKeyFileName;
  auto existing = files.read(path);
  // Only a missing file leads to a new key; one that is unreadable or of another length gives none
  // and stays as it is.
  if (existing.ok() || !is_not_found(existing.error())) return host_key_of(existing);
  std::array<std::uint8_t, 32> secret{};
  crypto::random_bytes(std::span<std::uint8_t>(secret));
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  if (!files.write(*tmp, bytes, WriteOptions{0600, true, true, true}).ok()) {
    (void)files.remove(*tmp);
    return std::nullopt;
  }
  // A link fails where the name exists, while a rename would replace a key already in use.
  Status linked = files.link(*tmp, path);
  (void)files.remove(*tmp);
  if (!linked.ok()) {
    // Another host made it first: its key is the key.
    if (linked.error().os_errno() == EEXIST) return host_key_of(files.read(path));
    return std::nullopt;
  }
  if (!files.sync_dir(root).ok()) return std::nullopt;
  return HostKey(secret);
}

}  // namespace tessal_server::web
