// The account routes, driven as the account page drives them: passkeys made by the independent
// writer (tests/peers/webauthn_peer.py) for the challenges the routes issue, key links proved by
// the real `txq account prove`, the browser device and its grants, and every refusal on the way.
#include "server/accounts/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/testing/crypto_test_util.h"
#include "platform/process.h"
#include "platform/testing/test_util.h"
#include "server/accounts/testing/webauthn_peer.h"
#include "sync/payloads.h"

namespace tessal_server::accounts {
namespace {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
using txq::platform::testing::ScratchDir;
using txq::platform::testing::slurp;

// One string serves three ends: SetUp writes it into accounts.json, kSameOrigin sends it as the
// Origin header, and the passkey peer signs it into its responses. The "localhost" given as rp_id
// in the peer requests is its host without the port, so changing the host here means changing
// those as well.
constexpr const char* kOrigin = "http://localhost:8180";
// Passes both the body type and the origin check. It names no page key, which leaves from_page
// free to add the one of the session in the cookie.
const RequestSource kSameOrigin{"application/json", kOrigin, "same-origin", std::nullopt};

// The account page as the host would draw it, reduced to whom it is drawn for.
Reply draw_page(const std::optional<Account>& account, std::string_view) {
  // The body shows whether the route handed over an account, so a test can tell a session whose
  // account could not be loaded ("signed out") from one that works. The session tag plays no part
  // in these tests' page.
  return Reply{200, kHtml, account ? "signed in as " + account->name : "signed out", {}};
}

// The source of a call the account page makes in the session `cookie` names: with that session's
// page key, as the page that signed in to it keeps it (unless `source` names a key already).
RequestSource from_page(const WebAccounts& layer, const std::optional<std::string>& cookie,
                        RequestSource source = kSameOrigin) {
  // A key already set is kept, so a test can send a key that does not belong to the cookie.
  // Without a cookie there is no session to take a key from.
  if (source.page_key || !cookie) return source;
  // The cookie's name depends on the scheme, hence layer.https(). When no token can be read, or
  // the token names no session, the source goes on without a page key and the route's own refusal
  // is what the test sees.
  std::optional<std::string> token = session_token_from_cookie(*cookie, layer.https());
  std::optional<SessionKeys> keys = token ? layer.session_keys(*token) : std::nullopt;
  if (keys) source.page_key = keys->page_key;
  return source;
}

// Gives the segments after "account" as account_route expects them decoded: "device/remove"
// becomes {"device", "remove"}, and "" becomes no segments at all, which is the account page
// itself.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes path.size() so that the last segment is reached: for "device" the first
  // pass finds no slash, takes end as 6, stores the word and sets start to 7, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // An empty piece is dropped, so a leading, trailing or doubled slash adds no segment.
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Expects a value that can be serialized. Besides making request bodies, it turns a stored account
// into one string, so that a single comparison before and after a call covers each field the JSON
// form holds.
std::string compact(const json::Value& v) { return *json::to_compact(v); }

// For a reply without an error member the whole body comes back behind a marker. The caller's
// comparison then fails and prints what was really answered, where a null dereference would end
// the test program.
std::string error_of(const Reply& r) {
  auto v = json::parse(r.body);
  if (!v.ok() || v->find("error") == nullptr) return "(no error member) " + r.body;
  return v->find("error")->as_string();
}

// GoogleTest builds a new fixture for each test, so each starts with an empty scratch directory
// and a layer of its own. The helpers go through account_route as a browser would, while stored()
// and account_of() look behind the routes at the store and the sessions.
class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to be complete before the layer is opened. The stream is a temporary,
    // so it is flushed and closed at the end of this statement, ahead of the open below.
    std::ofstream(dir_.path() / "accounts.json")
        << R"({"enabled": true, "origin": ")" << kOrigin << R"("})";
    layer_ = WebAccounts::open(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests and helpers may use
    // layer_ without checking it.
    ASSERT_NE(layer_, nullptr);
  }

  // A call as the account page makes it, unless `source` says otherwise.
  Reply call(std::string_view method, std::string_view path,
             std::optional<std::string> cookie = std::nullopt, std::string_view body = "",
             const RequestSource& source = kSameOrigin) {
    // account_route takes the segments as a span, which owns nothing, so the vector needs a name
    // that lives through the call.
    std::vector<std::string> segments = split(path);
    Result<Reply> r = account_route(layer_.get(), draw_page, method, segments, cookie, body,
                                    from_page(*layer_, cookie, source));
    // A failed Result counts as a test failure here, whatever the status would have been. A test
    // that expects a store error must therefore call account_route itself, as the one with a
    // damaged account file does.
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(*r) : Reply{};
  }
  // Sends a call that should give JSON and returns the parsed body. The status and content type
  // are checked here, so callers look only at the members they need; a body that does not parse
  // comes back as an empty value.
  json::Value post_json(std::string_view path, const json::Value& body,
                        std::optional<std::string> cookie = std::nullopt, int status = 200) {
    Reply r = call("POST", path, cookie, *json::to_compact(body));
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    EXPECT_EQ(r.content_type, kJson) << path;
    return json::parse(r.body).value_or(json::Value());
  }
  // The refusal a POST answers with.
  std::string refused(std::string_view path, const json::Value& body,
                      std::optional<std::string> cookie = std::nullopt, int status = 400) {
    // The status is part of what is checked: 400 unless the caller names another, such as 401 for
    // a missing session or 403 for closed registration. The text returned is then compared by the
    // caller.
    Reply r = call("POST", path, cookie, *json::to_compact(body));
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return error_of(r);
  }
  // Keeps what a browser would send back: "txq_session=abc; Path=/; HttpOnly" becomes
  // "txq_session=abc". The attributes after the first semicolon are for the browser and never
  // return to the host.
  static std::string cookie_of(const Reply& r) {
    EXPECT_TRUE(r.set_cookie);
    std::string c = r.set_cookie.value_or("");
    return c.substr(0, c.find(';'));
  }

  // Registers a passkey of the algorithm through the routes; the session cookie.
  std::string register_passkey(int alg, std::string name, std::string cred_id) {
    // Registration takes two calls. The first mints a challenge, the peer then builds a credential
    // that signs it, and register/finish must receive that same challenge together with the
    // credential.
    json::Value options = post_json("register/options", json::Object{{"name", name}});
    std::string challenge = options.find("challenge")->as_string();
    auto reply = peer().ask_all({json::Object{{"op", "register"},
                                              {"alg", alg},
                                              {"challenge", challenge},
                                              {"origin", kOrigin},
                                              {"rp_id", "localhost"},
                                              {"cred_id", cred_id},
                                              {"counter", 1}}});
    // Sent without a cookie, because finishing the registration is what opens the session: the
    // cookie comes from this reply.
    Reply r = call("POST", "register/finish", std::nullopt,
                   compact(json::Object{{"challenge", challenge},
                                        {"credential", *reply[0].find("response")}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // The page that signed in is handed its session's page key and tag, for its own storage.
    json::Value signed_in = json::parse(r.body).value_or(json::Value());
    // Reads the keys from the layer by the token in the new cookie, so the page_key and
    // session_tag in the body are held against what the host itself keeps for that session.
    std::optional<SessionKeys> keys =
        layer_->session_keys(*session_token_from_cookie(cookie_of(r)));
    // The order of the conditions matters: keys and both members are tested for presence before
    // they are dereferenced. A reply lacking one of them fails the expectation and prints its
    // body.
    EXPECT_TRUE(keys && signed_in.find("page_key") && signed_in.find("session_tag") &&
                signed_in.find("page_key")->as_string() == keys->page_key &&
                signed_in.find("session_tag")->as_string() == keys->tag)
        << r.body;
    return cookie_of(r);
  }
  // A sign-in response for a fresh login challenge.
  std::pair<std::string, json::Value> assertion(int alg, std::string cred_id, int counter,
                                                std::optional<std::string> user_handle) {
    // Each assertion mints a challenge of its own, because a finish call spends the one it is
    // given even when it refuses. The counter is the value the passkey reports, and a missing user
    // handle is sent to the peer as null.
    std::string challenge =
        post_json("login/options", json::Object{}).find("challenge")->as_string();
    auto reply = peer().ask_all(
        {json::Object{{"op", "assert"},
                      {"alg", alg},
                      {"challenge", challenge},
                      {"origin", kOrigin},
                      {"rp_id", "localhost"},
                      {"cred_id", cred_id},
                      {"counter", counter},
                      {"user_handle", user_handle ? json::Value(*user_handle) : json::Value()}}});
    return {challenge, *reply[0].find("response")};
  }
  std::string account_of(const std::string& cookie) {
    // Works only while the session is open, since an ended one names no account. It reads the
    // session and not the account file, so it still answers after a test has damaged that file.
    return *layer_->session_account(*session_token_from_cookie(cookie));
  }
  // Loads the account from the store afresh, so a test sees what a route really saved and not what
  // it answered. The account must exist and parse, because neither layer of the result is checked.
  Account stored(const std::string& id) { return **layer_->store().load(id); }

  // Declared ahead of layer_, since members are destroyed in reverse order: the layer goes first,
  // while its directory still exists.
  ScratchDir dir_;
  std::unique_ptr<WebAccounts> layer_;
  // Started at its first use.
  testing::WebauthnPeer& peer() { return peer_ ? *peer_ : peer_.emplace(); }
  // Empty until peer() is first called, so tests that make no passkey start no peer. Later calls
  // in the same test reach the same one.
  std::optional<testing::WebauthnPeer> peer_;
};

// Uses no fixture, because both cases need a layer that SetUp does not make: none at all, and one
// whose configuration cannot work.
TEST(AccountRoutesLayer, AnswersWithoutALayerOrAnOrigin) {
  std::vector<std::string> none;
  // With a null layer the answer is the same for the page and for a POST, and it is a normal reply
  // with status 404. The host has nothing to handle as a failure.
  for (std::string_view method : {"GET", "POST"}) {
    Result<Reply> r =
        account_route(nullptr, draw_page, method, none, std::nullopt, "", kSameOrigin);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->content_type, kPlainText);
    EXPECT_EQ(r->body,
              "this host has no account layer: the operator has not enabled accounts.json");
  }
  // Built directly from a configuration, past accounts.json, to get a layer that is enabled while
  // its origin has a scheme it cannot use. The store path names nothing real, as the answer wanted
  // concerns the configuration alone.
  WebAccounts no_origin(AccountStore("/nonexistent"), AccountsConfig{true, "ftp://x"});
  std::vector<std::string> login{"login", "options"};
  Result<Reply> r =
      account_route(&no_origin, draw_page, "POST", login, std::nullopt, "", kSameOrigin);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(error_of(*r).starts_with(
      "accounts.json is enabled but has no valid origin \u2014 the operator must set e.g. "
      "{\"enabled\": true, \"origin\": \"https://"))
      << r->body;
}

TEST_F(AccountRoutes, UnknownRoutesAndMissingSessions) {
  // These calls come from the right origin with a JSON type, so it is the route itself that is
  // unknown. The list covers a path without its second segment, one with a wrong second segment,
  // methods that /account does not take, a lower-case method (matching is by case) and a GET for a
  // POST route.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "login"},
                                                        {"POST", "login"},
                                                        {"POST", "device/x"},
                                                        {"DELETE", ""},
                                                        {"HEAD", ""},
                                                        {"get", "device"},
                                                        {"GET", "register/options"}}) {
    Reply r = call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.content_type, kPlainText);
    EXPECT_EQ(r.body, "no such page");
  }
  std::vector<std::pair<std::string, std::string>> signed_in = {
      {"GET", "device"},  {"POST", "link/options"}, {"POST", "link/finish"},
      {"POST", "unlink"}, {"POST", "device"},       {"POST", "device/remove"},
      {"POST", "grant"},  {"POST", "grant/remove"}};
  for (const auto& [method, path] : signed_in) {
    // A missing cookie and a token the host never issued get the same answer. The body is not
    // JSON, yet the reply is 401 and not 400, which fixes the order: the session is looked at
    // before the body.
    for (std::optional<std::string> cookie :
         {std::optional<std::string>(), std::optional<std::string>("txq_session=forged")}) {
      Reply r = call(method, path, cookie, "not json");
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(error_of(r), "log in first") << path;
    }
  }
  // Routes that read no body take any; the others refuse one that is not JSON.
  EXPECT_EQ(call("POST", "login/options", std::nullopt, "\xff").status, 200);
  // Signing out needs no session: with nothing to end it still answers 200, so a page whose
  // session is already gone can sign out without an error.
  EXPECT_EQ(call("POST", "logout", std::nullopt, "\xff").status, 200);
  for (const char* path : {"register/options", "register/finish", "login/finish"}) {
    Reply r = call("POST", path, std::nullopt, "{");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "request body is not valid JSON") << path;
  }
}

