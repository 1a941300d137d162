// The web host's account work per request: a passkey registration and a sign-in verified, for
// ES256 and EdDSA (bench/passkey_vs_openssl.sh sets them beside OpenSSL's own verify speed), a
// challenge minted into a full table, the device reply of an account with 100 linked keys and 100
// grants, and the attribution map over many accounts.
#include <benchmark/benchmark.h>
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "server/accounts/cose.h"
#include "server/accounts/passkey.h"
#include "server/accounts/routes.h"
#include "server/accounts/web_accounts.h"

namespace {

namespace crypto = tessal_core::crypto;
namespace fs = std::filesystem;
using namespace tessal_server::accounts;

constexpr const char* kOrigin = "https://code.example.org";
constexpr const char* kRpId = "code.example.org";
// This one text goes into the client data and is also passed to both verify calls, so the two
// sides match without a challenge being minted for them.
constexpr const char* kChallenge = "Y2hhbGxlbmdlLW9uZS1mb3ItdGhlLWJlbmNobWFya3M";

// Ends the process on the first failure, so a step that went wrong is not timed as if it had
// worked. abort() runs no destructors, so a scratch directory stays on disk after a failed run.
void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "server_passkey_bench: %s failed\n", what);
    abort();
  }
}

// Takes over the caller's reference. The item is released before the result is checked, and
// cbor_decref can clear only the local pointer, so a caller must not touch its own pointer after
// this call.
Bytes cbor_bytes(cbor_item_t* item) {
  auto out = cbor_write(item);
  cbor_decref(&item);
  check(out.ok(), "cbor_write");
  return *out;
}

// cbor_map_add takes its own references to the pair, and cbor_move gives up the caller's without
// freeing the item. The map is then the only owner, and items built inline in the call do not
// leak. Pass fresh items and do not release them afterwards.
void map_add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  check(cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)}), "cbor_map_add");
}

// CBOR stores a negative number v as the unsigned value -1 - v, so -1 is stored as 0 and -8 as 7.
// Written this way the subtraction does not overflow, even for the smallest 64-bit number.
cbor_item_t* cbor_int(std::int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<std::uint64_t>(v))
                : cbor_build_negint64(static_cast<std::uint64_t>(-1 - v));
}

// One passkey, its COSE key, and signatures made by OpenSSL.
class Passkey {
 public:
  // An algorithm other than kCoseEs256 gets an Ed25519 key, and the other methods branch on the
  // same test.
  explicit Passkey(std::int64_t alg) : alg_(alg) {
    pkey_ = alg == kCoseEs256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    check(pkey_ != nullptr, "keygen");
  }
  ~Passkey() { EVP_PKEY_free(pkey_); }

  Bytes cose() const {
    // A definite map refuses pairs beyond its size, so this number must follow the map_add calls
    // below: labels 1, 3, -1, -2 and -3 for ES256, and the same without -3 for EdDSA.
    cbor_item_t* key = cbor_new_definite_map(alg_ == kCoseEs256 ? 5 : 4);
    // COSE labels: 1 is the key type (2 for EC2, 1 for OKP), 3 the algorithm and -1 the curve (1
    // for P-256, 6 for Ed25519).
    map_add(key, cbor_int(1), cbor_int(alg_ == kCoseEs256 ? 2 : 1));
    map_add(key, cbor_int(3), cbor_int(alg_));
    map_add(key, cbor_int(-1), cbor_int(alg_ == kCoseEs256 ? 1 : 6));
    if (alg_ == kCoseEs256) {
      // An uncompressed P-256 point is one form byte, 32 bytes of X and 32 bytes of Y, which puts
      // X at offset 1 and Y at offset 33. A compressed point has 33 bytes and would fail the
      // length check.
      unsigned char point[65];
      std::size_t n = 0;
      check(EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &n) == 1 &&
                n == 65,
            "public point");
      map_add(key, cbor_int(-2), cbor_build_bytestring(point + 1, 32));
      map_add(key, cbor_int(-3), cbor_build_bytestring(point + 33, 32));
    } else {
      unsigned char raw[32];
      // Goes in as the size of the buffer and comes back as the length written.
      std::size_t n = sizeof raw;
      check(EVP_PKEY_get_raw_public_key(pkey_, raw, &n) == 1, "public key");
      map_add(key, cbor_int(-2), cbor_build_bytestring(raw, 32));
    }
    return cbor_bytes(key);
  }

  Bytes sign(const Bytes& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes inside its own signing scheme, so OpenSSL wants no digest named for it; ES256
    // signs over SHA-256.
    check(EVP_DigestSignInit(md, nullptr, alg_ == kCoseEs256 ? EVP_sha256() : nullptr, nullptr,
                             pkey_) == 1,
          "sign init");
    // The first call has no buffer and only asks for a size. For ECDSA that is an upper bound,
    // because the DER integers vary in length.
    std::size_t n = 0;
    check(EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) == 1, "sign size");
    Bytes sig(n);
    check(EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()) == 1, "sign");
    // Cuts the buffer to the real length. An ES256 signature may take 70 bytes of the 72 reserved,
    // and the two left over would otherwise be sent as part of it.
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  std::int64_t alg_;
  // Made in the constructor and freed once in the destructor, so passkeys are handed around by
  // reference and not copied.
  EVP_PKEY* pkey_ = nullptr;
};

