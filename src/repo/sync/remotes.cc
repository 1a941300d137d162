#include "repo/sync/remotes.h"

#include <curl/curl.h>
#include <errno.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/shared_library.h"
#include "repo/store/state_files.h"
#include "repo/sync/url.h"
#include "sync/log_chain.h"

namespace txq::repo {

namespace {

// A published key document is one short line; anything far longer is not one.
constexpr std::size_t kMaxWellKnownBody = 64 * 1024;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() + n > kMaxWellKnownBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// libcurl's calls, resolved (and the library initialised) on the first fetch; null when libcurl
// cannot be loaded, which fails the lookup like an unreachable host.
struct Curl {
  decltype(curl_easy_init)* easy_init = nullptr;
  decltype(curl_easy_setopt)* setopt = nullptr;
  decltype(curl_easy_perform)* perform = nullptr;
  decltype(curl_easy_cleanup)* cleanup = nullptr;
};

const Curl* curl_library() {
  static const std::optional<Curl> functions = []() -> std::optional<Curl> {
    constexpr const char* kSoname = "libcurl.so.4";
    auto global_init =
        platform::shared_function<decltype(curl_global_init)>(kSoname, "curl_global_init");
    Curl f;
    f.easy_init = platform::shared_function<decltype(curl_easy_init)>(kSoname, "curl_easy_init");
    f.setopt = platform::shared_function<decltype(curl_easy_setopt)>(kSoname, "curl_easy_setopt");
    f.perform =
        platform::shared_function<decltype(curl_easy_perform)>(kSoname, "curl_easy_perform");
    f.cleanup =
        platform::shared_function<decltype(curl_easy_cleanup)>(kSoname, "curl_easy_cleanup");
    if (global_init == nullptr || f.easy_init == nullptr || f.setopt == nullptr ||
        f.perform == nullptr || f.cleanup == nullptr) {
      return std::nullopt;
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return f;
  }();
  return functions ? &*functions : nullptr;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !tessal_core::json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path remotes_path(const repo::Repository& repo) {
  return repo.store() / kRemotesFileName;
}

Result<RemotesFile> read_remotes(const repo::Repository& repo) {
  Result<RemotesFile> file = repo::read_json<RemotesFile>(remotes_path(repo));
  if (!file.ok() && file.error().os_errno() == ENOENT) return RemotesFile{};
  return file;
}

Status write_remotes(const repo::Repository& repo, const repo::StoreLock& lock,
                     const RemotesFile& file) {
  return repo::write_json(lock, remotes_path(repo), file);
}

Result<std::string> remote_key_argument(std::string_view given) {
  // A pinned key is compared with what the server presents at every session: text that is no
  // key would only fail the first one, with advice to pin again.
  const std::string text(tessal_core::json::trim_white_space(given));
  Result<tessal_core::crypto::VerifyingKey> key = tessal_core::crypto::verifying_key_from_b64(text);
  if (!key.ok()) {
    return Error(ErrorCode::Usage,
                 "--remote-key " + tessal_core::json::debug_quote(given) +
                     " is not a verify key (" + key.error().message() +
                     "); give the remote's Ed25519 verify key in base64, as the verify_key of "
                     "identity.json in its server root, or as https://HOST" +
                     std::string(kWellKnownPath) + " publishes it");
  }
  return text;
}

Result<bool> remote_add(const repo::Repository& repo, std::string_view name, std::string_view url,
                        const std::optional<std::string>& remote_key) {
  if (tessal_core::json::trim_white_space(name).empty()) {
    return Error(ErrorCode::Usage, "remote name cannot be empty");
  }
  Result<ParsedUrl> parsed = parse_url(url);
  if (!parsed.ok()) {
    return std::move(parsed).error().context("invalid remote url " +
                                             tessal_core::json::debug_quote(url));
  }
  std::optional<std::string> pinned;
  if (remote_key) pinned = TRY(remote_key_argument(*remote_key));
  repo::StoreLock lock = TRY(repo.lock_store());
  RemotesFile file = TRY(read_remotes(repo));
  if (auto it = file.remotes.find(std::string(name)); it != file.remotes.end()) {
    // The pinned log heads stay: the remote's logs must still hold what this clone saw of them.
    if (!pinned || it->second.url != url) {
      return Error(ErrorCode::Conflict, "remote " + std::string(name) + " already exists");
    }
    it->second.remote_key = std::move(pinned);
    TRY(write_remotes(repo, lock, file));
    return true;
  }
  file.remotes.emplace(std::string(name), RemoteEntry{std::string(url), std::move(pinned), {}});
  TRY(write_remotes(repo, lock, file));
  return false;
}

Result<RemoteEntry> remote_entry(const RemotesFile& file, std::string_view name) {
  auto it = file.remotes.find(std::string(name));
  if (it == file.remotes.end()) {
    return Error(ErrorCode::NotFound, "unknown remote " + std::string(name));
  }
  return it->second;
}

Status record_remote_update(const repo::Repository& repo, std::string_view name,
                            const RemoteUpdate& update) {
  repo::StoreLock lock = TRY(repo.lock_store());
  RemotesFile file = TRY(read_remotes(repo));
  auto it = file.remotes.find(std::string(name));
  // Nothing removes a remote; should the entry be gone anyway, there is nothing to pin into.
  if (it == file.remotes.end()) {
    return Error(ErrorCode::NotFound, "remote " + std::string(name) +
                                          " disappeared from remotes.json during the operation");
  }
  RemoteEntry& entry = it->second;
  const RemoteEntry before = entry;
  entry.remote_key = update.remote_key;
  for (const auto& [realm_id, head] : update.heads) {
    auto held = entry.log_heads.find(realm_id);
    if (held != entry.log_heads.end() && held->second.index > head.index) continue;
    entry.log_heads.insert_or_assign(realm_id, head);
  }
  // An operation that learnt nothing new leaves the file, and its stamp, alone.
  if (entry == before) return {};
  return write_remotes(repo, lock, file);
}

std::optional<std::string> fetch_published_key(const std::string& url) {
  const Curl* lib = curl_library();
  if (lib == nullptr) return std::nullopt;
  CURL* curl = lib->easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  lib->setopt(curl, CURLOPT_URL, url.c_str());
  lib->setopt(curl, CURLOPT_TIMEOUT_MS, kWellKnownTimeoutMs);
  lib->setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib->setopt(curl, CURLOPT_FAILONERROR, 1L);
  lib->setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib->setopt(curl, CURLOPT_MAXREDIRS, 3L);
  // The key document is only ever trusted over HTTPS, redirects included.
  lib->setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib->setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib->setopt(curl, CURLOPT_USERAGENT, "txq");
  lib->setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  lib->setopt(curl, CURLOPT_WRITEDATA, &body);
  // The system's trust store, unless the environment names another bundle, as OpenSSL's own
  // tools allow.
  std::optional<std::string> ca_file = env_text("SSL_CERT_FILE");
  if (ca_file) lib->setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
  CURLcode rc = lib->perform(curl);
  lib->cleanup(curl);
  if (rc != CURLE_OK || !tessal_core::json::is_valid_utf8(body)) return std::nullopt;
  Result<tessal_sync::WellKnownKey> doc = tessal_sync::read_message<tessal_sync::WellKnownKey>(
      tessal_core::json::trim_white_space(body));
  if (!doc.ok()) return std::nullopt;
  return std::move(doc->remote_key);
}

Result<std::optional<std::string>> published_key_url(const RemoteEntry& entry,
                                                     const std::optional<std::string>& host) {
  if (entry.remote_key) return std::optional<std::string>();
  std::optional<std::string> base = env_text("TXQ_WELLKNOWN_BASE");
  // The lookup runs over HTTPS alone: another base would be skipped without a word, and the
  // first contact then trusts whatever key it is shown.
  if (base && !(base->size() >= 8 && ::strncasecmp(base->c_str(), "https://", 8) == 0)) {
    return Error(ErrorCode::Usage, "TXQ_WELLKNOWN_BASE " + *base +
                                       " is not an https:// URL, and the remote-key lookup runs "
                                       "over HTTPS only; set an https:// base or unset it");
  }
  // An IPv6 address goes into a URL in brackets.
  if (!base && host) {
    base = host->find(':') == std::string::npos ? "https://" + *host : "https://[" + *host + "]";
  }
  if (!base) return std::optional<std::string>();
  return std::optional<std::string>(*base + std::string(kWellKnownPath));
}

Result<std::string> checked_remote_key(const RemoteEntry& entry,
                                       const tessal_sync::ServerHello& hello,
                                       const std::optional<std::string>& published) {
  const std::string& presented = hello.remote_key;
  if (entry.remote_key) {
    Status accepted = tessal_sync::pin_accepts_key(*entry.remote_key, presented, hello.rotations);
    if (!accepted.ok()) return Error(ErrorCode::Verification, accepted.error().message());
    return presented;
  }
  if (!published || *published == presented) return presented;
  return Error(ErrorCode::Verification,
               "remote presented a key that does not match the key it publishes at " +
                   std::string(kWellKnownPath) +
                   "; refusing first contact — if the operator is mid-rotation, pin deliberately "
                   "with remote add --remote-key");
}

}  // namespace txq::repo
