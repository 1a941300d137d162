#include "server/accounts/web_accounts.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/sweep.h"
#include "server/accounts/cose.h"
#include "sync/payloads.h"

namespace tessal_server::accounts {

namespace crypto = tessal_core::crypto;
using tessal_core::Error;

namespace {

// Whether a verify key is one of the points of small order, in any of its encodings (the sign bit
// and y at or above the field prime included). For such a key a trivial signature verifies over
// any message, so its "proof" shows nothing about who holds it.
bool small_order_key(std::string_view key_text) {
  Result<Bytes> key = crypto::decode(key_text);
  // A key that does not decode to 32 bytes is refused by the verifier on its own.
  return key.ok() && ed25519_small_order(*key);
}

}  // namespace

std::int64_t unix_now() { return std::max<std::int64_t>(0, crypto::now_unix()); }

Result<Bytes> b64url(std::string_view text) {
  Result<Bytes> bytes = crypto::decode_url_safe(text);
  if (bytes.ok()) return bytes;
  // The decoder names its own alphabet's failure; the fault under it is what the caller needs.
  Error e = std::move(bytes).error();
  e.mutable_layers().front().message = "invalid base64url data";
  return e;
}

std::string_view session_cookie_name(bool secure) {
  return secure ? kHostSessionCookieName : kSessionCookieName;
}

std::vector<std::string> session_cookie_values(std::optional<std::string_view> cookie,
                                               bool secure) {
  std::vector<std::string> values;
  if (!cookie) return values;
  const std::string_view name = session_cookie_name(secure);
  std::string_view rest = *cookie;
  for (;;) {
    std::size_t end = rest.find(';');
    std::string_view piece = tessal_core::json::trim_white_space(rest.substr(0, end));
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name && eq + 1 < piece.size()) {
      values.emplace_back(piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) return values;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> session_token_from_cookie(std::optional<std::string_view> cookie,
                                                     bool secure) {
  std::vector<std::string> values = session_cookie_values(cookie, secure);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string session_cookie(std::string_view token, bool secure) {
  return std::string(session_cookie_name(secure)) + "=" + std::string(token) +
         "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "") +
         "; Max-Age=" + std::to_string(kSessionLifetime);
}

std::string cleared_session_cookie(bool secure) {
  // A browser drops a "__Host-" cookie only for an answer that could have set it: Secure, Path=/.
  if (!secure) return std::string(kClearedSessionCookie);
  return std::string(kHostSessionCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Secure; " +
         "Max-Age=0";
}

std::unique_ptr<WebAccounts> WebAccounts::open(const fs::path& server_root) {
  std::optional<AccountsConfig> config = AccountsConfig::read(server_root);
  if (!config || !config->enabled) return nullptr;
  return std::make_unique<WebAccounts>(AccountStore::for_root(server_root), std::move(*config));
}

bool WebAccounts::https() const {
  return config_.origin && config_.origin->starts_with("https://");
}

std::string WebAccounts::open_session(std::string_view account_id) {
  std::string token = crypto::encode(crypto::random_key());
  std::string page_key = crypto::encode_url_safe(crypto::random_key());
  std::string tag = crypto::encode_url_safe(crypto::random_key());
  std::lock_guard lock(sessions_mutex_);
  std::int64_t t = now();
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires_at <= t; });
  sessions_[token] =
      Session{std::string(account_id), t + kSessionLifetime, std::move(page_key), std::move(tag)};
  return token;
}

void WebAccounts::close_session(std::string_view token) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(std::string(token));
  if (it != sessions_.end()) sessions_.erase(it);
}

void WebAccounts::close_account_sessions(std::string_view account_id) {
  std::lock_guard lock(sessions_mutex_);
  std::erase_if(sessions_,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
}

std::optional<std::string> WebAccounts::session_account(std::string_view token) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end() || it->second.expires_at <= now()) return std::nullopt;
  return it->second.account_id;
}

std::optional<SessionKeys> WebAccounts::session_keys(std::string_view token) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end() || it->second.expires_at <= now()) return std::nullopt;
  return SessionKeys{it->second.page_key, it->second.tag};
}

