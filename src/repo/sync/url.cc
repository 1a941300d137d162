/*
 * Turns a remote URL into the argument list that starts a sync server, on this machine or through
 * ssh. parse_url picks a branch by prefix, has split_repo_id cut the path into a root and an id,
 * and for ssh has split_ssh_authority take the user, host and port apart. session_command then
 * adds the root and the id. Host, port and id are checked while parsing, because ssh or the remote
 * shell reads those words again.
 */
#include "repo/sync/url.h"

#include <cstdlib>

#include "core/json/text.h"
#include "sync/ids.h"

namespace txq::repo {

namespace {

constexpr std::string_view kLocalPrefix = "local://";
constexpr std::string_view kSshPrefix = "ssh://";

// Empty text passes too, which lets "host:" through to the step that treats an empty port as none.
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

// The pieces of an ssh URL's authority ([user@]host[:port], the host an IPv6 literal in
// brackets): the word ssh is given as its destination (the host without brackets, after the user
// when there is one), the host alone, and the port for -p.
struct SshAuthority {
  std::string destination;
  std::string host;
  std::optional<std::string> port;
};

Result<SshAuthority> split_ssh_authority(std::string_view authority) {
  SshAuthority out;
  // The last @ splits, so a user name may itself hold one. user keeps its @, ready to go in front
  // of the host: ann@host:2222 gives ann@ and host:2222.
  const std::size_t at = authority.rfind('@');
  const std::string_view user =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  if (!host_port.empty() && host_port.front() == '[') {
    // ssh takes an IPv6 address bare; brackets would make it look the name up.
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return Error("ssh url host " + tessal_core::json::debug_quote(host_port) +
                   " opens a bracket it does not close; write an IPv6 address as [::1]");
    }
    host = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    const bool ipv6 = !host.empty() && host.find(':') != std::string_view::npos &&
                      host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    if (!ipv6) {
      return Error("ssh url host " + tessal_core::json::debug_quote(host_port) +
                   " holds no IPv6 address between its brackets; only an IPv6 address goes in "
                   "brackets");
    }
    if (!after.empty()) {
      if (after.front() != ':') {
        return Error("ssh url host " + tessal_core::json::debug_quote(host_port) +
                     " has text after its closing bracket; write [ADDRESS]:PORT");
      }
      port = after.substr(1);
    }
  } else if (std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error("ssh url host " + tessal_core::json::debug_quote(host_port) +
                   " looks like an IPv6 address; put it in brackets: ssh://[ADDRESS]:PORT/...");
    }
    if (!all_digits(*port)) {
      return Error("ssh url port " + tessal_core::json::debug_quote(*port) +
                   " is not a number; write host:PORT with the port in digits");
    }
  }
  if (host.empty()) return Error("ssh url needs a host");
  // An empty port (host:) is the default one.
  if (port && !port->empty()) {
    // The length test runs before std::stoul, so at most five digits are converted and the number
    // cannot overflow. Leading zeros count towards the length: 0000022 is refused. The digit test
    // matters for bracketed hosts, whose port was not tested above.
    if (!all_digits(*port) || port->size() > 5 || std::stoul(std::string(*port)) == 0 ||
        std::stoul(std::string(*port)) > 65535) {
      return Error("ssh url port " + tessal_core::json::debug_quote(*port) +
                   " is not a port number from 1 to 65535");
    }
    out.port = std::string(*port);
  }
  out.host = std::string(host);
  out.destination = std::string(user) + out.host;
  return out;
}

}  // namespace

// A single quote cannot stand inside single quotes, so each one closes the text, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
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
  // A component with the prefix but a bad rest still counts as an id, so that parse_url refuses it
  // instead of taking it for a directory. Without an id the path goes back as given, trailing
  // slashes included.
  if (last == ".." || last == "." || last.size() <= 4 || last.rfind("repo-", 0) != 0 ||
      !tessal_core::json::is_valid_utf8(last)) {
    return {path, std::nullopt};
  }
  fs::path root = slash == std::string::npos ? fs::path() : fs::path(text.substr(0, slash));
  // For /repo-x the text before the slash is empty, which parse_url would take for a missing root.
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
    // Success means a host that is not empty, so destination has a first character to test. That
    // test covers the user too, which leads the word when there is one.
    SshAuthority parts = TRY(split_ssh_authority(authority));
    // ssh takes a word that begins with "-" as an option, and some options run commands.
    if (parts.destination.front() == '-') {
      return Error("ssh url host " + tessal_core::json::debug_quote(parts.destination) +
                   " begins with \"-\"; refusing a host that ssh would read as an option");
    }
    parsed.host = std::move(parts.host);
    parsed.command.emplace_back("ssh");
    if (parts.port) {
      parsed.command.emplace_back("-p");
      parsed.command.push_back(std::move(*parts.port));
    }
    // ssh takes the words after the destination as the remote command, so the program follows it
    // and session_command can append the program's arguments at the end.
    parsed.command.push_back(std::move(parts.destination));
    parsed.command.emplace_back(kDefaultServeProgram);
    auto [root, id] = split_repo_id(fs::path(std::string(path)));
    TRY(check_repo_id(id));
    if (!root.empty() && root.native() != "/") parsed.remote_root = root.native();
    parsed.repo_id = std::move(id);
    return parsed;
  }
  return Error("unsupported url scheme; use local:// or ssh://");
}

// Extends a copy of the URL's command, so one ParsedUrl can serve several calls. The id goes in
// last and unquoted: a caller passing an id that did not come from parse_url must keep to the id
// alphabet itself.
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

}  // namespace txq::repo
