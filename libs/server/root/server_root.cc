#include "server/root/server_root.h"

#include <algorithm>
#include <limits>

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/files.h"

namespace tessal_server {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;

namespace {

constexpr std::string_view kNoAuthz =
    "refusing to serve: no authz.json in the server root. Push and read authorization are "
    "undecided. Write authz.json gating who may push/read, or acknowledge an open remote "
    "deliberately with '{\"open\": true}'.";
constexpr std::string_view kAuthzGatesNothing =
    "refusing to serve: authz.json gates nothing. An empty policy means every authenticated "
    "pusher may push and anyone the transport admits may read. If that is intended, say so with "
    "'{\"open\": true}'; otherwise add push/read entries.";
constexpr std::string_view kNoQuota =
    "refusing to serve: no quota.json in the server root. Disk use is unbounded. Write quota.json "
    "with max_repo_bytes/max_realm_bytes, or acknowledge an unbounded remote deliberately with "
    "'{\"unlimited\": true}'.";
constexpr std::string_view kQuotaSetsNoLimit =
    "refusing to serve: quota.json sets no limit. Disk use is unbounded. If that is intended, say "
    "so with '{\"unlimited\": true}'; otherwise set max_repo_bytes/max_realm_bytes.";

// Reads identity.json's text, taken over into a wiping buffer.
Result<crypto::SigningKey> parse_identity(std::string&& read) {
  const crypto::SecretString text(std::move(read));
  auto parsed = json::from_str<ServerIdentity>(text.view());
  if (!parsed.ok()) return std::move(parsed).error();
  return crypto::signing_key_from_b64(parsed->signing_key);
}

}  // namespace

bool ClaimOwners::contains(std::string_view repo_id) const {
  if (const auto* one = std::get_if<std::string>(this)) return *one == repo_id;
  const auto& list = std::get<std::vector<std::string>>(*this);
  return std::find(list.begin(), list.end(), repo_id) != list.end();
}

Status write_private_file(const fs::path& path, std::string_view bytes, const RootFiles& files) {
  return files.write(path, bytes, WriteOptions{0600, false, true, false});
}

// ---- Identity -----------------------------------------------------------------------------------

Result<crypto::SigningKey> ServerRoot::identity() const {
  fs::path path = file("identity.json");
  auto text = files_->read(path);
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
  return create_identity();
}

// The identity is written whole to a private temporary file and flushed, then linked to its name,
// which fails when the name exists: a crash leaves either no identity or a complete one, and of
// two processes creating it at once one wins and the other takes the winner's key.
Result<crypto::SigningKey> ServerRoot::create_identity() const {
  fs::path path = file("identity.json");
  TRY(files_->create_dirs(root_));
  TRY(files_->set_mode(root_, 0700));
  crypto::SigningKey key = crypto::new_signing_key();
  ServerIdentity stored{
      crypto::encode_secret(crypto::ByteView(key.seed().data(), key.seed().size())),
      crypto::encode(key.verifying_key().bytes())};
  const crypto::SecretString text(TRY(json::to_pretty(stored)));

  fs::path tmp = TRY(txq::platform::temp_sibling(path));
  Status written = files_->write(tmp, text, WriteOptions{0600, true, true, true});
  if (!written.ok()) {
    (void)files_->remove(tmp);
    return std::move(written).error().context("failed to create the server identity");
  }
  Status linked = files_->link(tmp, path);
  (void)files_->remove(tmp);
  if (!linked.ok()) {
    if (linked.error().os_errno() != EEXIST) {
      return std::move(linked).error().context("failed to create the server identity");
    }
    // Another process created it first: its key is the server's key.
    auto theirs = files_->read(path);
    if (!theirs.ok()) return std::move(theirs).error();
    return parse_identity(std::move(theirs).value())
        .context("invalid server identity " + path.native());
  }
  TRY(files_->sync_dir(root_));
  return key;
}

// ---- Operator files -----------------------------------------------------------------------------

Result<std::optional<std::string>> ServerRoot::read_optional(const fs::path& path) const {
  auto text = files_->read(path);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (is_not_found(text.error())) return std::optional<std::string>();
  return std::move(text).error();
}

Result<std::optional<Authz>> ServerRoot::authz() const {
  auto text = TRY(read_optional(file("authz.json")));
  if (!text) return std::optional<Authz>();
  return std::optional<Authz>(TRY(json::from_str<Authz>(*text)));
}

Result<std::optional<Quota>> ServerRoot::quota() const {
  auto text = TRY(read_optional(file("quota.json")));
  if (!text) return std::optional<Quota>();
  // Limits are named, never positional: the array form of a struct is not accepted here.
  json::Cursor c(*text);
  if (c.parse_whitespace() == '[') {
    c.eat();
    c.custom(json::msg_invalid_type(json::Unexpected::Kind::Seq, "struct Quota"));
    c.fix_position();
    return c.to_error();
  }
  return std::optional<Quota>(TRY(json::from_str<Quota>(*text)));
}

bool ServerRoot::wellknown_enabled() const {
  auto text = files_->read(file("wellknown.json"));
  if (!text.ok()) return false;
  auto config = json::from_str<WellKnownConfig>(*text);
  return config.ok() && config->enabled;
}

Result<bool> ServerRoot::read_gating_active() const {
  auto a = TRY(authz());
  return a.has_value() && !a->read.empty();
}

Status ServerRoot::require_serving_posture() const {
  auto a = TRY(authz());
  if (!a) return Error(std::string(kNoAuthz));
  if (!a->open && a->push.empty() && a->read.empty()) return Error(std::string(kAuthzGatesNothing));
  auto q = TRY(quota());
  if (!q) return Error(std::string(kNoQuota));
  bool any_limit = q->max_repo_bytes.has_value() || q->max_realm_bytes.has_value();
  for (const auto& [repo, limits] : q->repos) {
    any_limit =
        any_limit || limits.max_repo_bytes.has_value() || limits.max_realm_bytes.has_value();
  }
  if (!q->unlimited && !any_limit) return Error(std::string(kQuotaSetsNoLimit));
  return {};
}

// ---- Paths --------------------------------------------------------------------------------------

bool ServerRoot::repo_exists(std::string_view repo_id) const {
  auto info = files_->stat(repo_dir(repo_id));
  return info.ok() && info->has_value() && (*info)->is_dir();
}

fs::path ServerRoot::repo_dir(std::string_view repo_id) const {
  return root_ / "repos" / fs::path(repo_id);
}

fs::path ServerRoot::realms_dir(std::string_view repo_id) const {
  return repo_dir(repo_id) / "realms";
}

fs::path ServerRoot::realm_dir(std::string_view repo_id, std::string_view realm_id) const {
  return realms_dir(repo_id) / fs::path(realm_id);
}

fs::path ServerRoot::realm_segment_path(std::string_view repo_id, std::string_view realm_id) const {
  return realm_dir(repo_id, realm_id) / "segment.txqs";
}

fs::path ServerRoot::realm_index_path(std::string_view repo_id, std::string_view realm_id) const {
  return realm_dir(repo_id, realm_id) / fs::path(kRealmIndexFile);
}

fs::path ServerRoot::pending_commit_path(std::string_view repo_id) const {
  return repo_dir(repo_id) / "pending-commit.json";
}

}  // namespace tessal_server