// A page of another origin (another port of the same host, a sibling subdomain: the same site, so
// the session cookie goes along) or a body a form could send changes nothing and signs no one in.
TEST_F(AccountRoutes, CallsFromAnotherOriginOrWithoutAJsonBodyChangeNothing) {
  // Bob's cookie goes along with each call below, and from_page adds the right page key, since
  // none of the cases names one. Session and key are therefore in order, and the refusal can come
  // only from the source.
  const std::string bob = register_passkey(-8, "Bob", "cred-bob");
  const std::string id = account_of(bob);
  // Taken before the refused calls. Comparing the whole account as text afterwards catches a
  // change to any field it holds, so the test need not know which route would touch which.
  const std::string before = compact(*json::to_value(stored(id)));
  struct Case {
    const char* name;
    RequestSource source;
    int status;
  };
  const Case cases[] = {
      {"another port",
       {"application/json", "http://localhost:9999", "same-site", std::nullopt},
       403},
      {"a sibling subdomain",
       {"application/json", "http://evil.localhost:8180", "same-site", std::nullopt},
       403},
      {"another scheme",
       {"application/json", "https://localhost:8180", "same-site", std::nullopt},
       403},
      {"an opaque origin", {"application/json", "null", "cross-site", std::nullopt}, 403},
      {"no origin, a same-site fetch",
       {"application/json", std::nullopt, "same-site", std::nullopt},
       403},
      {"no origin and no fetch metadata",
       {"application/json", std::nullopt, std::nullopt, std::nullopt},
       403},
      {"a claimed same-origin under another origin",
       {"application/json", "http://localhost:9999", "same-origin", std::nullopt},
       403},
      {"a form body",
       {"application/x-www-form-urlencoded", kOrigin, "same-origin", std::nullopt},
       415},
      {"a plain-text body", {"text/plain", kOrigin, "same-origin", std::nullopt}, 415},
      {"a JSON-looking type", {"application/jsonx", kOrigin, "same-origin", std::nullopt}, 415},
      {"no body type", {std::nullopt, kOrigin, "same-origin", std::nullopt}, 415},
  };
  // Holds routes that need a session and routes that do not, so the source check is seen to come
  // first for both. With eleven cases and twelve paths the loops below make 132 calls.
  const char* const posts[] = {"register/options", "register/finish", "login/options",
                               "login/finish",     "logout",          "link/options",
                               "link/finish",      "unlink",          "device",
                               "device/remove",    "grant",           "grant/remove"};
  // Valid JSON with members that several of the routes read. For register/options it would be a
  // good request, so the body cannot be the reason for the refusal.
  const std::string body = R"({"name":"Eve","realm_id":"realm-x","verify_key":"k"})";
  for (const Case& c : cases) {
    for (const char* path : posts) {
      Reply r = call("POST", path, bob, body, c.source);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path << ": " << r.body;
      // A refusal must carry no cookie at all: a new one would sign the browser in, and a cleared
      // one would sign it out even though the session lives on.
      EXPECT_FALSE(r.set_cookie) << c.name << " " << path;
    }
  }
  EXPECT_EQ(compact(*json::to_value(stored(id))), before);
  EXPECT_EQ(account_of(bob), id) << "the session outlived every refused sign-out";
  EXPECT_EQ(call("POST", "register/options", std::nullopt, body, cases[0].source).status, 403)
      << "checked without a session too";
  // The page's own calls: the exact origin, or no Origin header but a same-origin fetch.
  const RequestSource own[] = {
      {"application/json; charset=utf-8", kOrigin, std::nullopt, std::nullopt},
      {"Application/JSON", std::nullopt, "same-origin", std::nullopt}};
  // Either proof of origin is enough alone: the first source has an Origin header and no fetch
  // metadata, the second the reverse. They also show that a charset parameter is accepted and that
  // the body type is compared without regard to case.
  for (const RequestSource& source : own) {
    EXPECT_EQ(call("POST", "login/options", std::nullopt, "", source).status, 200);
  }
}

TEST_F(AccountRoutes, RegisterOptionsBoundTheNameAndNameTheAccount) {
  std::string sixty_four(64, 'x');
  std::string sixty_four_wide;
  // Each "\xc3\xa9" is two bytes, so this name has 128 bytes but 64 characters. It is accepted
  // further down, which shows that the bound counts characters.
  for (int i = 0; i < 64; ++i) sixty_four_wide += "\xc3\xa9";  // é
  // Nothing, white space alone (a space, a tab and the three-byte em space) and 65 characters. The
  // second is refused with the message for a bad length because the name is trimmed before it is
  // counted.
  for (std::string bad : {std::string(""), std::string(" \t\xe2\x80\x83 "), sixty_four + "x"}) {
    EXPECT_EQ(refused("register/options", json::Object{{"name", bad}}),
              "choose a display name of 1\u201364 characters");
  }
  // A name that is not a string gets the same message as one of a bad length, and so does a body
  // that is not an object at all.
  EXPECT_EQ(refused("register/options", json::Object{{"name", 5}}),
            "choose a display name of 1\u201364 characters");
  EXPECT_EQ(refused("register/options", json::Array{}),
            "choose a display name of 1\u201364 characters");
  post_json("register/options", json::Object{{"name", sixty_four_wide}});
  // The blanks around the name are there to be cut off: both the options returned and the pending
  // registration must hold "Ann Example".
  json::Value options = post_json("register/options", json::Object{{"name", "  Ann Example\n"}});
  std::string challenge = options.find("challenge")->as_string();
  // The id in the options is the account id in URL-safe base64. Decoded it has 44 characters, 8
  // for "account-" and 36 for the rest.
  std::string user_id(
      crypto::ByteView(*crypto::decode_url_safe(options.find("user")->find("id")->as_string()))
          .text());
  ASSERT_EQ(user_id.size(), 8u + 36u);
  EXPECT_TRUE(user_id.starts_with("account-"));
  // Compares the exact text, so the order of the members counts as well as their values. The
  // algorithm list is in order of preference, with -8 ahead of -7; the sign-in test registers a
  // passkey of each.
  EXPECT_EQ(*json::to_pretty(options), R"({
  "challenge": ")" + challenge + R"(",
  "rp": {
    "id": "localhost",
    "name": "txq-web"
  },
  "user": {
    "id": ")" + crypto::encode_url_safe(user_id) +
                                           R"(",
    "name": "Ann Example",
    "display_name": "Ann Example"
  },
  "pub_key_cred_params": [
    {
      "type": "public-key",
      "alg": -8
    },
    {
      "type": "public-key",
      "alg": -7
    }
  ]
})");
  // Taking the challenge shows what the host remembers with it: the new account's id and the
  // trimmed name. The finish request carries only the challenge and the credential, so both must
  // come from here.
  auto kind = layer_->take_challenge(challenge);
  ASSERT_TRUE(kind);
  EXPECT_EQ(std::get<pending::Registration>(*kind),
            (pending::Registration{user_id, "Ann Example"}));
}

