// Helpers of the end-to-end tests: run the built programs in a temporary directory and capture
// what they print.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace txq::e2e {

namespace fs = std::filesystem;

struct Result {
  std::string out;
  std::string err;
  int status = -1;
};

// Removes the directories under `parent` that test processes no longer alive made (named
// "txq-e2e-<pid>-..."); the number removed.
std::size_t sweep_dead_test_dirs(const fs::path& parent);

// A fresh temporary directory, removed with everything in it at the end of the test (or by a
// later run's sweep when the test process died first).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `txq args...` in `cwd` with a quiet, predictable environment (HOME inside the test's
// directory, no colour settings, an author identity) plus `env`, feeding `input` on stdin.
Result txq(const fs::path& cwd, const std::vector<std::string>& args, const Env& env = {},
           const std::string& input = "");

// Runs any program the same way.
Result run(const fs::path& cwd, const std::vector<std::string>& argv, const Env& env = {},
           const std::string& input = "");

// The kill points of one system call: every one with TXQ_FULL_KILL_SWEEP, else a spread that
// doubles (1, 2, 4, 8, ...) so that early, middle and late calls are all hit.
inline bool full_sweep() {
  const char* full = std::getenv("TXQ_FULL_KILL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}
inline int next_kill_point(int n) {
  if (full_sweep()) return n + 1;
  return n < 2 ? n + 1 : n * 2;
}

// The command run under strace, killed at the n-th call of `syscall` of the traced process itself
// (its children run untraced).
std::vector<std::string> killed_at(const std::string& syscall, int n, const std::string& program,
                                   const std::vector<std::string>& args);

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// The lines of a text, without their line ends; and lines joined, each ended.
std::vector<std::string> lines_of(const std::string& text);
std::string joined(const std::vector<std::string>& lines);

}  // namespace txq::e2e
