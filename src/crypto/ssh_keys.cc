#include "crypto/ssh_keys.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "crypto/bcrypt_pbkdf.h"

namespace txq::crypto {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRsa = "ssh-rsa";
constexpr std::string_view kIncorrectPassphrase = "incorrect passphrase for the SSH private key";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A reader of the SSH wire encoding (RFC 4251: uint32, string, mpint).
class WireReader {
 public:
  explicit WireReader(cc::ByteView data) : data_(data) {}
  bool done() const { return at_ == data_.size(); }
  std::size_t at() const { return at_; }

  core::Result<std::uint32_t> u32() {
    if (data_.size() - at_ < 4) return core::Error("the key data ends early");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[at_++];
    return v;
  }
  core::Result<cc::ByteView> string() {
    std::uint32_t n = TRY(u32());
    if (data_.size() - at_ < n) return core::Error("the key data ends early");
    cc::ByteView out(data_.data() + at_, n);
    at_ += n;
    return out;
  }
  // A non-negative mpint, as its magnitude without leading zeros.
  core::Result<cc::ByteView> mpint() {
    cc::ByteView v = TRY(string());
    if (!v.empty() && (v[0] & 0x80) != 0) return core::Error("the key holds a negative integer");
    std::size_t skip = 0;
    while (skip < v.size() && v[skip] == 0) ++skip;
    return cc::ByteView(v.data() + skip, v.size() - skip);
  }
  core::Result<cc::ByteView> bytes(std::size_t n) {
    if (data_.size() - at_ < n) return core::Error("the key data ends early");
    cc::ByteView out(data_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  cc::ByteView data_;
  std::size_t at_ = 0;
};

void put_u32(cc::Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_string(cc::Bytes& out, cc::ByteView s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_mpint(cc::Bytes& out, cc::ByteView magnitude) {
  cc::Bytes v;
  if (!magnitude.empty() && (magnitude[0] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), magnitude.begin(), magnitude.end());
  put_string(out, v);
}

bool equal(cc::ByteView a, std::string_view b) { return a.text() == b; }

// Padded standard base64, as OpenSSH writes it.
core::Result<cc::Bytes> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return core::Error("the base64 text is not padded to whole groups");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return cc::decode(text.substr(0, text.size() - pad));
}

SshPublicKey ed25519_public(cc::ByteView key) {
  SshPublicKey out;
  out.type = SshKeyType::kEd25519;
  std::copy(key.begin(), key.end(), out.ed25519.begin());
  put_string(out.wire, kEd25519);
  put_string(out.wire, key);
  return out;
}

SshPublicKey rsa_public(cc::ByteView n, cc::ByteView e) {
  SshPublicKey out;
  out.type = SshKeyType::kRsa;
  out.rsa_n.assign(n.begin(), n.end());
  out.rsa_e.assign(e.begin(), e.end());
  put_string(out.wire, kRsa);
  put_mpint(out.wire, e);
  put_mpint(out.wire, n);
  return out;
}

core::Result<SshPublicKey> read_public(WireReader& r) {
  cc::ByteView type = TRY(r.string());
  if (equal(type, kEd25519)) {
    cc::ByteView key = TRY(r.string());
    if (key.size() != 32) return core::Error("the Ed25519 public key is not 32 bytes long");
    return ed25519_public(key);
  }
  if (equal(type, kRsa)) {
    cc::ByteView e = TRY(r.mpint());
    cc::ByteView n = TRY(r.mpint());
    if (n.size() < 128) return core::Error("the RSA key is shorter than 1024 bits");
    // Larger keys only cost time: a hostile key file could make every decryption slow.
    if (n.size() > 2048) return core::Error("the RSA key is longer than 16384 bits");
    if (e.empty()) return core::Error("the RSA public exponent is zero");
    return rsa_public(n, e);
  }
  return core::Error("unsupported SSH key type \"" + std::string(type.text()) +
                     "\" (only ssh-ed25519 and ssh-rsa are supported)");
}

struct CipherInfo {
  std::string_view name;
  std::size_t iv_length;
  bool gcm;
};
constexpr CipherInfo kCiphers[] = {
    {"aes256-ctr", 16, false},
    {"aes256-cbc", 16, false},
    {"aes256-gcm@openssh.com", 12, true},
};

core::Result<SshPrivateKey> read_private_section(cc::ByteView plain, const SshPublicKey& outer,
                                                 bool encrypted) {
  WireReader r(plain);
  std::uint32_t check1 = TRY(r.u32());
  std::uint32_t check2 = TRY(r.u32());
  if (check1 != check2) {
    if (encrypted) return core::Error(std::string(kIncorrectPassphrase));
    return core::Error("the private key's check numbers differ (the file is damaged)");
  }
  SshPrivateKey key;
  cc::ByteView type = TRY(r.string());
  if (equal(type, kEd25519)) {
    cc::ByteView pub = TRY(r.string());
    cc::ByteView secret = TRY(r.string());
    if (pub.size() != 32 || secret.size() != 64 ||
        !std::equal(pub.begin(), pub.end(), secret.begin() + 32)) {
      return core::Error("the Ed25519 private key is malformed");
    }
    key.public_key = ed25519_public(pub);
    key.ed25519_seed = cc::SecretArray<32>(std::span<const std::uint8_t, 32>(secret.data(), 32));
    if (cc::ed25519_public_from_seed(key.ed25519_seed) != key.public_key.ed25519) {
      return core::Error("the Ed25519 private key does not match its public key");
    }
  } else if (equal(type, kRsa)) {
    cc::ByteView n = TRY(r.mpint());
    cc::ByteView e = TRY(r.mpint());
    cc::ByteView d = TRY(r.mpint());
    TRY(r.mpint());  // iqmp, recomputed from p and q
    cc::ByteView p = TRY(r.mpint());
    cc::ByteView q = TRY(r.mpint());
    key.public_key = rsa_public(n, e);
    key.rsa.n.assign(n.begin(), n.end());
    key.rsa.e.assign(e.begin(), e.end());
    key.rsa.d = cc::SecretBytes(d);
    key.rsa.p = cc::SecretBytes(p);
    key.rsa.q = cc::SecretBytes(q);
  } else {
    return core::Error("unsupported SSH key type \"" + std::string(type.text()) + "\"");
  }
  TRY(r.string());  // comment
  // Padding: 1, 2, 3, ... up to the cipher's block size.
  for (std::uint8_t expect = 1; !r.done(); ++expect) {
    if (TRY(r.bytes(1))[0] != expect) return core::Error("the private key's padding is malformed");
  }
  if (key.public_key.wire != outer.wire) {
    return core::Error("the private key does not match the file's public key");
  }
  return key;
}

}  // namespace

std::string_view ssh_key_type_name(SshKeyType type) {
  return type == SshKeyType::kEd25519 ? kEd25519 : kRsa;
}

core::Result<SshPublicKey> parse_ssh_public_key_wire(cc::ByteView wire) {
  WireReader r(wire);
  SshPublicKey key = TRY(read_public(r));
  if (!r.done()) return core::Error("the public key has trailing data");
  return key;
}

core::Result<SshPublicKey> parse_ssh_public_key_line(std::string_view line) {
  std::size_t at = 0;
  auto field = [&]() {
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    return line.substr(start, at - start);
  };
  std::string_view type = field();
  std::string_view blob = field();
  if (type.empty()) return core::Error("the public-key line is empty");
  if (blob.empty()) return core::Error("the public-key line has no key after its type");
  if (type != kEd25519 && type != kRsa) {
    return core::Error("unsupported SSH key type \"" + std::string(type) +
                       "\" (only ssh-ed25519 and ssh-rsa are supported)");
  }
  cc::Bytes wire = TRY_CTX("the public key's base64 text is invalid", decode_padded(blob));
  SshPublicKey key = TRY(parse_ssh_public_key_wire(wire));
  if (ssh_key_type_name(key.type) != type) {
    return core::Error("the public-key line's type does not match its key");
  }
  return key;
}

core::Result<SshKeyFile> SshKeyFile::parse(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  SshKeyFile file;
  std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) {
    // PEM RSA keys are handed whole to the PEM reader when opened.
    bool pkcs1 = text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos;
    bool pkcs8 = text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos;
    bool pkcs8_enc = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
    if (!pkcs1 && !pkcs8 && !pkcs8_enc) {
      return core::Error("not an OpenSSH or PEM private key");
    }
    file.kind_ = Kind::kPem;
    file.data_ = cc::SecretBytes(cc::ByteView(text));
    file.encrypted_ = pkcs8_enc || (pkcs1 && text.find("ENCRYPTED") != std::string_view::npos);
    if (!file.encrypted_) {
      SshPrivateKey key = TRY(file.open({}));
      file.public_key_ = key.public_key;
    }
    return file;
  }
  std::size_t body = begin + kBegin.size();
  std::size_t end = text.find(kEnd, body);
  if (end == std::string_view::npos) return core::Error("the private key has no end line");
  cc::SecretString b64;
  b64.reserve(end - body);
  for (char c : text.substr(body, end - body)) {
    if (!is_space(c)) b64.push_back(c);
  }
  core::Result<cc::Bytes> decoded = decode_padded(b64);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("the private key's base64 text is invalid");
  }
  file.data_ = cc::SecretBytes(std::move(decoded).value());