// Lays out WebAuthn authenticator data: 32 bytes of SHA-256 over the relying party id, one flag
// byte, four counter bytes, then the attested credential data. With nothing attested, as at
// sign-in, the result is 37 bytes.
Bytes authenticator_data(std::uint8_t flags, std::uint32_t counter, const Bytes& attested) {
  crypto::Sha256Digest rp = crypto::sha256(std::string_view(kRpId));
  Bytes out(rp.begin(), rp.end());
  out.push_back(flags);
  // Most significant byte first, so a counter of 7 becomes 0, 0, 0, 7.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(counter >> shift));
  out.insert(out.end(), attested.begin(), attested.end());
  return out;
}

// Joins the JSON by hand and escapes nothing, so the type and the constants must hold no quotes or
// backslashes.
std::string client_data(const char* type) {
  return std::string(R"({"type":")") + type + R"(","challenge":")" + kChallenge +
         R"(","origin":")" + kOrigin + R"(","crossOrigin":false})";
}

RegistrationResponse registration(const Passkey& key) {
  // assertion() sends the same sixteen bytes as its id, so the two must change together.
  Bytes cred_id(16, 0x42);
  Bytes attested(16, 0);  // AAGUID
  // The length of the credential id as two big-endian bytes. It must follow the size of cred_id.
  attested.push_back(0);
  attested.push_back(16);
  attested.insert(attested.end(), cred_id.begin(), cred_id.end());
  Bytes cose = key.cose();
  attested.insert(attested.end(), cose.begin(), cose.end());
  // 0x45 is user present (0x01), user verified (0x04) and attested data included (0x40). The
  // sign-in uses 0x05, since it carries no attested data.
  Bytes data = authenticator_data(0x45, 0, attested);
  cbor_item_t* object = cbor_new_definite_map(3);
  map_add(object, cbor_build_string("fmt"), cbor_build_string("none"));
  // The "none" format goes with an empty statement, so a registration carries no attestation
  // signature.
  map_add(object, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  map_add(object, cbor_build_string("authData"), cbor_build_bytestring(data.data(), data.size()));
  RegistrationResponse r;
  r.id = crypto::encode_url_safe(cred_id);
  r.client_data_json = crypto::encode_url_safe(client_data("webauthn.create"));
  r.attestation_object = crypto::encode_url_safe(cbor_bytes(object));
  r.prf_enabled = true;
  return r;
}

AssertionResponse assertion(const Passkey& key, std::uint32_t counter) {
  Bytes data = authenticator_data(0x05, counter, {});
  std::string cdj = client_data("webauthn.get");
  // The signature covers the raw authenticator data followed by the SHA-256 of the client data
  // JSON, not their base64 forms. The same cdj string is hashed here and encoded below, so both
  // sides see the same bytes.
  Bytes message = data;
  crypto::Sha256Digest hash = crypto::sha256(cdj);
  message.insert(message.end(), hash.begin(), hash.end());
  AssertionResponse r;
  r.id = crypto::encode_url_safe(Bytes(16, 0x42));
  r.client_data_json = crypto::encode_url_safe(cdj);
  r.authenticator_data = crypto::encode_url_safe(data);
  r.signature = crypto::encode_url_safe(key.sign(message));
  return r;
}

void BM_Register(benchmark::State& state) {
  Passkey key(state.range(0));
  // Key generation and encoding happen before the loop, so only the verification is timed.
  RegistrationResponse response = registration(key);
  for (auto _ : state) {
    auto credential = verify_registration(response, kChallenge, kOrigin, kRpId);
    check(credential.ok(), "verify_registration");
    benchmark::DoNotOptimize(credential);
  }
  state.SetLabel(state.range(0) == kCoseEs256 ? "ES256" : "EdDSA");
}
BENCHMARK(BM_Register)->Arg(kCoseEs256)->Arg(kCoseEdDsa);

void BM_SignIn(benchmark::State& state) {
  Passkey key(state.range(0));
  auto credential = verify_registration(registration(key), kChallenge, kOrigin, kRpId);
  check(credential.ok(), "registration");
  // The registration carried counter 0 and this reply carries 7. The loop does not write the
  // returned counter back into the credential, so the same reply can be verified again and again.
  AssertionResponse response = assertion(key, 7);
  for (auto _ : state) {
    auto counter = verify_assertion(response, *credential, kChallenge, kOrigin, kRpId);
    check(counter.ok(), "verify_assertion");
    benchmark::DoNotOptimize(counter);
  }
  state.SetLabel(state.range(0) == kCoseEs256 ? "ES256" : "EdDSA");
}
BENCHMARK(BM_SignIn)->Arg(kCoseEs256)->Arg(kCoseEdDsa);

// A scratch server root, removed at exit.
class ScratchRoot {
 public:
  ScratchRoot() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/txq-passkey-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real directory name afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A flood of option calls: each mint sweeps a table held at its cap.
void BM_MintIntoFullTable(benchmark::State& state) {
  // Declared before the layer, so the directory is removed only after the layer is gone.
  ScratchRoot root;
  WebAccounts layer(AccountStore::for_root(root.dir()), {true, kOrigin});
  // Fills the table outside the timing, so that the first timed mint already meets it at its cap.
  for (std::size_t i = 0; i < kMaxChallenges; ++i) layer.mint_challenge(pending::Login{});
  for (auto _ : state) benchmark::DoNotOptimize(layer.mint_challenge(pending::Login{}));
}
BENCHMARK(BM_MintIntoFullTable);

// Key and credential ids start with the account id, so accounts with different ids share none of
// them; BM_Attribution counts on that. The public key is filler, enough for accounts that are
// stored and read but not used to check a signature.
Account big_account(std::string id, int keys, int grants) {
  Account a;
  a.id = std::move(id);
  a.name = "Ann Example";
  a.created_at = 1700000000;
  PasskeyCredential c;
  c.credential_id = a.id + "-cred";
  c.public_key = std::string(100, 'k');
  c.algorithm = -8;
  c.prf_supported = true;
  c.prf_salt = std::string(43, 's');
  a.credentials.push_back(c);
  for (int i = 0; i < keys; ++i) {
    a.linked_keys.push_back(
        LinkedKey{a.id + "-key-" + std::to_string(i) + std::string(30, 'k'), i});
  }
  // An account without grants gets no browser device either, which keeps the files of
  // BM_Attribution small.
  if (grants > 0) {
    a.browser_device = BrowserDevice{"age1" + std::string(58, 'q'),
                                     "rcpt",
                                     1,
                                     {{"prf", c.credential_id, std::string(200, 'b')}}};
  }
  for (int i = 0; i < grants; ++i) {
    a.realm_grants.push_back(StoredGrant{"realm-" + std::to_string(i), std::string(400, 'g'), i});
  }
  return a;
}

// The account page itself is the host's to draw; no route measured here asks for it.
tessal_server::Reply no_page(const std::optional<Account>&, std::string_view) {
  return tessal_server::Reply::not_found("no account page here");
}

// The device reply of an account with 100 linked keys and 100 grants: one load and one reply.
void BM_DeviceInfo100(benchmark::State& state) {
  ScratchRoot root;
  WebAccounts layer(AccountStore::for_root(root.dir()), {true, kOrigin});
  check(layer.store().save(big_account("account-big", 100, 100)).ok(), "save");
  const std::string token = layer.open_session("account-big");
  std::string cookie = std::string(session_cookie_name(true)) + "=" + token;
  // The call as the account page makes it, with the page key of its session.
  const RequestSource source{std::nullopt, std::nullopt, std::nullopt,
                             layer.session_keys(token)->page_key};
  std::vector<std::string> device{"device"};
  for (auto _ : state) {
    auto reply = account_route(&layer, &no_page, "GET", device, cookie, "", source);
    // A refusal is also a reply, so the status is checked too; otherwise a quick error could be
    // timed as the device reply.
    check(reply.ok() && reply->status == 200, "device reply");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DeviceInfo100)->Unit(benchmark::kMicrosecond);

// Attribution over many accounts of two linked keys each: every account file read and parsed.
void BM_Attribution(benchmark::State& state) {
  ScratchRoot root;
  AccountStore store = AccountStore::for_root(root.dir());
  for (int i = 0; i < state.range(0); ++i) {
    check(store.save(big_account("account-" + std::to_string(i), 2, 0)).ok(), "save");
  }
  for (auto _ : state) {
    auto names = store.attribution();
    // Each account has two keys with ids of their own, so 100 accounts must give 200 names. A
    // skipped account or two equal ids would make the count fall short.
    check(names.ok() && names->size() == static_cast<std::size_t>(2 * state.range(0)),
          "attribution");
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_Attribution)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
