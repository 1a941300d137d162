/*
 * Wraps the 16-byte file key for an X25519 key or a passphrase, and unwraps it again. Either way a
 * 32-byte wrap key is derived, through HKDF from a shared secret or through scrypt, and
 * seal_file_key and open_file_key use it on the stanza body. Both sides must build label and salt
 * identically, or the body does not open. The identities answer none for another stanza type or a
 * body that does not authenticate, and an error for a malformed stanza of their own type.
 */
#include "core/age/recipients.h"

#include <algorithm>
#include <atomic>

#include "core/age/bech32.h"
#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"

namespace tessal_core::age {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// A constant nonce works because every wrap key comes from a fresh ephemeral key or salt and seals
// one file key. Reusing a wrap key would repeat the key and nonce pair.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

// Process-wide, hence atomic: a change made through the scoped override is seen by every thread.
std::atomic<int> g_scrypt_work_factor{kScryptDefaultWorkFactor};

using Key32 = std::span<const std::uint8_t, 32>;

// The result is 32 bytes, 16 of ciphertext and a 16-byte tag; both unwrap paths check for that
// length.
core::Result<cc::Bytes> seal_file_key(const cc::SecretBytes& wrap_key, const AgeFileKey& file_key) {
  return cc::chacha20poly1305_seal(Key32(wrap_key.data(), 32), kZeroNonce, {}, file_key.span());
}

// The file key from a 32-byte body; none when the body does not authenticate under the key.
std::optional<AgeFileKey> open_file_key(const cc::SecretBytes& wrap_key, const cc::Bytes& body) {
  auto opened = cc::chacha20poly1305_open_secret(Key32(wrap_key.data(), 32), kZeroNonce, {}, body);
  // A wrong key and an altered body look the same here, so both become none and the caller decides
  // whether that is an error.
  if (!opened.ok() || opened->size() != 16) return std::nullopt;
  return AgeFileKey(std::span<const std::uint8_t, 16>(opened->data(), 16));
}

}  // namespace

// Decodes a stanza's base64 share; the length is checked before the copy because the target array
// is fixed at 32 bytes.
core::Result<std::array<std::uint8_t, 32>> stanza_share(std::string_view arg,
                                                        std::string_view type) {
  auto bytes = cc::decode(arg);
  if (!bytes.ok() || bytes->size() != 32) {
    return core::Error("invalid " + std::string(type) + " stanza: the share is not 32 bytes");
  }
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

core::Error stanza_error(std::string_view type, std::string_view what) {
  return core::Error("invalid " + std::string(type) + " stanza: " + std::string(what));
}

// A new ephemeral key is drawn per call, and its public half travels as the share so that the
// recipient can compute the same secret. A `tweak`, when given, must hold at least 32 bytes, since
// the key view is built over that many without a check.
core::Result<X25519Wrapped> x25519_wrap(const std::array<std::uint8_t, 32>& recipient,
                                        const std::optional<cc::SecretBytes>& tweak,
                                        std::string_view label, const AgeFileKey& file_key) {
  cc::SecretArray<32> ephemeral;
  cc::random_bytes(ephemeral.span());
  X25519Wrapped out;
  out.share = cc::x25519_public_from_private(ephemeral);
  cc::SecretArray<32> shared =
      TRY_CTX("the recipient's public key is unusable", cc::x25519(ephemeral, recipient));
  if (tweak) shared = TRY(cc::x25519(Key32(tweak->data(), 32), shared.span()));
  // The salt is the share followed by the recipient's key, 64 bytes in all. x25519_unwrap must
  // join them in the same order.
  cc::Bytes salt(out.share.begin(), out.share.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  cc::SecretBytes wrap_key = TRY(cc::hkdf_sha256(shared.span(), salt, label, 32));
  out.body = TRY(seal_file_key(wrap_key, file_key));
  return out;
}

// Mirrors x25519_wrap from the other side: the same secret comes from the private key and the
// share. A body of the wrong length or an unusable share is always an error; `mismatch_is_error`
// only decides what a body that fails to open means.
core::Result<std::optional<AgeFileKey>> x25519_unwrap(
    const cc::SecretArray<32>& secret, const std::array<std::uint8_t, 32>& own_public,
    const std::optional<cc::SecretBytes>& tweak, std::string_view label, std::string_view type,
    const std::array<std::uint8_t, 32>& share, const cc::Bytes& body, bool mismatch_is_error) {
  if (body.size() != 32) return stanza_error(type, "the wrapped file key is not 16 bytes");
  auto shared = cc::x25519(secret, share);
  if (!shared.ok()) return stanza_error(type, "the share gives an all-zero shared secret");
  cc::SecretArray<32> secret_shared = *shared;
  if (tweak) {
    secret_shared = TRY_CTX(stanza_error(type, "the tweak fails").message(),
                            cc::x25519(Key32(tweak->data(), 32), secret_shared.span()));
  }
  // The identity's own public key goes in, so a stanza made for another recipient leads to a
  // different wrap key and does not open.
  cc::Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), own_public.begin(), own_public.end());
  cc::SecretBytes wrap_key = TRY(cc::hkdf_sha256(secret_shared.span(), salt, label, 32));
  auto key = open_file_key(wrap_key, body);
  if (!key && mismatch_is_error) return stanza_error(type, "the file key does not decrypt");
  return key;
}