  static constexpr char kMagic[] = "openssh-key-v1";  // with its terminating zero byte
  cc::ByteView data = file.data_.view();
  if (data.size() < sizeof kMagic || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    return core::Error("not an openssh-key-v1 private key");
  }
  WireReader r(cc::ByteView(data.data() + sizeof kMagic, data.size() - sizeof kMagic));
  std::string cipher(TRY(r.string()).text());
  std::string kdf(TRY(r.string()).text());
  cc::ByteView kdf_options = TRY(r.string());
  if (TRY(r.u32()) != 1) return core::Error("the private-key file does not hold exactly one key");
  WireReader pub_reader(TRY(r.string()));
  file.public_key_ = TRY(read_public(pub_reader));
  if (!pub_reader.done()) return core::Error("the public key has trailing data");
  cc::ByteView section = TRY(r.string());
  file.section_at_ = static_cast<std::size_t>(section.data() - data.data());
  file.section_size_ = section.size();
  std::size_t block = 8;
  if (cipher == "none") {
    if (kdf != "none" || !kdf_options.empty()) {
      return core::Error("an unencrypted private key names a key derivation");
    }
  } else {
    const CipherInfo* info = nullptr;
    for (const auto& c : kCiphers) {
      if (c.name == cipher) info = &c;
    }
    if (info == nullptr) {
      return core::Error("unsupported private-key cipher \"" + cipher +
                         "\" (aes256-ctr, aes256-cbc and aes256-gcm@openssh.com are supported)");
    }
    if (kdf != "bcrypt") return core::Error("unsupported private-key derivation \"" + kdf + "\"");
    WireReader opts(kdf_options);
    cc::ByteView salt = TRY(opts.string());
    file.salt_.assign(salt.begin(), salt.end());
    file.rounds_ = TRY(opts.u32());
    if (!opts.done()) return core::Error("the key derivation options have trailing data");
    if (file.rounds_ == 0) return core::Error("the key derivation has zero rounds");
    file.encrypted_ = true;
    file.cipher_ = cipher;
    block = 16;
    // The GCM tag follows the private section, outside its length.
    if (info->gcm) {
      file.tag_at_ = sizeof kMagic + r.at();
      TRY(r.bytes(cc::kTagLength));
    }
  }
  if (section.empty() || section.size() % block != 0) {
    return core::Error("the private section is not a whole number of cipher blocks");
  }
  if (!r.done()) return core::Error("the private-key file has trailing data");
  return file;
}

core::Result<SshPrivateKey> SshKeyFile::open(cc::ByteView passphrase) const {
  if (kind_ == Kind::kPem) {
    cc::RsaPrivateKey rsa = TRY(cc::rsa_private_key_from_pem(
        data_.view().text(), encrypted_ ? passphrase : cc::ByteView()));
    SshPrivateKey key;
    key.public_key = rsa_public(rsa.n, rsa.e);
    key.rsa = std::move(rsa);
    if (public_key_ && public_key_->wire != key.public_key.wire) {
      return core::Error("the private key does not match its public key");
    }
    return key;
  }
  cc::ByteView section(data_.data() + section_at_, section_size_);
  if (!encrypted_) return read_private_section(section, *public_key_, false);
  const CipherInfo* info = nullptr;
  for (const auto& c : kCiphers) {
    if (c.name == cipher_) info = &c;
  }
  cc::SecretBytes derived =
      TRY(bcrypt_pbkdf(passphrase, salt_, rounds_, cc::kKeyLength + info->iv_length));
  auto key = std::span<const std::uint8_t, 32>(derived.data(), 32);
  cc::SecretBytes plain;
  if (info->gcm) {
    cc::Bytes sealed(section.begin(), section.end());
    sealed.insert(sealed.end(), data_.data() + tag_at_, data_.data() + tag_at_ + cc::kTagLength);
    auto opened = cc::aes256_gcm_open(
        key, std::span<const std::uint8_t, 12>(derived.data() + 32, 12), {}, sealed);
    if (!opened.ok()) return core::Error(std::string(kIncorrectPassphrase));
    plain = std::move(*opened);
  } else {
    auto iv = std::span<const std::uint8_t, 16>(derived.data() + 32, 16);
    plain = TRY(cipher_ == "aes256-ctr" ? cc::aes256_ctr(key, iv, section)
                                        : cc::aes256_cbc_decrypt(key, iv, section));
  }
  return read_private_section(plain.view(), *public_key_, true);
}

}  // namespace txq::crypto
