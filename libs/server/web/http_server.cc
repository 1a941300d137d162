#include "server/web/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tessal_server::web {

namespace {

// What one request has gathered so far, from its first line to its last body byte.
struct RequestState {
  HttpRequest request;
  bool headers_seen = false;
  bool refused = false;              // answered already for its framing
  std::shared_ptr<void> until_sent;  // the answer's (HttpResponse::until_sent), while it is sent
};

// The raw request target, kept before the library splits or decodes anything.
void* on_uri(void*, const char* uri, MHD_Connection*) {
  auto* state = new RequestState;
  state->request.target = uri;
  return state;
}

// Leaves the path and the query as received: the router decodes each segment itself, so that an
// encoded "/" stays inside its segment.
size_t unescape_none(void*, MHD_Connection*, char* s) { return std::strlen(s); }

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*con_cls);
  *con_cls = nullptr;
}

MHD_Result first_cookie(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* request = static_cast<HttpRequest*>(cls);
  if (key != nullptr && ::strcasecmp(key, "Cookie") == 0) {
    request->cookie = value != nullptr ? value : "";
    return MHD_NO;  // only the first one counts
  }
  return MHD_YES;
}

void free_shared_body(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

std::optional<std::string> first_header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// How a request says its body is framed: a proxy in front and this host must read the same
// body, so framing two readers could read differently is refused.
struct Framing {
  int content_lengths = 0;
  bool transfer_encoding = false;
  bool unknown_coding = false;  // a Transfer-Encoding other than chunked
  bool spaced_name = false;     // a header name with white space in it ("Content-Length : 5")
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* framing = static_cast<Framing*>(cls);
  if (key == nullptr) return MHD_YES;
  if (std::strpbrk(key, " \t") != nullptr) framing->spaced_name = true;
  if (::strcasecmp(key, "Content-Length") == 0) ++framing->content_lengths;
  if (::strcasecmp(key, "Transfer-Encoding") == 0) {
    framing->transfer_encoding = true;
    if (value == nullptr || ::strcasecmp(value, "chunked") != 0) framing->unknown_coding = true;
  }
  return MHD_YES;
}

// The refusal of an ambiguously framed request, with its status; none when its framing is plain.
std::optional<std::pair<unsigned, std::string>> framing_refusal(MHD_Connection* connection) {
  Framing framing;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_framing, &framing);
  // A proxy may read such a header as another one, or not at all.
  if (framing.spaced_name) return std::pair(400u, "a header name with white space in it");
  if (framing.content_lengths > 1) return std::pair(400u, "more than one Content-Length header");
  if (framing.content_lengths == 1 && framing.transfer_encoding) {
    return std::pair(400u, "both Content-Length and Transfer-Encoding");
  }
  if (framing.unknown_coding) {
    return std::pair(501u, "a Transfer-Encoding other than chunked, which this host does not read");
  }
  return std::nullopt;
}

// The answer's body as the library sends it, null when it cannot be made.
MHD_Response* body_response(HttpResponse& answer) {
  if (answer.file_body && answer.file_body->len > 0) {
    // The library closes the descriptor it is given, so each answer gets its own duplicate of
    // the shared one; it reads at explicit offsets (pread, sendfile), so the duplicates' shared
    // file position never matters. The range is read from the file as it is sent: a large answer
    // held by a slow reader costs a descriptor, not its bytes in memory.
    const txq::platform::FileRange& range = *answer.file_body;
    const int fd = ::fcntl(range.fd->get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(range.len, fd, range.offset);
    if (response == nullptr) ::close(fd);
    return response;
  }
  if (answer.file_body) answer.body.clear();  // an empty range
  // The body stays where it is until the library has sent it: a shared one is referenced, not
  // copied.
  auto* body = new std::shared_ptr<const std::string>(
      answer.shared_body && !answer.file_body
          ? std::move(answer.shared_body)
          : std::make_shared<const std::string>(std::move(answer.body)));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*body)->size(), const_cast<char*>((*body)->data()), &free_shared_body, body);
  if (response == nullptr) delete body;
  return response;
}