// Fixture for tests that cannot do without the passkey peer. It checks for the peer before it
// builds anything else.
class AccountRoutesPeer : public AccountRoutes {
 protected:
  void SetUp() override {
    // Fails the test and does not skip it, so a machine without the peer cannot report these tests
    // as passed. The failure is fatal, and the test body does not run.
    if (auto why = testing::webauthn_peer_missing(); !why.empty()) GTEST_FAIL() << why;
    AccountRoutes::SetUp();
  }
};

TEST_F(AccountRoutesPeer, RegisterSignInSignOutAndReplay) {
  // The COSE numbers for EdDSA and ES256, the two kinds the host offers. Both rounds share one
  // layer, so the second signs in while the first round's account is already stored; the
  // credential ids "cred-8" and "cred-7" keep them apart.
  for (int alg : {-8, -7}) {
    SCOPED_TRACE(alg);
    std::string cred = "cred" + std::to_string(alg);
    std::string cookie = register_passkey(alg, " Ann ", cred);
    std::string id = account_of(cookie);
    Account account = stored(id);
    EXPECT_EQ(account.name, "Ann");
    ASSERT_EQ(account.credentials.size(), 1u);
    EXPECT_EQ(account.credentials[0].algorithm, alg);
    // The counter the peer reported at registration is stored at once. It is the mark that the
    // next sign-in has to exceed.
    EXPECT_EQ(account.credentials[0].sign_count, 1u);
    EXPECT_EQ(account.credentials[0].credential_id, crypto::encode_url_safe(cred));

    Reply out = call("POST", "logout", cookie);
    EXPECT_EQ(out.body, "{\n  \"ok\": true\n}");
    // The empty value with Max-Age=0 makes the browser drop the cookie. Name and path must match
    // those it was set with, or the browser would keep the old one.
    EXPECT_EQ(out.set_cookie, "txq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // The old cookie is sent again on purpose. The 401 shows that the session has ended on the
    // host, whatever the browser does with its copy.
    EXPECT_EQ(call("GET", "device", cookie).status, 401);

    // Sign in by the user handle, and by the credential alone.
    auto [challenge, response] = assertion(alg, cred, 7, id);
    Reply in = call("POST", "login/finish", std::nullopt,
                    compact(json::Object{{"challenge", challenge}, {"credential", response}}));
    ASSERT_EQ(in.status, 200) << in.body;
    // 1209600 seconds are 14 days of 86400 seconds.
    EXPECT_TRUE(in.set_cookie->ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=1209600"));
    EXPECT_EQ(account_of(cookie_of(in)), id);
    EXPECT_EQ(stored(id).credentials[0].sign_count, 7u);

    // The same response again: its challenge is spent; under a new challenge it is not signed.
    json::Value replay = json::Object{{"challenge", challenge}, {"credential", response}};
    EXPECT_EQ(refused("login/finish", replay),
              "unknown or expired challenge \u2014 reload and retry");
    // Mints a challenge that is still good and sends it with the earlier response. That response
    // was signed over the first challenge, so the two disagree; the assertion made for the new
    // challenge is not used.
    auto [fresh, unused] = assertion(alg, cred, 7, std::nullopt);
    EXPECT_EQ(refused("login/finish", json::Object{{"challenge", fresh}, {"credential", response}}),
              "challenge mismatch: not the challenge this host issued");
    // A counter that does not grow is a clone.
    auto [again, same_counter] = assertion(alg, cred, 7, std::nullopt);
    // The stored counter is 7 and the passkey reports 7 again: equal is not enough, it has to
    // grow. The refusal leaves the account as it was, and the next sign-in with 9 is accepted.
    EXPECT_EQ(
        refused("login/finish", json::Object{{"challenge", again}, {"credential", same_counter}}),
        "signature counter went backwards (7 after 7): possible cloned credential, refusing");
    // Without a user handle the host has no account id to start from and must find the account by
    // the credential id.
    auto [third, no_handle] = assertion(alg, cred, 9, std::nullopt);
    json::Value signed_in =
        post_json("login/finish", json::Object{{"challenge", third}, {"credential", no_handle}});
    EXPECT_EQ(*signed_in.find("ok"), json::Value(true));
    EXPECT_EQ(stored(id).credentials[0].sign_count, 9u);
  }
}

TEST_F(AccountRoutesPeer, FinishRoutesRefuseAndSpendTheirChallenge) {
  std::string cookie = register_passkey(-8, "Ann", "c1");
  std::string ann = account_of(cookie);

  // A challenge of another flow is spent by the refusal.
  std::string login = post_json("login/options", json::Object{}).find("challenge")->as_string();
  // The credential is null, so a challenge that was still live would bring a complaint about the
  // credential. Getting "unknown or expired challenge" from login/finish, the flow the challenge
  // was made for, shows that the refusal just before had spent it.
  json::Value body = json::Object{{"challenge", login}, {"credential", nullptr}};
  EXPECT_EQ(refused("register/finish", body),
            "unknown or expired challenge \u2014 reload and retry");
  EXPECT_EQ(refused("login/finish", body), "unknown or expired challenge \u2014 reload and retry");
  EXPECT_EQ(refused("register/finish", json::Object{{"credential", nullptr}}), "missing challenge");
  std::string reg =
      post_json("register/options", json::Object{{"name", "B"}}).find("challenge")->as_string();
  // A credential that is absent is read as null, as the message says. This refusal spends the
  // challenge as well, so the next step asks for a new one.
  EXPECT_EQ(refused("register/finish", json::Object{{"challenge", reg}}),
            "malformed credential: invalid type: null, expected struct RegistrationResponse");

  // The same passkey cannot register a second account.
  reg = post_json("register/options", json::Object{{"name", "B"}}).find("challenge")->as_string();
  // A correct registration in every respect but one: the credential id "c1" is already Ann's. If
  // two accounts held it, a sign-in without a user handle could not tell which one is meant.
  auto again = peer().ask_all({json::Object{{"op", "register"},
                                            {"alg", -8},
                                            {"challenge", reg},
                                            {"origin", kOrigin},
                                            {"rp_id", "localhost"},
                                            {"cred_id", "c1"},
                                            {"counter", 1}}});
  EXPECT_EQ(refused("register/finish",
                    json::Object{{"challenge", reg}, {"credential", *again[0].find("response")}}),
            "this passkey is already registered here");
  // The refused registration must not leave an account file behind, so Ann's is still the one
  // account in the store.
  EXPECT_EQ(layer_->store().all()->size(), 1u);

  // A user handle that names an account without this passkey is not searched past.
  std::string bob = account_of(register_passkey(-7, "Bob", "c2"));
  // The passkey "c1" is known here, but the handle names Bob, whose account does not hold it. The
  // sign-in is refused although a search by credential would have found Ann.
  auto [ch1, wrong_handle] = assertion(-8, "c1", 5, bob);
  EXPECT_EQ(refused("login/finish", json::Object{{"challenge", ch1}, {"credential", wrong_handle}}),
            "no account here knows this passkey");
  auto [ch2, unknown] = assertion(-8, "c3", 5, std::nullopt);
  EXPECT_EQ(refused("login/finish", json::Object{{"challenge", ch2}, {"credential", unknown}}),
            "no account here knows this passkey");
  // A user handle that names nothing falls back to the search.
  auto [ch3, bad_handle] = assertion(-8, "c1", 5, "account-../../x");
  // The handle is no usable account id, so the credential decides and Ann is found. Counter 5 was
  // already sent in the attempt with Bob's handle; that it is accepted now shows the refused
  // attempt did not store it.
  post_json("login/finish", json::Object{{"challenge", ch3}, {"credential", bad_handle}});
  EXPECT_EQ(stored(ann).credentials[0].sign_count, 5u);
}

// The proof `txq account prove` prints, pasted as it stands.
class AccountRoutesLink : public AccountRoutesPeer {
 protected:
  // Runs the command the account page shows and returns what the client printed. Proofs made in
  // one test come from the same clone and keyring, hence from the same key; the tests that link a
  // key again or move it depend on that.
  std::string prove(const std::string& command) {
    // The .txq directory tells whether the clone has been set up. The client is initialised on the
    // first call only, so later proofs keep the same identity.
    if (!fs::exists(clone_ / ".txq")) {
      fs::create_directories(clone_);
      EXPECT_EQ(txq({"init"}).status.code, 0);
    }
    std::vector<std::string> words = split_words(command);
    // Five words: "txq", "account", "prove", the account id and the challenge. The first is
    // dropped when the command is run, because the helper below puts the path of the client binary
    // in its place.
    EXPECT_EQ(words.size(), 5u) << command;
    EXPECT_EQ(words[0], "txq");
    txq::platform::Output out = txq({words.begin() + 1, words.end()});
    EXPECT_EQ(out.status.code, 0) << out.err;
    return out.out;
  }
  txq::platform::Output txq(std::vector<std::string> args) {
    txq::platform::SpawnOptions o;
    o.argv = {TXQ_CLIENT_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // With no standard input the client cannot stop and wait for an answer; a prompt would
    // otherwise hang the test.
    o.stdin_mode = txq::platform::Stdio::kNull;
    o.stdout_mode = txq::platform::Stdio::kPipe;
    o.stderr_mode = txq::platform::Stdio::kPipe;
    o.cwd = clone_.string();
    // Home and keyring point into the scratch directory, so the client's keys are made there and
    // vanish with it, and the tester's own are left alone.
    o.env = {{"HOME", clone_.string()},
             {"GIT_AUTHOR_NAME", "Bob"},
             {"GIT_AUTHOR_EMAIL", "bob@example.org"},
             {"TXQ_DEVICE_AUTOENROLL", "0"},
             {"TXQ_KEYRING_FILE", (dir_.path() / "keyring").string()}};
    auto r = txq::platform::run(o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : txq::platform::Output{};
  }
  static std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    for (std::string_view w : json::split_white_space(s)) out.emplace_back(w);
    return out;
  }
  json::Value link_finish(const std::string& cookie, const std::string& challenge,
                          const std::string& pasted, int status = 200) {
    // The account page sends the pasted text as JSON. Text that does not parse is sent as a plain
    // string, so it still reaches the route, which has to judge it.
    json::Value proof = json::parse(pasted).value_or(json::Value(pasted));
    return post_json("link/finish", json::Object{{"challenge", challenge}, {"proof", proof}},
                     cookie, status);
  }

  // Built from dir_, which belongs to a base class and is therefore constructed first. The
  // directory itself is made at the first proof.
  fs::path clone_ = dir_.path() / "clone";
};

// A key of small order, in every encoding, with the signature (R the identity, S zero) that
// verifies for it over any message: refused, nothing linked.
TEST_F(AccountRoutesLink, SmallOrderKeysProveNothing) {
  std::string ann = register_passkey(-8, "Ann", "a1");
  // A copy of the shared list, to which three more encodings are added for this test.
  std::vector<std::string> points = tessal_core::crypto::testing::kSmallOrderPoints;
  for (const char* more : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                           "0100000000000000000000000000000000000000000000000000000000000080"}) {
    points.push_back(more);
  }
  // "01" and 126 zeros are 128 hex digits, or 64 bytes: the first 32 bytes are R and the last 32
  // are S.
  const std::string trivial_signature =
      crypto::encode(tessal_core::crypto::testing::unhex("01" + std::string(126, '0')));
  for (const std::string& point : points) {
    // A challenge for each key, because each refusal spends the one it was sent with.
    std::string challenge =
        post_json("link/options", json::Object{}, ann).find("challenge")->as_string();
    json::Value proof =
        json::Object{{"verify_key", crypto::encode(tessal_core::crypto::testing::unhex(point))},
                     {"signature", trivial_signature}};
    // The wording matters here. This signature would pass a plain verification for such a key, so
    // the refusal must be about the key's order and not about the signature.
    EXPECT_TRUE(
        refused("link/finish", json::Object{{"challenge", challenge}, {"proof", proof}}, ann)
            .starts_with("that verify key is of small order"))
        << point;
  }
  EXPECT_TRUE(stored(account_of(ann)).linked_keys.empty());
}

TEST_F(AccountRoutesLink, TheClientsProofLinksItsKey) {
  std::string ann = register_passkey(-8, "Ann", "a1");
  std::string ann_id = account_of(ann);
  std::string ann_again = register_passkey(-7, "Ann's phone", "a2");  // another account
  json::Value options = post_json("link/options", json::Object{}, ann);
  std::string challenge = options.find("challenge")->as_string();
  EXPECT_EQ(options.find("account_id")->as_string(), ann_id);
  std::string command = options.find("command")->as_string();
  // The command names both the account and the challenge, and the proof signs both. It is thus
  // good for this account and this one attempt.
  EXPECT_EQ(command, "txq account prove " + ann_id + " " + challenge);

  std::string pasted = prove(command);
  EXPECT_EQ(link_finish(ann, challenge, pasted), json::Value(json::Object{{"ok", true}}));
  std::string key = json::parse(pasted)->find("verify_key")->as_string();
  ASSERT_EQ(stored(ann_id).linked_keys.size(), 1u);
  EXPECT_EQ(stored(ann_id).linked_keys[0].verify_key, key);
  // The attribution maps a verify key to the name of the account that holds it, which is what its
  // records are shown under.
  EXPECT_EQ((*layer_->store().attribution())[key], "Ann");

  // The same proof again, a proof for another challenge, a challenge of another account.
  std::string next = post_json("link/options", json::Object{}, ann).find("challenge")->as_string();
  // The proof is genuine but signed over the first challenge, which differs from the one sent with
  // it. The message goes on after the colon, so only its beginning is compared.
  EXPECT_TRUE(
      error_of(call("POST", "link/finish", ann,
                    compact(json::Object{{"challenge", next}, {"proof", *json::parse(pasted)}})))
          .starts_with("web account link signature failed verification: "));
  std::string other =
      post_json("link/options", json::Object{}, ann_again).find("challenge")->as_string();
  // The proof is null, yet the complaint is about the challenge: whom it was minted for is checked
  // before the proof is read.
  EXPECT_EQ(refused("link/finish", json::Object{{"challenge", other}, {"proof", nullptr}}, ann),
            "this challenge belongs to a different session");
  std::string spent = post_json("link/options", json::Object{}, ann).find("challenge")->as_string();
  EXPECT_EQ(refused("link/finish", json::Object{{"challenge", spent}}, ann),
            "malformed proof: paste the exact JSON `txq account prove` printed");
  // Sent a second time unchanged. The malformed proof was refused and its challenge spent with it,
  // so even a correct proof would now need a new one.
  EXPECT_EQ(refused("link/finish", json::Object{{"challenge", spent}}, ann),
            "unknown or expired challenge \u2014 start the link again");

  // Proved again for a fresh challenge, the key is already here; for the other account, it moves
  // there (the lost passkey's road has a test of its own below).
  std::string fresh = post_json("link/options", json::Object{}, ann).find("challenge")->as_string();
  EXPECT_EQ(error_of(call(
                "POST", "link/finish", ann,
                compact(json::Object{
                    {"challenge", fresh},
                    {"proof", *json::parse(prove("txq account prove " + ann_id + " " + fresh))}}))),
            "this key is already linked to this account");
  std::string other_id = account_of(ann_again);
  std::string theirs =
      post_json("link/options", json::Object{}, ann_again).find("challenge")->as_string();
  EXPECT_EQ(
      call("POST", "link/finish", ann_again,
           compact(json::Object{
               {"challenge", theirs},
               {"proof", *json::parse(prove("txq account prove " + other_id + " " + theirs))}}))
          .status,
      200);
  EXPECT_TRUE(stored(ann_id).linked_keys.empty());
  ASSERT_EQ(stored(other_id).linked_keys.size(), 1u);
  std::string back = post_json("link/options", json::Object{}, ann).find("challenge")->as_string();
  // Moves the key back from the other account, so a key can change accounts more than once. The
  // unlink steps that follow need it to be Ann's again.
  link_finish(ann, back, prove("txq account prove " + ann_id + " " + back));
  ASSERT_EQ(stored(ann_id).linked_keys.size(), 1u);

  // Unlink.
  EXPECT_EQ(refused("unlink", json::Object{}, ann), "missing verify_key");
  // One character too many: the key must match exactly, and a near match removes nothing.
  EXPECT_EQ(refused("unlink", json::Object{{"verify_key", key + "x"}}, ann),
            "that key is not linked to this account");
  post_json("unlink", json::Object{{"verify_key", key}}, ann);
  EXPECT_TRUE(stored(ann_id).linked_keys.empty());
  EXPECT_TRUE(layer_->store().attribution()->empty());
}

// A member who lost the passkey of the account their key is linked to signs up again and links
// the key with a fresh proof from its holder: the link moves, the account it left is told. Only
// such a proof moves it: a proof made for the old account or for an earlier link sent again, a
// proof by another key that names this one, a proof for another host's challenge and one whose
// challenge has expired are refused, and neither account changes.
TEST_F(AccountRoutesLink, AFreshProofFromTheKeysHolderMovesItsLinkAndNothingElseDoes) {
  std::string old_session = register_passkey(-8, "Ann", "lost-passkey");
  const std::string old_id = account_of(old_session);
  std::string first =
      post_json("link/options", json::Object{}, old_session).find("challenge")->as_string();
  // Kept for later, because the first two cases below send this genuine proof again, once with its
  // own challenge and once with a new one.
  const std::string first_proof = prove("txq account prove " + old_id + " " + first);
  link_finish(old_session, first, first_proof);
  const std::string key = json::parse(first_proof)->find("verify_key")->as_string();

  std::string ann = register_passkey(-8, "Ann again", "new-passkey");
  const std::string id = account_of(ann);
  const std::string mint = "link/options";
  auto challenge = [&] {
    return post_json(mint, json::Object{}, ann).find("challenge")->as_string();
  };
  // Taken after the first link, so the old account's text holds the key and the new account's does
  // not. Each refused case must leave both as they are here.
  const std::string old_file = compact(*json::to_value(stored(old_id)));
  const std::string new_file = compact(*json::to_value(stored(id)));

  // Another host (its own server root and account layer) mints its challenges for this account id
  // too, as a host that copies ids would.
  ScratchDir elsewhere;
  std::ofstream(elsewhere.path() / "accounts.json")
      << R"({"enabled": true, "origin": "https://elsewhere.example"})";
  std::unique_ptr<WebAccounts> other_host = WebAccounts::open(elsewhere.path());
  ASSERT_NE(other_host, nullptr);
  // The account id is right, but the challenge was minted by the other layer, and this host has no
  // record of it.
  const std::string foreign = other_host->mint_challenge(pending::Link{id});

  const crypto::SigningKey stranger = crypto::new_signing_key();
  const std::string bad_signature = "web account link signature failed verification";
  const std::string spent = "unknown or expired challenge \u2014 start the link again";
  struct Case {
    const char* what;
    // A function and not a ready pair, so that each challenge is minted when its case runs. The
    // last case also moves the clock, which must not happen while the table is being built.
    std::function<std::pair<std::string, std::string>()> make;  // challenge and proof sent
    std::string refusal;
  };
  const Case cases[] = {
      {"the proof that linked the old account, sent again",
       [&] {
         return std::pair{first, first_proof};
       },
       spent},
      {"the old account's proof, with a challenge of this account",
       [&] {
         return std::pair{challenge(), first_proof};
       },
       bad_signature},
      {"a proof by another key that names this one",
       [&] {
         std::string c = challenge();
         tessal_sync::WebLinkProof p = tessal_sync::sign_web_link(stranger, c, id);
         // The signature is made by the stranger's key, and then the linked key is named as the
         // signer. Verification runs against the named key and fails.
         p.verify_key = key;
         return std::pair{c, compact(*json::to_value(p))};
       },
       bad_signature},
      {"a proof for another host's challenge",
       [&] {
         return std::pair{foreign, prove("txq account prove " + id + " " + foreign)};
       },
       spent},
      {"a proof whose challenge has expired",
       [&] {
         std::string c = challenge();
         std::string p = prove("txq account prove " + id + " " + c);
         // The proof is made first, while the challenge is live. Then the clock jumps by exactly
         // one lifetime, so the challenge is at least that old when it arrives; reaching the
         // lifetime already counts as expired.
         layer_->set_clock([] { return unix_now() + kChallengeLifetime; });
         return std::pair{c, p};
       },
       spent},
  };
  for (const Case& c : cases) {
    auto [sent, proof] = c.make();
    EXPECT_TRUE(
        error_of(call("POST", "link/finish", ann,
                      compact(json::Object{{"challenge", sent}, {"proof", *json::parse(proof)}})))
            .starts_with(c.refusal))
        << c.what;
    // Puts the real clock back after each case. Left ahead, it would make the time wrong for the
    // successful move at the end of the test.
    layer_->set_clock(unix_now);
    EXPECT_EQ(compact(*json::to_value(stored(old_id))), old_file) << c.what;
    EXPECT_EQ(compact(*json::to_value(stored(id))), new_file) << c.what;
  }

  // A fresh proof from the key's holder moves the link, and the old account keeps a notice of it
  // until it has read it; the key now opens what it may read for this account, and its records
  // carry this account's name.
  std::string fresh = challenge();
  link_finish(ann, fresh, prove("txq account prove " + id + " " + fresh));
  const Account moved_to = stored(id);
  ASSERT_EQ(moved_to.linked_keys.size(), 1u);
  EXPECT_EQ(moved_to.linked_keys[0].verify_key, key);
  // The link remembers the account it came from, and the notice left there names the account it
  // went to, so the move can be followed from either side.
  EXPECT_EQ(moved_to.linked_keys[0].moved_from, old_id);
  const Account left = stored(old_id);
  EXPECT_TRUE(left.linked_keys.empty());
  ASSERT_EQ(left.moved_keys.size(), 1u);
  EXPECT_EQ(left.moved_keys[0].verify_key, key);
  EXPECT_EQ(left.moved_keys[0].to_account, id);
  EXPECT_EQ((*layer_->store().attribution())[key], "Ann again");
  EXPECT_EQ(refused("moved/dismiss", json::Object{}, std::nullopt, 401), "log in first");
  // The old account's session is still open after the move and is the one that can read and clear
  // its notice.
  post_json("moved/dismiss", json::Object{}, old_session);
  EXPECT_TRUE(stored(old_id).moved_keys.empty());
}

TEST_F(AccountRoutesLink, ASecondSessionOfTheAccountMayFinishTheLink) {
  std::string first = register_passkey(-8, "Ann", "a1");
  std::string id = account_of(first);
  auto [challenge, response] = assertion(-8, "a1", 3, id);
  Reply in = call("POST", "login/finish", std::nullopt,
                  compact(json::Object{{"challenge", challenge}, {"credential", response}}));
  std::string second = cookie_of(in);
  // Signing in again opens a new session and does not hand out the existing one. Without this
  // check the test could finish the link in the session that began it.
  ASSERT_NE(second, first);
  std::string link =
      post_json("link/options", json::Object{}, first).find("challenge")->as_string();
  // The challenge was asked for in the first session and is used in the second. It is bound to the
  // account, not to the session that minted it.
  link_finish(second, link, prove("txq account prove " + id + " " + link));
  EXPECT_EQ(stored(id).linked_keys.size(), 1u);
}

TEST_F(AccountRoutesPeer, DeviceAndGrants) {
  std::string cookie = register_passkey(-8, "Ann", "a1");
  std::string id = account_of(cookie);
  const std::string kNeed =
      "a device needs an age1\u2026 public key and at least one prf/passphrase slot";
  json::Value slot = json::Object{{"kind", "passphrase"}, {"blob", "wrapped"}};
  // A grant is wrapped for a device, so one that comes before any device is enrolled has no
  // recipient and is refused.
  EXPECT_EQ(refused("grant", json::Object{{"realm_id", "realm-1"}, {"blob", "b"}}, cookie),
            "enroll a browser device before pasting grants");
  EXPECT_TRUE(refused("device", json::Object{{"public_key", "age1"}}, cookie)
                  .starts_with("malformed device: missing field `recipient_id`"));
  // Each entry breaks one condition: a key without the "age1" beginning, an empty slot list, and a
  // slot whose kind is "PRF" in capitals, which matches no known kind.
  for (json::Value bad : {
           json::Value(json::Object{
               {"public_key", "age"}, {"recipient_id", "r"}, {"slots", json::Array{slot}}}),
           json::Value(json::Object{
               {"public_key", "age1x"}, {"recipient_id", "r"}, {"slots", json::Array{}}}),
           json::Value(
               json::Object{{"public_key", "age1x"},
                            {"recipient_id", "r"},
                            {"slots", json::Array{json::Object{{"kind", "PRF"}, {"blob", "w"}}}}}),
       }) {
    EXPECT_EQ(refused("device", bad, cookie), kNeed);
  }
  // The key is the bare prefix, which is all this check asks for. The created_at of 5 is there to
  // be ignored: the host sets its own time, as the comparison with the stored device shows later.
  json::Value device = json::Object{{"public_key", "age1"},
                                    {"recipient_id", "rcpt-1"},
                                    {"created_at", 5},
                                    {"slots", json::Array{slot}}};
  post_json("device", device, cookie);
  // A second enrollment never replaces the first. The grants held were wrapped for the existing
  // device, and removing it first takes them away with it.
  EXPECT_EQ(refused("device", device, cookie),
            "this account already has a browser device \u2014 remove it first");

  EXPECT_EQ(refused("grant", json::Object{{"realm_id", "realm-1"}}, cookie),
            "paste the exact JSON line `txq keychain grant --export` printed");
  EXPECT_EQ(refused("grant", json::Object{{"realm_id", "repo-1"}, {"blob", "b"}}, cookie),
            "that is not a realm id");
  // A grant that names another recipient could not be opened by this device. Both ids appear in
  // the message so the member can ask for the right export.
  EXPECT_EQ(
      refused("grant",
              json::Object{{"realm_id", "realm-1"}, {"blob", "b"}, {"recipient_id", "rcpt-2"}},
              cookie),
      "that grant was exported for rcpt-2, but this account's device is rcpt-1 \u2014 ask "
      "the granter to re-export with this device's key");
  post_json("grant",
            json::Object{{"realm_id", "realm-1"}, {"blob", "one"}, {"recipient_id", "rcpt-1"}},
            cookie);
  // A recipient_id that is not a string is treated as though none were given, so the grant is
  // stored without the comparison.
  post_json("grant", json::Object{{"realm_id", "realm-2"}, {"blob", "two"}, {"recipient_id", 7}},
            cookie);
  post_json("grant", json::Object{{"realm_id", "realm-1"}, {"blob", "three"}}, cookie);
  Account account = stored(id);
  // Three posts leave two grants, because realm-1 was posted twice. The newer one replaces the
  // older and goes to the end, which is why "two" stands before "three".
  ASSERT_EQ(account.realm_grants.size(), 2u);
  EXPECT_EQ(account.realm_grants[0].blob, "two");
  EXPECT_EQ(account.realm_grants[1].blob, "three");
  EXPECT_GT(account.browser_device->created_at, 5);

  Reply info = call("GET", "device", cookie);
  json::Value v = *json::parse(info.body);
  EXPECT_EQ(v.find("device")->find("public_key")->as_string(), "age1");
  // The passphrase slot was sent without a credential id. The answer leaves the member out and
  // does not give it as null.
  EXPECT_EQ(v.find("device")->find("slots")->as_array().at(0).find("credential_id"), nullptr);
  ASSERT_EQ(v.find("prf")->as_array().size(), 1u);
  EXPECT_EQ(v.find("prf")->as_array()[0].find("credential_id")->as_string(),
            crypto::encode_url_safe(std::string_view("a1")));
  EXPECT_EQ(v.find("grants")->as_array().size(), 2u);

  EXPECT_EQ(refused("grant/remove", json::Object{{"realm_id", "realm-9"}}, cookie),
            "no grant stored for that realm");
  EXPECT_EQ(refused("grant/remove", json::Object{}, cookie), "missing realm_id");
  post_json("grant/remove", json::Object{{"realm_id", "realm-2"}}, cookie);
  EXPECT_EQ(stored(id).realm_grants.size(), 1u);
  // The body is not JSON and is accepted all the same, since this route reads none. Removing the
  // device also removes the grants wrapped for it.
  EXPECT_EQ(call("POST", "device/remove", cookie, "anything").status, 200);
  EXPECT_FALSE(stored(id).browser_device);
  EXPECT_TRUE(stored(id).realm_grants.empty());
  // Removing a device that is already gone answers 200, so a repeated click or a retried request
  // does no harm.
  EXPECT_EQ(call("POST", "device/remove", cookie).status, 200);
  EXPECT_EQ(*json::parse(call("GET", "device", cookie).body),
            json::Value(json::Object{{"device", nullptr},
                                     {"prf", json::Array{v.find("prf")->as_array()[0]}},
                                     {"grants", json::Array{}}}));
}

// What one account may store is bounded, each refusal saying what the bound is: 400 oversized
// grants leave the account file as small as before them.
TEST_F(AccountRoutesPeer, AccountDataIsBounded) {
  std::string cookie = register_passkey(-8, "Ann", "a1");
  std::string id = account_of(cookie);
  json::Value slot = json::Object{{"kind", "passphrase"}, {"blob", "wrapped"}};
  json::Value big_slot = json::Object{{"kind", "passphrase"}, {"blob", std::string(5000, 'w')}};
  auto device = [](json::Value key, json::Array slots) {
    return json::Value(json::Object{
        {"public_key", std::move(key)}, {"recipient_id", "rcpt-1"}, {"slots", std::move(slots)}});
  };
  // One step over each bound: five slots, a slot with a blob of 5000 characters, and a public key
  // of 304. They share a message that states the limits, and four small slots are accepted right
  // after.
  const json::Value too_large[] = {
      device("age1", json::Array{slot, slot, slot, slot, slot}),
      device("age1", json::Array{big_slot}),
      device("age1" + std::string(300, 'q'), json::Array{slot}),
  };
  for (const json::Value& bad : too_large) {
    EXPECT_TRUE(refused("device", bad, cookie).starts_with("that device is too large: at most 4"));
  }
  post_json("device", device("age1", json::Array{slot, slot, slot, slot}), cookie);

  const fs::path file = dir_.path() / "accounts" / (id + ".json");
  // Measured once the device is stored and before any grant, so that equal sizes later mean that
  // not one of the refused blobs was kept.
  const auto small = fs::file_size(file);
  const std::string blob(100000, 'g');
  // Each round names another realm. Repeating one would only replace its grant and could hide
  // growth that different realms would cause.
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(
        refused("grant", json::Object{{"realm_id", "realm-" + std::to_string(i)}, {"blob", blob}},
                cookie),
        "that grant is 100000 bytes; an exported grant is a few hundred, and this host "
        "keeps none over 16384");
  }
  EXPECT_EQ(fs::file_size(file), small);
  for (int i = 0; i < 64; ++i) {
    post_json("grant", json::Object{{"realm_id", "realm-" + std::to_string(i)}, {"blob", "b"}},
              cookie);
  }
  // Realms 0 to 63 fill the 64 places, so this is the 65th grant. The count is checked for a new
  // realm only, as the replacement just below shows.
  EXPECT_EQ(refused("grant", json::Object{{"realm_id", "realm-64"}, {"blob", "b"}}, cookie),
            "this account holds 64 realm grants, the most this host keeps; remove one first");
  // Pasting a realm's grant again replaces it, also at the bound.
  post_json("grant", json::Object{{"realm_id", "realm-0"}, {"blob", "again"}}, cookie);
  EXPECT_EQ(stored(id).realm_grants.size(), 64u);
}

// With registration closed, no account is made, while an existing one still signs in.
TEST_F(AccountRoutesPeer, ClosedRegistrationRefusesNewAccounts) {
  register_passkey(-8, "Ann", "a1");
  // Minted while registration is still open, to try finishing after it has closed.
  std::string challenge =
      post_json("register/options", json::Object{{"name", "Eve"}}).find("challenge")->as_string();
  std::ofstream(dir_.path() / "accounts.json")
      << R"({"enabled": true, "origin": ")" << kOrigin << R"(", "registration": false})";
  // The setting is read when the layer is opened, so the changed file takes effect only with a new
  // layer. Ann's account lives in its own file and is still there.
  layer_ = WebAccounts::open(dir_.path());
  ASSERT_NE(layer_, nullptr);
  const std::string kClosed =
      "registration is closed on this host: its operator set \"registration\": false in "
      "accounts.json; existing accounts still sign in";
  EXPECT_EQ(refused("register/options", json::Object{{"name", "Eve"}}, std::nullopt, 403), kClosed);
  // The answer is that registration is closed, not that the challenge or credential is bad, so the
  // setting is checked before the request is judged. An early options call is no way around it.
  EXPECT_EQ(refused("register/finish", json::Object{{"challenge", challenge}}, std::nullopt, 403),
            kClosed);
  auto [login, response] = assertion(-8, "a1", 2, std::nullopt);
  Reply r = call("POST", "login/finish", std::nullopt,
                 compact(json::Object{{"challenge", login}, {"credential", response}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(layer_->store().all()->size(), 1u);
}

TEST_F(AccountRoutesPeer, AMissingOrDamagedAccountFileAnswersForItselfAlone) {
  std::string ann = register_passkey(-8, "Ann", "a1");
  std::string bob = register_passkey(-7, "Bob", "b1");
  fs::path ann_file = layer_->store().path_of(account_of(ann));
  fs::path bob_file = layer_->store().path_of(account_of(bob));

  std::ofstream(bob_file, std::ios::trunc) << "{\"id\": \"account-";  // hand-edited into garbage
  // Called directly because call() treats a failed Result as a test failure, and here the failure
  // is the expected outcome: the host is to answer it with status 500.
  Result<Reply> broken = account_route(layer_.get(), draw_page, "GET", split("device"), bob, "",
                                       from_page(*layer_, bob));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "cannot load account " + account_of(bob));
  EXPECT_EQ(broken.error().causes().at(0), "failed to parse " + bob_file.string());
  EXPECT_EQ(call("GET", "device", ann).status, 200);
  // Listing the accounts passes over the file that cannot be parsed and still returns Ann's. One
  // damaged file does not block work that goes through all accounts, such as finding a passkey.
  EXPECT_EQ(layer_->store().all()->size(), 1u);

  fs::remove(ann_file);
  Reply page = call("GET", "", ann);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, kHtml);
  // The session still exists but its account does not. The page is drawn as signed out with status
  // 200, so the member can sign in or register from there.
  EXPECT_EQ(page.body, "signed out");
  for (const char* path : {"device", "device/remove"}) {
    Reply r = call(path == std::string("device") ? "GET" : "POST", path, ann);
    // Status 400 and not 401: the session itself is valid, and it is the account it names that is
    // gone.
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(error_of(r), "session account no longer exists") << path;
  }
  // Minting a link challenge succeeds without the account file; it needs only the account id that
  // the session holds.
  EXPECT_EQ(call("POST", "link/options", ann).status, 200);
}

// Requests that change one account arrive at once (the host answers several together): every
// change answered "ok" is in the file read back afterwards, and one that removes the device leaves
// no grant behind, whichever of them came first. Each case runs a few rounds, since a lost change
// shows only in some interleavings.
TEST_F(AccountRoutes, ConcurrentChangesOfOneAccountAllLandOrAreRefused) {
  struct Case {
    const char* name;
    int grants;          // concurrent grant posts, each for a realm of its own
    bool remove_device;  // and one device removal among them
  };
  const Case kCases[] = {{"twenty grants", 20, false}, {"grants and a device removal", 19, true}};
  const json::Value slot = json::Object{{"kind", "passphrase"}, {"blob", "wrapped"}};
  const std::string device = compact(json::Object{
      {"public_key", "age1x"}, {"recipient_id", "rcpt-1"}, {"slots", json::Array{slot}}});
  for (const Case& c : kCases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Account account;
      // The cases share one store, so the id joins the round and the number of grants, as in
      // "account-0-20" and "account-0-19". Each round then starts from an untouched account.
      account.id = "account-" + std::to_string(round) + "-" + std::to_string(c.grants);
      account.name = "Ann";
      ASSERT_TRUE(layer_->store().save(account).ok());
      const std::string cookie = "txq_session=" + layer_->open_session(account.id);
      // Worked out once before the threads start. They share it and only read it.
      const RequestSource source = from_page(*layer_, cookie);
      ASSERT_EQ(call("POST", "device", cookie, device).status, 200);
      // Grants stored before the race, which a removal must take along.
      ASSERT_EQ(call("POST", "grant", cookie, R"({"realm_id": "realm-old", "blob": "b"})").status,
                200);

      const int total = c.grants + (c.remove_device ? 1 : 0);
      // Sized before the threads start and never resized after. Each thread writes the element of
      // its own index, so no lock is needed.
      std::vector<Reply> replies(static_cast<std::size_t>(total));
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < total; ++i) {
        threads.emplace_back([&, i] {
          // Each thread reports in and then spins until the count reaches total. Without this the
          // first requests could be finished before the last thread exists, and little would
          // overlap.
          ++ready;
          while (ready.load() < total) std::this_thread::yield();
          // Indexes 0 to 18 post grants and index 19 removes the device, so the removal's reply is
          // the last element of replies.
          const bool removal = c.remove_device && i == c.grants;
          const std::string body =
              removal ? "{}"
                      : compact(json::Object{{"realm_id", "realm-" + std::to_string(i)},
                                             {"blob", "blob-" + std::to_string(i)}});
          std::vector<std::string> segments = split(removal ? "device/remove" : "grant");
          Result<Reply> r =
              account_route(layer_.get(), draw_page, "POST", segments, cookie, body, source);
          if (r.ok()) {
            replies[static_cast<std::size_t>(i)] = std::move(*r);
          } else {
            // A failure is noted as the status the host would give it and judged after the join,
            // together with the other replies.
            replies[static_cast<std::size_t>(i)].status = 500;
          }
        });
      }
      for (std::thread& t : threads) t.join();

      Account after = stored(account.id);
      std::set<std::string> kept;
      for (const StoredGrant& g : after.realm_grants) kept.insert(g.realm_id);
      for (int i = 0; i < c.grants; ++i) {
        const Reply& r = replies[static_cast<std::size_t>(i)];
        const std::string realm = "realm-" + std::to_string(i);
        if (c.remove_device) {
          // Before the removal it was stored and then taken along; after it, refused.
          EXPECT_TRUE(
              r.status == 200 ||
              (r.status == 400 && error_of(r) == "enroll a browser device before pasting grants"))
              << realm << ": " << r.status << " " << r.body;
        } else {
          EXPECT_EQ(r.status, 200) << realm << ": " << r.body;
          EXPECT_TRUE(kept.contains(realm)) << realm << " was answered ok but is not stored";
        }
      }
      if (c.remove_device) {
        // The removal must succeed wherever it falls in the order, and a grant that was being
        // written at that moment must not bring the old device or its grants back.
        EXPECT_EQ(replies.back().status, 200) << replies.back().body;
        EXPECT_FALSE(after.browser_device) << "the removed device came back";
        EXPECT_TRUE(after.realm_grants.empty()) << kept.size() << " grant(s) outlived the device";
      } else {
        // The grants posted in the race and "realm-old" from before it, which is 21 for the first
        // case.
        EXPECT_EQ(kept.size(), static_cast<std::size_t>(c.grants + 1));
      }
    }
  }
}

