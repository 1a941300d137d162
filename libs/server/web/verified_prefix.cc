/*
 * Packs a checked length, its digest and the realm's identity into one fixed-size sealed file, and
 * reads it back. Loading returns a prefix only if size, magic, seal and identity all agree.
 * Storing and loading share the offsets below and need the same identity and host key, or the
 * stored statement is ignored.
 */
#include "server/web/verified_prefix.h"

#include <cstring>
#include <string>

#include "core/binary_fields.h"
#include "platform/files.h"

namespace tessal_server::web {

namespace bin = tessal_core::binary;
namespace crypto = tessal_core::crypto;

namespace {

constexpr std::string_view kVerifiedMagic{"txqwebv2", 8};
constexpr std::string_view kVerifiedSeal = "web-verified.bin";
// Each offset is the end of the field before it: with 32-byte digests, length at 8, digest at 16,
// identity at 48, seal at 80, 112 bytes in all.
constexpr std::size_t kVerifiedLenAt = kVerifiedMagic.size();
constexpr std::size_t kVerifiedDigestAt = kVerifiedLenAt + 8;
constexpr std::size_t kVerifiedIdentityAt = kVerifiedDigestAt + crypto::kBlake3Length;
constexpr std::size_t kVerifiedSumAt = kVerifiedIdentityAt + crypto::kBlake3Length;
constexpr std::size_t kVerifiedFileSize = kVerifiedSumAt + crypto::kBlake3Length;

std::string_view digest_bytes(const crypto::Blake3Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

crypto::Blake3Digest realm_identity(std::string_view key_b64, std::string_view created_by) {
  std::string text("tessal-web-verified-v1");
  // The zero byte marks where one text ends, so "ab" with "c" does not hash like "a" with "bc".
  text.push_back('\0');
  text.append(key_b64);
  text.push_back('\0');
  text.append(created_by);
  return crypto::blake3(text);
}

std::optional<VerifiedPrefix> load_verified_prefix(const RootFiles& files,
                                                   const fs::path& realm_dir,
                                                   const crypto::Blake3Digest& identity,
                                                   const HostKey& key) {
  auto bytes = files.read(realm_dir / kVerifiedPrefixFile);
  if (!bytes.ok() || bytes->size() != kVerifiedFileSize || !bytes->starts_with(kVerifiedMagic)) {
    return std::nullopt;
  }
  const std::string_view file(*bytes);
  // The size check above keeps these slices in bounds; the seal covers the first 80 bytes,
  // identity included.
  if (digest_bytes(key.seal(kVerifiedSeal, file.substr(0, kVerifiedSumAt))) !=
          file.substr(kVerifiedSumAt, crypto::kBlake3Length) ||
      file.substr(kVerifiedIdentityAt, crypto::kBlake3Length) != digest_bytes(identity)) {
    return std::nullopt;
  }
  VerifiedPrefix prefix;
  prefix.len = bin::load_le64(file.data() + kVerifiedLenAt);
  std::memcpy(prefix.digest.data(), file.data() + kVerifiedDigestAt, prefix.digest.size());
  return prefix;
}

bool store_verified_prefix(const RootFiles& files, const fs::path& realm_dir,
                           const crypto::Blake3Digest& identity, const HostKey& key,
                           const VerifiedPrefix& prefix) {
  std::string bytes(kVerifiedMagic);
  bytes.resize(kVerifiedDigestAt);
  bin::store_le64(bytes.data() + kVerifiedLenAt, prefix.len);
  bytes.append(digest_bytes(prefix.digest));
  bytes.append(digest_bytes(identity));
  // The seal is computed before the append, so it covers exactly the 80 bytes that loading seals
  // again.
  bytes.append(digest_bytes(key.seal(kVerifiedSeal, bytes)));
  const fs::path path = realm_dir / kVerifiedPrefixFile;
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return false;
  // Renaming only after a successful write leaves an earlier statement in place when either step
  // fails.
  if (!files.write(*tmp, bytes, WriteOptions{}).ok() || !files.rename(*tmp, path).ok()) {
    (void)files.remove(*tmp);
    return false;
  }
  return true;
}

}  // namespace tessal_server::web
