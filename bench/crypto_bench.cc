// Throughput of the record library's primitives: BLAKE3 hashing, ChaCha20-Poly1305 sealing and
// opening, Ed25519 signing and verification.
#include <benchmark/benchmark.h>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"

namespace tc = tessal_core::crypto;

namespace {

tc::Bytes random_buffer(std::size_t size) {
  tc::Bytes out(size);
  tc::random_bytes(out);
  return out;
}

void BM_Blake3(benchmark::State& state) {
  const tc::Bytes data = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tc::blake3(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_Blake3Hex(benchmark::State& state) {
  const tc::Bytes data = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tc::blake3_hex(data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blake3Hex)->Arg(64);

void BM_Seal(benchmark::State& state) {
  const tc::SymmetricKey key = tc::random_key();
  std::array<std::uint8_t, tc::kNonceLength> nonce{};
  const tc::Bytes data = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tc::chacha20poly1305_seal(key, nonce, "aad", data));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
  const tc::SymmetricKey key = tc::random_key();
  std::array<std::uint8_t, tc::kNonceLength> nonce{};
  const tc::Bytes data = random_buffer(static_cast<std::size_t>(state.range(0)));
  const tc::Bytes sealed = tc::chacha20poly1305_seal(key, nonce, "aad", data).value_or({});
  for (auto _ : state) {
    benchmark::DoNotOptimize(tc::chacha20poly1305_open(key, nonce, "aad", sealed));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A payload of the size of a change's signature payload.
const std::string kPayload(200, 'p');

void BM_Ed25519Sign(benchmark::State& state) {
  const tc::SigningKey key = tc::new_signing_key();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kPayload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const tc::SigningKey key = tc::new_signing_key();
  const tc::Ed25519Signature sig = key.sign(kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tc::ed25519_verify(key.verifying_key(), kPayload, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// As a stored record is checked: key and signature read from their texts, then verified.
void BM_Ed25519VerifyFromText(benchmark::State& state) {
  const tc::SigningKey key = tc::new_signing_key();
  const std::string key_text = tc::encode(key.verifying_key().bytes());
  const std::string sig_text = tc::sign(key, kPayload);
  for (auto _ : state) {
    auto vk = tc::verifying_key_from_b64(key_text);
    benchmark::DoNotOptimize(tc::verify(*vk, kPayload, sig_text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyFromText);

void BM_PointDecodeCheck(benchmark::State& state) {
  const tc::SigningKey key = tc::new_signing_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tc::ed25519_point_decodes(key.verifying_key().bytes()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointDecodeCheck);

}  // namespace

BENCHMARK_MAIN();
