// The HTTP/1.1 side of the web host, over GNU libmicrohttpd: connections are accepted and requests
// parsed on the library's threads (one per connection), and each whole request is handed to the
// few serving threads, which take them in the order they were completed while the receiving thread
// waits. A slow or stalled client therefore holds only its own connection's thread, and the number
// of connections held open at once is bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "platform/fd.h"
#include "platform/file_range.h"

struct MHD_Daemon;

namespace tessal_server::web {

using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

// A request body is cut (not refused) after this many bytes.
inline constexpr std::size_t kMaxRequestBody = 262144;
// A connection that sends or takes nothing for this long is closed.
inline constexpr unsigned kConnectionTimeoutSeconds = 30;
// Connections held open at once on one listening socket (each holds a thread); one more is closed
// as soon as it is accepted, until another ends.
inline constexpr unsigned kMaxConnections = 256;
// Of them, the most one client address may hold: one client alone cannot take every connection
// from the others. A proxy in front is one address, and keeps fewer upstream connections open.
inline constexpr unsigned kMaxConnectionsPerAddress = 64;

struct HttpRequest {
  std::string method;                 // as received
  std::string target;                 // path and query as received, still percent-encoded
  std::optional<std::string> cookie;  // the first Cookie header, whatever the letter case
  // The first Content-Type, Origin and Sec-Fetch-Site headers: where the request says it is from.
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  // The first Txq-Page-Key header: the key the account page holds for its session.
  std::optional<std::string> page_key;
  // The first Accept-Encoding and If-None-Match headers: what the answer may be sent as.
  std::optional<std::string> accept_encoding;
  std::optional<std::string> if_none_match;
  std::string body;  // at most kMaxRequestBody bytes
};

struct HttpResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::shared_ptr<const std::string> shared_body = nullptr;  // sent instead of `body` when set
  // Sent from the file instead of either when set: the library reads the range as it sends it.
  std::optional<txq::platform::FileRange> file_body = std::nullopt;
  // Held until the answer is sent, or given up with its connection, then let go: whatever is to
  // happen only once the reader has the answer holds the other end.
  std::shared_ptr<void> until_sent = nullptr;
};

// One request between the thread that received it and the serving thread.
struct Exchange {
  HttpRequest request;
  std::optional<HttpResponse> response;
  bool taken = false;  // the serving thread holds it and will answer it
  bool done = false;
};

class HttpServer {
 public:
  // Serves on the given listening sockets (bound and listening already), one daemon per socket,
  // each holding at most `max_connections` open connections, `per_address` of them from one
  // client address.
  static Result<std::unique_ptr<HttpServer>> start(
      std::vector<txq::platform::UniqueFd> listeners, unsigned max_connections = kMaxConnections,
      unsigned per_address = kMaxConnectionsPerAddress);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The next whole request in the order they were completed; null once the server has stopped.
  Exchange* next();
  // Sends the answer to a request taken with next().
  void answer(Exchange* exchange, HttpResponse response);
  // Puts a request taken with next() aside unanswered, its connection still waiting, until
  // resume() hands it to the serving threads again (first in line). A request set aside when
  // the server stops is dropped with its connection, and resuming it then does nothing.
  void park(Exchange* exchange);
  void resume(Exchange* exchange);
  // Stops accepting and receiving; requests still waiting are dropped with their connections.
  void stop();

  // Called on a connection's thread with a whole request: waits for the serving thread's answer.
  // None when the server stopped first.
  std::optional<HttpResponse> submit(HttpRequest request);

 private:
  HttpServer() = default;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable answered_;
  std::deque<Exchange*> queue_;
  std::set<Exchange*> parked_;
  bool stopped_ = false;
  std::vector<MHD_Daemon*> daemons_;
};

}  // namespace tessal_server::web
