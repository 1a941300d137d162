// The daemon: JSON-RPC 2.0 over standard input and output for editor plug-ins. Its own methods
// (greeting, liveness, file contents, a path-policy check, shutdown, subscriptions), the service
// operations by name, and change events for the subscribed topics from one event thread that
// polls the store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json/value.h"
#include "repo/store/repository.h"

namespace txq::daemon {

using tessal_core::json::Value;

inline constexpr std::array<std::string_view, 7> kOwnMethods = {
    "hello", "ping", "subscribe", "unsubscribe", "shutdown", "cat", "path_policy_check"};
inline constexpr std::array<std::string_view, 4> kTopics = {"status", "realms", "review",
                                                            "conflicts"};

// The shared output channel: every message goes out whole under its mutex.
struct Output {
  explicit Output(int fd) : fd(fd) {}
  std::mutex mutex;
  int fd;
};

// What the peer subscribed to and what the event side last sent.
struct Subscriptions {
  std::optional<std::uint64_t> store_fingerprint;
  std::optional<std::string> view;  // the view of the `status` topic
  std::set<std::string> topics;
  std::map<std::string, std::uint64_t> last_payload_hash;
  std::uint64_t seq = 0;  // number of the last event written
};

// The subscriptions behind their mutex. Lock order: this mutex first, then the output's.
struct SharedSubscriptions {
  std::mutex mutex;
  Subscriptions value;
};

// The failure of a method that needs a repository when the daemon has none.
tessal_core::Error require_repo();

// Compact JSON and a line feed, written whole under the output's mutex.
tessal_core::Status write_message(Output& out, const Value& message);

// The complete response to one request (success or error); never fails. Warnings of an operation
// whose result has no room for them go out first, as the notification
// {"jsonrpc": "2.0", "method": "warnings", "params": {"id": the request's id, "warnings": [...]}}.
Value handle_request(const repo::Repository* repo, Output& out, SharedSubscriptions& subs,
                     std::string_view method, const Value& params, const Value& id);

// One event run: with topics subscribed, fingerprints the store, runs the topics that are new
// (with `force`), all of them when the store changed, and `status` always, and writes an event for
// each whose answer differs from the last one sent. Fails only when an event cannot be written.
tessal_core::Status emit_events(const repo::Repository& repo, Output& out,
                                SharedSubscriptions& subs, bool force);

// A fingerprint of the store directory from listings and metadata alone (names, lengths,
// modification times), leaving out the lock file and the cache directory at its top.
std::uint64_t store_fingerprint(const std::filesystem::path& store);

// The poll interval in milliseconds: never below 100.
std::uint64_t poll_interval_ms(std::uint64_t poll_ms);

// Serves standard input until it ends or `shutdown` (success), or until it cannot be read or a
// reply cannot be written (that error). With a repository an event thread polls the store; it is
// stopped and joined before serve returns.
tessal_core::Status serve(std::optional<repo::Repository> repo, std::uint64_t poll_ms);
// The same over the given descriptors.
tessal_core::Status serve_on(std::optional<repo::Repository> repo, std::uint64_t poll_ms,
                             int input_fd, int output_fd);

}  // namespace txq::daemon
