// Shared pieces of the web host's end-to-end tests: a server root filled by the real txq push (a
// public realm with deltas, a merge and review records under signed authority, and a private
// realm), the real txq-web serving it on a free loopback port, and a raw HTTP client that shows
// the response exactly as it came over the wire.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"
#include "platform/process.h"

namespace txq::e2e {

// One HTTP response as received: the status, the headers in their order, the body.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw_head;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `request` as given on a fresh connection and reads the reply until the server closes.
inline HttpReply http_raw(std::uint16_t port, const std::string& request) {
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return reply;
  }
  send_all(fd, request);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.raw_head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  std::size_t line_end = reply.raw_head.find("\r\n");
  std::string status_line = reply.raw_head.substr(0, line_end);
  if (status_line.size() > 12) reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t at = line_end == std::string::npos ? reply.raw_head.size() : line_end + 2;
  while (at < reply.raw_head.size()) {
    std::size_t e = reply.raw_head.find("\r\n", at);
    if (e == std::string::npos) e = reply.raw_head.size();
    std::string line = reply.raw_head.substr(at, e - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(line.substr(0, colon),
                                 v == std::string::npos ? "" : line.substr(v));
    }
    at = e + 2;
  }
  return reply;
}

inline HttpReply http_get(std::uint16_t port, const std::string& target,
                          const std::string& extra_headers = "") {
  return http_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                            "Connection: close\r\n\r\n");
}

