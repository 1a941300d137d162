/*
 * Serves a repository over JSON-RPC, one message per line, and sends events to the client when a
 * subscribed topic's answer changes. The calling thread reads requests, runs them and writes the
 * replies, while a second thread polls and runs the subscribed topics. Both share the output and
 * the subscriptions, each under its own mutex; where both are needed, the subscriptions' mutex is
 * taken first. A topic runs again when the store's fingerprint has moved, and an event goes out
 * only if the hash of its answer differs from the last one sent.
 */
#include "services/daemon.h"

#include <blake3.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/random.h"
#include "core/json/cursor.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "json_docs/json_docs.h"
#include "repo/history/history_query.h"
#include "repo/review/path_policy.h"
#include "repo/store/layout.h"
#include "repo/workspace/status.h"
#include "services/jsonrpc.h"
#include "services/operations.h"
#include "services/service.h"
#include "services/stdio_lines.h"

namespace txq::daemon {

namespace {

using repo::Repository;

// JSON-RPC's own code for an unknown method. The one below lies in the range the protocol leaves
// to servers, and what went wrong is told by the error's `data`.
constexpr std::int64_t kMethodNotSupported = -32601;
constexpr std::int64_t kOperationFailed = -32000;

Value message_head(Value id) {
  Value r = Value::object();
  r.push("jsonrpc", "2.0");
  r.push("id", std::move(id));
  return r;
}

Value success(Value id, Value result) {
  Value r = message_head(std::move(id));
  r.push("result", std::move(result));
  return r;
}

// With no `data` given, the member is left out of the error rather than sent as null.
Value failure(Value id, std::int64_t code, std::string message, std::optional<Value> data) {
  Value e = Value::object();
  e.push("code", code);
  e.push("message", std::move(message));
  if (data) e.push("data", std::move(*data));
  Value r = message_head(std::move(id));
  r.push("error", std::move(e));
  return r;
}

// The message may hold bytes that are not UTF-8, such as those of a path, and JSON text cannot
// carry them.
Value operation_failure(Value id, const Error& error) {
  return failure(std::move(id), kOperationFailed, lossy_utf8(error.message()),
                 service::error_envelope(error));
}

bool is_topic(std::string_view name) {
  return std::find(kTopics.begin(), kTopics.end(), name) != kTopics.end();
}

// Takes any range whose elements convert to string_view, so it serves both the subscribed topics
// and the warnings.
Value string_list(const auto& names) {
  Value list = Value::array();
  for (const auto& name : names) list.push(Value(std::string_view(name)));
  return list;
}

// ["a", "b"]: each name quoted, `"` and `\` escaped with a backslash.
std::string quoted_list(const auto& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    for (char c : std::string_view(name)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// JSON strings cannot hold arbitrary bytes, so file contents travel encoded.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  return tessal_core::crypto::encode(tessal_core::crypto::ByteView(bytes.data(), bytes.size()));
}

Value hello(const Repository* repo) {
  Value server = Value::object();
  server.push("name", "txq");
  server.push("version", "0.2.0");
  Value methods = Value::array();
  Value topics = Value::array();
  if (repo != nullptr) {
    for (std::string_view m : kOwnMethods) methods.push(Value(m));
    std::vector<const service::Operation*> operations;
    for (const service::Operation& op : service::operations()) operations.push_back(&op);
    // Pointers are sorted, so the operation table keeps its order; being stable, the sort leaves
    // operations with equal positions in table order.
    std::stable_sort(operations.begin(), operations.end(), [](const auto* a, const auto* b) {
      return a->greeting_position < b->greeting_position;
    });
    for (const service::Operation* op : operations) methods.push(Value(op->name));
    for (std::string_view t : kTopics) topics.push(Value(t));
  } else {
    // With no repository, only methods that are answered ahead of the repository check are
    // announced, and no topics.
    for (std::string_view m : {"hello", "ping", "shutdown"}) methods.push(Value(m));
  }
  Value capabilities = Value::object();
  capabilities.push("methods", std::move(methods));
  capabilities.push("topics", std::move(topics));
  Value r = Value::object();
  r.push("protocol", std::uint64_t{1});
  r.push("server", std::move(server));
  r.push("capabilities", std::move(capabilities));
  return r;
}

// The string elements of the `topics` parameter, in order.
std::vector<std::string> topic_params(const Value& params) {
  return service::string_vec(params, "topics");
}

// All names are checked before any is stored, so one unknown topic leaves the subscriptions
// unchanged.
Result<Value> subscribe(const Repository& repo, Output& out, SharedSubscriptions& subs,
                        const Value& params) {
  const std::vector<std::string> topics = topic_params(params);
  std::vector<std::string> unknown;
  for (const std::string& t : topics) {
    if (!is_topic(t)) unknown.push_back(t);
  }
  if (!unknown.empty()) {
    return Error(ErrorCode::Usage, "unknown topics " + quoted_list(unknown) +
                                       "; this daemon serves " + quoted_list(kTopics));
  }
  const std::optional<std::string> view = service::opt_str(params, "view");
  {
    // This guard's block must end before emit_events, which locks the same mutex; holding it would
    // deadlock.
    std::lock_guard guard(subs.mutex);
    for (const std::string& t : topics) subs.value.topics.insert(t);
    // One view is shared by all topics, and a call that names none keeps the earlier one.
    if (view) subs.value.view = view;
  }
  // The first answer of each new topic goes out before the reply.
  TRY(emit_events(repo, out, subs, true));
  // Locked again to read the state for the reply, which lists every subscribed topic and not just
  // those of this call.
  std::lock_guard guard(subs.mutex);
  Value r = Value::object();
  r.push("subscribed", string_list(subs.value.topics));
  r.push("view", subs.value.view ? Value(*subs.value.view) : Value());
  return r;
}

Value unsubscribe(SharedSubscriptions& subs, const Value& params) {
  std::lock_guard guard(subs.mutex);
  for (const std::string& t : topic_params(params)) {
    subs.value.topics.erase(t);
    // Forgetting the hash makes a later subscribe treat the topic as new and send its answer
    // again, even if it has not changed.
    subs.value.last_payload_hash.erase(t);
  }
  Value r = Value::object();
  r.push("subscribed", string_list(subs.value.topics));
  return r;
}

// Reads the file either as of a change or through a view, never both. Without a change, a view
// that is not given falls back to the repository's default.
Result<Value> cat(const Repository& repo, const Value& params) {
  const std::string path = TRY(service::require_str(params, "path"));
  const std::filesystem::path joined = repo.root() / path;
  const std::optional<std::string> change = service::opt_str(params, "change");
  const std::optional<std::string> view = service::opt_str(params, "view");
  if (change) {
    if (view) {
      return Error(ErrorCode::Usage,
                   "change cannot be combined with view; a change's frontier is realm-scoped");
    }
    repo::FileAtChange file = TRY(repo::HistoryQuery(repo).file_at(*change, joined));
    if (!file.bytes) {
      return Error(ErrorCode::NotFound,
                   file.path + " is not present as of change " + file.change.id);
    }
    // The size is that of the raw bytes, not of the encoded text: a file of 3 bytes reports 3 and
    // carries 4 characters.
    return json::to_value(
        cli::CatAtChangeJson{std::move(file.change.id), std::move(file.change.realm_id),
                             std::move(file.path), file.bytes->size(), base64(*file.bytes)});
  }
  const std::string name = repo.view_or_default(view);
  repo::WorkspaceFileBytes file = TRY(repo::view_file_bytes_for_workspace_path(repo, name, joined));
  if (!file.bytes) {
    return Error(ErrorCode::NotFound, name == repo::kReachViewName
                                          ? file.store_path + " is not present in your reach"
                                          : file.store_path + " is not present in view " + name);
  }
  return json::to_value(
      cli::CatJson{name, std::move(file.store_path), file.bytes->size(), base64(*file.bytes)});
}

Result<Value> path_policy_check(const Repository& repo, const Value& params) {
  const std::string path = TRY(service::require_str(params, "path"));
  return json::to_value(TRY(repo::check_path_policy(repo, repo.root() / path)));
}

// The operation and parameters each topic runs.
struct TopicQuery {
  // A view of a string literal in topic_query, so it stays valid for as long as the query is used.
  std::string_view operation;
  Value params;
};

TopicQuery topic_query(std::string_view topic, const Subscriptions& subs) {
  if (topic == "status") {
    // Of the topics, only this one passes the subscribed view on; it is null when none was chosen.
    Value params = Value::object();
    params.push("view", subs.view ? Value(*subs.view) : Value());
    return {"status", std::move(params)};
  }
  if (topic == "realms") return {"realm_list", Value::object()};
  if (topic == "review") return {"review_threads", Value::object()};
  // Reached by every name not matched above, so a new topic needs a branch of its own before this
  // line. Names are checked in subscribe, not here.
  return {"conflicts", Value::object()};
}

// A 64-bit fingerprint of bytes fed in pieces: BLAKE3 in its keyed mode, under a key drawn once
// per process. Fingerprints are only compared within the process that made them, so none is
// stored or sent, and without the key nobody outside can pick inputs whose fingerprints collide.
class Fingerprint {
 public:
  Fingerprint() { blake3_hasher_init_keyed(&state_, process_key().data()); }

  // Pieces run together: `ab` then `c` gives the same result as `abc`. A caller that needs them
  // apart must feed a mark between them.
  Fingerprint& bytes(std::string_view b) {
    blake3_hasher_update(&state_, b.data(), b.size());
    return *this;
  }
  // Eight bytes, least significant first.
  Fingerprint& number(std::uint64_t v) {
    // The width is fixed, so numbers need no mark between them. 258 becomes the bytes 2, 1 and six
    // zeros.
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    blake3_hasher_update(&state_, le, sizeof le);
    return *this;
  }
  std::uint64_t finish() const {
    std::uint8_t out[8];
    blake3_hasher_finalize(&state_, out, sizeof out);
    std::uint64_t v = 0;
    // Starts at the last byte, so the first ends up least significant, whatever the machine's byte
    // order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    return v;
  }

 private:
  static const std::array<std::uint8_t, BLAKE3_KEY_LEN>& process_key() {
    // A local static is initialised once even when two threads arrive together, so the event
    // thread and the request thread get the same key.
    static const std::array<std::uint8_t, BLAKE3_KEY_LEN> key = [] {
      std::array<std::uint8_t, BLAKE3_KEY_LEN> k;
      tessal_core::crypto::random_bytes(k);
      return k;
    }();
    return key;
  }

  blake3_hasher state_;
};

std::uint64_t hash_text(std::string_view text) { return Fingerprint().bytes(text).finish(); }

}  // namespace

Error require_repo() {
  return Error(ErrorCode::NotFound,
               "no Tessal repository here; run inside a repository or pass --repo");
}

// The line is built before the lock is taken and written whole under it, so events and replies
// never mix within a line. Newlines inside strings are escaped in JSON, so one message stays one
// line.
Status write_message(Output& out, const Value& message) {
  std::string line = TRY(json::to_compact(message));
  line.push_back('\n');
  std::lock_guard guard(out.mutex);
  return service::write_all(out.fd, line);
}

// Methods that need no repository are answered first, then unknown names are refused, and only
// then is a missing repository reported. So a misspelt method gives the same error with or without
// a repository.
Value handle_request(const Repository* repo, Output& out, SharedSubscriptions& subs,
                     std::string_view method, const Value& params, const Value& id) {
  auto answer = [&](Result<Value> result) {
    if (!result.ok()) return operation_failure(id, result.error());
    return success(id, std::move(result).value());
  };
  if (method == "hello") return success(id, hello(repo));
  if (method == "ping" || method == "shutdown") return success(id, Value::object());
  if (method == "unsubscribe") return success(id, unsubscribe(subs, params));
  const bool own = std::find(kOwnMethods.begin(), kOwnMethods.end(), method) != kOwnMethods.end();
  const bool operation = service::find_operation(method) != nullptr;
  if (!own && !operation) {
    return failure(id, kMethodNotSupported, "method " + std::string(method) + " is not supported",
                   std::nullopt);
  }
  if (repo == nullptr) return operation_failure(id, require_repo());
  // Kept out of `run` below, because the warnings of its topics already travel inside the events
  // it sends.
  if (method == "subscribe") return answer(subscribe(*repo, out, subs, params));
  // The file a cat reads may need a view folded, which can meet what deserves a warning.
  auto run = [&]() -> service::Dispatched {
    constexpr service::WarningPlace kInResult = service::WarningPlace::InResult;
    if (method == "cat") return service::with_warnings(*repo, cat(*repo, params), kInResult);
    if (method == "path_policy_check") {
      return service::with_warnings(*repo, path_policy_check(*repo, params), kInResult);
    }
    return service::dispatch(*repo, method, params);
  };
  service::Dispatched called = run();
  // Sent ahead of the reply as a notification. It has no id of its own, so the request's id goes
  // into its params to let the client match the two.
  if (!called.warnings.empty()) {
    Value warnings = Value::object();
    warnings.push("id", id);
    warnings.push("warnings", string_list(called.warnings));
    Value note = Value::object();
    note.push("jsonrpc", "2.0");
    note.push("method", "warnings");
    note.push("params", std::move(warnings));
    // A channel that cannot take this cannot take the reply either: serve ends with that error
    // when it writes the reply.
    (void)write_message(out, note);
  }
  return answer(std::move(called.result));
}

// The subscriptions stay locked for the whole run, writes included, so a poll and a subscribe
// cannot interleave and `seq` rises in the order events are sent.
Status emit_events(const Repository& repo, Output& out, SharedSubscriptions& shared, bool force) {
  std::lock_guard guard(shared.mutex);
  Subscriptions& subs = shared.value;
  if (subs.topics.empty()) return {};
  // Taken before the topics run. A change made while they run is then missing from the saved value
  // and shows up as a change on the next poll.
  const std::uint64_t fingerprint = store_fingerprint(repo.store());
  const bool store_changed = subs.store_fingerprint != fingerprint;
  subs.store_fingerprint = fingerprint;
  const std::vector<std::string> topics(subs.topics.begin(), subs.topics.end());
  for (const std::string& topic : topics) {
    // Only a subscribe sets `force`, and even then a topic whose answer was already sent is not
    // new.
    const bool is_new = force && !subs.last_payload_hash.contains(topic);
    // Status also depends on files in the working tree, which the store's fingerprint does not
    // cover, so it runs on every poll.
    if (!is_new && !store_changed && topic != "status") continue;
    TopicQuery query = topic_query(topic, subs);
    service::Dispatched called = service::dispatch(repo, query.operation, query.params);
    Value body = Value::object();
    if (called.result.ok()) {
      body.push("payload", std::move(called.result).value());
    } else {
      Value envelope = service::error_envelope(called.result.error());
      // The envelope holds the error under the key `error`; the inner value is moved out so that
      // it is not nested twice.
      body.push("error", std::move(*envelope.find("error")));
    }
    // A topic's document holds its own warnings; those of a failure go beside the error.
    if (!called.warnings.empty()) body.push("warnings", string_list(called.warnings));
    Result<std::string> text = json::to_compact(body);
    if (!text.ok()) {
      // A payload that cannot be written becomes the error it is.
      body = Value::object();
      Value envelope = service::error_envelope(text.error());
      body.push("error", std::move(*envelope.find("error")));
      text = json::to_compact(body);
    }
    const std::uint64_t hash = hash_text(text.ok() ? *text : std::string());
    auto last = subs.last_payload_hash.find(topic);
    // The hash covers the body alone, before `seq` is added, since a number that always rises
    // would make each answer look new. If the store changes but the conflicts read the same,
    // nothing is sent and `seq` stays.
    if (last != subs.last_payload_hash.end() && last->second == hash) continue;
    subs.last_payload_hash[topic] = hash;
    ++subs.seq;
    Value params = Value::object();
    params.push("topic", topic);
    params.push("seq", subs.seq);
    // Merges the body into the params, so `payload` or `error`, and `warnings` if there are any,
    // sit beside `topic` and `seq`.
    for (auto& [key, value] : body.as_object()) params.push(key, std::move(value));
    Value event = Value::object();
    event.push("jsonrpc", "2.0");
    event.push("method", "event");
    event.push("params", std::move(params));
    TRY(write_message(out, event));
  }
  return {};
}

// Hashes the path, size and modification time of each entry that is not a directory, and reads no
// contents, which keeps a poll cheap. Directories count only through what is in them, so an empty
// one changes nothing.
std::uint64_t store_fingerprint(const std::filesystem::path& store) {
  Fingerprint hasher;
  const std::string top = store.native();
  // Relative paths of the directories still to list; "" is the store itself.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::string dir_path = rel.empty() ? top : top + "/" + rel;
    DIR* dir = ::opendir(dir_path.c_str());
    // A directory that cannot be opened, perhaps because it was removed during the walk, adds
    // nothing and does not stop it.
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // These two are skipped at the top of the store only, so that touching them does not count
      // as a store change. The same names further down are included.
      if (rel.empty() && (name == repo::kLockFileName || name == repo::kCacheDirName)) continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so without the sort an unchanged store could give two different
    // fingerprints.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat((top + "/" + child).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(child));
        continue;
      }
      // The path with its end marked, so that no two paths feed the same bytes.
      hasher.bytes(child).bytes(std::string_view("\0", 1));
      hasher.number(static_cast<std::uint64_t>(st.st_size));
      hasher.number(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
      hasher.number(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    }
  }
  return hasher.finish();
}

// Sets a floor under the interval: 0 and 20 both become 100, while 250 stays 250.
std::uint64_t poll_interval_ms(std::uint64_t poll_ms) {
  return std::max<std::uint64_t>(poll_ms, 100);
}

namespace {

// The event thread: one event run per poll interval until it is asked to stop or a run fails
// (a notification could not be written). Stopped and joined by its owner, so that it never runs
// while the process tears down.
class EventThread {
 public:
  // Holds references to the output and the subscriptions, so both must outlive this object.
  EventThread(Repository repo, Output& out, SharedSubscriptions& subs, std::uint64_t interval_ms)
      : repo_(std::move(repo)), out_(out), subs_(subs), interval_(interval_ms) {}