bool WebAccounts::page_key_matches(std::string_view token, std::string_view page_key) const {
  std::optional<SessionKeys> keys = session_keys(token);
  return keys && crypto::constant_time_equal(ByteView(keys->page_key), ByteView(page_key));
}

std::string WebAccounts::mint_challenge(PendingKind kind) {
  std::string challenge = crypto::encode_url_safe(crypto::random_key());
  std::lock_guard lock(challenges_mutex_);
  std::int64_t t = now();
  // One pass drops the expired and finds the oldest of the rest, to make room when full.
  auto oldest = challenges_.end();
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    if (it->second.expires_at <= t) {
      it = challenges_.erase(it);
      continue;
    }
    if (oldest == challenges_.end() || it->second.expires_at < oldest->second.expires_at) {
      oldest = it;
    }
    ++it;
  }
  if (challenges_.size() >= kMaxChallenges && oldest != challenges_.end()) {
    challenges_.erase(oldest);
  }
  challenges_[challenge] = PendingChallenge{std::move(kind), t + kChallengeLifetime};
  return challenge;
}

std::optional<PendingKind> WebAccounts::take_challenge(std::string_view challenge) {
  std::lock_guard lock(challenges_mutex_);
  auto it = challenges_.find(std::string(challenge));
  if (it == challenges_.end()) return std::nullopt;
  PendingChallenge taken = std::move(it->second);
  challenges_.erase(it);
  if (taken.expires_at <= now()) return std::nullopt;
  return std::move(taken.kind);
}

std::size_t WebAccounts::challenge_count() const {
  std::lock_guard lock(challenges_mutex_);
  return challenges_.size();
}

std::size_t WebAccounts::account_lock_slot(std::string_view account_id) {
  return std::hash<std::string_view>{}(account_id) % kAccountLocks;
}

std::unique_lock<std::mutex> WebAccounts::lock_account(std::string_view account_id) {
  const std::int64_t t = now();
  std::int64_t last = last_sweep_.load();
  if (t - last >= kSweepInterval && last_sweep_.compare_exchange_strong(last, t)) {
    txq::platform::sweep_stale_temporaries(store_.dir());
  }
  return std::unique_lock<std::mutex>(account_locks_[account_lock_slot(account_id)]);
}

Result<std::optional<Account>> WebAccounts::find_by_credential_locked(
    std::string_view credential_id) {
  if (!credentials_) {
    std::unordered_map<std::string, std::string> index;
    // In the order of all(): the first account holding a passkey is the one it names.
    for (const Account& a : TRY(store_.all())) {
      for (const PasskeyCredential& c : a.credentials) index.try_emplace(c.credential_id, a.id);
    }
    credentials_ = std::move(index);
  }
  auto it = credentials_->find(std::string(credential_id));
  if (it == credentials_->end()) return std::optional<Account>();
  std::optional<Account> holder = TRY(store_.load(it->second));
  const bool holds = holder && std::any_of(holder->credentials.begin(), holder->credentials.end(),
                                           [&](const PasskeyCredential& c) {
                                             return c.credential_id == credential_id;
                                           });
  if (holds) return holder;
  // The account file is gone, or no longer holds the passkey: the index forgets it, and an
  // account that holds it now is found the long way.
  credentials_->erase(it);
  holder = TRY(store_.find_by_credential(credential_id));
  if (holder) credentials_->emplace(std::string(credential_id), holder->id);
  return holder;
}

Result<std::optional<Account>> WebAccounts::find_by_credential(std::string_view credential_id) {
  std::lock_guard lock(mutation_mutex_);
  return find_by_credential_locked(credential_id);
}

