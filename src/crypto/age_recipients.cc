#include "crypto/age_recipients.h"

#include <algorithm>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "crypto/bech32.h"

namespace txq::crypto {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kEd25519Label = "age-encryption.org/v1/ssh-ed25519";
constexpr std::string_view kRsaLabel = "age-encryption.org/v1/ssh-rsa";
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

std::atomic<int> g_scrypt_work_factor{kScryptDefaultWorkFactor};

using Key32 = std::span<const std::uint8_t, 32>;

core::Result<cc::Bytes> seal_file_key(const cc::SecretBytes& wrap_key, const AgeFileKey& file_key) {
  return cc::chacha20poly1305_seal(Key32(wrap_key.data(), 32), kZeroNonce, {}, file_key.span());
}

// The file key from a 32-byte body; none when the body does not authenticate under the key.
std::optional<AgeFileKey> open_file_key(const cc::SecretBytes& wrap_key, const cc::Bytes& body) {
  auto opened = cc::chacha20poly1305_open(Key32(wrap_key.data(), 32), kZeroNonce, {}, body);
  if (!opened.ok()) return std::nullopt;
  AgeFileKey key(std::span<const std::uint8_t, 16>(opened->data(), 16));
  cc::secure_wipe(opened->data(), opened->size());
  return key;
}

// A 32-byte stanza argument in canonical unpadded base64.
core::Result<std::array<std::uint8_t, 32>> share_arg(std::string_view arg, std::string_view type) {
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

// X25519 wrapping shared by the X25519 and ssh-ed25519 types: ephemeral share, optional tweak.
struct Wrapped {
  std::array<std::uint8_t, 32> share;
  cc::Bytes body;
};

core::Result<Wrapped> x25519_wrap(const std::array<std::uint8_t, 32>& recipient,
                                  const std::optional<cc::SecretBytes>& tweak,
                                  std::string_view label, const AgeFileKey& file_key) {
  cc::SecretArray<32> ephemeral;
  cc::random_bytes(ephemeral.span());
  Wrapped out;
  out.share = cc::x25519_public_from_private(ephemeral);
  cc::SecretArray<32> shared =
      TRY_CTX("the recipient's public key is unusable", cc::x25519(ephemeral, recipient));
  if (tweak) shared = TRY(cc::x25519(Key32(tweak->data(), 32), shared.span()));
  cc::Bytes salt(out.share.begin(), out.share.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  cc::SecretBytes wrap_key = TRY(cc::hkdf_sha256(shared.span(), salt, label, 32));
  out.body = TRY(seal_file_key(wrap_key, file_key));
  return out;
}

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
  cc::Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), own_public.begin(), own_public.end());
  cc::SecretBytes wrap_key = TRY(cc::hkdf_sha256(secret_shared.span(), salt, label, 32));
  auto key = open_file_key(wrap_key, body);
  if (!key && mismatch_is_error) return stanza_error(type, "the file key does not decrypt");
  return key;
}

// The tweak of an ssh-ed25519 key: HKDF with an empty input key and the wire key as salt.
cc::SecretBytes ed25519_tweak(const SshPublicKey& key) {
  return std::move(*cc::hkdf_sha256(cc::ByteView(), key.wire, kEd25519Label, 32));
}

}  // namespace

// X25519 -------------------------------------------------------------------------------------

