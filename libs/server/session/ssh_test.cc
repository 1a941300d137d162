// txq-serve reached the way clients reach a remote: through a real OpenSSH server on loopback,
// started by the test with throw-away host and user keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/testing/loopback_sshd.h"
#include "platform/testing/test_util.h"
#include "server/testing/serve_driver.h"

namespace tessal_server {
namespace {

namespace sync = tessal_sync;
using testing::Finished;
using testing::ServeSession;

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = txq::platform::testing::sshd_unavailable()) GTEST_FAIL() << *why;
    sshd_.emplace(scratch_.path());
    ASSERT_TRUE(sshd_->started());
    testing::open_root(root());
  }

  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> ssh() const {
    std::vector<std::string> argv{"ssh"};
    for (auto& o : sshd_->client_options()) argv.push_back(o);
    for (std::string a : {std::string("-p"), std::to_string(sshd_->port()),
                          std::string("127.0.0.1"), std::string(TXQ_SERVE_BIN)}) {
      argv.push_back(a);
    }
    return argv;
  }

  txq::platform::testing::ScratchDir scratch_;
  std::optional<txq::platform::testing::LoopbackSshd> sshd_;
};

TEST_F(SshTest, SessionThroughOpenSsh) {
  // A hello is answered and a request served.
  {
    ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
    auto hello = s.hello("repo-a");
    EXPECT_EQ(hello.proto, "txq-sync/2");
    EXPECT_FALSE(hello.repo_exists);  // never pushed, so not created by the session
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
    EXPECT_NE(f.err.find("error: refusing to serve: the server root " +
                         (scratch_.path() / "no-root").native() + " does not exist"),
              std::string::npos)
        << f.err;
  }
  // A killed ssh client leaves no lock: the next session is served.
  {
    ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
    s.hello("repo-a");
    ::kill(s.pid(), SIGKILL);
    s.finish();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(root() / "repos" / "repo-a" / ".lock"));
  ServeSession s({"--root", root().native(), "repo-a"}, {}, ssh(), false);
  EXPECT_EQ(s.hello("repo-a").proto, "txq-sync/2");
  EXPECT_EQ(s.finish().code, 0);
}

}  // namespace
}  // namespace tessal_server
