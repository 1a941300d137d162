/*
 * Encrypts to recipient texts or a passphrase and decrypts with key files, a device identity or a
 * passphrase, carrying age containers as base64 text. Decryption runs in a fixed order: decode the
 * text, read the header, unwrap the file key, open the payload, with a message of its own for a
 * failure at the later stages. IdentityCache keeps parsed key files by path under one mutex, so a
 * protected key opened once serves later calls. Recipient ids hash the exact key text, whereas
 * recipient comparison looks at the parsed key.
 */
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

// Shared by encryption and by the reading of recipient files, so the user gets the same advice at
// either point.
const std::string_view kRsaRefusal =
    "RSA SSH keys are not accepted (the underlying rsa library has an unfixed timing "
    "side-channel, RUSTSEC-2023-0071); generate an ed25519 key with `ssh-keygen -t ed25519` and "
    "use that instead";

namespace {

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and accepts negative
// char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, which must outlive it. Text made of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Looks at the start of the text alone, so even a damaged ssh-rsa line gets the refusal and its
// advice instead of a parse error.
bool is_rsa_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text.starts_with("ssh-rsa");
}

// An error's message with its causes, for the places that quote a failure after a colon.
std::string describe(const core::Error& e) {
  std::string out;
  for (const auto& layer : e.layers()) {
    // Layers "a" and "b" become "a: b", with no separator before the first.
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
      // The buffer doubles from 4096 bytes, and twelve doublings reach 2^24 = 16777216. A full
      // buffer of that size is refused before the next read, so a file of exactly 16 MiB is
      // already too large.
      if (size >= (std::size_t{1} << 24)) return core::Error("the file " + path + " is too large");
      // Growing by hand into a second SecretBytes keeps the key text out of ordinary memory.
      cc::SecretBytes bigger(size * 2);
      std::copy(buf.begin(), buf.end(), bigger.data());
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return core::Error::from_errno(errno, "failed to read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // Returns just the filled part; the rest of the buffer holds no file data.
  return cc::SecretBytes(cc::ByteView(buf.data(), size));
}

// One recipient text as the age facility's recipient.
core::Result<std::unique_ptr<AgeRecipient>> parse_recipient(const std::string& text) {
  // The prefix picks the parser: "age1" means X25519, anything else is treated as an SSH key line.
  if (text.size() >= 4 && std::string_view(text).substr(0, 4) == "age1") {
    auto r = X25519Recipient::parse(text);
    if (!r.ok()) return core::Error("invalid device recipient: " + describe(r.error()));
    return std::unique_ptr<AgeRecipient>(new X25519Recipient(std::move(*r)));
  }
  // Tested before the SSH parser, whose own error for an RSA key would not tell the user what to
  // do instead.
  if (is_rsa_text(text)) return core::Error(std::string(kRsaRefusal));
  auto r = SshEd25519Recipient::parse(text);
  if (!r.ok()) return core::Error("invalid SSH recipient: " + describe(r.error()));
  return std::unique_ptr<AgeRecipient>(new SshEd25519Recipient(std::move(*r)));
}

// The shared last step of both kinds of encryption. The pointers are borrowed, so the caller keeps
// the recipients alive during the call.
core::Result<std::string> encrypt_with(const std::vector<const AgeRecipient*>& recipients,
                                       cc::ByteView plaintext) {
  auto file = age_encrypt(recipients, plaintext);
  if (!file.ok()) return core::Error("failed to create age encryptor: " + describe(file.error()));
  return cc::encode(*file);
}

}  // namespace

// Sixteen hex digits are the first 8 bytes of the hash. The text is not trimmed or parsed, so
// another comment or a trailing newline gives another id.
std::string ssh_recipient_id(std::string_view key_text) {
  return "ssh-" + cc::blake3_hex(key_text).substr(0, 16);
}

std::string device_recipient_id(std::string_view public_key_text) {
  return "device-" + cc::blake3_hex(public_key_text).substr(0, 16);
}

// Reduces a text to its kind and raw key bytes, dropping blanks and comments. A text that does not
// parse gives none instead of an error.
std::optional<RecipientKey> recipient_key(std::string_view text) {
  text = trim(text);
  if (text.starts_with("age1")) {
    auto parsed = X25519Recipient::parse(text);
    if (!parsed.ok()) return std::nullopt;
    const auto& key = parsed->public_key();
    // The kind is stored with the bytes, so keys of different kinds are told apart even if their
    // bytes were equal.
    return RecipientKey{"x25519", cc::Bytes(key.begin(), key.end())};
  }
  auto parsed = parse_ssh_public_key_line(text);
  if (!parsed.ok()) return std::nullopt;
  return recipient_key(*parsed);
}

RecipientKey recipient_key(const SshPublicKey& key) {
  return RecipientKey{std::string(ssh_key_type_name(key.type)), key.wire};
}

bool same_recipient_key(std::string_view a, std::string_view b) {
  // Equal texts match even when neither parses. Otherwise both must parse: two lines with the same
  // key and different comments match, two different unreadable texts do not.
  if (a == b) return true;
  std::optional<RecipientKey> ka = recipient_key(a);
  return ka && ka == recipient_key(b);
}

core::Result<std::string> read_ssh_recipient(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text.ok()) return std::move(text).error().context("failed to read SSH recipient " + path);
  if (!core::json::is_valid_utf8(*text)) {
    return core::Error("the file is not UTF-8 text")
        .context("failed to read SSH recipient " + path);
  }
  // Takes the first line that is neither blank nor a comment and ignores what follows. From "#
  // laptop", an empty line and " ssh-ed25519 AAAA me" it returns "ssh-ed25519 AAAA me".
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. npos + 1 would wrap to 0 and yield the same rest again, so
    // the loop would not end; the rest is emptied instead.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (is_rsa_text(line)) return core::Error(std::string(kRsaRefusal));
    // The line is returned without being parsed as a key, so a malformed one shows up when it is
    // used.
    return std::string(line);
  }
  return core::Error("SSH recipient " + path + " is empty");
}

