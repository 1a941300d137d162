// Pushing into the sync server: the server-side latency of pushing one new change into realms of
// growing size (in all, and the part spent holding the repository lock), and the peak memory of
// the txq-serve program holding a pack at the byte limit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "server/root/manifest_leaves.h"
#include "server/root/realm_index.h"
#include "server/root/server_root.h"
#include "server/session/session.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace json = tessal_core::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "server_push_bench: %s failed\n", what);
    abort();
  }
}

// Makes a new directory on each call; removing it is up to the caller.
fs::path temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/txq-push-bench-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

// Made on first use and kept for the whole process, so the certificates and the key they are
// checked against belong to the same signer.
const crypto::SigningKey& pusher() {
  static const crypto::SigningKey key = crypto::new_signing_key();
  return key;
}

// The index keeps plaintexts apart: records 0 and 26 are both filled with the letter a, but one
// ends in 0 and the other in 26. The plaintext is therefore longer than `size` by the digits of
// the index.
std::string record_line(const sealing::SealingKey& sealing, std::size_t i, std::size_t size) {
  std::string plaintext(size, static_cast<char>('a' + i % 26));
  plaintext += std::to_string(i);
  auto record = sealing::seal_content(sealing::ContentKind::Content, plaintext, sealing,
                                      1700000000 + static_cast<std::int64_t>(i));
  check(record.ok(), "seal_content");
  auto line = json::to_compact(sealing::to_store_record(std::move(*record)));
  check(line.ok(), "record line");
  return std::move(*line);
}

// A root with repo-bench holding realm-bench of `records` sealed records, claimed and logged
// by nobody yet; removed at exit.
class PushRoot {
 public:
  explicit PushRoot(std::size_t records)
      : dir_(temp_dir()), sealing_{"realm-bench", 0, key_.span()} {
    std::ofstream(dir_ / "authz.json") << R"({"open":true})";
    std::ofstream(dir_ / "quota.json") << R"({"unlimited":true})";
    std::ofstream(dir_ / "claims.json") << R"({"realm-bench":"repo-bench"})";
    fs::path realm = dir_ / "repos/repo-bench/realms/realm-bench";
    fs::create_directories(realm);
    std::ofstream(realm / "realm.json")
        << R"({"realm_id":"realm-bench","kind":"private","created_at":1,"created_by":"k"})";
    // Local to the constructor, so the stream is flushed and closed before a caller can open the
    // realm through root().
    std::ofstream segment(realm / "segment.txqs", std::ios::binary);
    // Filler sizes run from 100 to 399 bytes and then start over: record 299 gets 399, record 300
    // gets 100 again.
    for (std::size_t i = 0; i < records; ++i)
      segment << record_line(sealing_, i, 100 + i % 300) << '\n';
  }
  ~PushRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  tessal_server::ServerRoot root() const { return tessal_server::ServerRoot(dir_); }
  // Bit 30 lifts the index far above those the constructor used: the first pushed line has index
  // 1073741824, while the largest realm here stops below 1000000. No pushed line repeats a
  // plaintext already in the realm.
  std::string next_line() { return record_line(sealing_, 1u << 30 | next_++, 200); }

 private:
  fs::path dir_;
  // Must stay above sealing_: members are initialised in the order they are declared, and sealing_
  // is built from this key's span.
  crypto::SymmetricKey key_ = crypto::random_key();
  sealing::SealingKey sealing_;
  std::size_t next_ = 0;
};

