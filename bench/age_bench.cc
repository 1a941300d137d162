// The age engine: encrypting and decrypting 1 MiB and 100 MiB payloads to an X25519 recipient,
// the same files through Debian's age command for comparison, and the unwrap of one X25519 and
// one ssh-ed25519 stanza (the work of opening a keychain with a device or SSH key).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/crypto/random.h"
#include "crypto/age.h"
#include "crypto/age_recipients.h"
#include "crypto/ssh_keys.h"

namespace cc = tessal_core::crypto;
namespace tc = txq::crypto;

namespace {

// Sizes the buffer before filling it, since random_bytes is handed the existing bytes to
// overwrite.
cc::Bytes random_buffer(std::size_t size) {
  cc::Bytes out(size);
  cc::random_bytes(out);
  return out;
}

// The function-local static is generated on the first call and reused for the life of the process.
// That shared identity is why a file encrypted to device().recipient() can be opened with the copy
// taken in BM_AgeDecrypt and with the key file CliFiles writes.
const tc::X25519Identity& device() {
  static const tc::X25519Identity id = tc::X25519Identity::generate();
  return id;
}

void BM_AgeEncrypt(benchmark::State& state) {
  const cc::Bytes plain = random_buffer(static_cast<std::size_t>(state.range(0)));
  // Kept as a named local because age_encrypt takes the recipient by address.
  tc::X25519Recipient recipient = device().recipient();
  for (auto _ : state) {
    auto file = tc::age_encrypt({&recipient}, plain);
    // A failure marks the run with the error's message, so it is not reported as a normal timing.
    if (!file.ok()) state.SkipWithError(file.error().message().c_str());
    benchmark::DoNotOptimize(file);
  }
  // Counts plaintext bytes: 10 iterations at 1 << 20 are reported as 10 MiB processed.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AgeEncrypt)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_AgeDecrypt(benchmark::State& state) {
  const cc::Bytes plain = random_buffer(static_cast<std::size_t>(state.range(0)));
  tc::X25519Recipient recipient = device().recipient();
  // Encrypted once, ahead of the loop, so the timing covers decryption alone and the iterations
  // read the same ciphertext.
  cc::Bytes file = *tc::age_encrypt({&recipient}, plain);
  tc::X25519Identity identity = device();
  for (auto _ : state) {
    auto out = tc::age_decrypt(file, {&identity});
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Uses the plaintext size, not file.size(), which keeps the rate comparable with BM_AgeEncrypt.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AgeDecrypt)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// A scratch directory with a payload, the device key and the payload encrypted by us.
struct CliFiles {
  std::filesystem::path dir;
  // Runs during benchmark setup, before the timed loop, so key generation, encryption and file
  // writing stay out of the figures.
  explicit CliFiles(std::size_t size) {
    std::string pattern = "/tmp/txq-age-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a std::string
    // and not a literal.
    dir = mkdtemp(pattern.data());
    cc::Bytes plain = random_buffer(size);
    write(dir / "plain", plain);
    // Copies the characters within this one expression, before anything temporary that text()
    // returns is gone.
    std::string key(device().text().view());
    write(dir / "key", key + "\n");
    tc::X25519Recipient recipient = device().recipient();
    write(dir / "file.age", *tc::age_encrypt({&recipient}, plain));
  }
  // Takes the device key file away together with the payloads when the benchmark function returns.
  ~CliFiles() { std::filesystem::remove_all(dir); }
  static void write(const std::filesystem::path& p, cc::ByteView bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a command opens the file by name.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// The time of a call includes starting the shell and the age process as well as the work itself.
void run_or_skip(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_AgeCliEncrypt(benchmark::State& state) {
  CliFiles files(static_cast<std::size_t>(state.range(0)));
  // Output goes to /dev/null, so writing a result to disk is not part of the measurement.
  std::string command =
      "age -r " + device().recipient().text() + " -o /dev/null " + files.path("plain");
  for (auto _ : state) run_or_skip(state, command);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time is needed because the work happens in a child process, whose CPU time is not counted
// for this one. Without it the library would choose iteration counts and compute rates from the
// little CPU time spent waiting.
BENCHMARK(BM_AgeCliEncrypt)
    ->Arg(1 << 20)
    ->Arg(100 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AgeCliDecrypt(benchmark::State& state) {
  CliFiles files(static_cast<std::size_t>(state.range(0)));
  std::string command =
      "age -d -i " + files.path("key") + " -o /dev/null " + files.path("file.age");
  for (auto _ : state) run_or_skip(state, command);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AgeCliDecrypt)
    ->Arg(1 << 20)
    ->Arg(100 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AgeUnwrapX25519(benchmark::State& state) {
  tc::X25519Recipient recipient = device().recipient();
  // The payload is a few bytes because it is not decrypted in the loop; what is timed is
  // recovering the file's key from the header.
  cc::Bytes file = *tc::age_encrypt({&recipient}, "keychain");
  // Parsed once outside the loop, so header parsing is not counted in the unwrap.
  tc::AgeHeader header = *tc::age_read_header(file);
  tc::X25519Identity identity = device();
  for (auto _ : state) benchmark::DoNotOptimize(tc::age_unwrap(header, file, {&identity}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgeUnwrapX25519);

void BM_AgeUnwrapSshEd25519(benchmark::State& state) {
  // An unprotected key made by ssh-keygen.
  std::string pattern = "/tmp/txq-age-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern.data());
  std::string key = (dir / "id").string();
  // The empty -N passphrase keeps ssh-keygen from prompting, which would block the run.
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()) != 0) {
    state.SkipWithError("ssh-keygen failed");
    return;
  }
  std::ifstream priv(key), pub(key + ".pub");
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  std::string priv_text((std::istreambuf_iterator<char>(priv)), std::istreambuf_iterator<char>());
  std::string pub_text((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
  // Both key files are already in memory here, so the directory can go before the timing starts.
  std::filesystem::remove_all(dir);
  auto recipient = *tc::SshEd25519Recipient::parse(pub_text);
  cc::Bytes file = *tc::age_encrypt({&recipient}, "keychain");
  tc::AgeHeader header = *tc::age_read_header(file);
  auto identity = *tc::ssh_identity_from_text(priv_text, "id", nullptr);
  // identity keeps ownership; age_unwrap gets a raw pointer that is valid for the whole loop.
  for (auto _ : state) benchmark::DoNotOptimize(tc::age_unwrap(header, file, {identity.get()}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgeUnwrapSshEd25519);

}  // namespace

BENCHMARK_MAIN();
