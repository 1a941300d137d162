// txq-web: the web host. Serves one server root to browsers over plain HTTP, behind a reverse
// proxy that provides HTTPS and request deadlines.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/web/serve.h"

int main(int argc, char** argv) {
  // A browser that goes away mid-answer must not end the host.
  (void)txq::platform::ignore_sigpipe();
  txq::platform::grow_heaps_in_large_steps();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> env_root;
  if (const char* v = std::getenv("TXQ_SERVE_ROOT")) env_root = std::string(v);
  tessal_core::Status result = tessal_server::web::run_web_main(args, env_root);
  if (result.ok()) return 0;
  const tessal_core::Error& e = result.error();
  std::string line = "error: " + e.message();
  for (const std::string& cause : e.causes()) line += ": " + cause;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