core::Result<std::string> age_encrypt_to_recipients(const std::vector<std::string>& recipients,
                                                    cc::ByteView plaintext) {
  std::vector<std::unique_ptr<AgeRecipient>> parsed;
  // One bad recipient fails the call before anything is encrypted, so no file is made for a part
  // of the list.
  for (const auto& text : recipients) parsed.push_back(TRY(parse_recipient(text)));
  if (parsed.empty()) return core::Error("at least one recipient is required");
  // The encryptor takes plain pointers, while parsed keeps ownership until the call returns.
  std::vector<const AgeRecipient*> list;
  for (const auto& r : parsed) list.push_back(r.get());
  return encrypt_with(list, plaintext);
}

core::Result<std::string> age_encrypt_to_recipients(std::string_view recipient,
                                                    cc::ByteView plaintext) {
  return age_encrypt_to_recipients(std::vector<std::string>{std::string(recipient)}, plaintext);
}

// One identity file as the cache keeps it.
struct IdentityCache::Loaded {
  std::unique_ptr<AgeIdentity> identity;
  EncryptedSshIdentity* encrypted = nullptr;  // `identity` itself, when its key is protected
  // Kept apart from the identity, because the parsed file is moved away and the key must be
  // readable without a passphrase.
  std::optional<SshPublicKey> public_key;
};

// The factory may be empty; load then gives protected keys no source, and they count as having no
// passphrase.
IdentityCache::IdentityCache(PassphraseSourceFactory sources) : sources_(std::move(sources)) {}
// Defined here because destroying the cached entries needs the full definition of Loaded.
IdentityCache::~IdentityCache() = default;

