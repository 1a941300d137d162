// The remotes file `remotes.json`: per remote name its URL, the remote key accepted for it and the
// newest signed push-log head of each realm that the remote gave this clone. The pins and heads
// are the only evidence of a server that shows different histories to different clones, so the
// file is replaced atomically, and an operation that ends merges its own changes into the file as
// it is then, under the store lock, instead of writing back the copy it read at its start.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "sync/messages.h"

namespace txq::repo {

inline constexpr std::string_view kRemotesFileName = "remotes.json";

struct RemoteEntry {
  std::string url;
  std::optional<std::string> remote_key;
  std::map<std::string, tessal_sync::SignedLogHead> log_heads;

  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};
TXQ_JSON_STRUCT(RemoteEntry, "RemoteEntry", TXQ_REQ(url), TXQ_OMIT(remote_key),
                TXQ_OMIT(log_heads));

struct RemotesFile {
  std::map<std::string, RemoteEntry> remotes;

  friend bool operator==(const RemotesFile&, const RemotesFile&) = default;
};
TXQ_JSON_STRUCT(RemotesFile, "RemotesFile", TXQ_DEF(remotes));

std::filesystem::path remotes_path(const repo::Repository& repo);

// The file as it is; a missing file reads as no remotes.
Result<RemotesFile> read_remotes(const repo::Repository& repo);

// Replaces the file whole, atomically. The caller holds the store lock.
Status write_remotes(const repo::Repository& repo, const repo::StoreLock& lock,
                     const RemotesFile& file);

// Adds a remote after checking its URL's syntax; the key, when given, becomes its pin unchecked.
// Given again for a remote of that name and URL, the key replaces its pin (the re-pin that the
// refusals of a changed key advise) and true is returned; any other existing name is refused.
Result<bool> remote_add(const repo::Repository& repo, std::string_view name, std::string_view url,
                        const std::optional<std::string>& remote_key);

// The text of a --remote-key as it is pinned: a base64 Ed25519 verify key (surrounding white
// space dropped); anything else fails with code `usage`.
Result<std::string> remote_key_argument(std::string_view given);

// The entry of a remote name, or `not_found` "unknown remote {}".
Result<RemoteEntry> remote_entry(const RemotesFile& file, std::string_view name);

// What one operation learnt about a remote: the key it accepted and the heads it received.
struct RemoteUpdate {
  std::string remote_key;
  std::map<std::string, tessal_sync::SignedLogHead> heads;
};

// Applies an operation's update to the remote's entry as the file stands now, under the store
// lock: the key replaces the pin, and each head replaces the realm's remembered head unless that
// one is further along the log (another operation, finishing in between, saw more).
Status record_remote_update(const repo::Repository& repo, std::string_view name,
                            const RemoteUpdate& update);

// Where first contact looks up the key the remote's host publishes over HTTPS
// (TXQ_WELLKNOWN_BASE, else the URL's host): none when the entry pins a key or nothing names a
// host. A base that is not https:// is refused.
Result<std::optional<std::string>> published_key_url(const RemoteEntry& entry,
                                                     const std::optional<std::string>& host);

// The key a remote presented in its hello when this clone accepts it: through the pin (and the
// hello's rotation statements), or on first contact against `published`, the key its host
// publishes (fetch_published_key at published_key_url). An unreachable or unreadable
// publication (none) does not block first contact.
Result<std::string> checked_remote_key(const RemoteEntry& entry,
                                       const tessal_sync::ServerHello& hello,
                                       const std::optional<std::string>& published);

// The path of the published key document, appended to the lookup base.
inline constexpr std::string_view kWellKnownPath = "/.well-known/tessal-remote-key";
// The time allowed for the whole lookup.
inline constexpr long kWellKnownTimeoutMs = 5000;

// The remote key published at the URL, or none when the request fails in any way (connection,
// certificate, time-out, HTTP error status) or the body is not a well-known key document.
std::optional<std::string> fetch_published_key(const std::string& url);

}  // namespace txq::repo
