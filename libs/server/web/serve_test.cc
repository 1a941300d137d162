/*
 * Tests the web program from its command line to its sockets. The first tests call the argument,
 * address and response functions directly; the HttpServerTest fixture then runs a real HttpServer
 * on loopback and talks to it with hand-written bytes. There a request travels from a raw client
 * socket to next(), is answered by serve_one, serve_requests or run, and is read back until the
 * connection closes. Threads that serve end when the server is stopped or a last expected target
 * arrives, so a test must bring about one of these before it joins them.
 */
#include "server/web/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_range.h"
#include "platform/testing/test_util.h"
#include "server/web/negotiate.h"
#include "server/web/testing/realm_writer.h"

namespace tessal_server::web {
namespace {

using txq::platform::UniqueFd;

// Each row gives parse_web_args its arguments and the environment's root, and expects either the
// exact error text or the parsed options; listen and trust default to what an unadorned command
// line yields.
TEST(WebArgs, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string error;  // empty: parses
    std::string root;
    std::string listen = "127.0.0.1:8180";
    bool trust = false;
  };
  // An option takes the next argument whatever it looks like, so "--root --listen" makes
  // "--listen" the root. A repeated option keeps its last value, the command line wins over the
  // environment, and an environment value that is set but empty still counts as a root. The
  // "--root=/r" form is not split and is refused as a whole.
  const Case cases[] = {
      {{}, {}, "no server root: pass --root or set TXQ_SERVE_ROOT", ""},
      {{}, "/env", "", "/env"},
      {{}, "", "", ""},
      {{"--root", "/a", "--root", "/b"}, "/env", "", "/b"},
      {{"--root", "--listen"}, {}, "", "--listen"},
      {{"--root"}, {}, "--root requires a directory", ""},
      {{"--root", "/r", "--listen"}, {}, "--listen requires an address", ""},
      {{"--root", "/r", "--listen", "[::1]:9", "--trust-proxy"}, {}, "", "/r", "[::1]:9", true},
      {{"--verbose"}, "/env", "unexpected argument \"--verbose\"", ""},
      {{"--root=/r"}, {}, "unexpected argument \"--root=/r\"", ""},
      {{"a\"b\n"}, {}, "unexpected argument \"a\\\"b\\n\"", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_web_args(c.args, c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->root, c.root);
    EXPECT_EQ(got->listen, c.listen);
    EXPECT_EQ(got->trust_proxy, c.trust);
  }
}

TEST(WebArgs, LoopbackRule) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8180", true}, {"127.9.8.7:1", true}, {"[::1]:8180", true},
      {"0.0.0.0:8180", false},  {"[::]:8180", false},  {"[::ffff:127.0.0.1]:8180", false},
      {"10.1.2.3:80", false},
  };
  for (const auto& [listen, loopback] : cases) {
    auto addresses = resolve_listen(listen);
    ASSERT_TRUE(addresses.ok()) << listen;
    ASSERT_EQ(addresses->size(), 1u) << listen;
    EXPECT_EQ(is_loopback(addresses->front()), loopback) << listen;
  }
  // In turn: no colon at all, a port that is not a number, a port above the 16-bit limit of 65535,
  // and a bracket that is never closed.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:70000", "[::1:80"}) {
    EXPECT_FALSE(resolve_listen(bad).ok()) << bad;
  }
  // The name may resolve to an IPv4 address, an IPv6 one or both, so the test asks for no
  // particular count.
  auto localhost = resolve_listen("localhost:8180");
  ASSERT_TRUE(localhost.ok());
  for (const ListenAddress& a : *localhost) EXPECT_TRUE(is_loopback(a));
}

