#include "server/accounts/routes.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/crypto/base64.h"
#include "core/json/json.h"
#include "platform/random.h"
#include "server/accounts/passkey.h"
#include "server/accounts/route.h"
#include "sync/ids.h"

namespace tessal_server::accounts {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
using tessal_core::Error;

namespace {

constexpr std::size_t kMaxNameLength = 64;
// What one account may hold. A grant export or a wrapped device slot is a few hundred bytes; the
// bounds keep an account file small enough to be rewritten whole on every change.
constexpr std::size_t kMaxGrants = 64;
constexpr std::size_t kMaxGrantBytes = 16384;
constexpr std::size_t kMaxSlots = 4;
constexpr std::size_t kMaxSlotBytes = 4096;
constexpr std::size_t kMaxDeviceTextBytes = 256;  // the public key, recipient id, credential id

Reply ok_reply() { return Reply::json(json::Object{{"ok", true}}); }

template <typename T>
json::Value value_of(const T& v) {
  Result<json::Value> value = json::to_value(v);
  return value.ok() ? std::move(*value) : json::Value();
}

// The text of a body field, none when the field is missing or not text.
std::optional<std::string> text_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A body field read as T; a missing field reads as null.
template <typename T>
Result<T> typed_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return json::from_value<T>(v != nullptr ? *v : json::Value());
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) json::next_code_point(text, i);
  return count;
}

// The refusal of a state-changing call that does not show it comes from the page of this host's
// own origin with a JSON body; none when it does. A cross-origin form or fetch without a
// preflight can send neither.
std::optional<Reply> cross_origin_refusal(const RequestSource& source, std::string_view origin) {
  const bool same_origin = source.origin ? *source.origin == origin
                                         : source.sec_fetch_site == std::string("same-origin");
  if (!same_origin) {
    return Reply::json_error(403,
                             "refused: this request did not come from " + std::string(origin) +
                                 " itself; account changes are made on the account page there");
  }
  std::string_view type = source.content_type ? std::string_view(*source.content_type) : "";
  type = json::trim_white_space(type.substr(0, type.find(';')));
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != kJson) {
    return Reply::json_error(415, "send the request body as Content-Type: application/json");
  }
  return std::nullopt;
}

// One request against the layer, with the session it carries.
class Request {
 public:
  Request(WebAccounts& accounts, AccountPage draw_page, std::string rp_id,
          std::optional<std::string> token, std::optional<std::string> account_id,
          std::string_view body, const RequestSource& source)
      : accounts_(accounts),
        draw_page_(std::move(draw_page)),
        rp_id_(std::move(rp_id)),
        token_(std::move(token)),
        account_id_(std::move(account_id)),
        body_(body),
        source_(source) {}

  Result<Reply> route(std::string_view method, std::span<const std::string> segments);

 private:
  // A handler gets the request body read as JSON when its route reads the body, else null.
  using Handler = Result<Reply> (Request::*)(json::Value& body);

  const std::string& origin() const { return *accounts_.config().origin; }

  // The session's account, loaded under its lock, which the request holds from here until its
  // answer is made: what a route changes and saves is what it loaded, and no other request's save
  // comes between. A store error is the route's failure, and a missing file is answered with
  // account_gone().
  Result<std::optional<Account>> load_account() {
    if (!account_lock_) account_lock_ = accounts_.lock_account(*account_id_);
    return accounts_.store().load(*account_id_).context("cannot load account " + *account_id_);
  }
  static Reply account_gone() { return Reply::json_error(400, "session account no longer exists"); }
  static Reply registration_closed() {
    return Reply::json_error(
        403,
        "registration is closed on this host: its operator set \"registration\": "
        "false in accounts.json; existing accounts still sign in");
  }
  Result<Reply> save_then_ok(const Account& account) const {
    TRY(accounts_.store().save(account));
    return ok_reply();
  }
  // Success with the cookie of a new session, and its page key and tag for the page that signed in
  // to keep in its own origin's storage.
  Reply with_new_session(std::string_view account_id) {
    std::string token = accounts_.open_session(account_id);
    std::optional<SessionKeys> keys = accounts_.session_keys(token);
    Reply reply = Reply::json(json::Object{{"ok", true},
                                           {"page_key", keys ? keys->page_key : ""},
                                           {"session_tag", keys ? keys->tag : ""}});
    reply.set_cookie = session_cookie(token, accounts_.https());
    return reply;
  }
  // Whether the request carries the page key of the session its cookie names.
  bool page_holds_session() const {
    return token_ && source_.page_key && accounts_.page_key_matches(*token_, *source_.page_key);
  }

