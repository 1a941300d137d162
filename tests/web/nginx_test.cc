// Debian's nginx in front of the real txq-web, configured from the sample site file in deploy/
// with a throw-away certificate: a page read through HTTPS is the page txq-web serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "web_e2e.h"

namespace txq::e2e {
namespace {

// An empty search text is not allowed: it matches again after each insertion, so the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again: "a" to "aa" in "aba" gives "aabaa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(WebNginx, APageReadThroughTheProxyIsThePageTheHostServes) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is missing (scripts/setup.sh)";
  TempDir dir;
  WebHistory h = make_web_history(dir.path());
  WebProcess web(h.server, free_port());
  ASSERT_TRUE(web.running()) << web.first_line();

  fs::path conf_dir = dir.path() / "nginx";
  fs::create_directories(conf_dir);
  ::chmod(conf_dir.c_str(), 0777);
  // The self-signed certificate doubles as the CA that curl is given below, and its subjectAltName
  // has to match the host name in the URL or curl rejects the connection.
  Result cert =
      run(conf_dir, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                     "key.pem", "-out", "cert.pem"});
  ASSERT_EQ(cert.status, 0) << cert.err;

  // The sample site, pointed at this test's ports and certificate; the plain-HTTP redirect
  // server is left out.
  std::string site = read_file(TXQ_SOURCE_DIR "/deploy/nginx-txq-web.conf");
  site = site.substr(0, site.find("server {\n    listen 80;"));
  const std::uint16_t port = free_port();
  // The search strings must match the sample site file exactly, since replace_all returns the text
  // unchanged when nothing matches.
  site = replace_all(site, "127.0.0.1:8180", "127.0.0.1:" + std::to_string(web.port()));
  site = replace_all(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  // Dropping the IPv6 listener leaves the loopback port chosen above, so nginx need not bind port
  // 443.
  site = replace_all(site, "    listen [::]:443 ssl;\n", "");
  site = replace_all(site, "/etc/ssl/certs/txq.example.org.pem", (conf_dir / "cert.pem").string());
  site = replace_all(site, "/etc/ssl/private/txq.example.org.key", (conf_dir / "key.pem").string());
  const std::string d = conf_dir.string();
  // The pid file, logs and temporary paths all point into the test's own directory, which keeps
  // nginx away from the system-wide ones. The site text holds server blocks, so it goes inside
  // http.
  write_file(conf_dir / "nginx.conf",
             "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                 "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d +
                 "/access.log;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                 "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                 "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + site + "}\n");
  txq::platform::SpawnOptions o;
  // With "daemon off;" nginx stays in the foreground, so the spawned process is the one that is
  // later signalled and waited for.
  o.argv = {"/usr/sbin/nginx", "-c", (conf_dir / "nginx.conf").string(), "-g", "daemon off;"};
  o.stdin_mode = txq::platform::Stdio::kNull;
  o.stdout_mode = txq::platform::Stdio::kNull;
  o.stderr_mode = txq::platform::Stdio::kNull;
  auto nginx = txq::platform::spawn(o);
  ASSERT_TRUE(nginx.ok());
  const std::string url = "https://localhost:" + std::to_string(port);
  const std::string realm = "/repo/" + h.repo_id + "/realm/" + h.public_realm;
  Result through;
  // nginx needs a moment before it accepts connections, so curl is retried up to 50 times with 100
  // ms pauses, about 5 seconds of sleeping. Without -f, curl exits with 0 on an HTTP error status
  // too, which is why the status line is checked separately.
  for (int i = 0; i < 50; ++i) {
    through = run(dir.path(),
                  {"curl", "-sS", "-i", "--cacert", (conf_dir / "cert.pem").string(), url + realm});
    if (through.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)nginx->kill(SIGTERM);
  (void)nginx->wait();
  // Asserted only after nginx has been stopped, because a failed ASSERT returns at once and would
  // leave the process running.
  ASSERT_EQ(through.status, 0) << through.err << read_file(conf_dir / "error.log");
  HttpReply direct = http_get(web.port(), realm);
  // curl -i prints the headers before the body; the blank line divides them, and its four bytes
  // are skipped when the bodies are compared.
  std::size_t split = through.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = through.out.substr(0, split);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(through.out.substr(split + 4), direct.body);
  for (const char* header : {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                             "Referrer-Policy: no-referrer"}) {
    EXPECT_NE(head.find(header), std::string::npos) << header << "\n" << head;
  }
}

}  // namespace
}  // namespace txq::e2e