// The same in seeded random rounds: each of 20 requests at once adds a grant of its own, removes
// one of the grants stored before, unlinks one of the linked keys, or (at most one per round)
// removes the device. The model: with no removal of the device, the account read back holds
// exactly the grants stored before less those removed plus those added, and the keys less those
// unlinked, every request answered ok; with one, no grant and no device remain, and each other
// request is answered ok or refused for want of a device. Replay a seed with TXQ_ACCOUNTS_SEED.
TEST_F(AccountRoutes, SeededConcurrentAccountWritersMatchTheModel) {
  const char* given = std::getenv("TXQ_ACCOUNTS_SEED");
  // The seed fixes which requests are made, not how the threads interleave. Replaying it repeats
  // the same work, and a failure that hangs on timing may need several runs.
  const std::uint32_t seed =
      given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("TXQ_ACCOUNTS_SEED=" + std::to_string(seed));
  const json::Value slot = json::Object{{"kind", "passphrase"}, {"blob", "wrapped"}};
  const std::string device = compact(json::Object{
      {"public_key", "age1x"}, {"recipient_id", "rcpt-1"}, {"slots", json::Array{slot}}});
  constexpr int kRequests = 20;
  enum Op { kAdd, kRemoveGrant, kUnlink, kRemoveDevice };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Account account;
    account.id = "account-seeded-" + std::to_string(round);
    account.name = "Ann";
    for (int i = 0; i < kRequests; ++i) {
      // The keys go straight into the stored account, because linking them through the routes
      // would take a signed proof for each.
      account.linked_keys.push_back({"key-" + std::to_string(i), 1, {}});
    }
    ASSERT_TRUE(layer_->store().save(account).ok());
    const std::string cookie = "txq_session=" + layer_->open_session(account.id);
    const RequestSource source = from_page(*layer_, cookie);
    ASSERT_EQ(call("POST", "device", cookie, device).status, 200);
    // Twenty grants before the race and at most twenty more during it make 40, under the bound of
    // 64, so no request can be refused for want of room.
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(
          call("POST", "grant", cookie,
               compact(json::Object{{"realm_id", "realm-old-" + std::to_string(i)}, {"blob", "b"}}))
              .status,
          200);
    }
    std::vector<Op> ops;
    bool removal = false;
    for (int i = 0; i < kRequests; ++i) {
      Op op = static_cast<Op>(random() % 4);
      // A second removal is turned into an added grant, so a round has at most one. The flag is
      // set after this test, which lets the first one through.
      if (op == kRemoveDevice && removal) op = kAdd;
      removal = removal || op == kRemoveDevice;
      ops.push_back(op);
    }
    std::vector<Reply> replies(kRequests);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kRequests) std::this_thread::yield();
        const std::string n = std::to_string(i);
        std::string path = "device/remove";
        std::string body = "{}";
        // Each request works on the grant or key with its own number, so no two want the same one.
        // Without a device removal the final state is therefore the same in whatever order they
        // run.
        if (ops[i] == kAdd) {
          path = "grant";
          body = compact(json::Object{{"realm_id", "realm-new-" + n}, {"blob", "b"}});
        } else if (ops[i] == kRemoveGrant) {
          path = "grant/remove";
          body = compact(json::Object{{"realm_id", "realm-old-" + n}});
        } else if (ops[i] == kUnlink) {
          path = "unlink";
          body = compact(json::Object{{"verify_key", "key-" + n}});
        }
        Result<Reply> r =
            account_route(layer_.get(), draw_page, "POST", split(path), cookie, body, source);
        if (r.ok()) {
          replies[static_cast<std::size_t>(i)] = std::move(*r);
        } else {
          replies[static_cast<std::size_t>(i)].status = 500;
        }
      });
    }
    for (std::thread& t : threads) t.join();

    std::set<std::string> grants, keys, want_grants, want_keys;
    const Account after = stored(account.id);
    for (const StoredGrant& g : after.realm_grants) grants.insert(g.realm_id);
    for (const LinkedKey& k : after.linked_keys) keys.insert(k.verify_key);
    for (int i = 0; i < kRequests; ++i) {
      const std::string n = std::to_string(i);
      const Reply& r = replies[static_cast<std::size_t>(i)];
      // Accepted only in a round that removes the device. An added grant may then find no device,
      // and a grant to be removed may already have gone with it.
      const bool refused_for_device =
          removal && r.status == 400 &&
          (error_of(r) == "enroll a browser device before pasting grants" ||
           error_of(r) == "no grant stored for that realm");
      EXPECT_TRUE(r.status == 200 || refused_for_device) << i << ": " << r.status << " " << r.body;
      // Builds the expected sets from the requests and their replies. An old grant stays unless
      // its number drew a removal, a new one counts if it was answered ok, and a key stays if it
      // was not unlinked.
      if (ops[i] != kRemoveGrant) want_grants.insert("realm-old-" + n);
      if (ops[i] == kAdd && r.status == 200) want_grants.insert("realm-new-" + n);
      if (ops[i] != kUnlink || r.status != 200) want_keys.insert("key-" + n);
    }
    // Wherever the removal fell, a grant was either stored before it and removed with it, or
    // refused after it. None may remain. The linked keys do not depend on the device and keep
    // their own expectation.
    if (removal) want_grants.clear();
    EXPECT_EQ(grants, want_grants);
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ(after.browser_device.has_value(), !removal);
  }
}