  // Starts the thread; a failure (no resources for a thread) is an error value.
  Status start() {
    // The new thread gets `this`, so the object must stay at its address from here on.
    // pthread_create returns its error code instead of setting errno.
    const int err = ::pthread_create(&thread_, nullptr, &EventThread::entry, this);
    if (err != 0) {
      return Error::from_errno(
          err, std::string("failed to start the daemon's event thread: ") + std::strerror(err));
    }
    started_ = true;
    return {};
  }

  ~EventThread() {
    {
      // Set under the mutex, so the thread cannot miss it between testing the flag and going to
      // sleep.
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // Waits for a run under way to finish. The flag guards the case where start failed or was not
    // called and there is no thread to join.
    if (started_) ::pthread_join(thread_, nullptr);
  }

 private:
  static void* entry(void* self) {
    static_cast<EventThread*>(self)->run();
    return nullptr;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // True only when a stop was asked for; a timeout gives false and leads to a run. The wait
      // comes first, so the first poll is one interval after the start.
      if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
      // Released during the run, so the destructor can set the stop flag without waiting for the
      // run to end.
      lock.unlock();
      const Status ran = emit_events(repo_, out_, subs_, false);
      lock.lock();
      // Ends only this thread; requests are still read and answered.
      if (!ran.ok()) return;
    }
  }