// X25519 -------------------------------------------------------------------------------------

core::Result<X25519Recipient> X25519Recipient::parse(std::string_view text) {
  Bech32Data d = TRY(bech32_decode(text));
  // The prefix is compared as written, so an upper-case "AGE1..." text with a valid checksum is
  // still refused.
  if (d.hrp != "age") return core::Error("not an age1 recipient: its prefix is \"" + d.hrp + "\"");
  if (d.data.size() != 32) return core::Error("an age1 recipient must hold a 32-byte key");
  std::array<std::uint8_t, 32> key;
  std::copy(d.data.begin(), d.data.end(), key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::text() const { return bech32_encode("age", public_); }

core::Result<std::vector<AgeStanza>> X25519Recipient::wrap(const AgeFileKey& file_key) const {
  X25519Wrapped w = TRY(x25519_wrap(public_, std::nullopt, kX25519Label, file_key));
  return std::vector<AgeStanza>{AgeStanza{"X25519", {cc::encode(w.share)}, std::move(w.body)}};
}

// The public key is derived once and kept, because each unwrap needs it for the salt. It is
// computed from the parameter, so the declaration order of the members does not matter.
X25519Identity::X25519Identity(const cc::SecretArray<32>& secret)
    : secret_(secret), public_(cc::x25519_public_from_private(secret)) {}

X25519Identity X25519Identity::generate() {
  cc::SecretArray<32> secret;
  cc::random_bytes(secret.span());
  return X25519Identity(secret);
}

core::Result<X25519Identity> X25519Identity::parse(std::string_view text) {
  auto d = bech32_decode(text);
  if (!d.ok()) return core::Error("invalid age secret key: " + d.error().message());
  // Only the data is moved out; `d->hrp` is still read below.
  const cc::SecretBytes data(std::move(d->data));
  // The expected prefix stops at the dash because the "1" after it is the Bech32 separator.
  // Comparing in upper case refuses a lower-case key.
  if (d->hrp != "AGE-SECRET-KEY-" || data.size() != 32) {
    return core::Error("invalid age secret key: not an upper-case AGE-SECRET-KEY-1 of 32 bytes");
  }
  return X25519Identity(cc::SecretArray<32>(std::span<const std::uint8_t, 32>(data.data(), 32)));
}

// Encoding comes first and upper-casing second: the checksum has to be computed over the
// lower-case prefix, or bech32_decode would not accept the text.
cc::SecretString X25519Identity::text() const {
  cc::SecretString out(bech32_encode("age-secret-key-", secret_.span()));
  for (char* c = out.data(); c != out.data() + out.size(); ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  return out;
}

// Another type answers none, so the search can go on to further stanzas; a malformed X25519 stanza
// is an error. The final `false` makes a stanza for someone else's key a plain none.
core::Result<std::optional<AgeFileKey>> X25519Identity::unwrap(const AgeStanza& stanza) {
  if (stanza.type != "X25519") return std::optional<AgeFileKey>();
  if (stanza.args.size() != 1) return stanza_error("X25519", "it must have exactly one argument");
  auto share = TRY(stanza_share(stanza.args[0], "X25519"));
  return x25519_unwrap(secret_, public_, std::nullopt, kX25519Label, "X25519", share, stanza.body,
                       false);
}

// scrypt ---------------------------------------------------------------------------------------

int scrypt_work_factor() { return g_scrypt_work_factor.load(); }

// The exchange stores the new value and fetches the old one in a single step. Nested scopes must
// end in reverse order for the first value to come back.
ScopedScryptWorkFactorForTesting::ScopedScryptWorkFactorForTesting(int work_factor)
    : previous_(g_scrypt_work_factor.exchange(work_factor)) {}
ScopedScryptWorkFactorForTesting::~ScopedScryptWorkFactorForTesting() {
  g_scrypt_work_factor.store(previous_);
}

namespace {
// The salt given to scrypt is the label followed by the 16 stanza bytes. The cost is two to the
// work factor, so 10 means 1024 and each step up doubles the work; callers check the range before
// the shift.
core::Result<cc::SecretBytes> scrypt_key(const cc::SecretBytes& passphrase,
                                         const std::array<std::uint8_t, 16>& salt,
                                         int work_factor) {
  cc::Bytes full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  return cc::scrypt(passphrase.view(), full_salt, std::uint64_t{1} << work_factor, 8, 1, 32);
}
}  // namespace

core::Result<std::vector<AgeStanza>> ScryptRecipient::wrap(const AgeFileKey& file_key) const {
  if (work_factor_ < 1 || work_factor_ > 30) {
    return core::Error("scrypt work factor " + std::to_string(work_factor_) +
                       " is outside 1 to 30");
  }
  // A fresh salt per file gives the same passphrase a different wrap key each time.
  std::array<std::uint8_t, 16> salt;
  cc::random_bytes(salt);
  cc::SecretBytes key = TRY(scrypt_key(passphrase_, salt, work_factor_));
  cc::Bytes body = TRY(seal_file_key(key, file_key));
  return std::vector<AgeStanza>{
      AgeStanza{"scrypt", {cc::encode(salt), std::to_string(work_factor_)}, std::move(body)}};
}

core::Result<std::optional<AgeFileKey>> ScryptIdentity::unwrap(const AgeStanza& stanza) {
  if (stanza.type != "scrypt") return std::optional<AgeFileKey>();
  if (stanza.args.size() != 2) return stanza_error("scrypt", "it must have exactly two arguments");
  auto salt_bytes = cc::decode(stanza.args[0]);
  if (!salt_bytes.ok() || salt_bytes->size() != 16) {
    return stanza_error("scrypt", "the salt is not 16 bytes of canonical base64");
  }
  // The work factor: plain decimal digits, no sign and no leading zero.
  const std::string& wf = stanza.args[1];
  // At most two digits reach std::stoi, so it can neither throw nor overflow. "18" passes, while
  // "0", "08", "+8" and "100" are refused.
  if (wf.empty() || wf.size() > 2 || wf[0] == '0' ||
      !std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return stanza_error("scrypt", "the work factor \"" + wf + "\" is not a decimal from 1 up");
  }
  int work_factor = std::stoi(wf);
  // The limit has to be tested before scrypt runs, since the file itself chooses the cost.
  if (work_factor > max_work_factor_) {
    return stanza_error("scrypt", "the work factor " + wf + " is above the limit of " +
                                      std::to_string(max_work_factor_));
  }
  if (stanza.body.size() != 32)
    return stanza_error("scrypt", "the wrapped file key is not 16 bytes");
  std::array<std::uint8_t, 16> salt;
  std::copy(salt_bytes->begin(), salt_bytes->end(), salt.begin());
  cc::SecretBytes key = TRY(scrypt_key(passphrase_, salt, work_factor));
  // A wrong passphrase ends here as none, not as an error.
  return open_file_key(key, stanza.body);
}

}  // namespace tessal_core::age