// Compares the whole list of header names, so an added, missing or moved header fails the test.
// The optional headers come between Referrer-Policy and Content-Security-Policy, with
// Strict-Transport-Security ahead of Set-Cookie.
TEST(WebResponse, SecurityHeadersInTheirOrder) {
  struct Case {
    std::optional<std::string> origin;  // of an enabled account layer; none: no layer
    bool cookie;
    std::vector<std::string> names;
  };
  const std::vector<std::string> base = {"Content-Type", "X-Content-Type-Options",
                                         "X-Frame-Options", "Referrer-Policy"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const Case cases[] = {
      {std::nullopt, false, base},
      {std::nullopt, true, with({"Set-Cookie"})},
      {"http://host.example", false, base},
      {"https://host.example", false, with({"Strict-Transport-Security"})},
      {"https://host.example", true, with({"Strict-Transport-Security", "Set-Cookie"})},
  };
  for (const Case& c : cases) {
    std::unique_ptr<accounts::WebAccounts> layer;
    if (c.origin) {
      // The layer is built from a configuration in memory; it is the scheme of its origin that
      // tells the http row from the https rows.
      layer = std::make_unique<accounts::WebAccounts>(accounts::AccountStore("/nonexistent"),
                                                      accounts::AccountsConfig{true, c.origin});
    }
    WebHost host(ServerRoot("/nonexistent"), std::move(layer));
    Reply page = Reply::not_found("no such page");
    if (c.cookie) page = Reply::with_cleared_session(page);
    // Without a request response_for skips negotiation, so no ETag or Vary is added and the policy
    // remains the last header.
    HttpResponse r = response_for(host, page);
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    std::vector<std::string> expected = c.names;
    expected.push_back("Content-Security-Policy");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(r.headers.back().second, content_security_policy());
    EXPECT_EQ(r.status, 404);
    // The fixed positions hold because the four base headers come first in each case.
    EXPECT_EQ(r.headers[1].second, "nosniff");
    EXPECT_EQ(r.headers[2].second, "DENY");
    EXPECT_EQ(r.headers[3].second, "no-referrer");
    // Strict-Transport-Security, when expected, is the first header after the four base ones, at
    // index 4.
    if (c.names.size() > 4 && c.names[4] == "Strict-Transport-Security") {
      EXPECT_EQ(r.headers[4].second, "max-age=63072000; includeSubDomains");
    }
  }
}

// What an Accept-Encoding value takes, and what an If-None-Match value names.
TEST(WebResponse, AcceptEncodingAndIfNoneMatchAreReadAsListed) {
  // The coding's name is compared without regard to case and as a whole token, so "x-gzipped" does
  // not count as gzip but the "gzip;q=1" after it does. A quality of zero, in either spelling,
  // refuses the coding, and "*" takes it.
  const std::pair<std::optional<std::string>, bool> encodings[] = {
      {std::nullopt, false},    {"gzip", true},
      {"GZip", true},           {"deflate, br", false},
      {"br, gzip;q=0.5", true}, {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"*", true},
      {"identity", false},      {"x-gzipped, gzip;q=1", true},
  };
  for (const auto& [value, takes] : encodings) {
    EXPECT_EQ(accepts_gzip(value), takes) << value.value_or("(none)");
  }
  // All are compared with the tag "a", quotes included. A weak prefix is ignored and any entry of
  // a list may match, while "a.gz" in quotes is a different tag and a bare a without quotes is
  // none.
  const std::pair<std::optional<std::string>, bool> matches[] = {
      {std::nullopt, false}, {"\"a\"", true},     {"W/\"a\"", true}, {"\"b\", \"a\"", true},
      {"*", true},           {"\"a.gz\"", false}, {"a", false},      {"", false},
  };
  for (const auto& [value, named] : matches) {
    EXPECT_EQ(etag_matches(value, "\"a\""), named) << value.value_or("(none)");
  }
}

// A page's answer carries the ETag of the bytes it sends and is compressed when the browser takes
// gzip; a request naming the ETag of that form is answered 304 without a body. Account answers
// carry no validator, short ones are sent as they are, and an asset is kept for good.
TEST(WebResponse, ValidatorsAndCompressionFollowTheRequest) {
  WebHost host(ServerRoot("/nonexistent"));
  // The repeated lines make a body of about 6 KB, long enough to be compressed and regular enough
  // to shrink well below the quarter checked further down.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "<p>line " + std::to_string(i) + "</p>\n";
  auto inflate = [](const std::string& packed) {
    z_stream zs{};
    // For zlib, 15 is the largest window and the added 16 asks for a gzip wrapper, so a raw or
    // zlib-wrapped stream would fail here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // One mebibyte is far more than the text needs, so a single call with Z_FINISH can reach the
    // end of the stream.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The global scope is needed because the lambda itself is named inflate.
    EXPECT_EQ(::inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
  };
  auto header = [](const HttpResponse& r, std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  // A response can carry its bytes in the shared body or in its own, and the checks should not
  // depend on which.
  auto body = [](const HttpResponse& r) { return r.shared_body ? *r.shared_body : r.body; };
  auto answer = [&](Reply page, std::optional<std::string> accept,
                    std::optional<std::string> if_none_match) {
    // Just the two negotiated headers are set; the page is taken by value, so one page can serve
    // many answers.
    HttpRequest request;
    request.accept_encoding = std::move(accept);
    request.if_none_match = std::move(if_none_match);
    return response_for(host, std::move(page), &request);
  };
  const Reply page{200, kHtml, text, {}};

  const HttpResponse plain = answer(page, std::nullopt, std::nullopt);
  EXPECT_EQ(body(plain), text);
  EXPECT_FALSE(header(plain, "Content-Encoding"));
  // Vary is expected even though this request named no coding: a cache must know that another
  // request for the same URL may get other bytes.
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  const std::string identity = header(plain, "ETag").value_or("");
  ASSERT_EQ(identity.size(), 34u);

  const HttpResponse packed = answer(page, "gzip, deflate", std::nullopt);
  EXPECT_EQ(header(packed, "Content-Encoding"), "gzip");
  EXPECT_LT(body(packed).size(), text.size() / 4);
  EXPECT_EQ(inflate(body(packed)), text);
  const std::string gz = header(packed, "ETag").value_or("");
  EXPECT_NE(gz, identity) << "the two forms share a validator";

  struct Case {
    std::string name;
    std::optional<std::string> accept;
    std::string etag;
    std::uint16_t status;
  };
  // The tag is compared with the form this request would be sent. Naming the identity tag while
  // accepting gzip therefore gives a full 200.
  const Case cases[] = {
      {"identity named", std::nullopt, identity, 304},
      {"gzip named", "gzip", gz, 304},
      {"the other form named", "gzip", identity, 200},
      {"a stale one named", std::nullopt, "\"0000\"", 200},
  };
  for (const Case& c : cases) {
    const HttpResponse r = answer(page, c.accept, c.etag);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 304) {
      // A 304 has neither body nor Content-Encoding but repeats the tag, so the browser knows
      // which stored copy is still good.
      EXPECT_TRUE(body(r).empty()) << c.name;
      EXPECT_FALSE(header(r, "Content-Encoding")) << c.name;
      EXPECT_EQ(header(r, "ETag"), c.etag) << c.name;
    }
  }

  // no_store makes response_for leave out negotiation altogether, so the gzip offered here brings
  // no tag.
  Reply account = page;
  account.no_store = true;
  EXPECT_FALSE(header(answer(account, "gzip", std::nullopt), "ETag"));
  // The short page comes back unpacked although the request accepts gzip.
  const HttpResponse small = answer(Reply{200, kHtml, "<p>hi</p>", {}}, "gzip", std::nullopt);
  EXPECT_EQ(body(small), "<p>hi</p>");
  EXPECT_FALSE(header(small, "Content-Encoding"));
  // An immutable page is still negotiated: it gets the long cache lifetime and is compressed as
  // well.
  Reply asset{200, kJavaScript, text, {}};
  asset.immutable = true;
  const HttpResponse kept = answer(asset, "gzip", std::nullopt);
  EXPECT_EQ(header(kept, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(inflate(body(kept)), text);
  // A page with none of the three cache flags gets no Cache-Control header at all.
  EXPECT_FALSE(header(plain, "Cache-Control"));
}

// A server on a free loopback port, and a raw client that writes exactly the bytes a case needs.
class HttpServerTest : public ::testing::Test {
 protected:
  // Each test begins with a server at the default limits; one that needs smaller limits calls
  // start_server again.
  void SetUp() override { start_server(kMaxConnections); }

  // A fresh server in place of the one running, holding at most `max_connections` connections,
  // `per_address` of them from one address.
  void start_server(unsigned max_connections, unsigned per_address = kMaxConnectionsPerAddress) {
    // The old server is stopped first, and its object goes when server_ is assigned at the end.
    if (server_) server_->stop();
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
    // back below; tests running side by side do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(fd));
    auto server = HttpServer::start(std::move(fds), max_connections, per_address);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
  }

  // A client from `from`, a loopback address (127.0.0.1 unless told).
  UniqueFd connect_client(std::uint32_t from = INADDR_LOOPBACK) const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding the client's own end sets the address the server sees. The source port stays zero,
    // which lets the kernel choose it.
    if (from != INADDR_LOOPBACK) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // The kernel completes a connection from the listen backlog before the server accepts it, so
    // success here does not yet mean that the client will be served.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return, where SIGPIPE would end the test program.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the peer closes.
  static std::string read_all(int fd) {
    // Both a close (0) and an error (-1) end the loop, and whatever arrived before is returned. On
    // a connection the server keeps open this would block, which is why requests that expect an
    // answer send "Connection: close".
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // Serves one request on this thread and returns what the router was handed.
  HttpRequest serve_one(HttpResponse response = {200, {{"Content-Type", "text/plain"}}, "ok"}) {
    // Waits for the next request. Once the server is stopped next() gives null, and the caller
    // gets an empty request whose empty target tells the serving loops to end.
    Exchange* e = server_->next();
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return {};
    // Copied before the exchange is handed back with answer(), so the caller can look at the
    // request afterwards.
    HttpRequest seen = e->request;
    server_->answer(e, std::move(response));
    return seen;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, HandsOverMethodRawTargetFirstCookieAndCutBody) {
  UniqueFd c = connect_client();
  // Longer than kMaxRequestBody, so the cut can be seen: the handler must get exactly the first
  // kMaxRequestBody bytes.
  const std::string body(300000, 'b');
  // Sending runs on its own thread because a body of this size may not fit into the socket
  // buffers, and send would then block until the server reads.
  std::thread client([&] {
    send_all(c.get(),
             "POST /a%2Fb/../%00?q=%20 HTTP/1.1\r\nHost: x\r\ncookie: first=1\r\nCookie: "
             "second=2\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" +
                 body);
  });
  HttpRequest seen = serve_one({201,
                                {{"Content-Type", "text/plain"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"}},
                                "made"});
  client.join();
  std::string reply = read_all(c.get());
  EXPECT_EQ(seen.method, "POST");
  // The target arrives undecoded: the escaped slash, the dot segment and the query are all as
  // sent. Decoding is left to path_segments, which needs the raw slashes to cut at.
  EXPECT_EQ(seen.target, "/a%2Fb/../%00?q=%20");
  // Of two Cookie headers the first is kept, and the lower-case spelling of its name is
  // recognised.
  EXPECT_EQ(seen.cookie, "first=1");
  EXPECT_EQ(seen.body.size(), kMaxRequestBody);
  EXPECT_EQ(seen.body, body.substr(0, kMaxRequestBody));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 ")) << reply;
  auto at = [&](const char* h) { return reply.find(h); };
  EXPECT_LT(at("Content-Type: text/plain\r\n"), at("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_LT(at("X-Content-Type-Options"), at("X-Frame-Options: DENY\r\n"));
  EXPECT_LT(at("X-Frame-Options"), at("Referrer-Policy: no-referrer\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\nmade")) << reply;
}

// A body two readers could frame differently (nginx in front and this host) is refused before
// the router sees anything, and the connection closed; plain framing goes through.
TEST_F(HttpServerTest, AmbiguousFramingIsRefused) {
  struct Refused {
    const char* name;
    const char* rest;
    const char* status = "400";
  };
  // Conflicting or repeated lengths, a length beside chunks in either order, and a malformed
  // header name give 400. A transfer coding other than plain chunked gives 501.
  const Refused refused[] = {
      {"two lengths", "Content-Length: 5\r\nContent-Length: 7\r\n\r\nhello"},
      {"a blank before the colon", "Content-Length : 5\r\n\r\nhello"},
      {"an unknown coding", "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "501"},
      {"codings this host does not read", "Transfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"the same length twice", "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello"},
      {"a length and chunks",
       "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunks and a length",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& [name, rest, status] : refused) {
    UniqueFd c = connect_client();
    // Each row's text continues the header block, ends it with a blank line and may add body
    // bytes.
    send_all(c.get(), std::string("POST /account/logout HTTP/1.1\r\nHost: x\r\n") + rest);
    // These requests do not ask for a close, so read_all returns because the server ends the
    // connection itself.
    const std::string reply = read_all(c.get());
    EXPECT_TRUE(reply.starts_with(std::string("HTTP/1.1 ") + status + " "))
        << name << ": " << reply;
    EXPECT_NE(reply.find("request refused: "), std::string::npos) << name << ": " << reply;
  }
  UniqueFd c = connect_client();
  send_all(c.get(),
           "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close"
           "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // serve_one takes the first request in the queue, so a refused one that had slipped through
  // would be seen here in place of this body.
  EXPECT_EQ(serve_one().body, "hello") << "nothing refused reached the router before this";
  EXPECT_TRUE(read_all(c.get()).ends_with("ok"));
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  UniqueFd c = connect_client();
  send_all(c.get(),
           "PATCH /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
           "Connection: close\r\n\r\n");
  char buf[64] = {};
  // No one has called next() yet, so the interim answer has to come from the server on its own; a
  // server that waited for the body first would leave both sides waiting.
  ssize_t n = ::recv(c.get(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(c.get(), "hello");
  HttpRequest seen = serve_one();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_TRUE(read_all(c.get()).ends_with("ok"));
}

TEST_F(HttpServerTest, ASlowClientDoesNotHoldUpOthers) {
  // One byte a second of a request that never ends within this test.
  UniqueFd slow = connect_client();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // There is no blank line at the end, so the header block is never complete. At one byte a
    // second its 29 bytes outlast the rest of the test.
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n";
    for (char ch : request) {
      if (stop) return;
      if (::send(slow.get(), &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // By now the first bytes are in, and the slow connection is an open, half-read request when the
  // fast ones start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    UniqueFd c = connect_client();
    send_all(c.get(), "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(serve_one().target, "/fast");
    EXPECT_TRUE(read_all(c.get()).ends_with("ok"));
  }
  // Served long before the library would give up on the slow connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(kConnectionTimeoutSeconds));
  // The flag ends the loop after its current sleep, and the shutdown makes a send that has already
  // passed the check fail.
  stop = true;
  ::shutdown(slow.get(), SHUT_RDWR);
  // The thread uses both the socket and the flag, so it has to end before they go out of scope.
  trickle.join();
}

// Connections that hold the limit keep a further one from being served, never from being
// answered later: once they end, a new client is served.
TEST_F(HttpServerTest, OpenConnectionsAreBounded) {
  // Replaces the server from SetUp with one that holds two connections in total.
  start_server(2);
  // Every request that arrives is answered at once, until the last one.
  std::thread serving([&] {
    // The loop ends with the request sent in the final phase, or with the empty target that a
    // stopped server yields.
    for (std::string target; target != "/fresh";) {
      target = serve_one().target;
      if (target.empty()) return;  // stopped
    }
  });
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connect_client());
    send_all(idle.back().get(), "GET /idle");  // an unfinished request line
  }
  // Gives the server time to take in both idle connections, so that the next one is really the
  // third.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  UniqueFd over = connect_client();
  send_all(over.get(), "GET /over HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Closed at once, or left waiting unaccepted: either way it is not answered meanwhile.
  pollfd p{over.get(), POLLIN, 0};
  // A closed connection also counts as readable, so recv tells the two apart: zero or an error
  // means closed, a positive count would be an answer. A timeout means the client is still
  // waiting.
  if (::poll(&p, 1, 500) > 0) {
    char buf[64];
    EXPECT_LE(::recv(over.get(), buf, sizeof buf, 0), 0);
  }
  // Once they end, a new client is served; the library frees their room a moment after they
  // close, and a connection that comes before that is closed like the one above.
  idle.clear();
  std::string reply;
  // Up to fifty tries 100 ms apart, so the server has about five seconds to free the two places.
  for (int attempt = 0; attempt < 50 && !reply.ends_with("ok"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    UniqueFd fresh = connect_client();
    const std::string_view request = "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // send is called directly because an attempt that meets an already closed connection is a
    // reason to try again, where send_all would fail the test.
    if (::send(fresh.get(), request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      reply = read_all(fresh.get());
    }
  }
  // If no attempt was served, the serving thread still waits in next(); stopping the server lets
  // it return so that join does not hang.
  if (!reply.ends_with("ok")) server_->stop();
  serving.join();
  EXPECT_TRUE(reply.ends_with("ok")) << reply;
}

// One address that holds its share of the connections is refused the next one, while another
// address is still served.
TEST_F(HttpServerTest, ConnectionsAreBoundedPerAddress) {
  // Eight in total and two per address: at most four connections are opened here, so a refusal can
  // come just from the limit per address.
  start_server(8, 2);
  std::thread serving([&] {
    for (std::string target; target != "/other";) {
      target = serve_one().target;
      if (target.empty()) return;
    }
  });
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connect_client());
    send_all(idle.back().get(), "GET /idle");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  UniqueFd over = connect_client();
  send_all(over.get(), "GET /over HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd p{over.get(), POLLIN, 0};
  // As in the test before, readable without data means that the connection was closed.
  if (::poll(&p, 1, 500) > 0) {
    char buf[64];
    EXPECT_LE(::recv(over.get(), buf, sizeof buf, 0), 0) << "a third connection was served";
  }
  UniqueFd other = connect_client(INADDR_LOOPBACK + 1);  // 127.0.0.2
  send_all(other.get(), "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string reply = read_all(other.get());
  // Without an answer the serving thread would never see "/other", so it is released by the stop.
  if (!reply.ends_with("ok")) server_->stop();
  serving.join();
  EXPECT_TRUE(reply.ends_with("ok")) << reply;
}

// Four first visits at once to a public realm nobody has opened: one open, which the four share,
// and while it runs the three that wait for it hold no serving thread: another reader's page of
// a realm open already is answered before the open ends.
TEST_F(HttpServerTest, FirstVisitsShareOneOpenAndLeaveTheServingThreadsToOthers) {
  txq::platform::testing::ScratchDir root;
  std::ofstream(root.path() / "authz.json") << R"({"open":true})";
  std::ofstream(root.path() / "quota.json") << R"({"unlimited":true})";
  testing::Person ada{tessal_core::crypto::new_signing_key(), "Ada", "ada@example.org"};
  testing::RealmWriter big(root.path(), "repo-a", "realm-big",
                           tessal_core::model::RealmKind::Public, "big", ada);
  testing::RealmWriter small(root.path(), "repo-a", "realm-small",
                             tessal_core::model::RealmKind::Public, "small", ada);
  // The last of these twenty is "change 19", the title looked for later in each visitor's page as
  // proof that the whole history was read.
  for (int i = 0; i < 20; ++i) {
    const std::string text = "v" + std::to_string(i) + "\n";
    big.change(ada, "change " + std::to_string(i), {{"f.txt", text, big.content(text)}});
  }
  small.change(ada, "only", {{"g.txt", "g\n", small.content("g\n")}});
  WebHost host{ServerRoot(root.path())};
  // Opens the small realm before the hooks are set, so this open is neither held nor counted by
  // them, and the realm is ready when the other reader asks for it.
  ASSERT_EQ(host.handle_request("GET", "/repo/repo-a/realm/realm-small", {}, "").status, 200);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> opens{0};
  host.set_realm_open_hook([&] {
    // The first open alone is held until the test releases it. A second one, which must not
    // happen, would run through and be counted instead of blocking the test.
    if (opens++ == 0) released.wait();
  });
  // A visit let go to open the realm is held until the four have come this far (or half a
  // second): so no visit can slip through before another's open is registered.
  std::mutex arrivals_mutex;
  std::condition_variable arrived;
  unsigned arrivals = 0;
  host.set_realm_claim_hook([&] {
    std::unique_lock<std::mutex> lock(arrivals_mutex);
    ++arrivals;
    arrived.notify_all();
    // In the expected run one visit gets this far, so the count stays at 1 and the wait runs out
    // after half a second. Had more visits been let go, they would meet here and show up in the
    // final count.
    arrived.wait_for(lock, std::chrono::milliseconds(500),
                     [&] { return arrivals >= kServingThreads; });
  });
  // Shared by the four threads; with the largest possible limit, they end when the server is
  // stopped.
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> serving;
  for (unsigned i = 0; i < kServingThreads; ++i) {
    serving.emplace_back([&] {
      (void)serve_requests(*server_, host, std::numeric_limits<std::uint64_t>::max(), taken);
    });
  }
  auto ask = [&](const std::string& target) {
    // Returns with the request sent and nothing read, so the test can poll for the answer with a
    // time limit of its own.
    UniqueFd c = connect_client();
    send_all(c.get(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c;
  };
  // The four visits are sent in the same instant, so that they reach the serving threads
  // together, before any of them has begun the open.
  std::vector<UniqueFd> visitors;
  // All connections are made before the first request goes out, which keeps the connection setup
  // from spreading the visits in time.
  for (unsigned i = 0; i < kServingThreads; ++i) visitors.push_back(connect_client());
  const std::string big_page =
      "GET /repo/repo-a/realm/realm-big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (UniqueFd& c : visitors) send_all(c.get(), big_page);
  std::vector<std::future<std::string>> visits;
  for (UniqueFd& c : visitors) {
    // Each visitor is read on a thread of its own while this one goes on. The references stay good
    // because the vector does not grow any more and outlives the futures.
    visits.push_back(std::async(std::launch::async, [&c] { return read_all(c.get()); }));
  }
  // Waits up to two seconds for the open to begin.
  for (int i = 0; i < 200 && opens.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(opens.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other visits arrive
  UniqueFd other = ask("/repo/repo-a/realm/realm-small");
  pollfd p{other.get(), POLLIN, 0};
  // The open is still held here, so an answer within the twenty seconds shows that a serving
  // thread was free. With all four threads waiting for the big realm, poll would time out.
  const bool answered = ::poll(&p, 1, 20000) > 0;
  EXPECT_TRUE(answered) << "another reader waited for the open";
  EXPECT_EQ(opens.load(), 1) << "a second open of the same realm began";
  // Released whether or not the other reader was answered, since the visits, and the futures that
  // wait for them, could not end otherwise.
  release.set_value();
  if (answered) {
    EXPECT_TRUE(read_all(other.get()).starts_with("HTTP/1.1 200"));
  }
  std::vector<std::string> pages;
  // get() waits for each visit to be read to its end, so the counts below are taken after all four
  // were answered.
  for (auto& v : visits) pages.push_back(v.get());
  for (const std::string& page : pages) {
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("change 19"), std::string::npos);
  }
  EXPECT_EQ(opens.load(), 1);
  {
    std::lock_guard<std::mutex> lock(arrivals_mutex);
    EXPECT_EQ(arrivals, 1u) << "more than one visit was let go to open the realm";
  }
  // One build for the small realm at the start and one for the big realm, which all four visits
  // share.
  EXPECT_EQ(host.realm_cache_counters().builds, 2u);
  // Makes next() return null on the four threads, which then leave their loops and can be joined.
  server_->stop();
  for (std::thread& t : serving) t.join();
}

// What the process holds in memory now, in KiB.
long resident_kib() {
  // The figure covers the whole process, test data and client side included, so it is useful just
  // as a difference between two moments.
  std::ifstream in("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  // If the line is missing the expectation fails and the function returns 0.
  EXPECT_TRUE(std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB")));
  return m.empty() ? 0 : std::stol(m[1]);
}

// A range of a file is sent from the file: exactly its bytes, with their length, whatever the
// body beside it says; the shared descriptor stays open for the answers still to come.
TEST_F(HttpServerTest, SendsARangeOfAFile) {
  txq::platform::testing::ScratchDir scratch;
  std::string text;
  // About 300 KB of counting lines. The numbers differ all the way through, so bytes sent from a
  // wrong offset would not match.
  for (int i = 0; text.size() < (300 << 10); ++i) text += std::to_string(i) + "\n";
  std::ofstream(scratch.path() / "lines", std::ios::binary) << text;
  // The test keeps its own reference through all the cases, while each response holds another for
  // as long as it needs the file.
  auto fd = std::make_shared<const UniqueFd>(
      ::open((scratch.path() / "lines").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd->valid());
  struct Case {
    const char* method;
    std::uint64_t offset;
    std::uint64_t len;
  };
  // The whole file, a piece from its middle, an empty range, and a HEAD request for everything
  // after the first seven bytes.
  const Case cases[] = {
      {"GET", 0, text.size()}, {"GET", 7, 1000}, {"GET", 9, 0}, {"HEAD", 7, text.size() - 7}};
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.method) + " " + std::to_string(c.offset) + "+" + std::to_string(c.len);
    UniqueFd client = connect_client();
    send_all(client.get(),
             std::string(c.method) + " /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The body text is a decoy: with file_body set, neither its bytes nor its length may appear in
    // the answer.
    HttpResponse response{200, {{"Content-Type", "text/plain"}}, "not this"};
    response.file_body = txq::platform::FileRange{fd, c.offset, c.len};
    serve_one(std::move(response));
    const std::string reply = read_all(client.get());
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << name << ": " << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << name;
    EXPECT_NE(reply.substr(0, head_end).find("Content-Length: " + std::to_string(c.len)),
              std::string::npos)
        << name << ": " << reply.substr(0, head_end);
    // HEAD has to announce the range's length in its header and still send no bytes after it.
    const std::string body = std::string(c.method) == "HEAD" ? "" : text.substr(c.offset, c.len);
    EXPECT_EQ(reply.substr(head_end + 4), body) << name;
  }
  // F_GETFD fails on a closed descriptor, so a result of zero or more shows that four finished
  // answers left it open.
  EXPECT_GE(::fcntl(fd->get(), F_GETFD), 0) << "the server closed the shared descriptor";
}

// Readers that ask for a large answer and never take it share its one copy (a file's bytes) or
// hold none (the record file, sent from the file): the host does not grow by its readers, and
// goes on answering others meanwhile.
TEST_F(HttpServerTest, ReadersThatNeverReadHoldNoCopyEach) {
  txq::platform::testing::ScratchDir scratch;
  std::ofstream(scratch.path() / "authz.json") << R"({"open":true})";
  std::ofstream(scratch.path() / "quota.json") << R"({"unlimited":true})";
  const testing::Person ada{tessal_core::crypto::new_signing_key(), "Ada", "ada@example.org"};
  testing::RealmWriter pub(scratch.path(), "repo-a", "realm-pub0000000000000",
                           tessal_core::model::RealmKind::Public, "docs", ada);
  std::string big(30 << 20, 'x');
  // Puts a different letter at the start of neighbouring 4096-byte blocks, such as "a" at 0, "o"
  // at 4096 and "c" at 8192, so that a misplaced block would show in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  pub.change(ada, "big", {{"big.txt", big, pub.content(big)}});
  // A private realm's record file of 30 MB: lines the host cannot read, as it stores them.
  testing::RealmWriter priv(scratch.path(), "repo-a", "realm-priv000000000000",
                            tessal_core::model::RealmKind::Private, "secret", ada);
  // Each record carries its own mebibyte of the big text as padding: record 2, for example, starts
  // at offset 2097152. The text is all lower-case letters, so it needs no escaping inside the JSON
  // string.
  for (int i = 0; i < 30; ++i) {
    priv.raw(R"({"record_type":"future","id":"txq-)" + std::to_string(i) + R"(","pad":")" +
             big.substr(static_cast<std::size_t>(i) << 20, 1 << 20) + "\"}");
  }
  std::ifstream segment(priv.segment(), std::ios::binary);
  // The expected answer is read back from the segment file itself, so it includes whatever else
  // the writer put there.
  const std::string records((std::istreambuf_iterator<char>(segment)), {});
  std::thread serving([&] {
    // run brings its own host and helper threads and blocks until the server is stopped, hence the
    // thread around it.
    EXPECT_TRUE(
        run(*server_, scratch.path().string(), std::numeric_limits<std::uint64_t>::max()).ok());
  });
  // The second member is a reference, which spares a copy of each 30 MB text; both strings outlive
  // the loop.
  const std::pair<std::string, const std::string&> cases[] = {
      {"/repo/repo-a/realm/realm-pub0000000000000/file/big.txt", big},
      {"/repo/repo-a/realm/realm-priv000000000000/records?from=0", records},
  };
  for (const auto& [url, answer] : cases) {
    const std::string get_big = "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    {
      UniqueFd first = connect_client();
      send_all(first.get(), get_big);
      // The first reader takes the whole answer. This checks its bytes, and it also puts what the
      // host keeps after a first request into the figure measured next.
      EXPECT_TRUE(read_all(first.get()).ends_with(answer)) << url;
    }
    const long before = resident_kib();
    // Declared inside the round, so all sixty connections stay open through the measurement and
    // are closed before the next URL is tried.
    std::vector<UniqueFd> readers;
    for (int i = 0; i < 60; ++i) {
      readers.push_back(connect_client());
      send_all(readers.back().get(), get_big);
    }
    // Time for the server to begin all sixty answers and for the socket buffers to fill, after
    // which the sends cannot go on.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    UniqueFd index = connect_client();
    // The index page has to get through while the sixty unfinished answers are still pending.
    send_all(index.get(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(read_all(index.get()).starts_with("HTTP/1.1 200 ")) << url;
    // Sixty copies would be 1.8 GB; the sanitizers' own bookkeeping stays far below the bound.
    const long grown = resident_kib() - before;
    // The bound is 200 MiB, fewer than seven copies of a 30 MiB answer, so a copy for each of the
    // sixty readers cannot go unnoticed.
    EXPECT_LT(grown, 200 * 1024) << url << ": " << before << " KiB before the readers, " << grown
                                 << " KiB more";
  }
  // Ends the loops inside run, which joins its own helpers before the serving thread can be joined
  // here.
  server_->stop();
  serving.join();
}

TEST_F(HttpServerTest, StopEndsTheLoopAndDropsWaitingRequests) {
  UniqueFd c = connect_client();
  send_all(c.get(), "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  // Lets the request reach the server and wait there, so that the stop finds it unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->stop();
  // Null is expected although a request was waiting: a stop does not hand out what is left.
  EXPECT_EQ(server_->next(), nullptr);
  // The request did not ask for a close, so read_all returns because the stop ends the connection;
  // whatever came before that must not be a normal answer.
  EXPECT_EQ(read_all(c.get()).find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace tessal_server::web