  // Removes the entries of one of the account's lists whose key equals the body's field.
  template <typename T>
  Result<Reply> remove_matching(const json::Value& body, std::string_view field,
                                std::vector<T> Account::*list, std::string T::*key,
                                const char* missing, const char* none_removed);

  Result<Reply> page(json::Value&);
  Result<Reply> device_info(json::Value&);
  Result<Reply> register_options(json::Value& body);
  Result<Reply> register_finish(json::Value& body);
  Result<Reply> login_options(json::Value&);
  Result<Reply> login_finish(json::Value& body);
  Result<Reply> logout(json::Value&);
  Result<Reply> link_options(json::Value&);
  Result<Reply> link_finish(json::Value& body);
  Result<Reply> unlink(json::Value& body);
  Result<Reply> set_device(json::Value& body);
  Result<Reply> remove_device(json::Value&);
  Result<Reply> dismiss_moved(json::Value&);
  Result<Reply> add_grant(json::Value& body);
  Result<Reply> remove_grant(json::Value& body);

  WebAccounts& accounts_;
  AccountPage draw_page_;
  std::string rp_id_;
  std::optional<std::string> token_;
  std::optional<std::string> account_id_;
  std::string_view body_;
  const RequestSource& source_;
  std::unique_lock<std::mutex> account_lock_;
};

// The patterns are those of the paths under /account, which the host hands over without their
// first segment.
Result<Reply> Request::route(std::string_view method, std::span<const std::string> segments) {
  static constexpr Route<Handler> kRoutes[] = {
      {"GET", "/", Access::kAnyone, false, &Request::page},
      {"GET", "/device", Access::kSignedIn, false, &Request::device_info},
      {"POST", "/register/options", Access::kAnyone, true, &Request::register_options},
      {"POST", "/register/finish", Access::kAnyone, true, &Request::register_finish},
      {"POST", "/login/options", Access::kAnyone, false, &Request::login_options},
      {"POST", "/login/finish", Access::kAnyone, true, &Request::login_finish},
      {"POST", "/logout", Access::kAnyone, false, &Request::logout},
      {"POST", "/link/options", Access::kSignedIn, false, &Request::link_options},
      {"POST", "/link/finish", Access::kSignedIn, true, &Request::link_finish},
      {"POST", "/unlink", Access::kSignedIn, true, &Request::unlink},
      {"POST", "/device", Access::kSignedIn, true, &Request::set_device},
      {"POST", "/device/remove", Access::kSignedIn, false, &Request::remove_device},
      {"POST", "/grant", Access::kSignedIn, true, &Request::add_grant},
      {"POST", "/grant/remove", Access::kSignedIn, true, &Request::remove_grant},
      {"POST", "/moved/dismiss", Access::kSignedIn, false, &Request::dismiss_moved},
  };
  PathParams params;
  const Route<Handler>* r = find_route<Handler>(kRoutes, method, segments, params);
  if (r == nullptr) return Reply::text(404, "no such page");
  // Before anything else, a call that changes something shows where it comes from.
  if (r->method != "GET") {
    if (auto refused = cross_origin_refusal(source_, origin())) return std::move(*refused);
  }
  // A session is checked before the body is looked at.
  if (r->access == Access::kSignedIn && !account_id_) return Reply::json_error(401, "log in first");
  // A session cookie alone does not show that the call comes from the page that signed in to it.
  if (r->access == Access::kSignedIn && !page_holds_session()) {
    return Reply::json_error(403, kSessionReplaced);
  }
  json::Value body;
  if (r->reads_body) {
    Result<json::Value> parsed = json::parse(body_);
    if (!parsed.ok()) return Reply::json_error(400, "request body is not valid JSON");
    body = std::move(*parsed);
  }
  return (this->*r->handler)(body);
}

// The account page; the host draws it. An account that cannot be loaded shows the signed-out page.
Result<Reply> Request::page(json::Value&) {
  std::optional<Account> account;
  std::string tag;
  if (account_id_) {
    Result<std::optional<Account>> loaded = accounts_.store().load(*account_id_);
    if (loaded.ok()) account = std::move(*loaded);
    std::optional<SessionKeys> keys = accounts_.session_keys(*token_);
    if (account && keys) tag = std::move(keys->tag);
  }
  return draw_page_(account, tag);
}