// One new change per iteration, through the server's own steps: the locked snapshot of
// push_realm, the frame's verification and the digests, the certificate's checks and the
// locked commit. The client's signing is left out of the time. The second argument is the form
// of the manifest digests: 0 flat (a client that does not announce the bucketed form), 1
// bucketed. The realm's index and leaves are made before the first timed push, as every push
// after a realm's first finds them.
void BM_PushOneNewChange(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count, and
  // both digest forms use the same sizes. Keeping the roots builds each realm once. Pushes from
  // earlier calls stay in the realm, and the counter behind next_line() lives on with it, so ids
  // stay new.
  static std::map<std::int64_t, std::unique_ptr<PushRoot>> roots;
  auto& slot = roots[state.range(0)];
  if (!slot) slot = std::make_unique<PushRoot>(static_cast<std::size_t>(state.range(0)));
  PushRoot& bench = *slot;
  tessal_server::ServerRoot root = bench.root();
  const auto form =
      state.range(1) == 1 ? tessal_sync::ManifestForm::kBuckets : tessal_sync::ManifestForm::kFlat;
  crypto::SigningKey server = crypto::new_signing_key();
  std::string pusher_key = crypto::encode(pusher().verifying_key().bytes());
  {
    // The braces end the life of this first snapshot before the timed loop begins.
    auto warm = tessal_server::snapshot_for_push(root, "repo-bench", "realm-bench", std::nullopt);
    check(warm.ok() && std::holds_alternative<tessal_server::RealmSnapshot>(*warm), "warm");
    const auto& held = *std::get<tessal_server::RealmSnapshot>(*warm).index;
    check(tessal_server::realm_digest(root, "repo-bench", "realm-bench", held, form).ok(),
          "warm digest");
  }
  double locked_total = 0;
  for (auto _ : state) {
    // Sealing and framing are the client's work and come before t0, so they are not timed.
    std::string line = bench.next_line();
    auto frame = tessal_sync::make_pack_frame(line);
    check(frame.ok(), "frame");

    auto t0 = Clock::now();
    auto snapshot =
        tessal_server::snapshot_for_push(root, "repo-bench", "realm-bench", std::nullopt);
    check(snapshot.ok() && std::holds_alternative<tessal_server::RealmSnapshot>(*snapshot),
          "snapshot");
    auto t1 = Clock::now();
    // Refers into the snapshot, which has to stay alive until the digests below are done.
    const auto& held = *std::get<tessal_server::RealmSnapshot>(*snapshot).index;
    auto verified = tessal_sync::verify_pack_frame(std::move(*frame), "realm-bench");
    check(verified.ok(), "verify frame");
    tessal_server::PendingPush push;
    push.realm_id = "realm-bench";
    push.form = form;
    std::string id(verified->record.id());
    // A repeated id would turn this into a push that adds nothing, and the timing would no longer
    // be of a new change.
    check(!held.find(id), "a new id");
    std::string_view adding[] = {id};
    // The flat form takes both digests from the index itself. The bucketed form reads the realm's
    // leaves, derives a second set with the new id, and hands that set on with the push.
    if (form == tessal_sync::ManifestForm::kFlat) {
      push.before_manifest_blake3 = held.manifest();
      push.after_manifest_blake3 = held.manifest_with(adding);
    } else {
      auto leaves = tessal_server::manifest_leaves(
          root.files(), root.realm_dir("repo-bench", "realm-bench"), held);
      check(leaves.has_value(), "leaves");
      auto after = tessal_server::leaves_with(held, *leaves, adding);
      check(after.has_value(), "leaves after");
      push.before_manifest_blake3 = tessal_sync::manifest_buckets_root(*leaves);
      // The root has to be taken before the next line moves the leaves into the push.
      push.after_manifest_blake3 = tessal_sync::manifest_buckets_root(*after);
      push.after_leaves = std::move(*after);
    }
    push.records.emplace_back(id);
    check(push.lines.add(std::move(verified->line)).ok(), "line");
    push.records_added = 1;
    push.realm_existed = true;
    auto t2 = Clock::now();
    auto cert = tessal_sync::sign_push_cert(pusher(), "repo-bench", "realm-bench",
                                            push.before_manifest_blake3, push.after_manifest_blake3,
                                            1, 1700000000, form);
    auto t3 = Clock::now();
    // Must come before the commit, which moves the push away.
    check(tessal_server::validate_cert(cert, "repo-bench", push, pusher_key).ok(), "cert");
    auto t4 = Clock::now();
    auto head = tessal_server::commit_push(root, "repo-bench", server, std::move(push), cert);
    check(head.ok() && std::holds_alternative<tessal_sync::SignedLogHead>(*head), "commit");
    auto t5 = Clock::now();
    // Signing, from t2 to t3, is in neither sum. With stamps t0 to t5 at 0, 2, 5, 9, 10 and 14 ms,
    // the total is 5 + 5 = 10 ms and the locked part is 2 + 4 = 6 ms.
    std::chrono::duration<double> total = (t2 - t0) + (t5 - t3);
    std::chrono::duration<double> locked = (t1 - t0) + (t5 - t4);
    locked_total += locked.count();
    // Takes the place of the library's own clock, which is why the registrations below ask for
    // UseManualTime.
    state.SetIterationTime(total.count());
  }
  // The mean per push: 0.05 seconds locked over 20 iterations shows as 2.5.
  state.counters["locked_ms"] =
      benchmark::Counter(locked_total * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PushOneNewChange)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The count is fixed for the largest realm, so the library does not search for one.
BENCHMARK(BM_PushOneNewChange)
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Without the variable, a bench at /b/bench/server_push_bench looks for /b/src/txq-serve.
std::string serve_program() {
  if (const char* v = getenv("TXQ_SERVE_BIN")) return v;
  // The bench's build tree: bench/server_push_bench, and txq-serve beside txq in src/.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/txq-serve")
      .native();
}

// VmHWM is the kernel's high-water mark of resident memory, in KiB. The process must not have been
// waited for yet, since its /proc entry is gone after that. An unreadable file or a missing field
// gives 0.
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// The real program receiving a pack of distinct records whose frame lines add up to just under
// 2^30 bytes; its peak resident memory once the receipt is written, while it holds the pack.
void BM_PackAtByteLimitPeakRss(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dir = temp_dir();
    std::ofstream(dir / "authz.json") << R"({"open":true})";
    std::ofstream(dir / "quota.json") << R"({"unlimited":true})";
    txq::platform::SpawnOptions o;
    o.argv = {serve_program(), "--root", dir.native(), "repo-bench"};
    o.stdin_mode = txq::platform::Stdio::kPipe;
    o.stdout_mode = txq::platform::Stdio::kPipe;
    auto child = txq::platform::spawn(o);
    check(child.ok(), "spawn txq-serve");
    tessal_server::LineReader in(child->stdout_fd());
    int out = child->stdin_fd();
    std::string reply;
    // Each message is one line of JSON, so the newline added here is what ends it.
    auto send = [&](const std::string& l) {
      check(txq::platform::write_all(out, l + "\n").ok(), "send");
    };
    auto recv = [&] { check(*in.read_line_limited(reply, std::size_t(1) << 30), "recv"); };
    // The opening runs in step: hello, auth and push request each wait for a reply, and the auth
    // signs the challenge and remote key from the server's hello. The pack that follows is sent
    // without reading until its end line.
    send(R"({"proto":"txq-sync/2","repo":"repo-bench","caps":[],"nonce":"n"})");
    recv();
    auto hello = json::from_str<tessal_sync::ServerHello>(reply);
    check(hello.ok(), "hello");
    auto auth =
        tessal_sync::sign_client_auth(pusher(), hello->challenge, "repo-bench", hello->remote_key);
    send(*json::to_compact(tessal_sync::Request(tessal_sync::request::Auth{auth})));
    recv();
    tessal_sync::RealmIntro intro;
    intro.realm_id = "realm-big";
    intro.kind = tessal_core::model::RealmKind::Private;
    intro.created_by = "k";
    send(*json::to_compact(
        tessal_sync::Request(tessal_sync::request::PushRealm{"realm-big", intro, std::nullopt})));
    recv();
    crypto::SymmetricKey key = crypto::random_key();
    sealing::SealingKey sealing{"realm-big", 0, key.span()};
    // Frames of about 1.8 MB: count them first from one sample.
    std::size_t record_size = 1 << 20;
    std::string sample =
        *json::to_compact(*tessal_sync::make_pack_frame(record_line(sealing, 0, record_size)));
    // The sample has index 0, and later indices have more digits, so 64 spare bytes per frame
    // leave room for that growth and the newline. At 1,800,000 bytes a sample this gives 596
    // frames, and rounding down keeps the sum under the limit.
    std::uint64_t frames = (std::uint64_t(1) << 30) / (sample.size() + 64);
    send(R"({"pack":"txq-pack/1","records":)" + std::to_string(frames) + "}");
    for (std::uint64_t i = 0; i < frames; ++i) {
      // Builds and sends one frame at a time, so the bench itself does not hold the whole pack.
      send(*json::to_compact(*tessal_sync::make_pack_frame(record_line(sealing, i, record_size))));
    }
    send(R"({"end":true,"sent":)" + std::to_string(frames) + "}");
    recv();
    // Another kind of reply, such as an error, lacks this field and stops the run before a memory
    // figure is reported.
    check(reply.find("records_added") != std::string::npos, "receipt");
    // Read while the child's input is still open and before it is waited for, so its /proc entry
    // still exists.
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib(child->pid())) / 1024;
    state.counters["frames"] = static_cast<double>(frames);
    (void)child->take_stdin();
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
// One pass is enough, as the result of interest is the memory counter and not the time.
BENCHMARK(BM_PackAtByteLimitPeakRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
