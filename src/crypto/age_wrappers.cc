#include "crypto/age_wrappers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "platform/files.h"

namespace txq::crypto {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

const std::string_view kRsaRefusal =
    "RSA SSH keys are not accepted (the underlying rsa library has an unfixed timing "
    "side-channel, RUSTSEC-2023-0071); generate an ed25519 key with `ssh-keygen -t ed25519` and "
    "use that instead";

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_rsa_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text.starts_with("ssh-rsa");
}

// An error's message with its causes, for the places that quote a failure after a colon.
std::string describe(const core::Error& e) {
  std::string out;
  for (const auto& layer : e.layers()) {
    if (!out.empty()) out += ": ";
    out += layer.message;
  }
  return out;
}

// The whole of an opened file, in memory that is wiped after use.
core::Result<cc::SecretBytes> read_all(int fd, const std::string& path) {
  cc::SecretBytes data;
  std::size_t size = 0;
  cc::SecretBytes buf(4096);
  while (true) {
    if (size == buf.size()) {
      if (size >= (std::size_t{1} << 24)) return core::Error("the file " + path + " is too large");
      cc::SecretBytes bigger(size * 2);
      std::copy(buf.begin(), buf.end(), bigger.data());
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return core::Error::from_errno(errno, "failed to read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return cc::SecretBytes(cc::ByteView(buf.data(), size));
}

// One recipient text as the age facility's recipient.
core::Result<std::unique_ptr<AgeRecipient>> parse_recipient(const std::string& text) {
  if (text.size() >= 4 && std::string_view(text).substr(0, 4) == "age1") {
    auto r = X25519Recipient::parse(text);
    if (!r.ok()) return core::Error("invalid device recipient: " + describe(r.error()));
    return std::unique_ptr<AgeRecipient>(new X25519Recipient(std::move(*r)));
  }
  if (is_rsa_text(text)) return core::Error(std::string(kRsaRefusal));
  auto r = SshEd25519Recipient::parse(text);
  if (!r.ok()) return core::Error("invalid SSH recipient: " + describe(r.error()));
  return std::unique_ptr<AgeRecipient>(new SshEd25519Recipient(std::move(*r)));
}

core::Result<std::string> encrypt_with(const std::vector<const AgeRecipient*>& recipients,
                                       cc::ByteView plaintext) {
  auto file = age_encrypt(recipients, plaintext);
  if (!file.ok()) return core::Error("failed to create age encryptor: " + describe(file.error()));
  return cc::encode(*file);
}

// The identity of one SSH key file: the open failure, or the parse failure, or the identity.
struct LoadedIdentity {
  std::unique_ptr<AgeIdentity> identity;
  std::optional<core::Error> open_error;
  std::optional<core::Error> parse_error;
};

LoadedIdentity load_ssh_identity(const std::string& path,
                                 std::shared_ptr<PassphraseSource> source) {
  LoadedIdentity out;
  auto fd = platform::open_for_read(path);
  if (!fd.ok()) {
    out.open_error = std::move(fd).error();
    return out;
  }
  auto text = read_all(fd->get(), path);
  if (!text.ok()) {
    out.parse_error = std::move(text).error();
    return out;
  }
  auto id = ssh_identity_from_text(text->view().text(), path, std::move(source));
  if (!id.ok()) {
    out.parse_error = std::move(id).error();
    return out;
  }
  out.identity = std::move(*id);
  return out;
}

}  // namespace

std::string ssh_recipient_id(std::string_view key_text) {
  return "ssh-" + cc::blake3_hex(key_text).substr(0, 16);
}

std::string device_recipient_id(std::string_view public_key_text) {
  return "device-" + cc::blake3_hex(public_key_text).substr(0, 16);
}

core::Result<std::string> read_ssh_recipient(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text.ok()) return std::move(text).error().context("failed to read SSH recipient " + path);
  if (!core::json::is_valid_utf8(*text)) {
    return core::Error("the file is not UTF-8 text")
        .context("failed to read SSH recipient " + path);
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (is_rsa_text(line)) return core::Error(std::string(kRsaRefusal));
    return std::string(line);
  }
  return core::Error("SSH recipient " + path + " is empty");
}

core::Result<std::string> age_encrypt_to_recipients(const std::vector<std::string>& recipients,
                                                    cc::ByteView plaintext) {
  std::vector<std::unique_ptr<AgeRecipient>> parsed;
  for (const auto& text : recipients) parsed.push_back(TRY(parse_recipient(text)));
  if (parsed.empty()) return core::Error("at least one recipient is required");
  std::vector<const AgeRecipient*> list;
  for (const auto& r : parsed) list.push_back(r.get());
  return encrypt_with(list, plaintext);
}

core::Result<std::string> age_encrypt_to_recipients(std::string_view recipient,
                                                    cc::ByteView plaintext) {
  return age_encrypt_to_recipients(std::vector<std::string>{std::string(recipient)}, plaintext);
}

core::Result<cc::SecretBytes> age_decrypt_with_identities(
    std::string_view ciphertext, const std::vector<std::string>& identity_paths,
    const X25519Identity* device_identity, const PassphraseSourceFactory& passphrase_sources) {
  cc::Bytes file = TRY(cc::decode(ciphertext));
  std::vector<std::unique_ptr<AgeIdentity>> owned;
  std::vector<AgeIdentity*> identities;
  std::optional<X25519Identity> device;
  if (device_identity != nullptr) {
    device.emplace(*device_identity);
    identities.push_back(&*device);
  }
  std::vector<std::string> problems;
  for (const auto& path : identity_paths) {
    LoadedIdentity loaded =
        load_ssh_identity(path, passphrase_sources ? passphrase_sources(path) : nullptr);
    if (loaded.open_error) {
      problems.push_back("failed to open SSH identity " + path);
    } else if (loaded.parse_error) {
      problems.push_back("failed to parse SSH identity " + path);
    } else {
      identities.push_back(loaded.identity.get());
      owned.push_back(std::move(loaded.identity));
    }
  }
  if (identities.empty()) {
    if (problems.empty()) {
      return core::Error("no device or SSH identities available for encrypted keychain");
    }
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return core::Error("no usable device or SSH identities available for encrypted keychain: " +
                       joined);
  }
  auto header = age_read_header(file);
  if (!header.ok()) {
    return core::Error("failed to parse encrypted keychain: " + describe(header.error()));
  }
  auto key = age_unwrap(*header, file, identities);
  if (!key.ok()) {
    return core::Error("failed to decrypt keychain with available identities: " +
                       describe(key.error()));
  }
  auto plain = age_read_payload(*header, *key, file);
  if (!plain.ok()) return std::move(plain).error().context("failed to read decrypted keychain");
  return plain;
}

core::Result<cc::SecretBytes> age_decrypt_with_identity_passphrase(std::string_view ciphertext,
                                                                   const std::string& identity_path,
                                                                   cc::ByteView passphrase) {
  cc::Bytes file = TRY(cc::decode(ciphertext));
  LoadedIdentity loaded =
      load_ssh_identity(identity_path, std::make_shared<FixedPassphraseCallbacks>(passphrase));
  if (loaded.open_error) {
    return std::move(*loaded.open_error).context("failed to open SSH identity " + identity_path);
  }
  if (loaded.parse_error) {
    return std::move(*loaded.parse_error).context("failed to parse SSH identity " + identity_path);
  }
  auto header = age_read_header(file);
  if (!header.ok()) {
    return core::Error("failed to parse encrypted keychain: " + describe(header.error()));
  }
  auto key = age_unwrap(*header, file, {loaded.identity.get()});
  if (!key.ok()) {
    return core::Error("failed to decrypt with this identity and passphrase: " +
                       describe(key.error()));
  }
  auto plain = age_read_payload(*header, *key, file);
  if (!plain.ok()) return std::move(plain).error().context("failed to read decrypted payload");
  return plain;
}

core::Result<std::string> age_encrypt_with_passphrase(cc::ByteView passphrase,
                                                      cc::ByteView plaintext) {
  ScryptRecipient recipient(passphrase);
  return encrypt_with({&recipient}, plaintext);
}

core::Result<cc::SecretBytes> age_decrypt_with_passphrase(cc::ByteView passphrase,
                                                          std::string_view ciphertext) {
  cc::Bytes file = TRY(cc::decode(ciphertext));
  auto header = age_read_header(file);
  if (!header.ok()) {
    return core::Error("failed to parse encrypted backup: " + describe(header.error()));
  }
  ScryptIdentity identity(passphrase);
  auto key = age_unwrap(*header, file, {&identity});
  if (!key.ok()) {
    return core::Error("failed to decrypt backup with this passphrase: " + describe(key.error()));
  }
  auto plain = age_read_payload(*header, *key, file);
  if (!plain.ok()) return std::move(plain).error().context("failed to read decrypted backup");
  return plain;
}

}  // namespace txq::crypto
