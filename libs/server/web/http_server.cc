#include "server/web/http_server.h"

#include <microhttpd.h>
#include <strings.h>

#include <cstring>

namespace tessal_server::web {

namespace {

// What one request has gathered so far, from its first line to its last body byte.
struct RequestState {
  HttpRequest request;
  bool headers_seen = false;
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

void free_body(void* cls) { delete static_cast<std::string*>(cls); }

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
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &first_cookie, &state->request);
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
  auto* body = new std::string(std::move(answer->body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &free_body, body);
  if (response == nullptr) {
    delete body;
    return MHD_NO;
  }
  for (const auto& [name, value] : answer->headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, answer->status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(
    std::vector<txq::platform::UniqueFd> listeners) {
  std::unique_ptr<HttpServer> server(new HttpServer);
  for (txq::platform::UniqueFd& fd : listeners) {
    const unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, server.get(), MHD_OPTION_LISTEN_SOCKET, fd.get(),
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, &unescape_none,
        nullptr, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_END);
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

void HttpServer::answer(Exchange* exchange, HttpResponse response) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange->response = std::move(response);
    exchange->done = true;
  }
  answered_.notify_all();
}

}  // namespace tessal_server::web