// Behind an https origin the session is the "__Host-" cookie, and signing out clears it as only a
// secure answer can; a plain "txq_session" there is another site's and names no session. On either
// scheme a request that carries two session cookies (one of them planted) is refused and changes
// nothing, and signing out ends every session of the account.
TEST(AccountRoutesCookie, HostOnlyBehindHttpsAndNeverTwo) {
  for (const char* origin : {"https://code.example.org", "http://localhost:8180"}) {
    SCOPED_TRACE(origin);
    ScratchDir dir;
    std::ofstream(dir.path() / "accounts.json")
        << R"({"enabled": true, "origin": ")" << origin << R"("})";
    auto layer = WebAccounts::open(dir.path());
    const bool https = std::string_view(origin).starts_with("https://");
    ASSERT_EQ(layer->https(), https);
    const std::string name(session_cookie_name(https));
    // Proves its origin by the Origin header alone, which must equal the one configured for this
    // round.
    const RequestSource source{"application/json", origin, std::nullopt, std::nullopt};
    auto post = [&](std::string_view path, std::optional<std::string> cookie,
                    std::string_view body = "{}") {
      Result<Reply> r = account_route(layer.get(), draw_page, "POST", split(path), cookie, body,
                                      from_page(*layer, cookie, source));
      EXPECT_TRUE(r.ok());
      return r.ok() ? std::move(*r) : Reply{};
    };
    Account account;
    account.id = "account-victim";
    account.name = "Victim";
    ASSERT_TRUE(layer->store().save(account).ok());
    Account eve{"account-eve", "Eve", 0, {}, {}, {}, {}, {}};
    ASSERT_TRUE(layer->store().save(eve).ok());
    // Two sessions of one account, as from two browsers, and below them one of another account.
    // The sign-out at the end must end the first two and spare the third.
    const std::string mine = name + "=" + layer->open_session(account.id);
    const std::string elsewhere = name + "=" + layer->open_session(account.id);
    const std::string planted = name + "=" + layer->open_session("account-eve");
    const std::string device =
        R"({"public_key": "age1x", "recipient_id": "r", "slots": [{"kind": "passphrase", )"
        R"("blob": "w"}]})";

    // Both orders are tried, so the host can follow neither the first cookie nor the last. It
    // refuses with 400 and does not guess which of them the member meant.
    for (const std::string& two : {planted + "; " + mine, mine + "; " + planted}) {
      Reply r = post("device", two, device);
      EXPECT_EQ(r.status, 400) << two;
      EXPECT_EQ(error_of(r), kTwoSessionCookies);
    }
    EXPECT_FALSE((*layer->store().load(account.id))->browser_device);
    if (https) {
      // A plain cookie of the same token is not this host's session cookie.
      Reply plain = post("device", "txq_session=" + mine.substr(name.size() + 1), device);
      EXPECT_EQ(plain.status, 401);
      // The plain name is not this host's session cookie behind https. It is passed over beside
      // the real one and does not count as a second session cookie.
      EXPECT_EQ(post("device", "txq_session=x; " + mine, device).status, 200);
    }

    Reply out = post("logout", mine);
    EXPECT_EQ(out.set_cookie, cleared_session_cookie(https));
    // This session was not the one that signed out, yet it is gone as well, because the sign-out
    // carried the page key of its own session.
    EXPECT_EQ(post("device/remove", elsewhere).status, 401) << "the other session outlived it";
    EXPECT_EQ(post("device/remove", planted).status, 200) << "another account's session ended";
  }
  // Behind https the cookie must carry Secure and the path "/", and it must name no domain;
  // browsers reject a "__Host-" cookie otherwise.
  EXPECT_EQ(session_cookie("t", true),
            "__Host-txq_session=t; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=1209600");
}