// Files that cannot be read are not kept: they are read again on the next call.
IdentityCache::Loaded* IdentityCache::load(const std::string& path, std::string* problem) {
  // The callers hold mutex_, which guards this map. A path found here is not read again, so a key
  // file changed on disk goes unnoticed by this cache.
  if (auto it = loaded_.find(path); it != loaded_.end()) return it->second.get();
  auto fd = platform::open_for_read(path);
  if (!fd.ok()) {
    *problem = "failed to open SSH identity " + path;
    return nullptr;
  }
  *problem = "failed to parse SSH identity " + path;
  // The message set just above covers the failures from here on: reading, parsing and opening the
  // key. It is cleared once the entry is ready.
  auto text = read_all(fd->get(), path);
  if (!text.ok()) return nullptr;
  auto file = SshKeyFile::parse(text->view().text());
  if (!file.ok()) return nullptr;
  auto loaded = std::make_unique<Loaded>();
  // Must come before the file is moved into an identity below.
  loaded->public_key = file->public_key();
  std::shared_ptr<PassphraseSource> source = sources_ ? sources_(path) : nullptr;
  if (file->encrypted()) {
    // Built directly and not through ssh_identity_from_file, because the cache needs the concrete
    // type to ask about a missing passphrase. The plain pointer is taken before ownership moves to
    // the base type.
    auto encrypted = std::make_unique<EncryptedSshIdentity>(std::move(*file), path, source);
    loaded->encrypted = encrypted.get();
    loaded->identity = std::move(encrypted);
  } else {
    auto id = ssh_identity_from_file(std::move(*file), path, source);
    if (!id.ok()) return nullptr;
    loaded->identity = std::move(*id);
  }
  problem->clear();
  // Entries are held by pointer, so the address returned stays valid when the map grows.
  return loaded_.emplace(path, std::move(loaded)).first->second.get();
}

std::optional<RecipientKey> IdentityCache::public_key(const std::string& identity_path) {
  std::lock_guard guard(mutex_);
  std::string problem;
  Loaded* loaded = load(identity_path, &problem);
  // None covers both an unreadable file and a protected one that does not show its public key. No
  // passphrase is asked for here.
  if (loaded == nullptr || !loaded->public_key) return std::nullopt;
  return recipient_key(*loaded->public_key);
}

