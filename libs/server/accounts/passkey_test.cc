// Passkey checks against registrations and sign-ins crafted by an independent writer
// (tests/peers/webauthn_peer.py): every refusal the host can give, with the boundaries of size,
// nesting, flags and counters, and keys and signatures only a lax verifier would take.
#include "server/accounts/passkey.h"

#include <gtest/gtest.h>

#include <set>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "server/accounts/cose.h"
#include "server/accounts/testing/webauthn_peer.h"

namespace tessal_server::accounts {
namespace {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
using testing::ask_webauthn_peer;
using testing::webauthn_peer_missing;

// A missing or non-string field reads as an empty string, so a case that lacks its "expect" text
// fails the comparison instead of passing unnoticed.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// Records a failure and goes on with a default T when the value does not fit. An ASSERT cannot be
// used, as it returns without a value.
template <typename T>
T read(const json::Value& v) {
  Result<T> r = json::from_value<T>(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : T{};
}

// The outcome of one case: "ok" or the error's outermost message, and the whole chain.
struct Outcome {
  // Stays "ok" unless take() replaces it, so accepted cases are compared in the same way as
  // refused ones.
  std::string message = "ok";
  std::string chain;
  std::optional<PasskeyCredential> credential;
  std::optional<std::uint32_t> counter;
};

// Copies only the error. A caller that wants the value stores it before handing the result over.
template <typename T>
void take(Outcome& o, Result<T>&& r) {
  if (r.ok()) return;
  o.message = r.error().message();
  o.chain = error_chain(r.error());
}

// Runs one crafted case through the real checks. A registration is one call; any other ceremony
// first registers, to get a stored credential, then adjusts that credential and verifies the
// sign-in against it.
Outcome run_case(const json::Value& c) {
  Outcome o;
  std::string challenge = str(c, "challenge");
  std::string origin = str(c, "origin");
  std::string rp_id = str(c, "rp_id");
  if (str(c, "ceremony") == "register") {
    auto response = read<RegistrationResponse>(*c.find("response"));
    Result<PasskeyCredential> r = verify_registration(response, challenge, origin, rp_id);
    if (r.ok()) o.credential = *r;
    take(o, std::move(r));
    return o;
  }
  auto registration = read<RegistrationResponse>(*c.find("registration"));
  Result<PasskeyCredential> stored =
      verify_registration(registration, str(c, "registration_challenge"), origin, rp_id);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(stored.ok()) << str(c, "name") << ": " << error_chain(stored.error());
  if (!stored.ok()) return o;
  // The counter from the registration is replaced, so a case can place the stored value below, at
  // or above the received one.
  stored->sign_count = static_cast<std::uint32_t>(c.find("stored_sign_count")->as_uint());
  // Optional: lets a sign-in meet a stored key that the registration did not produce.
  if (const json::Value* key = c.find("stored_public_key")) stored->public_key = key->as_string();
  auto response = read<AssertionResponse>(*c.find("response"));
  Result<std::uint32_t> r = verify_assertion(response, *stored, challenge, origin, rp_id);
  if (r.ok()) o.counter = *r;
  take(o, std::move(r));
  return o;
}

// Needs the independent writer. When it is missing the tests fail instead of being skipped, and
// the fatal failure in SetUp keeps the test body from running.
class PeerCrafted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webauthn_peer_missing(); !why.empty()) GTEST_FAIL() << why;
  }
};

TEST_F(PeerCrafted, EveryCaseGetsItsAnswer) {
  auto replies = ask_webauthn_peer({json::Object{{"op", "cases"}}});
  const json::Array& cases = replies.at(0).find("cases")->as_array();
  // Keeps the loop from passing on an empty or badly shortened list.
  ASSERT_GT(cases.size(), 50u);
  std::set<std::string> messages;
  std::vector<json::Value> cose_checks;
  for (const json::Value& c : cases) {
    std::string name = str(c, "name");
    Outcome o = run_case(c);
    messages.insert(o.message);
    // A case gives a prefix in place of the full text when the end of the message varies.
    // Something must follow the prefix, so a message that lost its detail fails too.
    if (const json::Value* prefix = c.find("expect_prefix")) {
      EXPECT_TRUE(o.message.starts_with(prefix->as_string()))
          << name << ": got \"" << o.chain << "\"";
      EXPECT_GT(o.message.size(), prefix->as_string().size()) << name << ": nothing fills it";
    } else {
      EXPECT_EQ(o.message, str(c, "expect")) << name << ": " << o.chain;
    }
    // The outcome's counter is an optional: if the sign-in was refused it is empty and equals no
    // number.
    if (const json::Value* counter = c.find("expect_counter")) {
      EXPECT_EQ(o.counter, counter->as_uint()) << name;
    }
    // Set only by an accepted registration; the credential behind a sign-in case is not checked
    // again here.
    if (o.credential) {
      const json::Value& response = *c.find("response");
      EXPECT_EQ(o.credential->credential_id, str(response, "id")) << name;
      EXPECT_EQ(o.credential->prf_supported, true) << name;
      // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits when no padding is
      // written.
      EXPECT_EQ(o.credential->prf_salt.size(), 43u) << name;
      EXPECT_EQ(crypto::decode(o.credential->prf_salt)->size(), 32u) << name;
      // Collected here and sent after the loop, so the peer is asked once for all keys.
      cose_checks.push_back(json::Object{{"op", "same_cose"},
                                         {"ours", o.credential->public_key},
                                         {"theirs", str(response, "peer_cose")}});
    }
  }
  // The wrapping messages keep what they wrap as a cause.
  for (const char* wrapping : {"invalid base64url data", "clientDataJSON did not parse",
                               "attestation object did not parse as CBOR"}) {
    // The set holds outermost messages only and the match is exact, so a cause folded into the
    // text would make this fail.
    EXPECT_TRUE(messages.contains(wrapping)) << wrapping;
  }
  // Counts distinct answers, "ok" among them, so many cases that end in the same refusal do not
  // satisfy it.
  EXPECT_GE(messages.size(), 35u);
  // What is stored is our own encoding of the key, and the independent reader finds in it the
  // key the authenticator sent.
  ASSERT_FALSE(cose_checks.empty());
  for (const json::Value& same : ask_webauthn_peer(cose_checks)) {
    // Compares the whole reply, so an answer with any other field or value fails.
    EXPECT_EQ(*json::to_compact(same), R"({"same":true})");
  }
}

