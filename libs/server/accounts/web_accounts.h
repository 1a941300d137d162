// The web host's account layer as it lives in memory: the session table (who is signed in), the
// one-time challenges handed to browsers and to `txq account prove`, and the lock that serialises
// the account writes that must first look at every stored account. Sessions and challenges are
// never written to disk: a restart signs everyone out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "server/accounts/attribution.h"
#include "server/accounts/store.h"
#include "sync/messages.h"

namespace tessal_server::accounts {

using tessal_core::Status;
using tessal_core::crypto::Bytes;

inline constexpr std::int64_t kSessionLifetime = 1209600;  // 14 days
inline constexpr std::int64_t kChallengeLifetime = 600;
// Outstanding challenges are capped, so that a flood of option requests cannot grow the table
// without bound inside the ten minutes a challenge lives; the oldest goes first.
inline constexpr std::size_t kMaxChallenges = 4096;
// The linked keys one account may hold: the bound keeps an account file small enough to be
// rewritten whole on every change.
inline constexpr std::size_t kMaxLinkedKeys = 32;
// Notices of keys moved away that an account keeps until it reads them; the oldest go first.
inline constexpr std::size_t kMaxMovedKeys = 32;

// The current time in whole Unix seconds; 0 when the clock reads before the epoch.
std::int64_t unix_now();

// URL-safe base64 without padding, read strictly: "invalid base64url data" over the decoder's
// fault.
Result<Bytes> b64url(std::string_view text);

struct Session {
  std::string account_id;
  std::int64_t expires_at = 0;
  // The page key (see SessionKeys) and the tag the account page shows for the session.
  std::string page_key;
  std::string tag;
};

// What binds a session to the pages of this host's own origin. The cookie is not enough: cookies
// are not kept apart by port, so a server on another port of the same host name receives the
// session cookie with every request the browser sends it, and can replace it with one of its own
// by Set-Cookie (a "__Host-" name binds host and path, not port). The page key is handed to the
// page that signs in, which keeps it in the origin's own storage (per origin, port included), and
// every call acting on the account carries it in the Txq-Page-Key header: a call whose cookie
// names another session than the page's key, or carries no key, is refused. The tag is shown on
// the account page drawn for the session, so that the page's script sees at once when the session
// the cookie names is not the one it signed in to. Both are 32 random bytes in URL-safe base64.
struct SessionKeys {
  std::string page_key;
  std::string tag;
};
// What a call whose session is not the page's own is answered with.
inline constexpr std::string_view kSessionReplaced =
    "this browser's session was replaced; sign in again (the session cookie this request carries "
    "is not the one this page signed in with: a server on another port of this host name may "
    "have set it; nothing was changed)";

// What a challenge may be used for.
namespace pending {
struct Registration {
  std::string account_id;  // the id chosen for the new account
  std::string name;        // the trimmed display name
  friend bool operator==(const Registration&, const Registration&) = default;
};
struct Login {
  friend bool operator==(const Login&, const Login&) = default;
};
struct Link {
  std::string account_id;  // the signed-in account that asked for the link
  friend bool operator==(const Link&, const Link&) = default;
};
}  // namespace pending
struct PendingKind : std::variant<pending::Registration, pending::Login, pending::Link> {
  using variant::variant;
};

struct PendingChallenge {
  PendingKind kind;
  std::int64_t expires_at = 0;
};

// The session cookie's name. Behind an https origin it is "__Host-txq_session": a browser takes
// a cookie of that name only from a secure answer that sets it for this very host with Path=/, so
// a page of another port over plain http, or of a sibling name through a Domain attribute, cannot
// plant a session of its own beside (or in place of) the member's. A plain-http origin, kept for
// trials on one machine, uses "txq_session".
inline constexpr std::string_view kSessionCookieName = "txq_session";
inline constexpr std::string_view kHostSessionCookieName = "__Host-txq_session";
std::string_view session_cookie_name(bool secure);

// Every non-empty value of the session cookie in a Cookie header, in order, as it stands. More
// than one means the browser holds a session cookie this host did not set (one of another path
// or another domain): the request is refused, since nothing tells which session is the member's.
std::vector<std::string> session_cookie_values(std::optional<std::string_view> cookie, bool secure);
// The first of them.
std::optional<std::string> session_token_from_cookie(std::optional<std::string_view> cookie,
                                                     bool secure = false);
// What a request carrying more than one session cookie is answered with.
inline constexpr std::string_view kTwoSessionCookies =
    "refused: this request carries more than one session cookie, so this host cannot tell which "
    "session is yours (a page of another site on this host may have set one); clear this site's "
    "cookies in the browser, then sign in again";
// The Set-Cookie values that start and end a session. The cookie is Secure, and named for its
// host alone, when the host's origin is https.
std::string session_cookie(std::string_view token, bool secure);
std::string cleared_session_cookie(bool secure);
inline constexpr std::string_view kClearedSessionCookie =
    "txq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

class WebAccounts {
 public:
  // The layer for a server root, when its accounts.json enables accounts; null otherwise.
  static std::unique_ptr<WebAccounts> open(const fs::path& server_root);
  WebAccounts(AccountStore store, AccountsConfig config)
      : store_(std::move(store)), config_(std::move(config)), attribution_(store_.dir()) {}

