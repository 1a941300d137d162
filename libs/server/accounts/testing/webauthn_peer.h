// The independent WebAuthn writer of the account tests (tests/peers/webauthn_peer.py), one process
// kept for a test's many questions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/testing/crypto_test_util.h"
#include "platform/process.h"

namespace tessal_server::accounts::testing {

namespace json = tessal_core::json;

// Runs the Python peer as a child process and talks to it in lines of JSON over its stdin and
// stdout, one reply line for each request line. WebauthnPeer starts the child when constructed and
// keeps it for its own lifetime, along with bytes read past the last reply. A failed start, write,
// read or parse is recorded as a test failure and gives a null value, so the calling test goes on.
inline constexpr const char* kPython = "/usr/bin/python3";

// Why the peer cannot run here, or "" when it can.
inline std::string webauthn_peer_missing() {
  using tessal_core::crypto::testing::run_command;
  // A nonzero status counts as missing, so an absent interpreter gets the same text as an absent
  // module.
  if (run_command(std::string(kPython) + " -c 'import cbor2, cryptography' 2>/dev/null").status !=
      0) {
    return std::string(kPython) +
           " lacks cbor2 or cryptography (scripts/setup.sh installs python3-cbor2 and "
           "python3-cryptography)";
  }
  return "";
}

class WebauthnPeer {
 public:
  WebauthnPeer() {
    txq::platform::SpawnOptions o;
    o.argv = {kPython, TXQ_SOURCE_DIR "/tests/peers/webauthn_peer.py"};
    o.stdin_mode = txq::platform::Stdio::kPipe;
    o.stdout_mode = txq::platform::Stdio::kPipe;
    auto child = txq::platform::spawn(o);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
    // Left empty when the start failed; ask then returns null at once.
    if (child.ok()) child_.emplace(std::move(*child));
  }

  // One request, its reply (null when the peer fails).
  json::Value ask(const json::Value& request) {
    if (!child_) return json::Value();
    std::string line = *json::to_compact(request) + "\n";
    // A pipe may take only part of the line, so the rest is offered again from `done`.
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(child_->stdin_fd(), line.data() + done, line.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "the WebAuthn peer stopped reading";
        return json::Value();
      }
      done += static_cast<std::size_t>(n);
    }
    std::size_t end;
    // A read can stop in the middle of a reply or bring more than one line, so reading goes on
    // until a newline is buffered.
    while ((end = buffer_.find('\n')) == std::string::npos) {
      char chunk[65536];
      ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "the WebAuthn peer ended without an answer";
        return json::Value();
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string reply = buffer_.substr(0, end);
    // What follows the newline belongs to the next reply.
    buffer_.erase(0, end + 1);
    auto v = json::parse(reply);
    EXPECT_TRUE(v.ok()) << reply.substr(0, 200);
    if (!v.ok()) return json::Value();
    EXPECT_EQ(v->find("error"), nullptr) << reply;
    return std::move(*v);
  }

  std::vector<json::Value> ask_all(const std::vector<json::Value>& requests) {
    std::vector<json::Value> replies;
    // A failed ask still adds its null, so replies[i] always answers requests[i].
    for (const json::Value& r : requests) replies.push_back(ask(r));
    return replies;
  }

 private:
  std::optional<txq::platform::Child> child_;
  std::string buffer_;
};

// One run of the peer for a list of requests.
inline std::vector<json::Value> ask_webauthn_peer(const std::vector<json::Value>& requests) {
  WebauthnPeer peer;
  return peer.ask_all(requests);
}

}  // namespace tessal_server::accounts::testing
