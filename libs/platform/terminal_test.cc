#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fd.h"
#include "platform/testing/test_util.h"

namespace txq::platform {
namespace {

using ::testing::HasSubstr;

constexpr char kHelper[] = TXQ_PLATFORM_TEST_HELPER;

TEST(Terminal, YesAnswers) {
  for (const char* yes : {"y", "Y", "yes", "YES", "yEs", "  y  ", "\tyes\r", "yes\r"}) {
    EXPECT_TRUE(is_yes_answer(yes)) << yes;
  }
  for (const char* no : {"", " ", "n", "no", "ye", "yeah", "y e s", "yes!", "oui"}) {
    EXPECT_FALSE(is_yes_answer(no)) << no;
  }
}

struct PipePair {
  UniqueFd read, write;
  PipePair() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(Terminal, ConfirmAsksAndReadsOnlyOneLine) {
  struct Case {
    const char* input;
    bool yes;
  };
  const Case cases[] = {
      {"yes\nrest", true}, {" Y \n", true}, {"\nyes\n", false}, {"", false}, {"y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    PipePair in, out;
    ASSERT_TRUE(write_all(in.write.get(), c.input).ok());
    in.write.reset();
    auto answer = confirm("Import the history?", in.read.get(), out.write.get());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, c.yes);
    out.write.reset();
    std::string asked;
    ASSERT_TRUE(read_to_end(out.read.get(), asked).ok());
    EXPECT_EQ(asked, "Import the history? [y/N] ");
    // What follows the answer's line is left for whoever reads next.
    std::string rest;
    ASSERT_TRUE(read_to_end(in.read.get(), rest).ok());
    std::string input = c.input;
    EXPECT_EQ(rest,
              input.find('\n') == std::string::npos ? "" : input.substr(input.find('\n') + 1));
  }
}

TEST(Terminal, ReadLineEnds) {
  PipePair p;
  ASSERT_TRUE(write_all(p.write.get(), "one\r\n\nlast").ok());
  p.write.reset();
  EXPECT_EQ(**read_line(p.read.get()), "one\r");
  EXPECT_EQ(**read_line(p.read.get()), "");
  EXPECT_EQ(**read_line(p.read.get()), "last");
  EXPECT_FALSE(read_line(p.read.get())->has_value());
}

// ---- Hidden prompt on a pseudo-terminal --------------------------------------------------------

// Reads from the master side until text has appeared, or the other side is gone.
std::string read_until(int master, const std::string& text, std::string seen = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

class PromptOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    int m, s;
    ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master_.reset(m);
    slave_.reset(s);
    termios t;
    ASSERT_EQ(tcgetattr(slave_.get(), &t), 0);
    ASSERT_TRUE(t.c_lflag & ECHO);
    ASSERT_TRUE(is_terminal(slave_.get()));
  }

  bool echo_on() {
    termios t;
    EXPECT_EQ(tcgetattr(slave_.get(), &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // Runs the prompt on the slave while the "user" at the master waits for the prompt, then types.
  Result<tessal_core::crypto::SecretString> prompt_and_type(const char* type, std::string* screen) {
    std::thread user([&] {
      *screen = read_until(master_.get(), "Passphrase: ");
      (void)write_all(master_.get(), type);
    });
    auto r = prompt_hidden_on(slave_.get(), "Passphrase: ");
    user.join();
    if (r.ok()) *screen = read_until(master_.get(), "\n", *screen);
    return r;
  }

  UniqueFd master_, slave_;
};

// Ctrl-C (or a hangup, or kill) at the prompt ends the process without running destructors; the
// terminal must still get its echo back. The prompt runs in a child the signal ends.
TEST_F(PromptOnPty, ASignalThatEndsThePromptRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)prompt_hidden_on(slave_.get(), "Passphrase: ");
      _exit(0);
    }
    (void)read_until(master_.get(), "Passphrase: ");
    EXPECT_FALSE(echo_on()) << "the prompt is silent";
    ASSERT_EQ(kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the signal still ends it";
    EXPECT_TRUE(echo_on());
  }
}

TEST_F(PromptOnPty, ReadsWithoutEchoAndRestoresEcho) {
  std::string screen;
  auto r = prompt_and_type("s3cret pass\n", &screen);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "s3cret pass");
  EXPECT_EQ(screen, "Passphrase: \r\n");  // the typed text never shows
  EXPECT_TRUE(echo_on());
}

TEST_F(PromptOnPty, EmptyAnswerIsAnEmptyPassphrase) {
  std::string screen;
  auto r = prompt_and_type("\r", &screen);  // Enter sends a carriage return
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(echo_on());
}

TEST_F(PromptOnPty, EndOfInputIsAnErrorAndRestoresEcho) {
  std::string screen;
  auto r = prompt_and_type("\x04", &screen);  // Ctrl-D on an empty line
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no passphrase was entered: the terminal reached end of input");
  EXPECT_TRUE(echo_on());
}

TEST(Prompt, NotATerminal) {
  PipePair p;
  auto r = prompt_hidden_on(p.read.get(), "Passphrase: ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot prompt for a passphrase: the input is not a terminal");
  EXPECT_EQ(r.error().os_errno(), ENOTTY);
  EXPECT_FALSE(is_terminal(p.read.get()));
}

// Runs argv in a new session whose controlling terminal is a pseudo-terminal; once the prompt
// shows, types `typed` (if any). Returns everything the terminal displayed and the exit status.
struct PtyRun {
  std::string screen;
  int status = -1;
};

PtyRun run_on_pty(const std::vector<std::string>& args, const char* typed) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  PtyRun run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  UniqueFd m(master);
  run.screen = read_until(m.get(), "Passphrase: ");
  if (typed != nullptr) {
    EXPECT_TRUE(write_all(m.get(), typed).ok());
  }
  run.screen = read_until(m.get(), "<until the program ends>", run.screen);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The whole path through /dev/tty, in a program whose controlling terminal is a pseudo-terminal.
TEST(Prompt, ControllingTerminalOfAnotherProgram) {
  PtyRun run = run_on_pty({kHelper, "prompt"}, "hunter2\n");
  EXPECT_EQ(run.status, 0);
  // The typed passphrase shows only where the helper prints what it got.
  EXPECT_EQ(run.screen, "Passphrase: \r\ngot=[hunter2] echo=on\r\n");
}

TEST(Prompt, ReadErrorRestoresEcho) {
  if (!testing::have_program("strace")) GTEST_FAIL() << "strace is not installed";
  // Only reads of the terminal fail; the helper then reports whether echo came back.
  std::vector<std::string> argv = testing::strace_command();
  argv.insert(argv.end(), {"-o", "/dev/null", "-P", "/dev/tty", "-e", "inject=read:error=EIO",
                           kHelper, "prompt"});
  PtyRun run = run_on_pty(argv, nullptr);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.screen,
            "Passphrase: error=[failed to read the passphrase from the terminal] echo=on\r\n");
}

TEST(Prompt, NoControllingTerminal) {
  if (!testing::have_program("setsid")) GTEST_FAIL() << "setsid(1) from util-linux is missing";
  // A new session has no controlling terminal, so /dev/tty cannot be opened.
  Output out = testing::run_captured({"setsid", "-w", kHelper, "prompt"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "error=[cannot prompt for a passphrase: failed to open /dev/tty] echo=off\n");
}

}  // namespace
}  // namespace txq::platform
