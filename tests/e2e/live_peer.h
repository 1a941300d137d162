// A long-running txq process (the daemon, the tool server) in a live conversation: requests
// written to its input, lines read from its output with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "e2e.h"
#include "platform/process.h"

namespace txq::e2e {

class LivePeer {
 public:
  // Starts `txq ARGS` (or `program ARGS`) in `cwd` (also its HOME), with `extra` applied on top of
  // that environment.
  LivePeer(const std::filesystem::path& cwd, std::vector<std::string> args, const Env& extra = {},
           std::string program = TXQ_BIN) {
    platform::SpawnOptions o;
    o.argv = {std::move(program)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = platform::Stdio::kPipe;
    o.stdout_mode = platform::Stdio::kPipe;
    o.stderr_mode = platform::Stdio::kInherit;
    o.cwd = cwd.string();
    o.env = {{"HOME", cwd.string()}, {"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}};
    for (const auto& e : extra) o.env.push_back(e);
    auto child = platform::spawn(o);
    EXPECT_TRUE(child.ok());
    if (child.ok()) child_.emplace(std::move(child).value());
  }

  ~LivePeer() {
    if (!child_) return;
    close_input();
    (void)child_->wait();
  }
  LivePeer(const LivePeer&) = delete;
  LivePeer& operator=(const LivePeer&) = delete;

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(child_->stdin_fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  void close_input() { (void)child_->take_stdin(); }

  // The next line, or none when nothing arrives within `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  tessal_core::json::Value value(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::optional<std::string> l = line(wait);
    EXPECT_TRUE(l.has_value()) << "no line from the daemon";
    if (!l) return tessal_core::json::Value::object();
    auto v = tessal_core::json::parse(*l);
    EXPECT_TRUE(v.ok()) << *l;
    return v.ok() ? *v : tessal_core::json::Value();
  }

  // The answer to the request whose id is the string `id`, passing over the events sent
  // meanwhile.
  tessal_core::json::Value answer(const std::string& id,
                                  std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      tessal_core::json::Value v = value(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      const tessal_core::json::Value* got = v.find("id");
      if (got == nullptr) continue;
      if (got->is_string() && got->as_string() == id) return v;
    }
    ADD_FAILURE() << "no answer to request " << id;
    return tessal_core::json::Value::object();
  }

  int exit_status() {
    auto s = child_->wait();
    return s.ok() ? s->code : -1;
  }

 private:
  std::optional<platform::Child> child_;
  std::string buffer_;
};

}  // namespace txq::e2e