Result<Reply> Request::device_info(json::Value&) {
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  json::Value prf = json::Value::array();
  for (const PasskeyCredential& c : account->credentials) {
    if (c.prf_supported) {
      prf.push(json::Object{{"credential_id", c.credential_id}, {"prf_salt", c.prf_salt}});
    }
  }
  json::Value grants = json::Value::array();
  for (const StoredGrant& g : account->realm_grants) grants.push(value_of(g));
  return Reply::json(json::Object{
      {"device", account->browser_device ? value_of(*account->browser_device) : json::Value()},
      {"prf", std::move(prf)},
      {"grants", std::move(grants)}});
}

Result<Reply> Request::register_options(json::Value& body) {
  if (!accounts_.config().registration) return registration_closed();
  std::optional<std::string> raw = text_field(body, "name");
  std::string name = raw ? std::string(json::trim_white_space(*raw)) : std::string();
  std::size_t length = character_count(name);
  if (length < 1 || length > kMaxNameLength) {
    return Reply::json_error(400, "choose a display name of 1\u201364 characters");
  }
  std::string account_id = "account-" + txq::platform::random_uuid_v4();
  std::string challenge = accounts_.mint_challenge(pending::Registration{account_id, name});
  json::Value param_eddsa = json::Object{{"type", "public-key"}, {"alg", -8}};
  json::Value param_es256 = json::Object{{"type", "public-key"}, {"alg", -7}};
  return Reply::json(json::Object{{"challenge", challenge},
                                  {"rp", json::Object{{"id", rp_id_}, {"name", "txq-web"}}},
                                  {"user", json::Object{{"id", crypto::encode_url_safe(account_id)},
                                                        {"name", name},
                                                        {"display_name", name}}},
                                  {"pub_key_cred_params", json::Array{param_eddsa, param_es256}}});
}

Result<Reply> Request::register_finish(json::Value& body) {
  if (!accounts_.config().registration) return registration_closed();
  std::optional<std::string> challenge = text_field(body, "challenge");
  if (!challenge) return Reply::json_error(400, "missing challenge");
  std::optional<PendingKind> kind = accounts_.take_challenge(*challenge);
  const auto* pending = kind ? std::get_if<pending::Registration>(&*kind) : nullptr;
  if (pending == nullptr) {
    return Reply::json_error(400, "unknown or expired challenge \u2014 reload and retry");
  }
  Result<RegistrationResponse> response = typed_field<RegistrationResponse>(body, "credential");
  if (!response.ok()) {
    return Reply::json_error(400, "malformed credential: " + response.error().message());
  }
  Result<PasskeyCredential> credential =
      verify_registration(*response, *challenge, origin(), rp_id_);
  if (!credential.ok()) return Reply::json_error(400, error_chain(credential.error()));
  Account account;
  account.id = pending->account_id;
  account.name = pending->name;
  account.created_at = unix_now();
  account.credentials.push_back(std::move(*credential));
  if (Status stored = accounts_.register_account(account); !stored.ok()) {
    return Reply::json_error(400, error_chain(stored.error()));
  }
  return with_new_session(account.id);
}

Result<Reply> Request::login_options(json::Value&) {
  std::string challenge = accounts_.mint_challenge(pending::Login{});
  return Reply::json(json::Object{{"challenge", challenge}, {"rp_id", rp_id_}});
}

Result<Reply> Request::login_finish(json::Value& body) {
  std::optional<std::string> challenge = text_field(body, "challenge");
  if (!challenge) return Reply::json_error(400, "missing challenge");
  std::optional<PendingKind> kind = accounts_.take_challenge(*challenge);
  if (!kind || !std::holds_alternative<pending::Login>(*kind)) {
    return Reply::json_error(400, "unknown or expired challenge \u2014 reload and retry");
  }
  Result<AssertionResponse> response = typed_field<AssertionResponse>(body, "credential");
  if (!response.ok()) {
    return Reply::json_error(400, "malformed credential: " + response.error().message());
  }

  // The user handle names the account when it can; any failure on that way counts as not found.
  std::optional<Account> account;
  bool by_handle = false;
  if (response->user_handle) {
    Result<Bytes> handle = b64url(*response->user_handle);
    std::string_view id = handle.ok() ? ByteView(*handle).text() : std::string_view();
    if (handle.ok() && json::is_valid_utf8(id)) {
      Result<std::optional<Account>> loaded = accounts_.store().load(id);
      if (loaded.ok() && *loaded) {
        account = std::move(**loaded);
        by_handle = true;
      }
    }
  }
  if (!by_handle) account = TRY(accounts_.find_by_credential(response->id));
  if (!account) return Reply::json_error(400, "no account here knows this passkey");
  // The counter is checked against, and saved over, the account as it stands under its lock: two
  // sign-ins at once cannot both pass with one counter, nor one undo another request's change.
  account_lock_ = accounts_.lock_account(account->id);
  account = TRY(accounts_.store().load(account->id));
  if (!account) return Reply::json_error(400, "no account here knows this passkey");
  auto credential =
      std::find_if(account->credentials.begin(), account->credentials.end(),
                   [&](const PasskeyCredential& c) { return c.credential_id == response->id; });
  if (credential == account->credentials.end()) {
    return Reply::json_error(400, "no account here knows this passkey");
  }
  Result<std::uint32_t> counter =
      verify_assertion(*response, *credential, *challenge, origin(), rp_id_);
  if (!counter.ok()) return Reply::json_error(400, error_chain(counter.error()));
  credential->sign_count = *counter;
  TRY(accounts_.store().save(*account));
  return with_new_session(account->id);
}

