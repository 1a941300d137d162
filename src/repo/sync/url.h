// Remote URLs: "local://" for a server root on this machine, "ssh://" for one reached through the
// system's ssh client. Parsing only builds the command line that starts the sync server; it
// starts nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_aliases.h"

namespace txq::repo {

namespace fs = std::filesystem;

// The program a "local://" remote runs when TXQ_SERVE_BIN is not set.
inline constexpr std::string_view kDefaultServeProgram = "txq-serve";

struct ParsedUrl {
  // The program to start, then its leading arguments; never empty.
  std::vector<std::string> command;
  // The repository id named by the URL's last path component.
  std::optional<std::string> repo_id;
  // The server root of a "local://" URL (always present for one).
  std::optional<fs::path> local_root;
  // The server root on the host of an "ssh://" URL, when the URL names one.
  std::optional<std::string> remote_root;
  // The host name of an "ssh://" URL, for the well-known key lookup.
  std::optional<std::string> host;

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// Parses a remote URL. Besides the syntax, refuses what would let a hostile URL run commands: an
// ssh host that begins with "-" (ssh would read it as an option) and a repository id outside the
// id alphabet (it becomes a word of the remote shell's command line).
Result<ParsedUrl> parse_url(std::string_view url);

// The server root and the repository id of a URL's path: the final component is the id when it
// is valid UTF-8, longer than 4 bytes and begins with "repo-". Never fails.
std::pair<fs::path, std::optional<std::string>> split_repo_id(const fs::path& path);

// The full command line of a session for the repository id: the URL's command, then "--root" and
// the root when the URL names one, then the id. The root of an ssh remote is quoted for the
// remote shell only when it holds a character outside [A-Za-z0-9._/~+-].
std::vector<std::string> session_command(const ParsedUrl& url, std::string_view repo_id);

// A text in single quotes for a POSIX shell.
std::string shell_quote(std::string_view text);

}  // namespace txq::repo
