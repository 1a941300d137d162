#include "platform/process.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "platform/terminal.h"
#include "platform/testing/test_util.h"

namespace txq::platform {
namespace {

using ::testing::HasSubstr;
using testing::run_captured;

// Our programs run with SIGPIPE ignored; so do these tests.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(ignore_sigpipe().ok()); }
};
[[maybe_unused]] auto* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    int code;
    int signal;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, true, "exit status 0"},
      {"exit 3", 3, 0, false, "exit status 3"},
      {"exit 255", 255, 0, false, "exit status 255"},
      {"kill -9 $$", -1, SIGKILL, false, "killed by signal 9"},
      {"kill -TERM $$", -1, SIGTERM, false, "killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Output out = run_captured({"sh", "-c", c.script});
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.signal, c.signal);
    EXPECT_EQ(out.status.success(), c.success);
    EXPECT_EQ(out.status.describe(), c.text);
  }
}

TEST(Process, LargeOutputOnBothStreamsAndLargeInput) {
  // Each stream carries far more than a pipe holds, interleaved, while 4 MiB of input is fed:
  // reading one stream to its end before the other, or writing all input before reading, would
  // deadlock.
  std::string input(4 << 20, 'i');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  Output out =
      run_captured({"sh", "-c",
                    "for i in 1 2 3 4 5 6 7 8; do head -c 262144 /dev/zero | tr '\\0' e >&2;"
                    " head -c 262144 /dev/zero | tr '\\0' o; done; cat"},
                   input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.err, std::string(8 * 262144, 'e'));
  ASSERT_EQ(out.out.size(), 8 * 262144 + input.size());
  EXPECT_EQ(out.out.substr(0, 8 * 262144), std::string(8 * 262144, 'o'));
  EXPECT_TRUE(out.out.substr(8 * 262144) == input);
}

TEST(Process, ChildThatStopsReadingEarlyIsNotAnError) {
  std::string input(1 << 22, 'x');
  Output out = run_captured({"head", "-c", "10"}, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, std::string(10, 'x'));
}

TEST(Process, ChildGetsDefaultSigpipeAndEmptySignalMask) {
  // We ignore SIGPIPE and block SIGUSR1 here; the child must start clean of both.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Output out = run_captured({"cat", "/proc/self/status"});
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(out.status.success());

  auto mask_of = [&](const std::string& key) -> unsigned long long {
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(key + ":"))
        return std::strtoull(line.c_str() + key.size() + 1, nullptr, 16);
    }
    ADD_FAILURE() << key << " missing";
    return ~0ull;
  };
  EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask_of("SigBlk"), 0u);
}

TEST(Process, EnvironmentOverrides) {
  setenv("TXQ_PLATFORM_TEST_KEEP", "kept", 1);
  setenv("TXQ_PLATFORM_TEST_DROP", "dropped", 1);
  SpawnOptions o;
  o.argv = {"env"};
  o.stdout_mode = Stdio::kPipe;
  o.env = {{"TXQ_PLATFORM_TEST_DROP", std::nullopt},
           {"TXQ_PLATFORM_TEST_NEW", "a=b"},
           {"TXQ_PLATFORM_TEST_NEW", "second"},
           {"TXQ_PLATFORM_TEST_KEEP", std::nullopt},
           {"TXQ_PLATFORM_TEST_KEEP", "again"}};
  auto out = run(o);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out->out, HasSubstr("\nTXQ_PLATFORM_TEST_NEW=second\n"));
  EXPECT_THAT(out->out, HasSubstr("TXQ_PLATFORM_TEST_KEEP=again\n"));
  EXPECT_THAT(out->out, ::testing::Not(HasSubstr("TXQ_PLATFORM_TEST_DROP")));
  EXPECT_THAT(out->out, ::testing::Not(HasSubstr("a=b")));
  EXPECT_THAT(out->out, HasSubstr("PATH="));

  // From an empty environment only the overrides remain; the program is found through our PATH.
  o.clear_env = true;
  o.env = {{"ONLY", "this"}};
  out = run(o);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "ONLY=this\n");
  unsetenv("TXQ_PLATFORM_TEST_KEEP");
  unsetenv("TXQ_PLATFORM_TEST_DROP");
}

