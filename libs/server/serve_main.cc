// txq-serve: the sync server. One session over standard input and output, or a fork.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/session/session.h"

int main(int argc, char** argv) {
  // A client that goes away must end the session with an error, not kill it mid-commit.
  (void)txq::platform::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> env_root;
  if (const char* v = std::getenv("TXQ_SERVE_ROOT")) env_root = std::string(v);
  tessal_core::Status result = tessal_server::run_main(args, env_root);
  if (result.ok()) return 0;
  const tessal_core::Error& e = result.error();
  std::string line = "error: " + e.message();
  for (const std::string& cause : e.causes()) line += ": " + cause;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
