// A real OpenSSH server on loopback for the tests that reach a program the way a user reaches a
// remote: throw-away host and user keys in a scratch directory, started in the foreground and
// stopped with the fixture.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/test_util.h"

namespace txq::platform::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";

// A loopback port that was free a moment ago, or -1.
inline int free_port() {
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

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether something listens on the port of the IPv6 loopback address ::1 (a port of 0: whether
// a socket can be bound there at all).
inline bool ipv6_port_open(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  bool ok = port == 0 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                      : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Why sshd cannot run here, or none when it can.
inline std::optional<std::string> sshd_unavailable() {
  if (::access(kSshd, X_OK) != 0) return "openssh-server is not installed";
  if (!have_program("ssh")) return "ssh is not installed";
  return std::nullopt;
}

class LoopbackSshd {
 public:
  // Keys and configuration go into `dir`. `session_path`, when given, is the PATH of the
  // sessions sshd starts, so that programs of the build are found by name on the "host".
  // With `ipv6` it listens on ::1 as well where the machine has that address (ipv6_listening()
  // says). Failures are test failures; check started() after.
  explicit LoopbackSshd(std::filesystem::path dir,
                        std::optional<std::string> session_path = std::nullopt, bool ipv6 = false)
      : dir_(std::move(dir)) {
    // sshd run by root insists on its privilege separation directory.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    for (const char* name : {"host_key", "user_key"}) {
      auto made = run_captured(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / name).native()});
      EXPECT_EQ(made.status.code, 0) << made.err;
      if (made.status.code != 0) return;
    }
    std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    std::filesystem::permissions(dir_ / "authorized_keys", std::filesystem::perms(0600));
    port_ = free_port();
    EXPECT_GT(port_, 0);
    std::ofstream config(dir_ / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
    if (ipv6 && ipv6_port_open(0)) config << "ListenAddress [::1]:" << port_ << "\n";
    config << "HostKey " << (dir_ / "host_key").native() << "\nAuthorizedKeysFile "
           << (dir_ / "authorized_keys").native()
           << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
              "LogLevel ERROR\n";
    if (session_path) config << "SetEnv PATH=" << *session_path << "\n";
    config.close();
    SpawnOptions o;
    o.argv = {kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").native()};
    o.stdin_mode = Stdio::kNull;
    o.stdout_mode = Stdio::kNull;
    o.stderr_mode = Stdio::kNull;
    auto started = spawn(o);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return;
    sshd_.emplace(std::move(*started));
    for (int i = 0; i < 100 && !port_open(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(port_open(port_)) << "sshd did not start listening";
  }
  ~LoopbackSshd() {
    if (sshd_) (void)sshd_->kill(SIGTERM);
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  bool started() const { return sshd_.has_value() && port_open(port_); }
  bool ipv6_listening() const { return sshd_.has_value() && ipv6_port_open(port_); }
  int port() const { return port_; }
  std::filesystem::path user_key() const { return dir_ / "user_key"; }

  // The options that make the ssh client use the user key and accept the throw-away host key,
  // without asking anything.
  std::vector<std::string> client_options() const {
    return {"-i", user_key().native(),
            "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR"};
  }

  // The same as an ssh_config(5) block for the loopback host.
  std::string client_config() const {
    return "Host 127.0.0.1 ::1\n  IdentityFile " + user_key().native() +
           "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking no\n"
           "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n";
  }

 private:
  std::filesystem::path dir_;
  int port_ = -1;
  std::optional<Child> sshd_;
};

}  // namespace txq::platform::testing