MHD_Result queue(MHD_Connection* connection, HttpResponse answer, bool close) {
  MHD_Response* response = body_response(answer);
  const int error = errno;
  if (response == nullptr && answer.file_body) {
    // Most likely out of descriptors: said as such rather than a dropped connection.
    return queue(connection,
                 HttpResponse{503,
                              {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Retry-After", "1"}},
                              "the host could not open the answer's file again (" +
                                  std::string(std::strerror(error)) + "): ask again shortly\n"},
                 close);
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
  auto* server = static_cast<HttpServer*>(cls);
  auto* state = static_cast<RequestState*>(*con_cls);
  if (state == nullptr) return MHD_NO;
  if (!state->headers_seen) {
    // The headers are complete; returning here lets the library answer "Expect: 100-continue"
    // before the body is read.
    state->headers_seen = true;
    state->request.method = method;
    if (auto refused = framing_refusal(connection)) {
      // Answered before any body byte is read, and the connection closed: what follows on it
      // cannot be told apart from the body.
      state->refused = true;
      return queue(connection,
                   HttpResponse{static_cast<std::uint16_t>(refused->first),
                                {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"X-Content-Type-Options", "nosniff"}},
                                "request refused: " + refused->second + "\n"},
                   true);
    }
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &first_cookie, &state->request);
    state->request.content_type = first_header(connection, "Content-Type");
    state->request.origin = first_header(connection, "Origin");
    state->request.sec_fetch_site = first_header(connection, "Sec-Fetch-Site");
    state->request.page_key = first_header(connection, "Txq-Page-Key");
    state->request.accept_encoding = first_header(connection, "Accept-Encoding");
    state->request.if_none_match = first_header(connection, "If-None-Match");
    return MHD_YES;
  }
  if (state->refused) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    std::string& body = state->request.body;
    if (body.size() < kMaxRequestBody) {
      body.append(upload_data, std::min(*upload_data_size, kMaxRequestBody - body.size()));
    }
    *upload_data_size = 0;  // the rest of an over-long body is read and dropped
    return MHD_YES;
  }
  std::optional<HttpResponse> answer = server->submit(std::move(state->request));
  if (!answer) return MHD_NO;
  // The library calls on_completed once the answer is out or the connection ended.
  state->until_sent = std::move(answer->until_sent);
  return queue(connection, std::move(*answer), false);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(
    std::vector<txq::platform::UniqueFd> listeners, unsigned max_connections,
    unsigned per_address) {
  std::unique_ptr<HttpServer> server(new HttpServer);
  for (txq::platform::UniqueFd& fd : listeners) {
    const unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, server.get(), MHD_OPTION_LISTEN_SOCKET, fd.get(),
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, &unescape_none,
        nullptr, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address, MHD_OPTION_END);
    if (daemon == nullptr) {
      server->stop();
      return Error("the HTTP server library could not start on the listening socket");
    }
    fd.release();  // the daemon closes it when it stops
    server->daemons_.push_back(daemon);
  }
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ && daemons_.empty()) return;
    stopped_ = true;
    queue_.clear();
    parked_.clear();
  }
  arrived_.notify_all();
  answered_.notify_all();
  // The connection threads see the stop and return before the daemons are joined.
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
}

std::optional<HttpResponse> HttpServer::submit(HttpRequest request) {
  Exchange exchange{std::move(request), std::nullopt, false, false};
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return std::nullopt;
  queue_.push_back(&exchange);
  arrived_.notify_one();
  // Once taken, the exchange is answered even when the server stops meanwhile: the serving
  // thread holds a pointer to it.
  answered_.wait(lock, [&] { return exchange.done || (stopped_ && !exchange.taken); });
  if (!exchange.done) return std::nullopt;
  return std::move(exchange.response);
}

Exchange* HttpServer::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait(lock, [&] { return !queue_.empty() || stopped_; });
  if (stopped_) return nullptr;
  Exchange* exchange = queue_.front();
  queue_.pop_front();
  exchange->taken = true;
  return exchange;
}

void HttpServer::park(Exchange* exchange) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    // Its connection's thread gives up on it as on any request not taken.
    exchange->taken = false;
  } else {
    exchange->taken = false;
    parked_.insert(exchange);
  }
  answered_.notify_all();
}

void HttpServer::resume(Exchange* exchange) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a request still set aside is touched: once the server stopped, its connection's
    // thread may have let it go.
    if (parked_.erase(exchange) == 0) return;
    queue_.push_front(exchange);
  }
  arrived_.notify_one();
}

void HttpServer::answer(Exchange* exchange, HttpResponse response) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange->response = std::move(response);
    exchange->done = true;
  }
  answered_.notify_all();
}

}  // namespace tessal_server::web