core::Result<X25519Recipient> X25519Recipient::parse(std::string_view text) {
  Bech32Data d = TRY(bech32_decode(text));
  if (d.hrp != "age") return core::Error("not an age1 recipient: its prefix is \"" + d.hrp + "\"");
  if (d.data.size() != 32) return core::Error("an age1 recipient must hold a 32-byte key");
  std::array<std::uint8_t, 32> key;
  std::copy(d.data.begin(), d.data.end(), key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::text() const { return bech32_encode("age", public_); }

core::Result<std::vector<AgeStanza>> X25519Recipient::wrap(const AgeFileKey& file_key) const {
  Wrapped w = TRY(x25519_wrap(public_, std::nullopt, kX25519Label, file_key));
  return std::vector<AgeStanza>{AgeStanza{"X25519", {cc::encode(w.share)}, std::move(w.body)}};
}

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
  auto wipe = [&] { cc::secure_wipe(d->data.data(), d->data.size()); };
  if (d->hrp != "AGE-SECRET-KEY-" || d->data.size() != 32) {
    wipe();
    return core::Error("invalid age secret key: not an upper-case AGE-SECRET-KEY-1 of 32 bytes");
  }
  cc::SecretArray<32> secret(std::span<const std::uint8_t, 32>(d->data.data(), 32));
  wipe();
  return X25519Identity(secret);
}

std::string X25519Identity::text() const {
  std::string lower = bech32_encode("age-secret-key-", secret_.span());
  std::string out = lower;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  cc::secure_wipe(lower.data(), lower.size());
  return out;
}

core::Result<std::optional<AgeFileKey>> X25519Identity::unwrap(const AgeStanza& stanza) {
  if (stanza.type != "X25519") return std::optional<AgeFileKey>();
  if (stanza.args.size() != 1) return stanza_error("X25519", "it must have exactly one argument");
  auto share = TRY(share_arg(stanza.args[0], "X25519"));
  return x25519_unwrap(secret_, public_, std::nullopt, kX25519Label, "X25519", share, stanza.body,
                       false);
}

// scrypt ---------------------------------------------------------------------------------------

int scrypt_work_factor() { return g_scrypt_work_factor.load(); }

ScopedScryptWorkFactorForTesting::ScopedScryptWorkFactorForTesting(int work_factor)
    : previous_(g_scrypt_work_factor.exchange(work_factor)) {}
ScopedScryptWorkFactorForTesting::~ScopedScryptWorkFactorForTesting() {
  g_scrypt_work_factor.store(previous_);
}

namespace {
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
  if (wf.empty() || wf.size() > 2 || wf[0] == '0' ||
      !std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return stanza_error("scrypt", "the work factor \"" + wf + "\" is not a decimal from 1 up");
  }
  int work_factor = std::stoi(wf);
  if (work_factor > max_work_factor_) {
    return stanza_error("scrypt", "the work factor " + wf + " is above the limit of " +
                                      std::to_string(max_work_factor_));
  }
  if (stanza.body.size() != 32)
    return stanza_error("scrypt", "the wrapped file key is not 16 bytes");
  std::array<std::uint8_t, 16> salt;
  std::copy(salt_bytes->begin(), salt_bytes->end(), salt.begin());
  cc::SecretBytes key = TRY(scrypt_key(passphrase_, salt, work_factor));
  return open_file_key(key, stanza.body);
}

// SSH ------------------------------------------------------------------------------------------

std::string ssh_key_tag(const SshPublicKey& key) {
  cc::Sha256Digest digest = cc::sha256(key.wire);
  return cc::encode(cc::ByteView(digest.data(), 4));
}

core::Result<SshEd25519Recipient> SshEd25519Recipient::parse(std::string_view line) {
  return from_key(TRY(parse_ssh_public_key_line(line)));
}

core::Result<SshEd25519Recipient> SshEd25519Recipient::from_key(const SshPublicKey& key) {
  if (key.type != SshKeyType::kEd25519) {
    return core::Error("only ssh-ed25519 keys can be encrypted to");
  }
  SshEd25519Recipient r;
  r.key_ = key;
  r.x25519_public_ = TRY(cc::ed25519_public_to_x25519(key.ed25519));
  return r;
}

core::Result<std::vector<AgeStanza>> SshEd25519Recipient::wrap(const AgeFileKey& file_key) const {
  Wrapped w = TRY(x25519_wrap(x25519_public_, ed25519_tweak(key_), kEd25519Label, file_key));
  return std::vector<AgeStanza>{
      AgeStanza{"ssh-ed25519", {ssh_key_tag(key_), cc::encode(w.share)}, std::move(w.body)}};
}

core::Result<SshIdentity> SshIdentity::from_key(SshPrivateKey key) {
  SshIdentity id;
  id.tag_ = ssh_key_tag(key.public_key);
  if (key.public_key.type == SshKeyType::kEd25519) {
    id.x25519_public_ = TRY(cc::ed25519_public_to_x25519(key.public_key.ed25519));
  }
  id.key_ = std::move(key);
  return id;
}

core::Result<std::optional<AgeFileKey>> SshIdentity::unwrap(const AgeStanza& stanza) {
  const SshPublicKey& pub = key_.public_key;
  if (stanza.type != ssh_key_type_name(pub.type)) return std::optional<AgeFileKey>();
  if (pub.type == SshKeyType::kEd25519) {
    if (stanza.args.size() != 2) return stanza_error(stanza.type, "it must have two arguments");
    if (stanza.args[0] != tag_) return std::optional<AgeFileKey>();
    auto share = TRY(share_arg(stanza.args[1], stanza.type));
    // The X25519 secret of an Ed25519 key is the first half of SHA-512 of its seed.
    cc::Sha512Digest h = cc::sha512(key_.ed25519_seed.span());
    cc::SecretArray<32> secret(std::span<const std::uint8_t, 32>(h.data(), 32));
    cc::secure_wipe(h.data(), h.size());
    return x25519_unwrap(secret, x25519_public_, ed25519_tweak(pub), kEd25519Label, stanza.type,
                         share, stanza.body, true);
  }
  if (stanza.args.size() != 1) return stanza_error(stanza.type, "it must have one argument");
  if (stanza.args[0] != tag_) return std::optional<AgeFileKey>();
  auto opened = cc::rsa_oaep_sha256_decrypt(key_.rsa, kRsaLabel, stanza.body);
  if (!opened.ok()) return stanza_error(stanza.type, "the file key does not decrypt");
  if (opened->size() != 16) return stanza_error(stanza.type, "the file key is not 16 bytes");
  return std::optional<AgeFileKey>(
      AgeFileKey(std::span<const std::uint8_t, 16>(opened->data(), 16)));
}

std::optional<cc::SecretBytes> FixedPassphraseCallbacks::request() {
  if (count_->fetch_add(1) > 0) return std::nullopt;
  return *passphrase_;
}

core::Result<std::optional<AgeFileKey>> EncryptedSshIdentity::unwrap(const AgeStanza& stanza) {
  if (opened_) return opened_->unwrap(stanza);
  // Only stanzas that name this key make it ask: its type, and its tag when the public key is
  // readable without the passphrase.
  const auto& pub = file_.public_key();
  SshKeyType type = pub ? pub->type : SshKeyType::kRsa;
  if (stanza.type != ssh_key_type_name(type) || stanza.args.empty()) {
    return std::optional<AgeFileKey>();
  }
  if (pub && stanza.args[0] != ssh_key_tag(*pub)) return std::optional<AgeFileKey>();
  for (;;) {
    std::optional<cc::SecretBytes> passphrase = source_ ? source_->request() : std::nullopt;
    if (!passphrase) {
      passphrase_missing_ = true;
      return std::optional<AgeFileKey>();
    }
    auto key = file_.open(passphrase->view());
    if (key.ok()) {
      opened_ = TRY(SshIdentity::from_key(std::move(*key)));
      return opened_->unwrap(stanza);
    }
    core::Error why = std::move(key).error().context("cannot open the SSH identity " + name_);
    if (std::optional<core::Error> end = source_->rejected(std::move(why))) return *end;
  }
}

core::Result<std::unique_ptr<AgeIdentity>> ssh_identity_from_text(
    std::string_view text, std::string name, std::shared_ptr<PassphraseSource> source) {
  return ssh_identity_from_file(TRY(SshKeyFile::parse(text)), std::move(name), std::move(source));
}

core::Result<std::unique_ptr<AgeIdentity>> ssh_identity_from_file(
    SshKeyFile file, std::string name, std::shared_ptr<PassphraseSource> source) {
  if (file.encrypted()) {
    return std::unique_ptr<AgeIdentity>(
        new EncryptedSshIdentity(std::move(file), std::move(name), std::move(source)));
  }
  SshIdentity id = TRY(SshIdentity::from_key(TRY(file.open({}))));
  return std::unique_ptr<AgeIdentity>(new SshIdentity(std::move(id)));
}

}  // namespace txq::crypto