  Repository repo_;
  Output& out_;
  SharedSubscriptions& subs_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace

Status serve(std::optional<repo::Repository> repo, std::uint64_t poll_ms) {
  return serve_on(std::move(repo), poll_ms, STDIN_FILENO, STDOUT_FILENO);
}

Status serve_on(std::optional<repo::Repository> repo, std::uint64_t poll_ms, int input_fd,
                int output_fd) {
  // Declared before the event thread and so destroyed after it: on every return the thread is
  // joined while the output and the subscriptions still exist.
  Output out(output_fd);
  SharedSubscriptions subs;
  std::optional<EventThread> events;
  if (repo) {
    // A handle of the same family: its operations share the memos and the store lock's depth,
    // so the two threads never find each other `busy`. Its warnings are its own, so that a
    // topic's run never takes the warnings of a request running meanwhile.
    events.emplace(repo->with_own_warnings(), out, subs, poll_interval_ms(poll_ms));
    TRY(events->start());
  }
  const Repository* handle = repo ? &*repo : nullptr;
  service::LineReader input(input_fd);
  for (;;) {
    std::optional<std::string> line = TRY(input.next());
    // The end of the input is a normal way to finish, while a read error is returned by the TRY
    // above.
    if (!line) return {};
    bool shutdown = false;
    std::optional<Value> answer =
        service::answer_line(*line, [&](const service::RpcRequest& request) {
          // Only noted here and acted on after the reply is written, so the client gets its answer
          // before the daemon ends.
          if (request.method == "shutdown") shutdown = true;
          return handle_request(handle, out, subs, request.method, request.params, request.id);
        });
    if (answer) TRY(write_message(out, *answer));
    if (shutdown) return {};
  }
}

}  // namespace txq::daemon
