#include "e2e.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace txq::e2e {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "txq-e2e-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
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
  for (const auto& e : env) o.env.push_back(e);
  auto out = txq::platform::run(o, input);
  Result r;
  if (!out.ok()) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << out.error().message();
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

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace txq::e2e