Status WebAccounts::register_account(const Account& account) {
  std::lock_guard lock(mutation_mutex_);
  for (const PasskeyCredential& credential : account.credentials) {
    if (TRY(find_by_credential_locked(credential.credential_id))) {
      return Error("this passkey is already registered here");
    }
  }
  TRY(store_.save(account));
  for (const PasskeyCredential& credential : account.credentials) {
    credentials_->try_emplace(credential.credential_id, account.id);
  }
  return {};
}

Status WebAccounts::link_key(Account& account, const tessal_sync::WebLinkProof& proof,
                             std::string_view challenge) {
  if (small_order_key(proof.verify_key)) {
    return Error(
        "that verify key is of small order: a trivial signature passes for it, so it proves "
        "nothing \u2014 link the identity key of a clone with `txq account prove`");
  }
  TRY(tessal_sync::verify_web_link(proof, challenge, account.id));
  // A key another account holds moves here: the proof shows that its holder wants it linked to
  // this account now (a member who lost the passkey of the other one can reach it no more). Both
  // accounts are changed under their locks, taken in the order of their place in the table so
  // that two links moving keys between the same two accounts at once never wait for each other;
  // the account that holds the key is known only once it is looked up, so the locks are taken
  // again when it turns out to be another than the one they were taken for.
  const std::size_t mine = account_lock_slot(account.id);
  std::optional<std::string> holder_id;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t theirs = holder_id ? account_lock_slot(*holder_id) : mine;
    std::unique_lock first(account_locks_[std::min(mine, theirs)]);
    std::unique_lock<std::mutex> second;
    if (theirs != mine) second = std::unique_lock(account_locks_[std::max(mine, theirs)]);
    std::lock_guard lock(mutation_mutex_);
    std::optional<Account> current = TRY(store_.load(account.id));
    if (!current) return Error("the account no longer exists");
    for (const LinkedKey& key : current->linked_keys) {
      if (key.verify_key == proof.verify_key) {
        return Error("this key is already linked to this account");
      }
    }
    if (current->linked_keys.size() >= kMaxLinkedKeys) {
      return Error("this account has " + std::to_string(kMaxLinkedKeys) +
                   " linked keys, the most this host keeps; unlink one first");
    }
    std::optional<Account> holder = TRY(store_.find_by_linked_key(proof.verify_key));
    if (holder && holder->id != holder_id && account_lock_slot(holder->id) != mine) {
      holder_id = holder->id;
      continue;
    }
    TRY(holder ? move_linked_key(*holder, *current, proof.verify_key)
               : add_linked_key(*current, LinkedKey{proof.verify_key, now(), {}}));
    account = std::move(*current);
    return {};
  }
  return Error(
      "the account this key is linked to changed while it was moved here; start the link again");
}

Status WebAccounts::add_linked_key(Account& account, LinkedKey key) {
  account.linked_keys.push_back(std::move(key));
  Status saved = store_.save(account);
  if (!saved.ok()) account.linked_keys.pop_back();
  return saved;
}

Status WebAccounts::move_linked_key(Account& holder, Account& account,
                                    const std::string& verify_key) {
  // The key leaves the holder first: a stop between the two saves leaves it linked nowhere (a
  // link started again links it), never to both.
  const Account before = holder;
  std::erase_if(holder.linked_keys, [&](const LinkedKey& k) { return k.verify_key == verify_key; });
  holder.moved_keys.push_back(MovedKey{verify_key, account.id, now()});
  // Kept until read; a holder moving keys to and fro does not grow the file without bound.
  if (holder.moved_keys.size() > kMaxMovedKeys) {
    holder.moved_keys.erase(holder.moved_keys.begin(),
                            holder.moved_keys.end() - static_cast<std::ptrdiff_t>(kMaxMovedKeys));
  }
  TRY(store_.save(holder));
  Status added = add_linked_key(account, LinkedKey{verify_key, now(), holder.id});
  if (!added.ok()) (void)store_.save(before);
  return added;
}

}  // namespace tessal_server::accounts
