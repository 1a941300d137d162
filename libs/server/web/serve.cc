#include "server/web/serve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/json/text.h"
#include "platform/os_error.h"
#include "platform/sweep.h"
#include "server/accounts/store.h"

namespace tessal_server::web {

using txq::platform::UniqueFd;

Result<WebOptions> parse_web_args(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_root) {
  WebOptions options;
  std::optional<std::string> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root") {
      if (i + 1 == args.size()) return Error("--root requires a directory");
      root = args[++i];
    } else if (args[i] == "--listen") {
      if (i + 1 == args.size()) return Error("--listen requires an address");
      options.listen = args[++i];
    } else if (args[i] == "--trust-proxy") {
      options.trust_proxy = true;
    } else {
      return Error("unexpected argument " + tessal_core::json::debug_quote(args[i]));
    }
  }
  if (!root) root = env_root;
  if (!root) return Error("no server root: pass --root or set TXQ_SERVE_ROOT");
  options.root = *root;
  return options;
}

Status run_web_main(const std::vector<std::string>& args,
                    const std::optional<std::string>& env_root) {
  WebOptions options = TRY(parse_web_args(args, env_root));
  return serve_web(options.root, options.listen, options.trust_proxy);
}

Result<std::vector<ListenAddress>> resolve_listen(std::string_view listen) {
  std::string host;
  std::string_view port;
  if (listen.starts_with("[")) {
    std::size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return Error("invalid socket address");
    }
    host = std::string(listen.substr(1, close - 1));
    port = listen.substr(close + 2);
  } else {
    std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid socket address");
    host = std::string(listen.substr(0, colon));
    port = listen.substr(colon + 1);
  }
  std::uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    return Error("invalid port value");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_number);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Error(rc == EAI_SYSTEM ? txq::platform::errno_text(errno) : gai_strerror(rc));
  std::vector<ListenAddress> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    ListenAddress address{a->ai_family,
                          std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen)};
    bool seen = false;
    for (const ListenAddress& o : out) seen = seen || o.bytes == address.bytes;
    if (!seen) out.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return out;
}

bool is_loopback(const ListenAddress& address) {
  if (address.family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address.bytes.data(), std::min(address.bytes.size(), sizeof in));
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.bytes.data(), std::min(address.bytes.size(), sizeof in6));
    return std::memcmp(&in6.sin6_addr, &in6addr_loopback, sizeof in6.sin6_addr) == 0;
  }
  return false;
}

namespace {

Result<UniqueFd> listen_on(const ListenAddress& address) {
  UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return txq::platform::system_error(errno);
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Each resolved address gets its own socket, so an IPv6 one must not also take IPv4.
  if (address.family == AF_INET6) {
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(address.bytes.data()),
             static_cast<socklen_t>(address.bytes.size())) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return txq::platform::system_error(errno);
  }
  return fd;
}

}  // namespace

Status serve_web(const std::string& root, const std::string& listen, bool trust_proxy) {
  TRY(ServerRoot(fs::path(root)).require_serving_posture());
  if (auto addresses = resolve_listen(listen); addresses.ok() && !trust_proxy) {
    for (const ListenAddress& a : *addresses) {
      if (!is_loopback(a)) {
        return Error("refusing to bind " + listen +
                     ": txq-web is single-threaded with no request deadlines and must run behind "
                     "a hardened reverse proxy, not face the public internet directly. Bind a "
                     "loopback address for the proxy to reach, or pass --trust-proxy to affirm a "
                     "proxy fronts this listener.");
      }
    }
  }
  auto bind_failure = [&](const Error& e) {
    return Error("failed to bind " + listen + ": " + e.message());
  };
  auto addresses = resolve_listen(listen);
  if (!addresses.ok()) return bind_failure(addresses.error());
  if (addresses->empty()) return bind_failure(Error("the address resolves to nothing"));
  std::vector<UniqueFd> listeners;
  for (const ListenAddress& a : *addresses) {
    auto fd = listen_on(a);
    if (!fd.ok()) return bind_failure(fd.error());
    listeners.push_back(std::move(*fd));
  }
  auto server = HttpServer::start(std::move(listeners));
  if (!server.ok()) return bind_failure(server.error());
  std::string line = "txq-web serving " + root + " on http://" + listen + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return run(**server, root, std::numeric_limits<std::uint64_t>::max());
}

HttpResponse response_for(const WebHost& host, Page page) {
  HttpResponse response;
  response.status = page.status;
  response.headers.emplace_back("Content-Type", std::string(page.content_type));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (host.sends_hsts()) {
    response.headers.emplace_back("Strict-Transport-Security",
                                  "max-age=63072000; includeSubDomains");
  }
  if (page.set_cookie) response.headers.emplace_back("Set-Cookie", std::move(*page.set_cookie));
  response.body = std::move(page.body);
  return response;
}

Status serve_requests(HttpServer& server, WebHost& host, std::uint64_t max_requests) {
  for (std::uint64_t served = 0; served < max_requests; ++served) {
    Exchange* exchange = server.next();
    if (exchange == nullptr) return {};
    const HttpRequest& r = exchange->request;
    Page page = host.handle_request(r.method, r.target, r.cookie, r.body);
    server.answer(exchange, response_for(host, std::move(page)));
  }
  return {};
}

Status run(HttpServer& server, const std::string& root, std::uint64_t max_requests) {
  // What writers killed before their rename left: claims in the root, wrapped device secrets in
  // the account store.
  txq::platform::sweep_stale_temporaries(fs::path(root));
  txq::platform::sweep_stale_temporaries(accounts::AccountStore::for_root(fs::path(root)).dir());
  WebHost host{ServerRoot(fs::path(root)), accounts::WebAccounts::open(fs::path(root))};
  return serve_requests(server, host, max_requests);
}

}  // namespace tessal_server::web
