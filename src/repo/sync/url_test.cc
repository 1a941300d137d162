#include "repo/sync/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace txq::sync_client {
namespace {

constexpr const char* kId = "repo-0f8fad5b-d9cb-469f-a165-70867728950e";

struct UrlCase {
  std::string url;
  std::vector<std::string> command;  // the session's whole command line for the id "repo-own"
  std::optional<std::string> repo_id;
  std::optional<std::string> host;
};

TEST(ParseUrl, CommandLines) {
  ::unsetenv("TXQ_SERVE_BIN");
  const std::string id = kId;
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
           {"ssh://host:/srv",
            {"ssh", "-p", "", "host", "txq-serve", "--root", "/srv", "repo-own"},
            std::nullopt,
            "host"},
           {"ssh://[::1]:22/srv",
            {"ssh", "-p", "22", "[::1]", "txq-serve", "--root", "/srv", "repo-own"},
            std::nullopt,
            "[::1]"},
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
    EXPECT_EQ(session_command(*parsed, parsed->repo_id.value_or("repo-own")), c.command) << c.url;
    EXPECT_EQ(parsed->repo_id, c.repo_id) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
  }
  ::setenv("TXQ_SERVE_BIN", "/opt/bin/serve", 1);
  EXPECT_EQ(parse_url("local:///srv").value().command, std::vector<std::string>{"/opt/bin/serve"});
  ::unsetenv("TXQ_SERVE_BIN");
}

TEST(ParseUrl, Refusals) {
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
    EXPECT_NE(parsed.error().message().find(message), std::string::npos)
        << url << ": " << parsed.error().message();
  }
}

TEST(SplitRepoId, Components) {
  EXPECT_EQ(split_repo_id("/srv/repo-x"),
            std::make_pair(fs::path("/srv"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("/srv/repo-x/"),
            std::make_pair(fs::path("/srv"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("/repo-x"),
            std::make_pair(fs::path("/"), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("repo-x"),
            std::make_pair(fs::path(), std::optional<std::string>("repo-x")));
  EXPECT_EQ(split_repo_id("/srv/repo").second, std::nullopt);
  EXPECT_EQ(split_repo_id("/srv/..").second, std::nullopt);
  EXPECT_EQ(split_repo_id("").second, std::nullopt);
}

}  // namespace
}  // namespace txq::sync_client
