#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>

#include "platform/fd.h"

namespace txq::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

namespace {

// The terminal a prompt has silenced, for a signal that ends the process meanwhile: Ctrl-C at
// the prompt must not leave the user's shell without echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_prompt_fd = -1;
termios g_prompt_saved;

void restore_terminal_and_reraise(int sig) {
  const int saved_errno = errno;
  if (g_prompt_fd >= 0) {
    (void)::tcsetattr(g_prompt_fd, TCSANOW, &g_prompt_saved);
    (void)::write(g_prompt_fd, "\n", 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

// Puts the terminal's settings back when the prompt ends, however it ends: on return, and on a
// signal that would end the process (which skips destructors).
class TermiosRestorer {
 public:
  TermiosRestorer(int fd, const termios& saved) : fd_(fd), saved_(saved) {
    g_prompt_saved = saved;
    g_prompt_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      (void)::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
  }
  TermiosRestorer(const TermiosRestorer&) = delete;
  TermiosRestorer& operator=(const TermiosRestorer&) = delete;
  ~TermiosRestorer() {
    while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      (void)::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    g_prompt_fd = -1;
  }

 private:
  int fd_;
  termios saved_;
  struct sigaction previous_[std::size(kEndingSignals)];
};

}  // namespace

Result<tessal_core::crypto::SecretString> prompt_hidden_on(int tty_fd, std::string_view prompt) {
  termios saved;
  if (::tcgetattr(tty_fd, &saved) != 0) {
    return system_error(errno, "cannot prompt for a passphrase: the input is not a terminal");
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;  // line editing, so that the answer ends at the Enter key
  // Echo goes off before the prompt shows, so nothing typed after it is ever displayed; input
  // typed before the prompt is discarded rather than taken as the passphrase.
  int rc;
  do {
    rc = ::tcsetattr(tty_fd, TCSAFLUSH, &quiet);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_error(errno, "failed to turn off echo on the terminal");
  TermiosRestorer restore(tty_fd, saved);

  if (Status w = write_all(tty_fd, prompt); !w.ok()) {
    return std::move(w).error().context("failed to write the passphrase prompt to the terminal");
  }

  tessal_core::crypto::SecretString secret;
  secret.reserve(128);
  bool ended = false;
  while (!ended) {
    char c;
    ssize_t n = ::read(tty_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno, "failed to read the passphrase from the terminal");
    }
    if (n == 0) {
      if (secret.empty()) {
        return Error("no passphrase was entered: the terminal reached end of input");
      }
      ended = true;
    } else if (c == '\n') {
      ended = true;
    } else {
      secret.push_back(c);
    }
  }
  if (!secret.empty() && secret.view().back() == '\r') secret.pop_back();
  // The Enter key was not echoed; end the prompt's line ourselves.
  (void)write_all(tty_fd, "\n");
  return secret;
}

Result<tessal_core::crypto::SecretString> prompt_hidden(std::string_view prompt) {
  int raw;
  do {
    raw = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return system_error(errno, "cannot prompt for a passphrase: failed to open /dev/tty");
  }
  UniqueFd tty(raw);
  return prompt_hidden_on(tty.get(), prompt);
}

Result<std::optional<std::string>> read_line(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(c);
  }
}

bool is_yes_answer(std::string_view answer) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t begin = answer.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return false;
  size_t end = answer.find_last_not_of(kSpace);
  std::string word(answer.substr(begin, end - begin + 1));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

Result<bool> confirm(std::string_view question, int in_fd, int out_fd) {
  std::string ask(question);
  ask += " [y/N] ";
  if (Status w = write_all(out_fd, ask); !w.ok()) {
    return std::move(w).error().context("failed to write the question");
  }
  std::optional<std::string> line =
      TRY_CTX("failed to read the answer from standard input", read_line(in_fd));
  return line.has_value() && is_yes_answer(*line);
}

}  // namespace txq::platform
