// The sync end-to-end tests over a real OpenSSH server on loopback: the client starts txq-serve
// on the "host" with the system's ssh, as it would on another machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/loopback_sshd.h"
#include "sync_e2e.h"

namespace txq::e2e {

class SyncSsh : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    if (auto why = txq::platform::testing::sshd_unavailable()) GTEST_FAIL() << *why;
    fs::create_directories(at("sshd"));
    // The sessions on the "host" find txq-serve by name, as an installed one would be found.
    const std::string serve_dir = fs::path(TXQ_SERVE).parent_path().string();
    sshd_.emplace(at("sshd"), serve_dir + ":/usr/local/bin:/usr/bin:/bin", ipv6_);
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

  // Set before SetUp: sshd listens on ::1 as well, where the machine has it.
  bool ipv6_ = false;
  std::optional<txq::platform::testing::LoopbackSshd> sshd_;
  std::string path_;
};

}  // namespace txq::e2e
