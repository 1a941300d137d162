// Throughput of the record library's primitives (BLAKE3 hashing, ChaCha20-Poly1305 sealing and
// opening, Ed25519 signing and verification) and of whole records: ids, sealing a change, and
// opening changes and content as reading history does.
#include <benchmark/benchmark.h>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"
#include "core/crypto/sodium_shared.h"
#include "core/encoding.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"

namespace tc = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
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

// The same opening by libsodium alone, which takes the texts a process meets first: how far it
// falls behind OpenSSL decides how long a process stays with it.
void BM_OpenBySodium(benchmark::State& state) {
  const tc::SymmetricKey key = tc::random_key();
  std::array<std::uint8_t, tc::kNonceLength> nonce{};
  const tc::Bytes data = random_buffer(static_cast<std::size_t>(state.range(0)));
  tc::Bytes sealed(data.size() + tc::kTagLength);
  (void)tc::sodium_chacha20poly1305_seal_to(key, nonce, tc::ByteView(), data, sealed.data());
  tc::Bytes out(data.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tc::sodium_chacha20poly1305_open_to(key, nonce, tc::ByteView(), sealed, out.data()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenBySodium)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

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

// A realm key set of one generation, as the openers take it.
tessal_core::model::ChangePlaintext change_of(int ops) {
  tessal_core::model::ChangePlaintext p;
  p.message = "a change of some files";
  p.recorded_at = 1700000000;
  p.parents = std::vector<std::string>{std::string(68, 'p')};
  for (int i = 0; i < ops; ++i) {
    p.ops.push_back(tessal_core::model::PutFile{"src/file" + std::to_string(i) + ".cc",
                                                std::string(68, 'c'), std::string(64, 'h'), 1234,
                                                false, std::nullopt});
  }
  return p;
}

// The id of a content record whose ciphertext is as long as the argument: verification and sync
// derive it for every record they receive.
void BM_ContentRecordId(benchmark::State& state) {
  const std::string ciphertext =
      tc::encode(random_buffer(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sealing::content_record_id("realm-x", "AAAAAAAAAAAAAAAA", ciphertext, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ciphertext.size()));
}
BENCHMARK(BM_ContentRecordId)->Arg(64)->Arg(1 << 20);

void BM_SealChange(benchmark::State& state) {
  const auto keys = tessal_core::model::RealmKeys::single(tc::random_key());
  const tc::SigningKey author = tc::new_signing_key();
  const auto plaintext = change_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sealing::seal_change(plaintext, {"realm-x", 0, keys.sealing().key},
                                                  {author, "A", "a@x"}, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealChange)->Arg(1)->Arg(100);

// Verify, decrypt and read a change, as every log and verification run does per change.
void BM_OpenChange(benchmark::State& state) {
  const auto keys = tessal_core::model::RealmKeys::single(tc::random_key());
  const tc::SigningKey author = tc::new_signing_key();
  const auto sealed =
      sealing::seal_change(change_of(static_cast<int>(state.range(0))),
                           {"realm-x", 0, keys.sealing().key}, {author, "A", "a@x"}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(tessal_core::read::open_change(*sealed, keys));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenChange)->Arg(1)->Arg(100);

// Decrypt and inflate a deflated file version of 1 MiB of source-like text.
void BM_OpenDeflatedContent(benchmark::State& state) {
  const auto keys = tessal_core::model::RealmKeys::single(tc::random_key());
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += "  int value_" + std::to_string(i % 977) + " = compute(" + std::to_string(i) + ");\n";
  }
  const auto record =
      sealing::seal_content(sealing::ContentKind::ContentDeflate,
                            tessal_core::encoding::compress_content(tc::ByteView(text).span()),
                            {"realm-x", 0, keys.sealing().key}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(tessal_core::read::open_content(*record, keys));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_OpenDeflatedContent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
