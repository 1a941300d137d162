#include "server/root/identity.h"

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/files.h"
#include "server/root/layout.h"

namespace tessal_server {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;

namespace {

// Reads identity.json's text, taken over into a wiping buffer.
Result<crypto::SigningKey> parse_identity(std::string&& read) {
  const crypto::SecretString text(std::move(read));
  auto parsed = json::from_str<ServerIdentity>(text.view());
  if (!parsed.ok()) return std::move(parsed).error();
  return crypto::signing_key_from_b64(parsed->signing_key);
}

// The identity is written whole to a private temporary file and flushed, then linked to its name,
// which fails when the name exists: a crash leaves either no identity or a complete one, and of
// two processes creating it at once one wins and the other takes the winner's key.
Result<crypto::SigningKey> create_identity(const ServerRoot& root) {
  const RootFiles& files = root.files();
  fs::path path = root.root_file(kIdentityFileName);
  TRY(files.create_dirs(root.root()));
  TRY(files.set_mode(root.root(), 0700));
  crypto::SigningKey key = crypto::new_signing_key();
  ServerIdentity stored{
      crypto::encode_secret(crypto::ByteView(key.seed().data(), key.seed().size())),
      crypto::encode(key.verifying_key().bytes())};
  const crypto::SecretString text(TRY(json::to_pretty(stored)));

  fs::path tmp = TRY(txq::platform::temp_sibling(path));
  Status written = files.write(tmp, text, WriteOptions{0600, true, true, true});
  if (!written.ok()) {
    (void)files.remove(tmp);
    return std::move(written).error().context("failed to create the server identity");
  }
  Status linked = files.link(tmp, path);
  (void)files.remove(tmp);
  if (!linked.ok()) {
    if (linked.error().os_errno() != EEXIST) {
      return std::move(linked).error().context("failed to create the server identity");
    }
    // Another process created it first: its key is the server's key.
    auto theirs = files.read(path);
    if (!theirs.ok()) return std::move(theirs).error();
    return parse_identity(std::move(theirs).value())
        .context("invalid server identity " + path.native());
  }
  TRY(files.sync_dir(root.root()));
  return key;
}

}  // namespace

Status write_private_file(const fs::path& path, std::string_view bytes, const RootFiles& files) {
  return files.write(path, bytes, WriteOptions{0600, false, true, false});
}

Result<crypto::SigningKey> server_identity(const ServerRoot& root) {
  fs::path path = root.root_file(kIdentityFileName);
  auto text = root.files().read(path);
  if (text.ok()) {
    return parse_identity(std::move(text).value())
        .context("invalid server identity " + path.native());
  }
  if (!is_not_found(text.error())) {
    // Replacing a key that merely cannot be read would lock out every client that pinned it.
    return std::move(text).error().context(
        "cannot read the server identity " + path.native() +
        "; fix its permissions (the server never replaces an existing identity)");
  }
  return create_identity(root);
}

std::optional<std::string> published_verify_key(const RootView& root) {
  auto text = root.files().read(root.root_file(kIdentityFileName));
  if (!text.ok()) return std::nullopt;
  auto identity = json::from_str<ServerIdentity>(*text);
  if (!identity.ok()) return std::nullopt;
  return std::move(identity->verify_key);
}

bool wellknown_enabled(const RootView& root) {
  auto text = root.files().read(root.root_file(kWellknownFileName));
  if (!text.ok()) return false;
  auto config = json::from_str<WellKnownConfig>(*text);
  return config.ok() && config->enabled;
}

}  // namespace tessal_server
