// A scripted client of the real txq-serve program for the tests: it starts the built program on
// a server root and talks to it line by line over pipes, signing with the sync library as a
// client does.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "server/session/session.h"
#include "sync/id_ranges.h"
#include "sync/messages.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace tessal_server::testing {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

// Writes the operator files of a root that serves anyone with unlimited disk.
inline void open_root(const fs::path& root, std::string_view authz = R"({"open":true})") {
  fs::create_directories(root);
  ASSERT_TRUE(txq::platform::write_atomic(root / "authz.json", authz).ok());
  ASSERT_TRUE(txq::platform::write_atomic(root / "quota.json", R"({"unlimited":true})").ok());
}

struct Finished {
  int code = -1;
  int signal = 0;
  std::string err;
};

// The base capabilities and the extensions that change neither the digests' form nor the packs':
// the requests and summary fields a session serves only to a client that announced them.
inline std::vector<std::string> extended_caps() {
  std::vector<std::string> caps = sync::v1_caps();
  caps.emplace_back(sync::kIdRangesCap);
  caps.emplace_back(sync::kIdsSinceCap);
  caps.emplace_back(sync::kRealmGenerationsCap);
  caps.emplace_back(sync::kRealmRevocationsCap);
  return caps;
}

class ServeSession {
 public:
  // `prefix` runs the program through another one (strace, ssh).
  explicit ServeSession(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                        std::vector<std::string> prefix = {}, bool program = true) {
    // A server that went away shows as a failed write, not as the end of the test program.
    (void)txq::platform::ignore_sigpipe();
    txq::platform::SpawnOptions options;
    options.argv = std::move(prefix);
    if (program) options.argv.push_back(TXQ_SERVE_BIN);
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.stdin_mode = txq::platform::Stdio::kPipe;
    options.stdout_mode = txq::platform::Stdio::kPipe;
    options.stderr_mode = txq::platform::Stdio::kPipe;
    options.env = std::move(env);
    auto child = txq::platform::spawn(options);
    EXPECT_TRUE(child.ok()) << child.error().message();
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    reader_.emplace(child_->stdout_fd());
  }
  ServeSession(const fs::path& root, std::string_view repo)
      : ServeSession({"--root", root.native(), std::string(repo)}) {}
  ~ServeSession() {
    if (child_) (void)child_->kill(SIGKILL);
  }

  pid_t pid() const { return child_->pid(); }

  // Sends raw bytes; false when the server no longer reads.
  bool send_raw(std::string_view bytes) { return txq::platform::write_all(in_.get(), bytes).ok(); }
  bool send(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  template <typename T>
  bool send_msg(const T& message) {
    auto line = json::to_compact(message);
    EXPECT_TRUE(line.ok());
    return send(*line);
  }
  void close_input() { (void)in_.close(); }

  // The next line from the server, none at the end of its output.
  std::optional<std::string> recv() {
    std::string line;
    auto got = reader_->read_line_limited(line, std::size_t(1) << 31);
    if (!got.ok() || !*got) return std::nullopt;
    return line;
  }
  json::Value recv_value() {
    auto line = recv();
    EXPECT_TRUE(line.has_value()) << "the server ended its output";
    if (!line) return json::Value();
    auto v = json::parse(*line);
    EXPECT_TRUE(v.ok()) << *line;
    return v.ok() ? std::move(*v) : json::Value();
  }
  template <typename T>
  T recv_msg() {
    auto line = recv();
    EXPECT_TRUE(line.has_value()) << "the server ended its output";
    if (!line) return T{};
    auto v = json::from_str<T>(*line);
    EXPECT_TRUE(v.ok()) << *line;
    return v.ok() ? std::move(*v) : T{};
  }
  // The code and message of an error reply (empty when the line is something else).
  std::pair<std::string, std::string> recv_error() {
    auto line = recv();
    EXPECT_TRUE(line.has_value()) << "the server ended its output";
    if (!line) return {};
    auto frame = json::from_str<sync::ErrorFrame>(*line);
    EXPECT_TRUE(frame.ok()) << "not an error frame: " << *line;
    if (!frame.ok()) return {};
    return {frame->error.code, frame->error.message};
  }

  // Closes our input, reads the rest of its output and waits for the program to end.
  Finished finish(std::string* rest_out = nullptr) {
    close_input();
    std::string rest;
    while (auto line = recv()) rest += *line + "\n";
    if (rest_out != nullptr) *rest_out = rest;
    Finished f;
    std::string err;
    (void)txq::platform::read_to_end(child_->stderr_fd(), err);
    auto status = child_->wait();
    EXPECT_TRUE(status.ok());
    f.code = status.ok() ? status->code : -1;
    f.signal = status.ok() ? status->signal : 0;
    f.err = err;
    child_.reset();
    return f;
  }

  // ---- Protocol steps ----

  sync::ServerHello hello(std::string_view repo, std::string nonce = "bm9uY2U",
                          std::vector<std::string> caps = extended_caps()) {
    EXPECT_TRUE(send_msg(sync::ClientHello{std::string(sync::kProtocol), std::string(repo),
                                           std::move(caps), std::move(nonce)}));
    hello_ = recv_msg<sync::ServerHello>();
    repo_ = std::string(repo);
    return hello_;
  }
  // Authenticates with the key; true when the server answered {"ok":true}.
  bool auth(const tessal_core::crypto::SigningKey& key) {
    sync::request::Auth request{
        sync::sign_client_auth(key, hello_.challenge, repo_, hello_.remote_key)};
    EXPECT_TRUE(send_msg(sync::Request(request)));
    json::Value reply = recv_value();
    return !sync::is_error_frame(reply);
  }

  const sync::ServerHello& server_hello() const { return hello_; }

 private:
  std::optional<txq::platform::Child> child_;
  txq::platform::UniqueFd in_;
  std::optional<LineReader> reader_;
  sync::ServerHello hello_;
  std::string repo_;
};

// A public realm's introduction signed by its creator.
inline sync::RealmIntro public_intro(std::string_view realm_id,
                                     const tessal_core::crypto::SigningKey& creator,
                                     std::string name = "team") {
  sync::RealmIntro intro;
  intro.realm_id = std::string(realm_id);
  intro.kind = tessal_core::model::RealmKind::Public;
  intro.name = std::move(name);
  intro.created_at = 1700000000;
  intro.created_by = tessal_core::crypto::encode(creator.verifying_key().bytes());
  intro.creator_sig =
      tessal_core::sealing::sign_realm_intro(creator, realm_id, "public", intro.created_at);
  return intro;
}

// A private realm's introduction signed by its creator.
inline sync::RealmIntro private_intro(std::string_view realm_id,
                                      const tessal_core::crypto::SigningKey& creator,
                                      std::optional<std::string> sealed_manifest = std::nullopt) {
  sync::RealmIntro intro = public_intro(realm_id, creator);
  intro.kind = tessal_core::model::RealmKind::Private;
  intro.name.reset();
  intro.sealed_manifest = std::move(sealed_manifest);
  intro.creator_sig =
      tessal_core::sealing::sign_realm_intro(creator, realm_id, "private", intro.created_at);
  return intro;
}

// The frames of record lines.
inline std::vector<sync::PackFrame> frames_of(const std::vector<std::string>& lines) {
  std::vector<sync::PackFrame> out;
  for (const auto& l : lines) {
    auto f = sync::make_pack_frame(l);
    EXPECT_TRUE(f.ok());
    if (f.ok()) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace tessal_server::testing
