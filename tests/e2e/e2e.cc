/*
 * Runs programs for the tests in throwaway directories and hands back what they printed and their
 * exit code. A test makes a TempDir, fills it with write_file, and calls txq, which puts the built
 * binary in front of the arguments and goes through run. The process id in each directory's name
 * links the constructor to the sweep, so both must keep the same name layout.
 */
#include "e2e.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace txq::e2e {

namespace {

constexpr std::string_view kTempPrefix = "txq-e2e-";

}  // namespace

std::size_t sweep_dead_test_dirs(const fs::path& parent) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
    // For "txq-e2e-4711-aB3xYz" the rest is "4711-aB3xYz", the dash is at 4 and the pid parses as
    // 4711.
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The number must reach right up to the dash, so "12x-" is passed over. Zero and negative
    // values would make kill address process groups instead of one process.
    if (failed != std::errc() || end != rest.data() + dash || pid <= 0) continue;
    // Signal 0 only probes. ESRCH alone proves the process is gone; EPERM means it lives under
    // another user, so its directory stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    // On an error remove_all returns the largest count, which is above zero too, hence the second
    // test.
    if (fs::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

TempDir::TempDir() {
  // A test process that crashed never ran its destructors: the first directory of each run
  // removes what such processes left (their pid is in the name, and no longer alive).
  static const std::size_t swept = sweep_dead_test_dirs(fs::temp_directory_path());
  (void)swept;
  std::string tmpl = (fs::temp_directory_path() /
                      (std::string(kTempPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                         .string();
  // mkdtemp replaces the X's inside tmpl itself, so the next use of tmpl sees the real name.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

Result run(const fs::path& cwd, const std::vector<std::string>& argv, const Env& env,
           const std::string& input) {
  // A child may exit before it has read all its input (a command refused before it reads): the
  // write then fails with EPIPE, which the feeding loop handles, instead of killing the test
  // process by SIGPIPE. The children get the default disposition back when they start.
  static const bool sigpipe_ignored = txq::platform::ignore_sigpipe().ok();
  if (!sigpipe_ignored) ADD_FAILURE() << "cannot ignore SIGPIPE";
  txq::platform::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = txq::platform::Stdio::kPipe;
  o.stdout_mode = txq::platform::Stdio::kPipe;
  o.stderr_mode = txq::platform::Stdio::kPipe;
  o.cwd = cwd.string();
  o.env = {{"HOME", cwd.string()},
           {"NO_COLOR", std::nullopt},
           {"TERM", std::nullopt},
           {"GIT_AUTHOR_NAME", "Ann Example"},
           {"GIT_AUTHOR_EMAIL", "ann@example.org"},
           {"TXQ_EXTERNAL_DIFF", std::nullopt}};
  // These follow the defaults, so a caller naming TXQ_EXTERNAL_DIFF leaves two entries for it, the
  // default first.
  for (const auto& e : env) o.env.push_back(e);
  auto out = txq::platform::run(o, input);
  Result r;
  if (!out.ok()) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << out.error().message();
    // The status is still -1 here, so a caller expecting 0 fails as well.
    return r;
  }
  r.out = std::move(out->out);
  r.err = std::move(out->err);
  r.status = out->status.code;
  return r;
}

Result txq(const fs::path& cwd, const std::vector<std::string>& args, const Env& env,
           const std::string& input) {
  std::vector<std::string> argv{TXQ_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(cwd, argv, env, input);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": the final line end adds no empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::vector<std::string> killed_at(const std::string& syscall, int n, const std::string& program,
                                   const std::vector<std::string>& args) {
  // Leak detection is switched off because LeakSanitizer does not work under ptrace, which strace
  // uses.
  std::vector<std::string> argv = {
      "env",    "ASAN_OPTIONS=detect_leaks=0",
      "strace", "-qq",
      "-o",     "/dev/null",
      "-e",     "trace=" + syscall,
      "-e",     "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n),
      program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A missing file and an empty one both come back as an empty string.
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace txq::e2e
