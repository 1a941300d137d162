// txq-serve reached the way clients reach a remote: through a real OpenSSH server on loopback,
// started by the test with throw-away host and user keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/testing/test_util.h"
#include "server/testing/serve_driver.h"

namespace tessal_server {
namespace {

namespace sync = tessal_sync;
using testing::Finished;
using testing::ServeSession;

constexpr const char* kSshd = "/usr/sbin/sshd";

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << "openssh-server is not installed";
    if (!txq::platform::testing::have_program("ssh")) GTEST_SKIP() << "ssh is not installed";
    // sshd run by root insists on its privilege separation directory.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    fs::path d = scratch_.path();
    for (const char* name : {"host_key", "user_key"}) {
      auto made = txq::platform::testing::run_captured(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / name).native()});
      ASSERT_EQ(made.status.code, 0) << made.err;
    }
    fs::copy_file(d / "user_key.pub", d / "authorized_keys");
    fs::permissions(d / "authorized_keys", fs::perms(0600));
    port_ = free_port();
    ASSERT_GT(port_, 0);
    std::ofstream(d / "sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host_key").native()
        << "\nAuthorizedKeysFile " << (d / "authorized_keys").native()
        << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
           "LogLevel ERROR\n";
    txq::platform::SpawnOptions o;
    o.argv = {kSshd, "-D", "-e", "-f", (d / "sshd_config").native()};
    o.stdin_mode = txq::platform::Stdio::kNull;
    o.stdout_mode = txq::platform::Stdio::kNull;
    o.stderr_mode = txq::platform::Stdio::kNull;
    auto started = txq::platform::spawn(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    sshd_.emplace(std::move(*started));
    for (int i = 0; i < 100 && !port_open(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(port_open(port_)) << "sshd did not start listening";
    testing::open_root(root());
  }
  void TearDown() override {
    if (sshd_) (void)sshd_->kill(SIGTERM);
  }

  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> ssh() const {
    return {"ssh",
            "-i",
            (scratch_.path() / "user_key").native(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "-p",
            std::to_string(port_),
            "127.0.0.1",
            TXQ_SERVE_BIN};
  }

  txq::platform::testing::ScratchDir scratch_;
  int port_ = -1;
  std::optional<txq::platform::Child> sshd_;
};

TEST_F(SshTest, SessionThroughOpenSsh) {
  // A hello is answered and a request served.
  {
    ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
    auto hello = s.hello("repo-a");
    EXPECT_EQ(hello.proto, "txq-sync/2");
    EXPECT_TRUE(hello.repo_exists);
    ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
    EXPECT_EQ(s.recv().value_or(""), R"({"summaries":[]})");
    ASSERT_TRUE(s.send(R"({"cmd":"bye"})"));
    Finished f = s.finish();
    EXPECT_EQ(f.code, 0) << f.err;
  }
  // Standard error passes through, and the exit status with it.
  {
    ServeSession s({"--root", (scratch_.path() / "no-root").native(), "repo-a"}, {}, ssh(), false);
    Finished f = s.finish();
    EXPECT_EQ(f.code, 1);
    EXPECT_NE(f.err.find("error: refusing to serve: no authz.json"), std::string::npos) << f.err;
  }
  // A killed ssh client leaves no lock: the next session starts at once.
  {
    ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
    s.hello("repo-a");
    ::kill(s.pid(), SIGKILL);
    s.finish();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(root() / "repos" / "repo-a" / ".lock"));
  auto start = std::chrono::steady_clock::now();
  ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
  EXPECT_EQ(s.hello("repo-a").proto, "txq-sync/2");
  EXPECT_EQ(s.finish().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tessal_server