TEST_F(PeerCrafted, SmallOrderPointsAreTheCurvesOwn) {
  auto replies = ask_webauthn_peer({json::Object{{"op", "small_order"}}});
  const json::Array& points = replies.at(0).find("points")->as_array();
  ASSERT_EQ(points.size(), 8u);
  for (const json::Value& p : points) {
    EXPECT_TRUE(ed25519_small_order(*crypto::decode(p.as_string()))) << p.as_string();
  }
  // The counterexample: the base point has a large prime order, so a check that called all points
  // small would fail here.
  Bytes base(32, 0x66);
  base[0] = 0x58;  // the base point's encoding: 0x58 then 31 bytes of 0x66
  EXPECT_FALSE(ed25519_small_order(base));
}

// The user handle is the routes' business: the checks give the same answer without it.
TEST_F(PeerCrafted, UserHandleDoesNotChangeTheAnswer) {
  // The two requests share algorithm, relying party and credential id, as the sign-in must verify
  // under the key that the registration delivers.
  auto replies = ask_webauthn_peer({
      json::Object{{"op", "register"},
                   {"alg", -8},
                   {"challenge", "cmVn"},
                   {"origin", "http://localhost:8180"},
                   {"rp_id", "localhost"},
                   {"cred_id", "c1"},
                   {"counter", 0}},
      json::Object{{"op", "assert"},
                   {"alg", -8},
                   {"challenge", "bG9n"},
                   {"origin", "http://localhost:8180"},
                   {"rp_id", "localhost"},
                   {"cred_id", "c1"},
                   {"counter", 3},
                   {"user_handle", "someone"}},
  });
  auto credential = verify_registration(read<RegistrationResponse>(*replies[0].find("response")),
                                        "cmVn", "http://localhost:8180", "localhost");
  ASSERT_TRUE(credential.ok()) << error_chain(credential.error());
  EXPECT_EQ(credential->algorithm, kCoseEdDsa);
  AssertionResponse response = read<AssertionResponse>(*replies[1].find("response"));
  // The list copies the peer's own handle before the body first overwrites the field, so the third
  // round really uses it. The three rounds are no handle, a wrong one and the peer's.
  for (std::optional<std::string> handle :
       {std::optional<std::string>(), std::optional<std::string>("x"), response.user_handle}) {
    response.user_handle = handle;
    // The credential is const and stays at counter 0, so the same response gives 3 in each round
    // instead of being refused as a repeat.
    EXPECT_EQ(
        *verify_assertion(response, *credential, "bG9n", "http://localhost:8180", "localhost"), 3u);
    // The refusal must not depend on the handle either; here only the expected challenge differs.
    EXPECT_EQ(
        verify_assertion(response, *credential, "b3RoZXI", "http://localhost:8180", "localhost")
            .error()
            .message(),
        "challenge mismatch: not the challenge this host issued");
  }
  // The JSON forms: null and a missing handle read alike; the array form has five elements.
  EXPECT_FALSE(json::from_str<AssertionResponse>(
                   R"({"id":"a","client_data_json":"b","authenticator_data":"c","signature":"d"})")
                   ->user_handle);
  // The array form has no names to show what is absent, so even the optional handle needs its
  // place. Column 17 is the closing bracket.
  EXPECT_EQ(json::from_str<AssertionResponse>(R"(["a","b","c","d"])").error().message(),
            "invalid length 4, expected struct AssertionResponse with 5 elements at line 1 "
            "column 17");
}

