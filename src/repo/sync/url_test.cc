/*
 * Checks how remote URLs become server command lines, without starting a program. One table runs
 * accepted URLs through parse_url and session_command and compares the whole argument list, a
 * second pairs URLs with a piece of the error they must give, and the last test calls
 * split_repo_id directly. TXQ_SERVE_BIN belongs to the whole process and changes what local URLs
 * give, so the first test clears it before its table and again at its end.
 */
#include "repo/sync/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace txq::repo {
namespace {

constexpr const char* kId = "repo-0f8fad5b-d9cb-469f-a165-70867728950e";

// One accepted URL and what it must yield: repo_id and host come from parse_url alone, while
// command includes what session_command adds.
struct UrlCase {
  std::string url;
  std::vector<std::string> command;  // the session's whole command line for the id "repo-own"
  std::optional<std::string> repo_id;
  std::optional<std::string> host;
};

// Comparing whole vectors also pins order and absence: -p and the port stand before the
// destination, and a URL without a port or root must give no -p or --root.
TEST(ParseUrl, CommandLines) {
  ::unsetenv("TXQ_SERVE_BIN");
  // A std::string, because the rows build their URLs with +, which cannot join two char pointers.
  const std::string id = kId;
  // Two local rows differ only in a trailing slash: with no id in the path the root is passed on
  // as written, so the slash stays in the argument.
  for (const UrlCase& c : std::vector<UrlCase>{
           {"local:///srv/txq/" + id, {"txq-serve", "--root", "/srv/txq", id}, id, std::nullopt},
           {"local:///srv/txq/data",
            {"txq-serve", "--root", "/srv/txq/data", "repo-own"},
            std::nullopt,
            std::nullopt},
           {"local:///srv/txq/data/",
            {"txq-serve", "--root", "/srv/txq/data/", "repo-own"},
            std::nullopt,
            std::nullopt},
           {"ssh://ann@host:2222/srv/txq/" + id,
            {"ssh", "-p", "2222", "ann@host", "txq-serve", "--root", "/srv/txq", id},
            id,
            "host"},
           {"ssh://host", {"ssh", "host", "txq-serve", "repo-own"}, std::nullopt, "host"},
           {"ssh://host/" + id, {"ssh", "host", "txq-serve", id}, id, "host"},
           // An empty port is the default one, not an empty word after -p.
           {"ssh://host:/srv",
            {"ssh", "host", "txq-serve", "--root", "/srv", "repo-own"},
            std::nullopt,
            "host"},
           // An IPv6 literal reaches ssh bare (brackets would be looked up as a name), with
           // the port after -p.
           {"ssh://[::1]:22/srv",
            {"ssh", "-p", "22", "::1", "txq-serve", "--root", "/srv", "repo-own"},
            std::nullopt,
            "::1"},
           {"ssh://ann@[::1]:2222/srv/" + id,
            {"ssh", "-p", "2222", "ann@::1", "txq-serve", "--root", "/srv", id},
            id,
            "::1"},
           {"ssh://[2001:db8::7]/" + id,
            {"ssh", "2001:db8::7", "txq-serve", id},
            id,
            "2001:db8::7"},
           {"ssh://[::ffff:192.0.2.1]:65535",
            {"ssh", "-p", "65535", "::ffff:192.0.2.1", "txq-serve", "repo-own"},
            std::nullopt,
            "::ffff:192.0.2.1"},
           {"ssh://ann@[::1]:/srv",
            {"ssh", "ann@::1", "txq-serve", "--root", "/srv", "repo-own"},
            std::nullopt,
            "::1"},
           // A root the remote shell would split or expand is quoted; ordinary ones are not.
           {"ssh://host/srv/my txq/" + id,
            {"ssh", "host", "txq-serve", "--root", "'/srv/my txq'", id},
            id,
            "host"},
           {"ssh://host/srv/$(x)'y",
            {"ssh", "host", "txq-serve", "--root", "'/srv/$(x)'\\''y'", "repo-own"},
            std::nullopt,
            "host"},
       }) {
    Result<ParsedUrl> parsed = parse_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().message();
    // The fallback plays the part of a caller's own id; a row whose URL names an id must end in
    // that one instead.
    EXPECT_EQ(session_command(*parsed, parsed->repo_id.value_or("repo-own")), c.command) << c.url;
    EXPECT_EQ(parsed->repo_id, c.repo_id) << c.url;
    // The host is reported without user, port or brackets: ann@[::1]:2222 gives ::1, although ssh
    // itself is handed ann@::1.
    EXPECT_EQ(parsed->host, c.host) << c.url;
  }
  ::setenv("TXQ_SERVE_BIN", "/opt/bin/serve", 1);
  // parse_url reads the variable on each call, so setting it now takes effect. The vector holds
  // the program alone, since --root is added later by session_command.
  EXPECT_EQ(parse_url("local:///srv").value().command, std::vector<std::string>{"/opt/bin/serve"});
  ::unsetenv("TXQ_SERVE_BIN");
}

TEST(ParseUrl, Refusals) {
  // The second string is a piece of the expected message, as messages may also quote the input. An
  // empty one marks a URL that must be accepted.
  for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"local://", "local url needs a server root directory"},
           {"local://repo-abc", "local url needs a server root directory"},
           {"local:/x", "unsupported url scheme; use local:// or ssh://"},
           {"ssh:", "unsupported url scheme; use local:// or ssh://"},
           {"https://host/repo-a", "unsupported url scheme; use local:// or ssh://"},
           {"ssh:///srv", "ssh url needs a host"},
           // ssh would take these hosts as options, and ProxyCommand runs a command here.
           {"ssh://-oProxyCommand=touch${IFS}x/repo-a",
            "ssh url host \"-oProxyCommand=touch${IFS}x\" begins with \"-\""},
           {"ssh://ann@-p/srv", ""},
           // Brackets hold an IPv6 address and nothing else; a bare one is ambiguous.
           {"ssh://[::1/srv", "opens a bracket it does not close"},
           {"ssh://[]:22/srv", "holds no IPv6 address between its brackets"},
           {"ssh://[host]/srv", "holds no IPv6 address between its brackets"},
           {"ssh://[::1;id]/srv", "holds no IPv6 address between its brackets"},
           {"ssh://[::1]x/srv", "has text after its closing bracket"},
           {"ssh://[::1]:-1/srv", "is not a port number from 1 to 65535"},
           {"ssh://::1/srv", "put it in brackets"},
           {"ssh://ann@fe80::1:22/srv", "put it in brackets"},
           {"ssh://host:22x/srv", "is not a number"},
           {"ssh://host:0/srv", "is not a port number from 1 to 65535"},
           {"ssh://host:65536/srv", "is not a port number from 1 to 65535"},
           {"ssh://host:0000022/srv", "is not a port number from 1 to 65535"},
           {"ssh://ann@:22/srv", "ssh url needs a host"},
           // The id is a word of the remote shell's command line.
           {"ssh://host/srv/repo-a;rm${IFS}-rf${IFS}~", "invalid repository id"},
           {"local:///srv/repo-a$(x)", "invalid repository id"},
       }) {
    Result<ParsedUrl> parsed = parse_url(url);
    if (message.empty()) {
      // A user name that begins with "-" after an at sign is not an option to ssh.
      EXPECT_TRUE(parsed.ok()) << url;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << url;
    // The piece tells which check refused the URL, so a refusal for another reason fails as well:
    // host:22x stops at the digit test for plain hosts, while [::1]:-1 gets as far as the range
    // test.
    EXPECT_NE(parsed.error().message().find(message), std::string::npos)
        << url << ": " << parsed.error().message();
  }
}

// Tested apart from parse_url, which refuses an empty root in a local URL and leaves out a root of
// / in an ssh one.
TEST(SplitRepoId, Components) {
  EXPECT_EQ(split_repo_id("/srv/repo-x"),
            std::make_pair(fs::path("/srv"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("/srv/repo-x/"),
            std::make_pair(fs::path("/srv"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("/repo-x"),
            std::make_pair(fs::path("/"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("repo-x"),
            std::make_pair(fs::path(), std::optional<std::string>("repo-x")));
  // Four letters without the dash are a plain directory name. From here on just the id is
  // compared.
  EXPECT_EQ(split_repo_id("/srv/repo").second, std::nullopt);
  EXPECT_EQ(split_repo_id("/srv/..").second, std::nullopt);
  EXPECT_EQ(split_repo_id("").second, std::nullopt);
}

}  // namespace
}  // namespace txq::repo
