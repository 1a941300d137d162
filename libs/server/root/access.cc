// Who may push and read, how much disk a push may take, and which repositories own a realm.
// Refusals are values (false, or a text) that the caller turns into a reply; errors mean a file
// that cannot be read or parsed.
#include <algorithm>
#include <limits>

#include "core/crypto/envelopes.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "server/root/server_root.h"

namespace tessal_server {

namespace json = tessal_core::json;

namespace {

constexpr std::string_view kUntaggedMismatch =
    "data did not match any variant of untagged enum ClaimOwners";

bool listed(const std::map<std::string, std::vector<std::string>>& map, std::string_view realm_id,
            std::string_view key) {
  auto has = [&](std::string_view name) {
    auto it = map.find(std::string(name));
    return it != map.end() &&
           std::find(it->second.begin(), it->second.end(), key) != it->second.end();
  };
  return has(realm_id) || has("*");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::string claim_refusal(std::string_view realm_id) {
  return "realm " + std::string(realm_id) +
         " is claimed by another repository on this remote; forking is a deliberate operation, "
         "not an accident \u2014 the operator can run `txq-serve fork --root <dir> "
         "<owner-repo-id> [new-repo-id]`";
}

bool authz_allows_read(const Authz& authz, std::string_view realm_id,
                       std::optional<std::string_view> verify_key) {
  if (authz.read.empty()) return true;
  return verify_key && listed(authz.read, realm_id, *verify_key);
}

Result<bool> ServerRoot::read_allowed(tessal_core::model::RealmKind kind, std::string_view realm_id,
                                      std::optional<std::string_view> verify_key) const {
  if (kind == tessal_core::model::RealmKind::Public) return true;
  auto a = TRY(authz());
  return !a || authz_allows_read(*a, realm_id, verify_key);
}

Result<std::optional<std::string>> ServerRoot::quota_refusal(std::string_view repo_id,
                                                             std::string_view realm_id,
                                                             std::uint64_t adding) const {
  auto q = TRY(quota());
  if (!q) return std::optional<std::string>();
  std::optional<std::uint64_t> repo_limit = q->max_repo_bytes;
  std::optional<std::uint64_t> realm_limit = q->max_realm_bytes;
  if (auto it = q->repos.find(std::string(repo_id)); it != q->repos.end()) {
    if (it->second.max_repo_bytes) repo_limit = it->second.max_repo_bytes;
    if (it->second.max_realm_bytes) realm_limit = it->second.max_realm_bytes;
  }
  if (realm_limit) {
    std::uint64_t held = TRY(realm_stored_bytes(repo_id, realm_id));
    if (saturating_add(held, adding) > *realm_limit) {
      return std::optional<std::string>(
          "quota exceeded: realm " + std::string(realm_id) + " holds " + std::to_string(held) +
          " bytes and the push adds " + std::to_string(adding) + ", over the per-realm limit of " +
          std::to_string(*realm_limit) + " bytes on this remote");
    }
  }
  if (repo_limit) {
    std::uint64_t total = 0;
    for (const auto& realm : TRY(realm_ids(repo_id))) {
      total = saturating_add(total, TRY(realm_stored_bytes(repo_id, realm)));
    }
    if (saturating_add(total, adding) > *repo_limit) {
      return std::optional<std::string>("quota exceeded: repository " + std::string(repo_id) +
                                        " holds " + std::to_string(total) +
                                        " bytes and the push adds " + std::to_string(adding) +
                                        ", over the per-repository limit of " +
                                        std::to_string(*repo_limit) + " bytes on this remote");
    }
  }
  return std::optional<std::string>();
}

// ---- Pushing ------------------------------------------------------------------------------------

namespace {

// Keeps the creator's latest valid attestation of the realm's push keys among the records fed
// to it.
class DecidingAttestation {
 public:
  DecidingAttestation(std::string_view realm_id, std::string_view creator)
      : realm_id_(realm_id), creator_(creator) {}

  Status feed(std::string_view line) {
    auto record = TRY(tessal_core::model::parse_segment_line(line));
    auto* att = std::get_if<tessal_core::model::StoreRecord::kAttestation>(&record);
    if (att == nullptr || att->realm_id != realm_id_ || att->author.verify_key != creator_) {
      return {};
    }
    if (!tessal_core::crypto::verify_attestation_envelope(*att).ok()) return {};
    // The highest sequence decides; between equal sequences, the greater id.
    if (!best_ || att->sequence > best_->sequence ||
        (att->sequence == best_->sequence && att->id > best_->id)) {
      best_ = std::move(*att);
    }
    return {};
  }
  const std::optional<tessal_core::model::AttestationEnvelope>& best() const { return best_; }

 private:
  std::string_view realm_id_;
  std::string_view creator_;
  std::optional<tessal_core::model::AttestationEnvelope> best_;
};

}  // namespace

Result<bool> ServerRoot::push_allowed(std::string_view repo_id, std::string_view realm_id,
                                      std::string_view verify_key) const {
  auto dir = files_->stat(realm_dir(repo_id, realm_id));
  if (dir.ok() && dir->has_value() && (*dir)->is_dir()) {
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(repo_id, realm_id));
    DecidingAttestation deciding(realm_id, intro.created_by);
    // The index lists the attestation lines: the rest of the segment is not read.
    std::vector<LineSpan> spans = TRY(with_realm_index(
        repo_id, realm_id, [](const RealmIndex& index) { return index.attestations(); }));
    for (const std::string& line : TRY(segment_lines_at(repo_id, realm_id, spans))) {
      TRY(deciding.feed(line));
    }
    if (const auto& att = deciding.best()) {
      return verify_key == intro.created_by ||
             std::find(att->push_keys.begin(), att->push_keys.end(), verify_key) !=
                 att->push_keys.end();
    }
  }
  auto a = TRY(authz());
  if (!a || a->push.empty()) return true;
  return listed(a->push, realm_id, verify_key);
}

Result<bool> ServerRoot::readable_realm(std::string_view repo_id, std::string_view realm_id,
                                        std::optional<std::string_view> verify_key) const {
  auto dir = files_->stat(realm_dir(repo_id, realm_id));
  if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir()) return false;
  tessal_sync::RealmIntro intro = TRY(read_realm_intro(repo_id, realm_id));
  return read_allowed(intro.kind, realm_id, verify_key);
}

// ---- Claims -------------------------------------------------------------------------------------

Result<Claims> ServerRoot::claims() const {
  auto text = TRY(read_optional(file("claims.json")));
  if (!text) return Claims();
  return json::from_str<Claims>(*text);
}

Result<ClaimsLock> ServerRoot::lock_claims() const {
  TRY(files_->create_dirs(root_));
  return ClaimsLock(TRY(files_->lock(file("claims.json.lock"))));
}

// Written through a flushed temporary file and a rename, then the directory is flushed: every
// push on the root reads this file, so a torn one would stop them all.
Status ServerRoot::write_claims(const ClaimsLock&, const Claims& claims) const {
  std::string text = TRY(json::to_pretty(claims));
  fs::path path = file("claims.json");
  TRY(files_->create_dirs(root_));
  fs::path tmp = TRY(txq::platform::temp_sibling(path));
  if (Status st = files_->write(tmp, text, WriteOptions{0666, true, false, true}); !st.ok()) {
    (void)files_->remove(tmp);
    return st;
  }
  if (Status st = files_->rename(tmp, path); !st.ok()) {
    (void)files_->remove(tmp);
    return st;
  }
  return files_->sync_dir(root_);
}

Result<std::optional<std::string>> ServerRoot::claim_conflict(std::string_view realm_id,
                                                              std::string_view repo_id) const {
  Claims all = TRY(claims());
  auto it = all.find(std::string(realm_id));
  if (it == all.end() || it->second.contains(repo_id)) return std::optional<std::string>();
  return std::optional<std::string>(claim_refusal(realm_id));
}

Result<std::optional<std::string>> ServerRoot::claim_realm(std::string_view realm_id,
                                                           std::string_view repo_id) const {
  ClaimsLock held = TRY(lock_claims());
  Claims all = TRY(claims());
  auto it = all.find(std::string(realm_id));
  if (it != all.end()) {
    if (it->second.contains(repo_id)) return std::optional<std::string>();
    return std::optional<std::string>(claim_refusal(realm_id));
  }
  all.emplace(std::string(realm_id), ClaimOwners(std::string(repo_id)));
  TRY(write_claims(held, all));
  return std::optional<std::string>();
}

}  // namespace tessal_server

namespace tessal_core::json {

bool Traits<tessal_server::ClaimOwners>::read_buf(Fail& f, Value&& v,
                                                  tessal_server::ClaimOwners& out) {
  if (v.is_string()) {
    out = std::move(v.as_string());
    return true;
  }
  if (v.is_array()) {
    std::vector<std::string> list;
    for (auto& e : v.as_array()) {
      if (!e.is_string()) return f.custom(std::string(tessal_server::kUntaggedMismatch));
      list.push_back(std::move(e.as_string()));
    }
    out = std::move(list);
    return true;
  }
  return f.custom(std::string(tessal_server::kUntaggedMismatch));
}

bool Traits<tessal_server::ClaimOwners>::read_text(Cursor& c, tessal_server::ClaimOwners& out) {
  // An untagged value is buffered whole, then matched against the two forms.
  Value v;
  if (!c.parse_value(v)) return false;
  Fail f;
  if (!read_buf(f, std::move(v), out)) {
    c.custom(std::move(f.slot()->message));
    c.fix_position();
    return false;
  }
  return true;
}

}  // namespace tessal_core::json