// Writes the fixed part for example.org and appends `rest` unchecked, so a test can make flags and
// content disagree. The result is encoded as a response carries it.
std::string authenticator_data(std::uint8_t flags, std::uint32_t counter, const Bytes& rest) {
  crypto::Sha256Digest rp = crypto::sha256(std::string_view("example.org"));
  Bytes out(rp.begin(), rp.end());
  out.push_back(flags);
  // Highest byte first, as the parser reads it: a counter of 1 becomes 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(counter >> shift));
  out.insert(out.end(), rest.begin(), rest.end());
  return crypto::encode_url_safe(out);
}

// Sign-in authenticator data is parsed without the nesting scan; a hostile one is still only a
// refusal.
TEST(AuthenticatorData, RefusesWhatTheFlagsDoNotAnnounceAndHostileExtensions) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes rest;
    std::string error;
  };
  // 200000 one-element CBOR arrays, each inside the other, around a final integer 0. The item is
  // complete, so its depth is the only reason to refuse it.
  Bytes deep(200000, 0x81);
  deep.push_back(0x00);
  // Each row stops at a different point of the parser. The 0x01 is a valid CBOR integer, so it
  // passes the reader and fails as a non-map; the 17 bytes are one short of the 18 that come
  // before the credential id.
  const Case cases[] = {
      {"bytes after the counter", kFlagUserPresent | kFlagUserVerified, Bytes{0x00},
       "authenticator data did not parse: 1 bytes follow the parts the flags announce"},
      {"extensions not a map", kFlagUserPresent | kFlagUserVerified | kFlagExtensions, Bytes{0x01},
       "authenticator data did not parse: the extensions are an unsigned integer"},
      {"deep extensions", kFlagUserPresent | kFlagUserVerified | kFlagExtensions, deep,
       "authenticator data did not parse: the extensions: CBOR nests too deeply"},
      {"attested data cut short", kFlagUserPresent | kFlagUserVerified | kFlagAttestedData,
       Bytes(17, 0), "authenticator data did not parse: the attested credential data is cut"},
      {"credential id past the end", kFlagUserPresent | kFlagUserVerified | kFlagAttestedData,
       [] {
         Bytes b(19, 0);  // the AAGUID, an id length of 256, one byte of it
         b[16] = 0x01;
         b[18] = 0x01;
         return b;
       }(),
       "authenticator data did not parse: the credential id of 256 bytes runs past the end"},
  };
  for (const Case& c : cases) {
    AssertionResponse response;
    response.id = "x";
    // Type, challenge and origin are all right, so the client data check passes and the
    // authenticator data is reached.
    response.client_data_json = crypto::encode_url_safe(
        std::string_view(R"({"type":"webauthn.get","challenge":"Y2g","origin":"https://e"})"));
    response.authenticator_data = authenticator_data(c.flags, 1, c.rest);
    response.signature = "AA";
    // Left at its defaults, like the dummy signature, because parsing must refuse before either is
    // used.
    PasskeyCredential credential;
    auto r = verify_assertion(response, credential, "Y2g", "https://e", "example.org");
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, so a row may leave out the end of a message, as "is cut" does.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
  }
}

TEST(ClientData, ChecksInOrder) {
  struct Case {
    const char* json;
    // Empty when the client data must be accepted.
    std::string error;
  };
  // The rows fix the order of the checks by carrying later faults too: the wrong ceremony also has
  // a wrong challenge and origin, and the wrong origin also sets crossOrigin, yet only the first
  // fault is reported. Unknown fields are accepted, while a repeated field is a parse error. The
  // origin differs only in the case of one letter.
  const Case cases[] = {
      {R"({"type":"webauthn.get","challenge":"c","origin":"https://e"})", ""},
      {R"({"type":"webauthn.get","challenge":"c","origin":"https://e","crossOrigin":false,
          "topOrigin":"x","other_keys_can_be_added_here":1})",
       ""},
      {R"({"type":"webauthn.get","challenge":"c"})", "clientDataJSON did not parse"},
      {R"({"type":"webauthn.get","type":"webauthn.get","challenge":"c","origin":"https://e"})",
       "clientDataJSON did not parse"},
      {R"({"type":"webauthn.create","challenge":"x","origin":"x"})",
       "wrong ceremony: webauthn.create where webauthn.get was expected"},
      {R"({"type":"webauthn.get","challenge":"c=","origin":"x"})",
       "challenge mismatch: not the challenge this host issued"},
      {R"({"type":"webauthn.get","challenge":"c","origin":"https://E","crossOrigin":true})",
       "origin mismatch: browser saw https://E, this host is configured as https://e"},
      {R"({"type":"webauthn.get","challenge":"c","origin":"https://e","crossOrigin":true})",
       "cross-origin ceremonies are refused"},
  };
  for (const Case& c : cases) {
    Status s = check_client_data(std::string_view(c.json), "webauthn.get", "c", "https://e");
    // Compares the outermost message alone, so the parse failures match without the parser's own
    // detail.
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace tessal_server::accounts
