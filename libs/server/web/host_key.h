// The web host's own key, web-host.key in the server root (32 random bytes, private to the host's
// user): the host seals each file it derives from the records with it, so that a derived file it
// did not write itself (copied in from another host, or made by anyone who may write a realm's
// folder but not read the key) is not believed. The seal is BLAKE3 in its keyed mode: the host is
// the only party that makes and checks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/crypto/blake3.h"
#include "server/root/root_files.h"

namespace tessal_server::web {

class HostKey {
 public:
  explicit HostKey(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}
  // The seal of `bytes` for the use `purpose` names (the file's kind and part).
  tessal_core::crypto::Blake3Digest seal(std::string_view purpose, std::string_view bytes) const {
    return seal(purpose, {}, bytes);
  }
  // The same of `head` followed by `bytes`.
  tessal_core::crypto::Blake3Digest seal(std::string_view purpose, std::string_view head,
                                         std::string_view bytes) const;

 private:
  std::array<std::uint8_t, 32> secret_;
};

// The root's key, made when it has none (written whole to a private temporary file, flushed and
// linked to its name, so that a killed host leaves no key or a whole one, and of two hosts making
// it at once both take the winner's). None when it cannot be read or made, or is not 32 bytes: the
// host then believes and writes no derived file.
std::optional<HostKey> load_or_make_host_key(const RootFiles& files, const fs::path& root);

}  // namespace tessal_server::web