  const AccountStore& store() const { return store_; }
  const AccountsConfig& config() const { return config_; }
  // Whether the configured origin is https, so that cookies are Secure and HSTS is sent.
  bool https() const;

  // Sessions: 32 random bytes in standard base64 (43 characters), valid for 14 days.
  std::string open_session(std::string_view account_id);
  void close_session(std::string_view token);
  // Ends every session of the account: signing out signs the account out everywhere.
  void close_account_sessions(std::string_view account_id);
  std::optional<std::string> session_account(std::string_view token) const;
  // The page key and tag of a valid session, none for an unknown or expired token.
  std::optional<SessionKeys> session_keys(std::string_view token) const;
  // Whether `page_key` is the key of the valid session `token` names, compared in constant time.
  bool page_key_matches(std::string_view token, std::string_view page_key) const;

  // Challenges: 32 random bytes in URL-safe base64 (43 characters), valid for 600 seconds and
  // taken at most once, whatever the taker expected.
  std::string mint_challenge(PendingKind kind);
  std::optional<PendingKind> take_challenge(std::string_view challenge);
  std::size_t challenge_count() const;

  // The lock of one account, held for as long as the answer lives: a request that loads, changes
  // and saves an account does all three under it, so that requests changing one account at once
  // are made one after the other and each sees what the one before it saved. Taken before the
  // mutation lock, never while holding it. Accounts share a few locks by the hash of their id.
  // It also sweeps now and then what writers killed before their rename left in the account
  // directory (the sweep at start spares temporaries younger than a minute).
  std::unique_lock<std::mutex> lock_account(std::string_view account_id);

  // The account that holds a passkey, none when no account does. Looked up in an index of every
  // account's passkeys, read from the account files once (at the first call that needs it) and
  // kept with each registration since, so that a registration or a sign-in without a user handle
  // reads one account file, not all of them; an entry whose account no longer holds the passkey is
  // dropped as it is met. Passkeys are added to accounts only by registration, and only this host
  // writes the account files, so the index misses none of its own.
  Result<std::optional<Account>> find_by_credential(std::string_view credential_id);

  // Stores a new account unless one of its passkeys is already registered anywhere here.
  Status register_account(const Account& account);
  // Checks the proof over the challenge and the account's id, then adds its key to the account as
  // stored and saves it (the caller's copy becomes what was saved), unless the key is linked to it
  // already. A key linked to another account is moved: it leaves that account, which keeps a
  // notice of the move (`moved_keys`), and is linked here with `moved_from` naming it. Takes the
  // locks of both accounts itself: the caller holds neither.
  Status link_key(Account& account, const tessal_sync::WebLinkProof& proof,
                  std::string_view challenge);

  // Verify key to account name over every account, for the badges beside signers: the store's
  // attribution, without reading again the files that have not changed since the last call.
  Result<std::shared_ptr<const AttributionCache::Names>> attribution() {
    return attribution_.names();
  }

  // Tests move time along.
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  std::int64_t now() const { return clock_(); }

  AccountStore store_;
  AccountsConfig config_;
  AttributionCache attribution_;
  std::function<std::int64_t()> clock_ = unix_now;

  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, Session> sessions_;
  mutable std::mutex challenges_mutex_;
  std::unordered_map<std::string, PendingChallenge> challenges_;
  std::mutex mutation_mutex_;
  // Credential id to account id, guarded by mutation_mutex_; none until first needed.
  std::optional<std::unordered_map<std::string, std::string>> credentials_;
  Result<std::optional<Account>> find_by_credential_locked(std::string_view credential_id);
  // Under the mutation lock.
  Status add_linked_key(Account& account, LinkedKey key);
  Status move_linked_key(Account& holder, Account& account, const std::string& verify_key);
  static std::size_t account_lock_slot(std::string_view account_id);
  static constexpr std::size_t kAccountLocks = 64;
  static constexpr std::int64_t kSweepInterval = 600;
  std::atomic<std::int64_t> last_sweep_{0};
  std::array<std::mutex, kAccountLocks> account_locks_;
};

}  // namespace tessal_server::accounts
