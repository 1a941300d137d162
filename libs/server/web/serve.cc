#include "server/web/serve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "core/json/text.h"
#include "platform/helper_thread.h"
#include "platform/os_error.h"
#include "platform/sweep.h"
#include "server/accounts/store.h"
#include "server/root/access.h"
#include "server/root/layout.h"
#include "server/web/account_page.h"
#include "server/web/negotiate.h"
#include "server/web/viewer.h"

namespace tessal_server::web {

using txq::platform::UniqueFd;

const std::string_view kWebUsage =
    "usage: txq-web [--root DIR] [--listen HOST:PORT] [--trust-proxy]\n"
    "\n"
    "Serves the server root DIR (that txq-serve writes; default $TXQ_SERVE_ROOT) to browsers\n"
    "over plain HTTP on HOST:PORT (default 127.0.0.1:8180), behind a reverse proxy that\n"
    "provides HTTPS. --trust-proxy allows an address that is not loopback.\n"
    "Passkey accounts: {\"enabled\": true, \"origin\": \"https://host\"} in DIR/accounts.json\n"
    "(\"registration\": false closes sign-up).\n";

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
    } else if (args[i] == "--help") {
      options.help = true;
      return options;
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
  if (options.help) {
    std::fwrite(kWebUsage.data(), 1, kWebUsage.size(), stdout);
    return {};
  }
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

std::vector<std::string> accounts_config_problems(const fs::path& root) {
  const fs::path path = root / fs::path(kAccountsFileName);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return {};
  auto text = RootView(root).files().read(path);
  if (!text.ok()) return {"accounts.json cannot be read (" + text.error().message() + ")"};
  auto value = tessal_core::json::parse(*text);
  if (!value.ok() || !value->is_object()) {
    return {"accounts.json is not a JSON object" +
            (value.ok() ? std::string() : " (" + value.error().message() + ")")};
  }
  std::vector<std::string> problems;
  for (const auto& [name, member] : value->as_object()) {
    if (name != "enabled" && name != "origin" && name != "registration") {
      problems.push_back("accounts.json has the member " + tessal_core::json::debug_quote(name) +
                         ", which this host does not know (it knows \"enabled\", \"origin\" "
                         "and \"registration\")");
    }
  }
  if (auto config = tessal_core::json::from_str<accounts::AccountsConfig>(*text); !config.ok()) {
    problems.push_back("accounts.json does not parse (" + config.error().message() + ")");
  }
  return problems;
}

namespace {

// SIGTERM and SIGINT stop the host as the last of a request count does: the serving threads
// finish the requests they hold and the writes of kept realms asked for are made before it exits,
// so that a host stopped right after a first visit leaves what it opened for the next start. A
// second signal ends it at once. The signals are blocked in every thread started after this is
// made, and one thread of its own waits for them.
class StopOnSignal {
 public:
  StopOnSignal() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGTERM);
    ::sigaddset(&set_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  ~StopOnSignal() {
    finish();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Ends the watching, once a stop it made is over: before the server goes.
  void finish() {
    if (watcher_.joinable()) {
      bool waiting = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        waiting = !signalled_;
      }
      done_cv_.notify_all();
      // A watcher still waiting for the first signal is woken by one it then ignores.
      if (waiting) ::pthread_kill(watcher_.native_handle(), SIGTERM);
      watcher_.join();
    }
  }

  void watch(HttpServer& server) {
    watcher_ = std::thread([this, &server] {
      int sig = 0;
      if (::sigwait(&set_, &sig) != 0) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_) return;
      signalled_ = true;
      server.stop();
      // From now on the next signal takes its default course, on this thread.
      ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
      done_cv_.wait(lock, [&] { return done_; });
    });
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::thread watcher_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool signalled_ = false;
};

}  // namespace

Status serve_web(const std::string& root, const std::string& listen, bool trust_proxy) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(root), ec)) {
    return Error("server root " + root +
                 " is not a directory: pass the directory txq-serve writes with --root or "
                 "TXQ_SERVE_ROOT");
  }
  TRY(require_serving_posture(RootView(fs::path(root))));
  if (auto addresses = resolve_listen(listen); addresses.ok() && !trust_proxy) {
    for (const ListenAddress& a : *addresses) {
      if (!is_loopback(a)) {
        return Error("refusing to bind " + listen +
                     ": txq-web has no request deadlines and must run behind a hardened "
                     "reverse proxy, not face the public internet directly. Bind a "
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
  StopOnSignal stop_on_signal;  // before the server's threads start, which inherit the mask
  auto server = HttpServer::start(std::move(listeners));
  if (!server.ok()) return bind_failure(server.error());
  stop_on_signal.watch(**server);
  std::string line = "txq-web serving " + root + " on http://" + listen + "\n";
  // Passkeys work only on the origin accounts.json names, which is rarely the listen address.
  const std::vector<std::string> problems = accounts_config_problems(fs::path(root));
  for (const std::string& problem : problems) line += "txq-web: " + problem + "\n";
  // A misspelt member (\"reads\") is otherwise passed over, and with it the gate it meant.
  for (const std::string& member : unknown_authz_members(RootView(fs::path(root)))) {
    line += "txq-web: authz.json has the member " + tessal_core::json::debug_quote(member) +
            ", which neither txq-serve nor txq-web knows (they know \"push\", \"read\" and " +
            "\"open\"): it decides nothing\n";
  }
  if (auto config = accounts::AccountsConfig::read(fs::path(root)); config && config->enabled) {
    line += "txq-web: accounts are on: open " + config->origin.value_or("?") +
            " in a browser (passkeys work only on that origin)\n";
  } else if (!problems.empty()) {
    line += "txq-web: accounts are off\n";
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  Status served = run(**server, root, std::numeric_limits<std::uint64_t>::max());
  stop_on_signal.finish();
  return served;
}

const std::string& content_security_policy() {
  static const std::string policy = [] {
    auto hash = [](std::string_view text) {
      return "'sha256-" +
             tessal_core::crypto::encode(
                 tessal_core::crypto::sha256(tessal_core::crypto::ByteView(text))) +
             "='";
    };
    // Only the page's own scripts run, only the module and its glue come from the host (the glue
    // is also the script of the viewer's workers), and the pages reach nothing but the host
    // itself; no page may be framed.
    std::string scripts = "'self' 'wasm-unsafe-eval'";
    for (const std::string& s : account_page_scripts()) scripts += " " + hash(s);
    scripts += " " + hash(viewer_script());
    return "default-src 'none'; script-src " + scripts + "; style-src " + hash(kStylesheet) +
           "; img-src 'self'; connect-src 'self'; worker-src 'self'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

HttpResponse response_for(const WebHost& host, Reply page, const HttpRequest* request) {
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
  response.headers.emplace_back("Content-Security-Policy", content_security_policy());
  if (page.no_store) {
    response.headers.emplace_back("Cache-Control", "no-store");
  } else if (page.for_reader) {
    response.headers.emplace_back("Cache-Control", "private");
  } else if (page.immutable) {
    response.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  }
  std::vector<std::string> vary;
  if (page.for_reader) vary.emplace_back("Cookie");
  response.body = std::move(page.body);
  response.shared_body = std::move(page.shared_body);
  response.file_body = std::move(page.file_body);
  // An account answer is never kept, so it carries no validator either.
  if (request != nullptr && !page.no_store) {
    negotiate(response, page.content_type, *request, page.immutable, vary);
  }
  if (!vary.empty()) {
    std::string value = vary.front();
    for (std::size_t i = 1; i < vary.size(); ++i) value += ", " + vary[i];
    response.headers.emplace_back("Vary", std::move(value));
  }
  return response;
}

Status serve_requests(HttpServer& server, WebHost& host, std::uint64_t max_requests) {
  std::atomic<std::uint64_t> taken{0};
  return serve_requests(server, host, max_requests, taken);
}

Status serve_requests(HttpServer& server, WebHost& host, std::uint64_t max_requests,
                      std::atomic<std::uint64_t>& taken) {
  while (taken.fetch_add(1) < max_requests) {
    Exchange* exchange = server.next();
    if (exchange == nullptr) return {};
    const HttpRequest& r = exchange->request;
    // Let go once the answer is out: the derived files this request's open asks for are written
    // then, off the way of the answer.
    auto sent = std::make_shared<Completion>();
    std::shared_ptr<void> until_sent(nullptr, [sent](void*) { sent->finish(); });
    Reply page;
    {
      const RealmCache::AnswerMark mark(sent);
      page = host.handle_request(
          r.method, r.target, r.cookie, r.body,
          accounts::RequestSource{r.content_type, r.origin, r.sec_fetch_site, r.page_key});
    }
    if (page.wait_for) {
      // Another request opens what this one needs: it waits aside, and this thread serves others.
      server.park(exchange);
      page.wait_for->then([&server, exchange] { server.resume(exchange); });
      continue;
    }
    HttpResponse response = response_for(host, std::move(page), &r);
    response.until_sent = std::move(until_sent);
    server.answer(exchange, std::move(response));
  }
  return {};
}

Status run(HttpServer& server, const std::string& root, std::uint64_t max_requests) {
  // What writers killed before their rename left: claims in the root, wrapped device secrets in
  // the account store.
  txq::platform::sweep_stale_temporaries(fs::path(root));
  txq::platform::sweep_stale_temporaries(accounts::AccountStore::for_root(fs::path(root)).dir());
  WebHost host{RootView(fs::path(root)), accounts::WebAccounts::open(fs::path(root))};
  // The first realm opened checks its records on every core at once, without waiting for
  // threads to be made.
  txq::platform::start_helpers();
  // A few requests in flight at once: a realm opened for the first time, or a slow page, holds
  // one serving thread while the others answer the rest.
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> helpers;
  // What earlier hosts kept is taken up beside the first requests, which wait for a realm being
  // taken up as for any open.
  helpers.emplace_back([&host] { host.take_up_kept_realms(); });
  for (unsigned i = 1; i < kServingThreads; ++i) {
    helpers.emplace_back([&] { (void)serve_requests(server, host, max_requests, taken); });
  }
  Status served = serve_requests(server, host, max_requests, taken);
  // The last count reached or the server stopped: the helpers' next() returns too.
  if (taken.load() >= max_requests) server.stop();
  for (std::thread& t : helpers) t.join();
  return served;
}

}  // namespace tessal_server::web
