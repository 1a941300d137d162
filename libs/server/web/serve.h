// The txq-web program: its command line, the serving posture, the loopback rule, the bind, and
// the loop that answers requests one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/http_server.h"
#include "server/web/web_host.h"

namespace tessal_server::web {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8180";

struct WebOptions {
  std::string root;
  std::string listen = std::string(kDefaultListen);
  bool trust_proxy = false;
  bool help = false;  // --help: the usage text, nothing served
};

// What `txq-web --help` prints.
extern const std::string_view kWebUsage;

// Why accounts.json leaves the account layer off or passes over part of it (it does not parse, or
// names a member it does not know, as a typo would); none when it is absent or clean.
std::vector<std::string> accounts_config_problems(const fs::path& root);

// Reads the arguments after the program name; the root falls back to `env_root`
// (TXQ_SERVE_ROOT).
Result<WebOptions> parse_web_args(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_root);

// The program: the command line, then serve_web.
Status run_web_main(const std::vector<std::string>& args,
                    const std::optional<std::string>& env_root);

// Refuses a root whose operator files are incomplete and a non-loopback address without
// `trust_proxy`, binds every address the listen text resolves to, says so on standard error, and
// serves until the server stops.
Status serve_web(const std::string& root, const std::string& listen, bool trust_proxy);

// How many requests are answered at once.
inline constexpr unsigned kServingThreads = 4;

// Answers requests on kServingThreads threads until `max_requests` were taken or the server
// stops.
Status run(HttpServer& server, const std::string& root, std::uint64_t max_requests);
// Answers requests on the calling thread until `max_requests` were taken (counted in `taken`,
// shared between the threads that serve) or the server stops.
Status serve_requests(HttpServer& server, WebHost& host, std::uint64_t max_requests);
Status serve_requests(HttpServer& server, WebHost& host, std::uint64_t max_requests,
                      std::atomic<std::uint64_t>& taken);

// The Content-Security-Policy of every answer: the hashes of the pages' own scripts and stylesheet.
const std::string& content_security_policy();

// The HTTP response of a page: its status and body, and the headers in their fixed order; with
// the request, its ETag (304 when the request names it) and gzip when the request takes it.
HttpResponse response_for(const WebHost& host, Reply page, const HttpRequest* request = nullptr);

// The socket addresses a listen text ("host:port", "[v6]:port") resolves to.
struct ListenAddress {
  int family = 0;
  std::string bytes;  // the sockaddr as returned by the resolver
};
Result<std::vector<ListenAddress>> resolve_listen(std::string_view listen);
// Whether the address is loopback: IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is
// not loopback).
bool is_loopback(const ListenAddress& address);

}  // namespace tessal_server::web