// Ends every session of the account, not only this browser's: a member who signs out because a
// session may have been seen elsewhere ends that one too. Without the session's page key only the
// session the cookie names ends: it may be one another server of this host name planted, whose
// account this browser does not act on.
Result<Reply> Request::logout(json::Value&) {
  const bool own = page_holds_session();
  if (token_) accounts_.close_session(*token_);
  if (account_id_ && own) accounts_.close_account_sessions(*account_id_);
  Reply reply = ok_reply();
  reply.set_cookie = cleared_session_cookie(accounts_.https());
  return reply;
}

Result<Reply> Request::link_options(json::Value&) {
  std::string challenge = accounts_.mint_challenge(pending::Link{*account_id_});
  return Reply::json(
      json::Object{{"challenge", challenge},
                   {"account_id", *account_id_},
                   {"command", "txq account prove " + *account_id_ + " " + challenge}});
}

Result<Reply> Request::link_finish(json::Value& body) {
  std::optional<std::string> challenge = text_field(body, "challenge");
  if (!challenge) return Reply::json_error(400, "missing challenge");
  std::optional<PendingKind> kind = accounts_.take_challenge(*challenge);
  const auto* pending = kind ? std::get_if<pending::Link>(&*kind) : nullptr;
  if (pending == nullptr) {
    return Reply::json_error(400, "unknown or expired challenge \u2014 start the link again");
  }
  if (pending->account_id != *account_id_) {
    return Reply::json_error(400, "this challenge belongs to a different session");
  }
  Result<tessal_sync::WebLinkProof> proof = typed_field<tessal_sync::WebLinkProof>(body, "proof");
  if (!proof.ok()) {
    return Reply::json_error(400,
                             "malformed proof: paste the exact JSON `txq account prove` printed");
  }
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  // The link takes this account's lock again itself, with the lock of the account that holds
  // the key when it moves, in an order that keeps two links from waiting for each other.
  account_lock_ = std::unique_lock<std::mutex>();
  if (Status linked = accounts_.link_key(*account, *proof, *challenge); !linked.ok()) {
    return Reply::json_error(400, error_chain(linked.error()));
  }
  return ok_reply();
}

template <typename T>
Result<Reply> Request::remove_matching(const json::Value& body, std::string_view field,
                                       std::vector<T> Account::*list, std::string T::*key,
                                       const char* missing, const char* none_removed) {
  std::optional<std::string> wanted = text_field(body, field);
  if (!wanted) return Reply::json_error(400, missing);
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  std::size_t removed =
      std::erase_if((*account).*list, [&](const T& entry) { return entry.*key == *wanted; });
  if (removed == 0) return Reply::json_error(400, none_removed);
  return save_then_ok(*account);
}

Result<Reply> Request::unlink(json::Value& body) {
  return remove_matching(body, "verify_key", &Account::linked_keys, &LinkedKey::verify_key,
                         "missing verify_key", "that key is not linked to this account");
}

