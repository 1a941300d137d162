// The programs' backend opens libcrypto only for what libsodium does not do for it: a process
// that hashes, derives keys, agrees on one, maps an ssh-ed25519 key and seals and opens texts
// held whole never maps the library, which would cost every such command its relocation at
// start-up; the first AES of an OpenSSH key file opens it, and works.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/crypto/primitives.h"
#include "core/crypto/random.h"

namespace tessal_core::crypto {
namespace {

bool libcrypto_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcrypto") != std::string::npos) return true;
  }
  return false;
}

[[noreturn]] void end(int code, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void use_the_everyday_primitives_then_aes() {
  if (libcrypto_mapped()) end(1, "libcrypto was mapped at start-up");
  std::array<std::uint8_t, 32> key{};
  random_bytes(key);
  std::array<std::uint8_t, 12> nonce{};
  (void)sha256("text");
  (void)sha512("text");
  (void)hmac_sha256(key, "text");
  if (!hkdf_sha256(key, "salt", "info", 32).ok()) end(2, "HKDF failed");
  const std::array<std::uint8_t, 32> peer = x25519_public_from_private(key);
  if (!x25519(key, peer).ok()) end(2, "X25519 failed");
  // What an ssh-ed25519 identity needs at every unlocking.
  if (!ed25519_public_to_x25519(ed25519_public_from_seed(key)).ok()) end(2, "the key map failed");
  // A text held whole, as long as a large change, sealed whole and in pieces, and opened.
  Bytes text(1 << 20);
  random_bytes(text);
  const Bytes sealed = chacha20poly1305_seal(key, nonce, "aad", text).value();
  if (!chacha20poly1305_seal_pieces(key, nonce, "aad", text, [](ByteView) { return Status(); })
           .ok() ||
      chacha20poly1305_open(key, nonce, "aad", sealed).value_or({}) != text) {
    end(2, "the cipher failed");
  }
  if (libcrypto_mapped()) end(1, "libcrypto was mapped by an everyday primitive");

  const std::array<std::uint8_t, 16> iv{};
  const Result<SecretBytes> ctr = aes256_ctr(key, iv, ByteView(text.data(), 64));
  if (!ctr.ok()) end(3, ctr.error().message().c_str());
  // Counter mode is its own inverse.
  const Result<SecretBytes> back = aes256_ctr(key, iv, ctr.value().view());
  if (!back.ok() ||
      !std::equal(back.value().begin(), back.value().end(), text.begin(), text.begin() + 64)) {
    end(3, "AES did not invert");
  }
  if (!libcrypto_mapped()) end(4, "AES ran without libcrypto mapped");
  end(0, "");
}

TEST(OpenSslBackendDeathTest, LibcryptoIsOpenedOnlyWhenFirstNeeded) {
  // A process of its own, started afresh: this one may have opened the library already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_the_everyday_primitives_then_aes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessal_core::crypto