TEST(Process, PassphrasesAreNotInheritedButMayBePassedOn) {
  setenv("TXQ_KEYCHAIN_PASSPHRASE", "ssh secret", 1);
  setenv("TXQ_BACKUP_PASSPHRASE", "backup secret", 1);
  SpawnOptions o;
  o.argv = {"env"};
  o.stdout_mode = Stdio::kPipe;
  auto out = run(o);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out->out, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(out->out, HasSubstr("PATH="));

  o.env = {{"TXQ_BACKUP_PASSPHRASE", "handed on"}};
  out = run(o);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out->out, HasSubstr("TXQ_BACKUP_PASSPHRASE=handed on\n"));
  EXPECT_THAT(out->out, ::testing::Not(HasSubstr("ssh secret")));
  unsetenv("TXQ_KEYCHAIN_PASSPHRASE");
  unsetenv("TXQ_BACKUP_PASSPHRASE");
}

TEST(Process, ProgramThatCannotStart) {
  SpawnOptions o;
  o.argv = {"txq-no-such-program-anywhere"};
  auto r = spawn(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().os_errno(), ENOENT);

  o.argv.clear();
  EXPECT_FALSE(spawn(o).ok());
}

TEST(Process, StreamsNotPiped) {
  // /dev/null as input: cat sees end of input at once.
  SpawnOptions o;
  o.argv = {"cat"};
  o.stdin_mode = Stdio::kNull;
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kNull;
  auto out = run(o);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "");
  EXPECT_TRUE(out->status.success());

  // Input for a child whose stdin is not ours to write.
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  auto refused = child->communicate("data");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the child's standard input is not a pipe");
}

TEST(Process, LineByLineConversation) {
  // The way a session talks to a server child: one line out, one line back, end by closing.
  SpawnOptions o;
  o.argv = {"sh", "-c", "while read -r line; do echo \"got $line\"; done; echo bye"};
  o.stdin_mode = Stdio::kPipe;
  o.stdout_mode = Stdio::kPipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  for (const char* msg : {"hello", "world"}) {
    ASSERT_TRUE(write_all(child->stdin_fd(), std::string(msg) + "\n").ok());
    auto line = read_line(child->stdout_fd());
    ASSERT_TRUE(line.ok() && line->has_value());
    EXPECT_EQ(**line, std::string("got ") + msg);
  }
  child->take_stdin().reset();
  auto rest = child->communicate();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->out, "bye\n");
  EXPECT_TRUE(rest->status.success());
  EXPECT_TRUE(child->wait()->success());  // waiting again gives the same status
}

TEST(Process, ChildrenSeeOnlyTheirOwnStreams) {
  // A child started while another child's pipes are open must not hold any of them, or the first
  // child would never see the end of its input.
  SpawnOptions first_options;
  first_options.argv = {"cat"};
  first_options.stdin_mode = Stdio::kPipe;
  first_options.stdout_mode = Stdio::kPipe;
  first_options.stderr_mode = Stdio::kPipe;
  auto first = spawn(first_options);
  ASSERT_TRUE(first.ok());

  Output listing = run_captured({"ls", "/proc/self/fd"});
  EXPECT_EQ(listing.out, "0\n1\n2\n3\n");  // 3 is ls's own handle on the directory

  auto rest = first->communicate("done");
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->out, "done");
}

TEST(Process, DestroyingAChildReapsIt) {
  pid_t pid;
  {
    SpawnOptions o;
    o.argv = {"sh", "-c", "read -r x; exit 0"};
    o.stdin_mode = Stdio::kPipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Destruction closes the child's input, which ends it, and then waits for it.
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // reaped, not a zombie
}

// A bounded wait gives up on a child that goes on, leaving it to the caller, and reaps one that
// ends within the bound; once reaped, the status stays.
TEST(Process, WaitingForAtMostAWhile) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read -r x; exit 4"};
  o.stdin_mode = Stdio::kPipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  auto still = child->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  UniqueFd input = child->take_stdin();
  input.reset();
  auto ended = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->code, 4);
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(0)).value()->code, 4);
  EXPECT_EQ(child->wait().value().code, 4);
}

}  // namespace
}  // namespace txq::platform

namespace txq::platform {
namespace {

TEST(Process, WorkingDirectory) {
  SpawnOptions o;
  o.argv = {"pwd"};
  o.stdout_mode = Stdio::kPipe;
  o.cwd = "/usr";
  auto out = run(o);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "/usr\n");
  o.cwd = "/nonexistent-dir-for-test";
  EXPECT_FALSE(run(o).ok());
}

}  // namespace
}  // namespace txq::platform