Result<Reply> Request::set_device(json::Value& body) {
  Result<BrowserDevice> device = json::from_value<BrowserDevice>(std::move(body));
  if (!device.ok()) return Reply::json_error(400, "malformed device: " + device.error().message());
  bool usable = device->public_key.size() >= 4 && device->public_key.starts_with("age1") &&
                !device->slots.empty() &&
                std::all_of(device->slots.begin(), device->slots.end(), [](const DeviceSlot& s) {
                  return s.kind == "prf" || s.kind == "passphrase";
                });
  if (!usable) {
    return Reply::json_error(
        400, "a device needs an age1\u2026 public key and at least one prf/passphrase slot");
  }
  auto oversized_slot = [](const DeviceSlot& s) {
    return s.blob.size() > kMaxSlotBytes ||
           (s.credential_id && s.credential_id->size() > kMaxDeviceTextBytes);
  };
  if (device->slots.size() > kMaxSlots || device->public_key.size() > kMaxDeviceTextBytes ||
      device->recipient_id.size() > kMaxDeviceTextBytes ||
      std::any_of(device->slots.begin(), device->slots.end(), oversized_slot)) {
    return Reply::json_error(400, "that device is too large: at most " + std::to_string(kMaxSlots) +
                                      " slots of " + std::to_string(kMaxSlotBytes) +
                                      " bytes each, keys and ids of " +
                                      std::to_string(kMaxDeviceTextBytes) + " bytes");
  }
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  if (account->browser_device) {
    return Reply::json_error(400,
                             "this account already has a browser device \u2014 remove it first");
  }
  device->created_at = unix_now();
  account->browser_device = std::move(*device);
  return save_then_ok(*account);
}

Result<Reply> Request::remove_device(json::Value&) {
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  account->browser_device.reset();
  account->realm_grants.clear();
  return save_then_ok(*account);
}

// The notices of keys moved to other accounts, read: they are not shown again.
Result<Reply> Request::dismiss_moved(json::Value&) {
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  account->moved_keys.clear();
  return save_then_ok(*account);
}

Result<Reply> Request::add_grant(json::Value& body) {
  std::optional<std::string> realm_id = text_field(body, "realm_id");
  std::optional<std::string> blob = text_field(body, "blob");
  if (!realm_id || !blob) {
    return Reply::json_error(400,
                             "paste the exact JSON line `txq keychain grant --export` printed");
  }
  if (!tessal_sync::valid_id(*realm_id, "realm-") || realm_id->size() > kMaxDeviceTextBytes) {
    return Reply::json_error(400, "that is not a realm id");
  }
  if (blob->size() > kMaxGrantBytes) {
    return Reply::json_error(400,
                             "that grant is " + std::to_string(blob->size()) +
                                 " bytes; an exported grant is a few hundred, and this host keeps "
                                 "none over " +
                                 std::to_string(kMaxGrantBytes));
  }
  std::optional<Account> account = TRY(load_account());
  if (!account) return account_gone();
  if (!account->browser_device) {
    return Reply::json_error(400, "enroll a browser device before pasting grants");
  }
  std::optional<std::string> recipient = text_field(body, "recipient_id");
  if (recipient && *recipient != account->browser_device->recipient_id) {
    return Reply::json_error(
        400, "that grant was exported for " + *recipient + ", but this account's device is " +
                 account->browser_device->recipient_id +
                 " \u2014 ask the granter to re-export with this device's key");
  }
  std::erase_if(account->realm_grants,
                [&](const StoredGrant& g) { return g.realm_id == *realm_id; });
  if (account->realm_grants.size() >= kMaxGrants) {
    return Reply::json_error(400, "this account holds " + std::to_string(kMaxGrants) +
                                      " realm grants, the most this host keeps; remove one first");
  }
  account->realm_grants.push_back(StoredGrant{*realm_id, *blob, unix_now()});
  return save_then_ok(*account);
}

Result<Reply> Request::remove_grant(json::Value& body) {
  return remove_matching(body, "realm_id", &Account::realm_grants, &StoredGrant::realm_id,
                         "missing realm_id", "no grant stored for that realm");
}

}  // namespace

Result<Reply> account_route(WebAccounts* accounts, AccountPage draw_page, std::string_view method,
                            std::span<const std::string> segments,
                            std::optional<std::string_view> cookie, std::string_view body,
                            const RequestSource& source) {
  if (accounts == nullptr) {
    return Reply::text(
        404, "this host has no account layer: the operator has not enabled accounts.json");
  }
  std::optional<std::string> rp_id = accounts->config().rp_id();
  if (!rp_id) {
    return Reply::json_error(
        500,
        "accounts.json is enabled but has no valid origin \u2014 the operator must "
        "set e.g. {\"enabled\": true, \"origin\": \"https://code.example.org\"}");
  }
  std::vector<std::string> tokens = session_cookie_values(cookie, accounts->https());
  if (tokens.size() > 1) return Reply::json_error(400, kTwoSessionCookies);
  std::optional<std::string> token;
  if (!tokens.empty()) token = std::move(tokens.front());
  std::optional<std::string> account_id;
  if (token) account_id = accounts->session_account(*token);
  Request request(*accounts, std::move(draw_page), std::move(*rp_id), std::move(token),
                  std::move(account_id), body, source);
  return request.route(method, segments);
}

}  // namespace tessal_server::accounts
