// Builds a long history quickly for the command benchmarks: opens the repository at ROOT and
// records changes FROM..TO-1 in-process through the same recording function `txq record` uses,
// one small file edited per change, each with its own message.
//   make_history ROOT FROM TO [FILES [REALM]]
// The changes go to REALM (a realm name or id, default "public"). Change 0 puts FILES (default
// 100) files; change i > 0 writes version i of file i % FILES. The bytes of every version are
// those of `history_version` below; the benchmark script feeds git the same ones. Before the last
// ten changes the program waits for the clock to pass a second, so `log --since` of that second
// lists exactly the newest ten. Continuing an existing history (FROM > 0) adds to it; the same
// pause comes before its own last ten.
// At the end the working tree holds the newest version of every file (and its base says so, as
// after `txq record`), and the program prints lines of `key=value` on standard output:
//   since=<the first second of the newest ten>
//   newest=<id of the last change>
//   change.<i>=<id>   for i = 0 (when FROM is 0), TO / 10 (a change well back in the history)
//                     and TO - 1
//   seconds=<time spent recording>
// Progress goes to standard error.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/clock.h"
#include "repo/workspace/base.h"

namespace {

namespace fs = std::filesystem;
using txq::bench::check;
using txq::bench::must;

std::string history_path(int file) {
  char name[32];
  std::snprintf(name, sizeof name, "hist/f%03d.txt", file);
  return name;
}

std::string history_version(int file, int version) {
  return "file " + std::to_string(file) + " version " + std::to_string(version) + "\n";
}

long parse_count(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 100'000'000) {
    std::fprintf(stderr, "make_history: %s must be a count, not '%s'\n", what, text);
    std::exit(2);
  }
  return value;
}

// Waits until the clock the recorder stamps changes with has moved past the current second.
std::int64_t next_second() {
  const std::int64_t start = tessal_core::crypto::now_unix();
  while (tessal_core::crypto::now_unix() <= start) ::usleep(20'000);
  return tessal_core::crypto::now_unix();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: make_history ROOT FROM TO [FILES [REALM]]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int from = static_cast<int>(parse_count(argv[2], "FROM"));
  const int to = static_cast<int>(parse_count(argv[3], "TO"));
  const int files = argc >= 5 ? static_cast<int>(parse_count(argv[4], "FILES")) : 100;
  const char* realm_name = argc == 6 ? argv[5] : "public";
  if (to <= from || files < 1) {
    std::fprintf(stderr, "make_history: needs FROM < TO and at least one file\n");
    return 2;
  }

  const txq::repo::Repository repo = must(txq::repo::Repository::open(root), "open repository");
  const auto realm = must(txq::repo::resolve_realm(repo, realm_name), "the realm");
  const int pause_before = to - 10;
  const int keep_id_of = to / 10;
  std::int64_t since = 0;
  std::string newest;
  std::vector<std::pair<int, std::string>> kept;
  const auto started = std::chrono::steady_clock::now();
  auto last_report = started;

  for (int i = from; i < to; ++i) {
    if (i == pause_before || (i == from && pause_before < from)) since = next_second();
    std::vector<txq::repo::PendingOp> ops;
    if (i == 0) {
      for (int f = 0; f < files; ++f) {
        txq::repo::PendingFile put;
        put.path = history_path(f);
        const std::string text = history_version(f, 0);
        put.bytes.assign(text.begin(), text.end());
        ops.emplace_back(std::move(put));
      }
    } else {
      txq::repo::PendingFile put;
      put.path = history_path(i % files);
      const std::string text = history_version(i % files, i);
      put.bytes.assign(text.begin(), text.end());
      ops.emplace_back(std::move(put));
    }
    const std::string message = "change " + std::to_string(i);
    auto lock = must(repo.lock_store(), "lock");
    const auto envelope =
        must(txq::repo::record_pending_ops(repo, lock, ops, realm, message), "record");
    newest = envelope.id;
    if (i == 0 || i == keep_id_of || i == to - 1) kept.emplace_back(i, envelope.id);

    const auto now = std::chrono::steady_clock::now();
    if (now - last_report > std::chrono::seconds(10)) {
      last_report = now;
      const double spent = std::chrono::duration<double>(now - started).count();
      std::fprintf(stderr, "make_history: %d of %d changes, %.0f s\n", i + 1 - from, to - from,
                   spent);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The working tree holds the newest version of each file (file f was last written by the
  // greatest i < to with i % files == f, or by change 0).
  for (int f = 0; f < files; ++f) {
    int last = to - 1 - ((to - 1 - f) % files + files) % files;
    if (last < 0) last = 0;
    const fs::path target = root / history_path(f);
    fs::create_directories(target.parent_path());
    check(txq::platform::write_atomic(target, history_version(f, last), {0644, false}).ok(),
          "write working file");
  }
  // The tree now holds what the log holds: its base says so, as a recording's would, so that the
  // next `txq record` here continues from the newest change instead of from an older base.
  {
    auto lock = must(repo.lock_store(), "lock");
    check(txq::repo::write_fresh_base(repo, lock, repo.view_or_default(std::nullopt)).ok(),
          "write the working tree's base");
  }

  std::printf("since=%lld\nnewest=%s\n", static_cast<long long>(since), newest.c_str());
  for (const auto& [i, id] : kept) std::printf("change.%d=%s\n", i, id.c_str());
  std::printf("seconds=%.3f\n", seconds);
  return 0;
}
