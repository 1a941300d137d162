// A small program the platform tests run under fault injection (strace) or on a pseudo-terminal:
//   platform_test_helper atomic PATH TEXT          write_atomic, durable
//   platform_test_helper atomic-secret PATH TEXT   write_atomic with the secret file mode
//   platform_test_helper atomic-cache PATH TEXT    write_atomic without flushes
//   platform_test_helper append PATH TEXT          append_durable
//   platform_test_helper prompt                    prompt_hidden, then reports the result and
//                                                  whether echo is back on
//   platform_test_helper secret set|get|forget SERVICE ACCOUNT [SECRET]
//                                                  the secret store; get prints the secret or
//                                                  exits 3, forget prints true or false
// On failure it prints the error's message and causes, one per line, on stderr and exits 1.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/secret_store.h"
#include "platform/terminal.h"

namespace {

using txq::platform::Error;

int report(const Error& e) {
  std::string text = e.message() + "\n";
  for (const auto& cause : e.causes()) text += "caused by: " + cause + "\n";
  (void)txq::platform::write_all(STDERR_FILENO, text);
  return 1;
}

int prompt() {
  auto secret = txq::platform::prompt_hidden("Passphrase: ");
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  termios t;
  bool echo = tty >= 0 && ::tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0;
  std::string out = secret.ok() ? "got=[" + std::string(secret->view()) + "]"
                                : "error=[" + secret.error().message() + "]";
  out += echo ? " echo=on\n" : " echo=off\n";
  (void)txq::platform::write_all(STDOUT_FILENO, out);
  return secret.ok() ? 0 : 1;
}

int secret(int argc, char** argv) {
  namespace pp = txq::passphrase;
  const std::string_view op = argv[2];
  if (op == "set" && argc == 6) {
    txq::platform::Status st = pp::secret_store(argv[3], argv[4], argv[5]);
    return st.ok() ? 0 : report(st.error());
  }
  if (op == "get" && argc == 5) {
    std::optional<txq::passphrase::SecretString> found = pp::secret_lookup(argv[3], argv[4]);
    if (!found) return 3;
    (void)txq::platform::write_all(STDOUT_FILENO, std::string(found->view()) + "\n");
    return 0;
  }
  if (op == "forget" && argc == 5) {
    txq::platform::Result<bool> removed = pp::secret_forget(argv[3], argv[4]);
    if (!removed.ok()) return report(removed.error());
    (void)txq::platform::write_all(STDOUT_FILENO, *removed ? "true\n" : "false\n");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "prompt") return prompt();
  if (argc >= 3 && std::string_view(argv[1]) == "secret") return secret(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s atomic|atomic-secret|atomic-cache|append PATH TEXT\n", argv[0]);
    return 2;
  }
  std::string_view mode = argv[1];
  std::filesystem::path path = argv[2];
  std::string_view text = argv[3];
  txq::platform::Status st;
  if (mode == "atomic") {
    st = txq::platform::write_atomic(path, text);
  } else if (mode == "atomic-secret") {
    st = txq::platform::write_atomic(path, text, {txq::platform::kSecretFileMode, true});
  } else if (mode == "atomic-cache") {
    st = txq::platform::write_atomic_cache(path, text);
  } else if (mode == "append") {
    st = txq::platform::append_durable(path, text);
  } else {
    return 2;
  }
  return st.ok() ? 0 : report(st.error());
}