// A port no one listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// txq-web running on a server root until the object goes away.
class WebProcess {
 public:
  WebProcess(const fs::path& root, std::uint16_t port, std::vector<std::string> extra = {})
      : port_(port) {
    txq::platform::SpawnOptions o;
    // The host ends with the test process on every path, a crash of the test included: setpriv
    // (util-linux) asks the kernel to send it SIGTERM when its parent dies, then becomes it.
    o.argv = {"setpriv", "--pdeathsig", "TERM",     TXQ_WEB,
              "--root",  root.string(), "--listen", "127.0.0.1:" + std::to_string(port)};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stdin_mode = txq::platform::Stdio::kNull;
    o.stdout_mode = txq::platform::Stdio::kNull;
    o.stderr_mode = txq::platform::Stdio::kPipe;
    auto child = txq::platform::spawn(o);
    if (!child.ok()) {
      ADD_FAILURE() << "cannot start txq-web: " << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    // The one line that says it serves.
    std::string line;
    pollfd p{child_->stderr_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[512];
      ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    first_line_ = line;
  }
  ~WebProcess() {
    if (child_) {
      (void)child_->kill(SIGTERM);
      (void)child_->wait();
    }
  }
  // Sends `sig` and waits for the host to end: how it ended (none when it was not running).
  std::optional<txq::platform::ExitStatus> stop(int sig) {
    if (!child_) return std::nullopt;
    (void)child_->kill(sig);
    auto status = child_->wait();
    child_.reset();
    return status.ok() ? std::optional(*status) : std::nullopt;
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& first_line() const { return first_line_; }
  // What standard error holds after the first line, waiting up to 100 ms for it.
  std::string read_stderr() {
    std::string out;
    pollfd p{child_ ? child_->stderr_fd() : -1, POLLIN, 0};
    while (child_ && ::poll(&p, 1, 100) > 0) {
      char buf[512];
      ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool running() {
    return child_ && ::kill(child_->pid(), 0) == 0 &&
           first_line_.find("serving") != std::string::npos;
  }

 private:
  std::uint16_t port_;
  std::optional<txq::platform::Child> child_;
  std::string first_line_;
};

// The history every web test reads: Ann's repository pushed to a local server root.
struct WebHistory {
  fs::path work;
  fs::path server;
  std::string repo_id;
  std::string public_realm;
  std::string team_realm;
  std::map<std::string, std::string> keys;    // ann, bea, cal: verify keys
  std::map<std::string, std::string> change;  // start, two, three, from_bea, from_ann, merge
  std::string hostile_path = "we<i>rd/it's \"q\".txt";
};

inline Env web_env() {
  return {{"TXQ_SERVE_BIN", TXQ_SERVE},
          {"TXQ_DEVICE_AUTOENROLL", "0"},
          {"TXQ_WELLKNOWN_BASE", std::nullopt}};
}

inline std::string must(const fs::path& cwd, const std::vector<std::string>& args) {
  Result r = txq(cwd, args, web_env());
  EXPECT_EQ(r.status, 0) << "txq " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

inline std::string recorded_id(const std::string& out) {
  std::smatch m;
  static const std::regex id("txq-[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_search(out, m, id)) << out;
  return m.empty() ? "" : m.str();
}

// Builds the history under `work` (a fresh directory).
inline WebHistory make_web_history(const fs::path& work) {
  WebHistory h;
  h.work = work;
  h.server = work / "server";
  fs::create_directories(h.server);
  write_file(h.server / "authz.json", R"({"open": true})");
  write_file(h.server / "quota.json", R"({"unlimited": true})");
  std::map<std::string, std::string> identity;
  const std::vector<std::pair<std::string, std::string>> people = {
      {"ann", "Ann <script>alert('x')</script> \"q\""}, {"bea", "Bea"}, {"cal", "Cal"}};
  for (const auto& [who, name] : people) {
    must(work, {"init", who, "--author-name", name, "--author-email", who + "@example.org"});
    identity[who] = read_file(work / who / ".txq/identity.json");
    std::smatch m;
    static const std::regex key("\"verify_key\": *\"([^\"]+)\"");
    EXPECT_TRUE(std::regex_search(identity[who], m, key));
    h.keys[who] = m[1];
  }
  const fs::path ann = work / "ann";
  auto act_as = [&](const std::string& who) {
    write_file(ann / ".txq/identity.json", identity.at(who));
  };
  must(ann, {"realm", "create", "team", "--private"});
  write_file(ann / "README", "one\n");
  write_file(ann / h.hostile_path, "x\n");
  h.change["start"] = recorded_id(
      must(ann, {"record", "-m", "Start <script>alert(1)</script>", "README", h.hostile_path}));
  std::string readme = "one\n";
  for (const char* step : {"two", "three"}) {
    for (int i = 0; i < 200; ++i) readme += std::string(step) + " line " + std::to_string(i) + "\n";
    write_file(ann / "README", readme);
    h.change[step] = recorded_id(must(ann, {"record", "-m", step, "README"}));
  }
  write_file(ann / "secret.env", "token=1\n");
  must(ann, {"record", "-m", "secret", "--realm", "team", "secret.env"});

  must(ann, {"review", "authority", "grant", "--sign", "--realm", "public", "--reviewer",
             h.keys["bea"], "--name", "Bea"});
  act_as("bea");
  must(ann, {"review", "approve", "--subject", h.change["two"]});
  act_as("cal");
  must(ann, {"review", "approve", "--subject", h.change["two"]});
  act_as("ann");
  // Times are whole seconds: the revocation comes a second after the approvals it leaves valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(ann, {"review", "authority", "revoke", "--sign", "--realm", "public", "--reviewer",
             h.keys["bea"]});
  act_as("bea");
  must(ann, {"review", "approve", "--subject", h.change["three"]});
  act_as("ann");

  must(ann, {"remote", "add", "origin", "local://" + h.server.string()});
  must(ann, {"push"});
  std::smatch m;
  std::string info = must(ann, {"--json", "info"});
  EXPECT_TRUE(std::regex_search(info, m, std::regex("\"repo_id\": \"(repo-[^\"]+)\"")));
  h.repo_id = m[1];

  // A second clone records beside Ann; Ann merges the two heads.
  must(work, {"clone", "local://" + h.server.string() + "/" + h.repo_id, "second"});
  write_file(work / "second" / "BEA", "bea\n");
  h.change["from_bea"] = recorded_id(must(work / "second", {"record", "-m", "from bea", "BEA"}));
  must(work / "second", {"push"});
  write_file(ann / "ANN", "ann\n");
  h.change["from_ann"] = recorded_id(must(ann, {"record", "-m", "from ann", "ANN"}));
  must(ann, {"push"});
  must(ann, {"fetch"});
  std::string merged = must(ann, {"merge", "public", "-m", "merge both"});
  h.change["merge"] = recorded_id(merged.substr(merged.find("merged")));
  must(ann, {"push"});

  for (const auto& e : fs::directory_iterator(h.server / "repos" / h.repo_id / "realms")) {
    std::string intro = read_file(e.path() / "realm.json");
    (intro.find("\"public\"") != std::string::npos ? h.public_realm : h.team_realm) =
        e.path().filename().string();
  }
  return h;
}

// A suite of tests over one history, built once per test process.
class WebHistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    history_ = new WebHistory(make_web_history(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete history_;
    history_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static const WebHistory& history() { return *history_; }

 private:
  inline static TempDir* dir_ = nullptr;
  inline static WebHistory* history_ = nullptr;
};

}  // namespace txq::e2e
