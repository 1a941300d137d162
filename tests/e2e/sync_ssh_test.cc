// The round trip of two clones through a real OpenSSH server on loopback: the client starts
// txq-serve on the "host" with the system's ssh, as it would on another machine.
#include <gtest/gtest.h>

#include "platform/testing/loopback_sshd.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

class SyncSsh : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    if (auto why = txq::platform::testing::sshd_unavailable()) GTEST_FAIL() << *why;
    fs::create_directories(at("sshd"));
    // The sessions on the "host" find txq-serve by name, as an installed one would be found.
    const std::string serve_dir = fs::path(TXQ_SERVE).parent_path().string();
    sshd_.emplace(at("sshd"), serve_dir + ":/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(sshd_->started());
    // ssh reads its configuration from the account's home, not from HOME: a wrapper first on
    // PATH hands it the test's configuration instead.
    fs::create_directories(at("bin"));
    write_file(at("ssh_config"), sshd_->client_config());
    write_file(at("bin") / "ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F " + at("ssh_config").string() + " \"$@\"\n");
    fs::permissions(at("bin") / "ssh", fs::perms(0755));
    const char* path = std::getenv("PATH");
    path_ = at("bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  Env ssh_env() { return {{"PATH", path_}}; }
  std::string ssh_url(const std::string& id = "") const {
    return "ssh://127.0.0.1:" + std::to_string(sshd_->port()) + server().string() +
           (id.empty() ? "" : "/" + id);
  }

  std::optional<txq::platform::testing::LoopbackSshd> sshd_;
  std::string path_;
};

TEST_F(SyncSsh, RoundTripThroughOpenSsh) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  std::string pushed = ok("a", {"push"}, ssh_env());
  EXPECT_NE(pushed.find("public\t2 record(s), log entry 0\n"), std::string::npos) << pushed;
  const std::string id = repo_id("a");

  Result cloned = txq(dir_.path(), {"clone", ssh_url(id), "b"}, env(ssh_env()));
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(read_file(at("b") / "README"), "hello\n");
  write_file(at("b") / "README", "hello\nover ssh\n");
  ok("b", {"record", "-m", "Over ssh", "README"});
  ok("b", {"push"}, ssh_env());
  EXPECT_EQ(ok("a", {"fetch"}, ssh_env()), "public\t2 record(s)\n");
  std::string log = ok("a", {"log"});
  EXPECT_NE(log.find("Start"), std::string::npos) << log;
  EXPECT_NE(log.find("Over ssh"), std::string::npos) << log;
  EXPECT_NE(ok("a", {"remote", "verify"}, ssh_env()).find("ok: the remote's logs agree"),
            std::string::npos);
}

}  // namespace
}  // namespace txq::e2e