core::Result<IdentityCache::Opened> IdentityCache::decrypt(
    std::string_view ciphertext, const std::vector<std::string>& identity_paths,
    const X25519Identity* device_identity) {
  // Decoded before the lock is taken, so bad base64 neither waits for other calls nor loads a key.
  cc::Bytes file = TRY(cc::decode(ciphertext));
  // Held to the end, even while a passphrase is asked for, because unwrapping changes the cached
  // identities.
  std::lock_guard guard(mutex_);
  // Each identity in the order offered, noting whether it was the one that opened a stanza.
  struct Tracked : AgeIdentity {
    AgeIdentity* inner = nullptr;
    const std::string* path = nullptr;  // none for the device identity
    bool opened = false;
    core::Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) override {
      auto key = inner->unwrap(stanza);
      // Having no match is also an ok result, so the value is checked too; otherwise a key that
      // merely passed over a stanza would count as the one that opened the file.
      if (key.ok() && key->has_value()) opened = true;
      return key;
    }
  };
  std::vector<Tracked> tracked;
  tracked.reserve(identity_paths.size() + 1);
  std::optional<X25519Identity> device;
  if (device_identity != nullptr) {
    // A copy, since the caller's identity is const and unwrap is not a const method.
    device.emplace(*device_identity);
    tracked.emplace_back().inner = &*device;
  }
  std::vector<std::string> problems;
  std::vector<EncryptedSshIdentity*> protected_keys;
  for (const auto& path : identity_paths) {
    std::string problem;
    Loaded* loaded = load(path, &problem);
    if (loaded == nullptr) {
      // An unusable file does not stop the others. Its problem is reported just when no identity
      // at all is left.
      problems.push_back(std::move(problem));
      continue;
    }
    if (loaded->encrypted != nullptr) {
      // The flag outlives a call because the identity is cached. Uncleared, it could blame this
      // key for a later file that does not name it.
      loaded->encrypted->forget_missing_passphrase();
      protected_keys.push_back(loaded->encrypted);
    }
    Tracked& t = tracked.emplace_back();
    t.inner = loaded->identity.get();
    // Points into the caller's list, which stays in place during the call.
    t.path = &path;
  }
  if (tracked.empty()) {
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
  std::vector<AgeIdentity*> identities;
  for (Tracked& t : tracked) identities.push_back(&t);
  AgeFault fault = AgeFault::kNone;
  auto key = age_unwrap(*header, file, identities, &fault);
  if (!key.ok()) {
    std::string why = describe(key.error());
    // A protected key that was a recipient but got no passphrase is the likely reason.
    for (const EncryptedSshIdentity* id : protected_keys) {
      // The advice replaces the message only when no identity matched, and names the first key in
      // the offered order that lacked a passphrase. With another fault the original cause stays.
      if (fault != AgeFault::kNoMatch || !id->passphrase_missing()) continue;
      why = "the SSH key " + id->name() +
            " is a recipient but is protected by a passphrase, and none was given: set "
            "TXQ_KEYCHAIN_PASSPHRASE, run the command on a terminal to be asked, or store it "
            "with `txq keychain remember --identity " +
            id->name() + "`";
      break;
    }
    return core::Error("failed to decrypt keychain with available identities: " + why);
  }
  auto plain = age_read_payload(*header, *key, file);
  if (!plain.ok()) return std::move(plain).error().context("failed to read decrypted keychain");
  Opened opened{std::move(plain).value(), std::nullopt};
  // Finds the identity that opened the file. If it was the device identity, ssh_path stays empty;
  // if it was a key file, it holds that path.
  for (const Tracked& t : tracked) {
    if (!t.opened) continue;
    if (t.path != nullptr) opened.ssh_path = *t.path;
    break;
  }
  return opened;
}

core::Result<cc::SecretBytes> age_decrypt_with_identities(
    std::string_view ciphertext, const std::vector<std::string>& identity_paths,
    const X25519Identity* device_identity, const PassphraseSourceFactory& passphrase_sources) {
  // The cache lives for this call alone, so a protected key asks again next time.
  IdentityCache cache(passphrase_sources);
  IdentityCache::Opened opened = TRY(cache.decrypt(ciphertext, identity_paths, device_identity));
  return std::move(opened.plaintext);
}

core::Result<cc::SecretBytes> age_decrypt_with_identity_passphrase(std::string_view ciphertext,
                                                                   const std::string& identity_path,
                                                                   cc::ByteView passphrase) {
  cc::Bytes file = TRY(cc::decode(ciphertext));
  auto fd = platform::open_for_read(identity_path);
  if (!fd.ok())
    return std::move(fd).error().context("failed to open SSH identity " + identity_path);
  // The lambda confines the early returns of TRY, so a failed read and a failed parse both get the
  // context added below.
  auto identity = [&]() -> core::Result<std::unique_ptr<AgeIdentity>> {
    cc::SecretBytes text = TRY(read_all(fd->get(), identity_path));
    // The source answers once, and its default rejected ends the attempt, so a wrong passphrase
    // fails without a second try. An unprotected key does not consult it.
    return ssh_identity_from_text(text.view().text(), identity_path,
                                  std::make_shared<FixedPassphraseCallbacks>(passphrase));
  }();
  if (!identity.ok()) {
    return std::move(identity).error().context("failed to parse SSH identity " + identity_path);
  }
  auto header = age_read_header(file);
  if (!header.ok()) {
    return core::Error("failed to parse encrypted keychain: " + describe(header.error()));
  }
  auto key = age_unwrap(*header, file, {identity->get()});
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
  // In age v1 a passphrase must be the sole recipient of a file, so none can be added here.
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
  // Made after the header is read, so a damaged file is reported as such and not as a wrong
  // passphrase.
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
