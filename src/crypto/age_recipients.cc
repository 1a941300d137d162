/*
 * Wraps and unwraps the age file key with SSH keys. Encryption takes Ed25519 keys alone, maps them
 * to X25519 and labels the stanza with a short key tag. Decryption looks at one stanza at a time:
 * one meant for another key gives none, so the search can go on, while one that names this key but
 * is malformed or does not open gives an error. A protected key makes the same check before it
 * asks its passphrase source, then keeps the opened identity and hands it later stanzas.
 */
#include "crypto/age_recipients.h"

#include <algorithm>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"

namespace txq::crypto {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

using tessal_core::age::stanza_error;
using tessal_core::age::stanza_share;
using tessal_core::age::x25519_unwrap;
using tessal_core::age::x25519_wrap;
using tessal_core::age::X25519Wrapped;

namespace {

// These labels enter the key derivation and the OAEP decryption, so both sides must use the same
// bytes. Changing one would make existing files unreadable.
constexpr std::string_view kEd25519Label = "age-encryption.org/v1/ssh-ed25519";
constexpr std::string_view kRsaLabel = "age-encryption.org/v1/ssh-rsa";

// The tweak of an ssh-ed25519 key: HKDF with an empty input key and the wire key as salt.
cc::SecretBytes ed25519_tweak(const SshPublicKey& key) {
  // The result is taken without a check because 32 bytes lie far below the HKDF-SHA256 limit of
  // 255 * 32 = 8160.
  return std::move(*cc::hkdf_sha256(cc::ByteView(), key.wire, kEd25519Label, 32));
}

}  // namespace

// SSH ------------------------------------------------------------------------------------------

std::string ssh_key_tag(const SshPublicKey& key) {
  // The wire form leaves out the comment of a key line, so renaming a key keeps its tag. Four
  // bytes can collide, so a matching tag is a hint and not proof.
  cc::Sha256Digest digest = cc::sha256(key.wire);
  return cc::encode(cc::ByteView(digest.data(), 4));
}

core::Result<SshEd25519Recipient> SshEd25519Recipient::parse(std::string_view line) {
  return from_key(TRY(parse_ssh_public_key_line(line)));
}

core::Result<SshEd25519Recipient> SshEd25519Recipient::from_key(const SshPublicKey& key) {
  // Lines of other types may parse, so this is where they are turned away, for both ways of making
  // a recipient.
  if (key.type != SshKeyType::kEd25519) {
    return core::Error("only ssh-ed25519 keys can be encrypted to");
  }
  SshEd25519Recipient r;
  r.key_ = key;
  r.x25519_public_ = TRY(cc::ed25519_public_to_x25519(key.ed25519));
  return r;
}

core::Result<std::vector<AgeStanza>> SshEd25519Recipient::wrap(const AgeFileKey& file_key) const {
  // The stanza carries the tag first and the share second, the order in which SshIdentity::unwrap
  // reads them.
  X25519Wrapped w = TRY(x25519_wrap(x25519_public_, ed25519_tweak(key_), kEd25519Label, file_key));
  return std::vector<AgeStanza>{
      AgeStanza{"ssh-ed25519", {ssh_key_tag(key_), cc::encode(w.share)}, std::move(w.body)}};
}

core::Result<SshIdentity> SshIdentity::from_key(SshPrivateKey key) {
  SshIdentity id;
  id.tag_ = ssh_key_tag(key.public_key);
  // For an RSA key the X25519 field stays zero, and unwrap does not read it on that path.
  if (key.public_key.type == SshKeyType::kEd25519) {
    id.x25519_public_ = TRY(cc::ed25519_public_to_x25519(key.public_key.ed25519));
  }
  // Moved last, since the tag and the converted key are computed from it above.
  id.key_ = std::move(key);
  return id;
}

core::Result<std::optional<AgeFileKey>> SshIdentity::unwrap(const AgeStanza& stanza) {
  const SshPublicKey& pub = key_.public_key;
  if (stanza.type != ssh_key_type_name(pub.type)) return std::optional<AgeFileKey>();
  if (pub.type == SshKeyType::kEd25519) {
    // The count is checked before the tag is read, so a malformed stanza of this type is an error
    // even if it was meant for another key.
    if (stanza.args.size() != 2) return stanza_error(stanza.type, "it must have two arguments");
    if (stanza.args[0] != tag_) return std::optional<AgeFileKey>();
    auto share = TRY(stanza_share(stanza.args[1], stanza.type));
    // The X25519 secret of an Ed25519 key is the first half of SHA-512 of its seed.
    cc::SecretValue<cc::Sha512Digest> h;
    *h = cc::sha512(key_.ed25519_seed.span());
    cc::SecretArray<32> secret(std::span<const std::uint8_t, 32>(h->data(), 32));
    return x25519_unwrap(secret, x25519_public_, ed25519_tweak(pub), kEd25519Label, stanza.type,
                         share, stanza.body, true);
  }
  if (stanza.args.size() != 1) return stanza_error(stanza.type, "it must have one argument");
  if (stanza.args[0] != tag_) return std::optional<AgeFileKey>();
  auto opened = cc::rsa_oaep_sha256_decrypt(key_.rsa, kRsaLabel, stanza.body);
  if (!opened.ok()) return stanza_error(stanza.type, "the file key does not decrypt");
  // OAEP can carry messages of other lengths, and the span below takes exactly 16 bytes.
  if (opened->size() != 16) return stanza_error(stanza.type, "the file key is not 16 bytes");
  return std::optional<AgeFileKey>(
      AgeFileKey(std::span<const std::uint8_t, 16>(opened->data(), 16)));
}

std::optional<cc::SecretBytes> FixedPassphraseCallbacks::request() {
  // fetch_add returns the count before the step: 0 lets the first request through, 1 or more
  // refuses. Being atomic, it lets just one of several concurrent callers win.
  if (count_->fetch_add(1) > 0) return std::nullopt;
  return *passphrase_;
}

core::Result<std::optional<AgeFileKey>> EncryptedSshIdentity::unwrap(const AgeStanza& stanza) {
  if (opened_) return opened_->unwrap(stanza);
  // Only stanzas that name this key make it ask: its type, and its tag when the public key is
  // readable without the passphrase.
  const auto& pub = file_.public_key();
  // Without a readable public key the type is taken as RSA and no tag can be compared, so an
  // ssh-rsa stanza with an argument is enough to ask.
  SshKeyType type = pub ? pub->type : SshKeyType::kRsa;
  if (stanza.type != ssh_key_type_name(type) || stanza.args.empty()) {
    return std::optional<AgeFileKey>();
  }
  if (pub && stanza.args[0] != ssh_key_tag(*pub)) return std::optional<AgeFileKey>();
  for (;;) {
    std::optional<cc::SecretBytes> passphrase = source_ ? source_->request() : std::nullopt;
    if (!passphrase) {
      // Not an error, so other identities still get their turn. IdentityCache::decrypt reads the
      // flag to explain a failure.
      passphrase_missing_ = true;
      return std::optional<AgeFileKey>();
    }
    auto key = file_.open(passphrase->view());
    if (key.ok()) {
      opened_ = TRY(SshIdentity::from_key(std::move(*key)));
      return opened_->unwrap(stanza);
    }
    core::Error why = std::move(key).error().context("cannot open the SSH identity " + name_);
    // An error from the source ends the loop and none asks again. The default rejected returns the
    // reason, so one wrong passphrase is final.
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
  // An unprotected key opens with an empty passphrase, and the source is dropped without being
  // asked.
  SshIdentity id = TRY(SshIdentity::from_key(TRY(file.open({}))));
  return std::unique_ptr<AgeIdentity>(new SshIdentity(std::move(id)));
}

}  // namespace txq::crypto
