#include "repo/sync/url.h"

#include <cstdlib>

#include "core/json/text.h"
#include "sync/ids.h"

namespace txq::sync_client {

namespace {

constexpr std::string_view kLocalPrefix = "local://";
constexpr std::string_view kSshPrefix = "ssh://";

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool shell_safe(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '~' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_repo_id(const std::optional<std::string>& id) {
  if (id && !tessal_sync::valid_id(*id, "repo-")) {
    return Error("invalid repository id " + tessal_core::json::debug_quote(*id) +
                 "; a repository id is repo- followed by letters, digits, - or _");
  }
  return {};
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::pair<fs::path, std::optional<std::string>> split_repo_id(const fs::path& path) {
  std::string text = path.native();
  // A trailing separator is ignored.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return {path, std::nullopt};
  std::size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last == ".." || last == "." || last.size() <= 4 || last.rfind("repo-", 0) != 0 ||
      !tessal_core::json::is_valid_utf8(last)) {
    return {path, std::nullopt};
  }
  fs::path root = slash == std::string::npos ? fs::path() : fs::path(text.substr(0, slash));
  if (slash == 0) root = fs::path("/");
  return {root, last};
}

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl parsed;
  if (url.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    auto [root, id] = split_repo_id(fs::path(std::string(url.substr(kLocalPrefix.size()))));
    if (root.empty()) return Error("local url needs a server root directory");
    TRY(check_repo_id(id));
    const char* bin = std::getenv("TXQ_SERVE_BIN");
    if (bin != nullptr && tessal_core::json::is_valid_utf8(bin)) {
      parsed.command.push_back(bin);
    } else {
      parsed.command.emplace_back(kDefaultServeProgram);
    }
    parsed.local_root = std::move(root);
    parsed.repo_id = std::move(id);
    return parsed;
  }
  if (url.substr(0, kSshPrefix.size()) == kSshPrefix) {
    std::string_view rest = url.substr(kSshPrefix.size());
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty()) return Error("ssh url needs a host");
    std::string_view host_part = authority;
    std::optional<std::string_view> port;
    if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      std::string_view after = authority.substr(colon + 1);
      if (all_digits(after)) {
        host_part = authority.substr(0, colon);
        port = after;
      }
    }
    // ssh takes a word that begins with "-" as an option, and some options run commands.
    if (!host_part.empty() && host_part.front() == '-') {
      return Error("ssh url host " + tessal_core::json::debug_quote(host_part) +
                   " begins with \"-\"; refusing a host that ssh would read as an option");
    }
    std::size_t at = host_part.rfind('@');
    parsed.host = std::string(at == std::string_view::npos ? host_part : host_part.substr(at + 1));
    parsed.command.emplace_back("ssh");
    if (port) {
      parsed.command.emplace_back("-p");
      parsed.command.emplace_back(*port);
    }
    parsed.command.emplace_back(host_part);
    parsed.command.emplace_back(kDefaultServeProgram);
    auto [root, id] = split_repo_id(fs::path(std::string(path)));
    TRY(check_repo_id(id));
    if (!root.empty() && root.native() != "/") parsed.remote_root = root.native();
    parsed.repo_id = std::move(id);
    return parsed;
  }
  return Error("unsupported url scheme; use local:// or ssh://");
}

std::vector<std::string> session_command(const ParsedUrl& url, std::string_view repo_id) {
  std::vector<std::string> argv = url.command;
  if (url.local_root) {
    argv.emplace_back("--root");
    argv.push_back(url.local_root->native());
  }
  if (url.remote_root) {
    argv.emplace_back("--root");
    // ssh joins its words into one command line for the remote shell.
    argv.push_back(shell_safe(*url.remote_root) ? *url.remote_root : shell_quote(*url.remote_root));
  }
  argv.emplace_back(repo_id);
  return argv;
}

}  // namespace txq::sync_client