// A server on another port of the host name receives the session cookie and can replace it (a
// "__Host-" name binds host and path, not port), but it cannot read the page key the page that
// signed in keeps in its own origin's storage. Every call made in a session needs that session's
// key: the attacker's cookie with the member's key, the member's cookie with no key or with the
// attacker's, all are refused and change neither account file. Signing out with the attacker's
// cookie ends that one session only.
TEST_F(AccountRoutes, ACallActsOnlyInTheSessionWhosePageKeyItCarries) {
  Account victim;
  victim.id = "account-victim";
  victim.name = "Victim";
  // The account starts with a linked key and an unread notice, so that unlink and moved/dismiss
  // would have something to change if a refused call got through.
  victim.linked_keys.push_back({"key-1", 1, {}});
  victim.moved_keys.push_back({"key-0", "account-x", 1});
  // A copy with the same key and notice. Whichever of the two accounts a call reached, the change
  // would show in that account's file.
  Account eve = victim;
  eve.id = "account-eve";
  eve.name = "Eve";
  for (const Account& a : {victim, eve}) ASSERT_TRUE(layer_->store().save(a).ok());
  const std::string mine = "txq_session=" + layer_->open_session(victim.id);
  const std::string planted = "txq_session=" + layer_->open_session(eve.id);
  const std::string eve_elsewhere = "txq_session=" + layer_->open_session(eve.id);
  const std::string my_key = *from_page(*layer_, mine).page_key;
  const std::string eve_key = *from_page(*layer_, planted).page_key;
  ASSERT_NE(my_key, eve_key);
  const std::string device =
      R"({"public_key": "age1x", "recipient_id": "r", "slots": [{"kind": "passphrase", )"
      R"("blob": "w"}]})";
  struct Call {
    const char* method;
    const char* path;
    std::string body;
  };
  // The requests that change data are well formed for the most part. The made-up challenge in
  // link/finish would be refused anyway, but with another message, so the expected text shows that
  // the page key is checked first.
  const Call kCalls[] = {
      {"GET", "device", ""},
      {"POST", "device", device},
      {"POST", "device/remove", "{}"},
      {"POST", "grant", R"({"realm_id": "realm-a", "blob": "b"})"},
      {"POST", "grant/remove", R"({"realm_id": "realm-a"})"},
      {"POST", "link/options", "{}"},
      {"POST", "link/finish", R"({"challenge": "c", "proof": {}})"},
      {"POST", "unlink", R"({"verify_key": "key-1"})"},
      {"POST", "moved/dismiss", "{}"},
  };
  struct Carrier {
    const char* name;
    std::string cookie;
    std::optional<std::string> key;
  };
  // Five ways in which key and cookie fail to match. A missing key and an empty one are separate
  // cases, and the shortened key shows that the beginning of the right one is not enough.
  const Carrier kCarriers[] = {
      {"the attacker's cookie, the member's key", planted, my_key},
      {"the member's cookie, no key", mine, std::nullopt},
      {"the member's cookie, an empty key", mine, ""},
      {"the member's cookie, the attacker's key", mine, eve_key},
      {"the member's cookie, its key cut short", mine, my_key.substr(0, my_key.size() - 1)},
  };
  const std::string victim_file = slurp(layer_->store().path_of(victim.id));
  const std::string eve_file = slurp(layer_->store().path_of(eve.id));
  for (const Carrier& carrier : kCarriers) {
    for (const Call& c : kCalls) {
      SCOPED_TRACE(std::string(carrier.name) + ": " + c.method + " " + c.path);
      RequestSource source = kSameOrigin;
      source.page_key = carrier.key.value_or("");
      // The line above turns a missing key into an empty string; this restores the difference
      // between no header and an empty one. The route is called directly, because call() would
      // fill in the missing key from the session.
      if (!carrier.key) source.page_key.reset();
      Result<Reply> r = account_route(layer_.get(), draw_page, c.method, split(c.path),
                                      carrier.cookie, c.body, source);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, 403) << r->body;
      EXPECT_EQ(error_of(*r), kSessionReplaced);
    }
  }
  // Compares the raw bytes of the files, after 45 refused calls, so that even a field the loader
  // would ignore could not change unnoticed.
  EXPECT_EQ(slurp(layer_->store().path_of(victim.id)), victim_file);
  EXPECT_EQ(slurp(layer_->store().path_of(eve.id)), eve_file);
  EXPECT_EQ(layer_->challenge_count(), 0u) << "a refused link/options minted a challenge";
  // With its own key, the member's session acts.
  EXPECT_EQ(call("POST", "device", mine, device).status, 200);

  // Signing out with the planted cookie and the member's key ends the planted session alone.
  RequestSource mismatched = kSameOrigin;
  mismatched.page_key = my_key;
  // Signing out is the one session call that a wrong key does not stop. It still ends the session
  // in the cookie and clears the cookie, so a browser can always get rid of a session that is not
  // its own.
  Result<Reply> out =
      account_route(layer_.get(), draw_page, "POST", split("logout"), planted, "{}", mismatched);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->set_cookie, cleared_session_cookie(false));
  EXPECT_FALSE(layer_->session_account(*session_token_from_cookie(planted)));
  // With the matching key, signing out would have ended this session of the account too. Without
  // it the effect stops at the one session whose cookie was sent.
  EXPECT_TRUE(layer_->session_account(*session_token_from_cookie(eve_elsewhere)));
  EXPECT_TRUE(layer_->session_account(*session_token_from_cookie(mine)));
}

}  // namespace
}  // namespace tessal_server::accounts
