// Ed25519 verifications per second through the record library's facade in this build (the
// check every change and review record gets when a realm opens), for bench/wasm_open_bench.sh:
// signs 64 messages of 300 bytes under 4 keys, then verifies them round after round for about a
// second and prints {"verify_per_second":N}. A WASI command; Node.js runs it with node:wasi.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"

int main() {
  namespace crypto = tessal_core::crypto;
  struct Signed {
    crypto::VerifyingKey key;
    std::vector<std::uint8_t> message;
    crypto::Ed25519Signature signature;
  };
  std::vector<Signed> items;
  for (int k = 0; k < 4; ++k) {
    const crypto::SigningKey key = crypto::new_signing_key();
    for (int m = 0; m < 16; ++m) {
      std::vector<std::uint8_t> message(300, static_cast<std::uint8_t>(k * 16 + m));
      items.push_back({key.verifying_key(), message, key.sign(message)});
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t done = 0;
  double seconds = 0;
  while (seconds < 1.0) {
    for (const Signed& item : items) {
      if (!crypto::ed25519_verify(item.key, item.message, item.signature).ok()) {
        std::fprintf(stderr, "a signature failed to verify\n");
        return 1;
      }
    }
    done += items.size();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("{\"verify_per_second\":%.0f}\n", static_cast<double>(done) / seconds);
  return 0;
}
