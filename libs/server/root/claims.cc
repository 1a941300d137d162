/*
 * Keeps the map from realms to owning repositories in one JSON file and decides whether a
 * repository may take a realm. claim_conflict only reads, without a lock, so its answer can be out
 * of date by the time it is used. claim_realm reads again under the claims lock and writes before
 * letting go, which makes its answer binding. Reading turns each value into owners through the
 * Traits functions at the end, and a change replaces the whole file.
 */
#include "server/root/claims.h"

#include <algorithm>

#include "core/json/text.h"
#include "platform/files.h"
#include "server/root/layout.h"

namespace tessal_server {

namespace json = tessal_core::json;

namespace {

constexpr std::string_view kUntaggedMismatch =
    "data did not match any variant of untagged enum ClaimOwners";

}  // namespace

bool ClaimOwners::contains(std::string_view repo_id) const {
  if (const auto* one = std::get_if<std::string>(this)) return *one == repo_id;
  const auto& list = std::get<std::vector<std::string>>(*this);
  return std::find(list.begin(), list.end(), repo_id) != list.end();
}

std::string claim_refusal(std::string_view realm_id) {
  return "realm " + std::string(realm_id) +
         " is claimed by another repository on this remote; forking is a deliberate operation, "
         "not an accident \u2014 the operator can run `txq-serve fork --root <dir> "
         "<owner-repo-id> [new-repo-id]`";
}

Result<Claims> read_claims(const RootView& root) {
  auto text = TRY(read_if_exists(root.files(), root.root_file(kClaimsFileName)));
  if (!text) return Claims();
  return json::from_str<Claims>(*text);
}

Result<ClaimsLock> lock_claims(const ServerRoot& root) {
  TRY(root.files().create_dirs(root.root()));
  return ClaimsLock(TRY(root.files().lock(root.root_file(kClaimsLockFileName))));
}

// Written through a flushed temporary file and a rename, then the directory is flushed: every
// push on the root reads this file, so a torn one would stop them all.
Status write_claims(const ServerRoot& root, const ClaimsLock&, const Claims& claims) {
  // The unnamed lock parameter is not used in the body. Asking for it makes the caller show that
  // it holds the lock, since the map passed in is only right if nobody wrote the file after it was
  // read.
  const RootFiles& files = root.files();
  std::string text = TRY(json::to_pretty(claims));
  fs::path path = root.root_file(kClaimsFileName);
  TRY(files.create_dirs(root.root()));
  fs::path tmp = TRY(txq::platform::temp_sibling(path));
  if (Status st = files.write(tmp, text, WriteOptions{0666, true, false, true}); !st.ok()) {
    (void)files.remove(tmp);
    return st;
  }
  if (Status st = files.rename(tmp, path); !st.ok()) {
    (void)files.remove(tmp);
    return st;
  }
  return files.sync_dir(root.root());
}

Result<std::optional<std::string>> claim_conflict(const RootView& root, std::string_view realm_id,
                                                  std::string_view repo_id) {
  Claims all = TRY(read_claims(root));
  auto it = all.find(std::string(realm_id));
  if (it == all.end() || it->second.contains(repo_id)) return std::optional<std::string>();
  return std::optional<std::string>(claim_refusal(realm_id));
}

Result<std::optional<std::string>> claim_realm(const ServerRoot& root, std::string_view realm_id,
                                               std::string_view repo_id) {
  // The lock comes before the read and lasts until the return. Taken later, two first claims could
  // both find the realm free, and the second write would drop the first.
  ClaimsLock held = TRY(lock_claims(root));
  Claims all = TRY(read_claims(root));
  auto it = all.find(std::string(realm_id));
  if (it != all.end()) {
    if (it->second.contains(repo_id)) return std::optional<std::string>();
    return std::optional<std::string>(claim_refusal(realm_id));
  }
  all.emplace(std::string(realm_id), ClaimOwners(std::string(repo_id)));
  TRY(write_claims(root, held, all));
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
    // The list is built aside and moved into `out` only when each element is a text, so
    // ["repo-a",7] fails without changing `out`. An empty array is accepted and names no owner.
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
  // read_buf reports into a separate Fail, so its message has to be moved to the cursor, which
  // holds the position in the text.
  if (!read_buf(f, std::move(v), out)) {
    c.custom(std::move(f.slot()->message));
    c.fix_position();
    return false;
  }
  return true;
}

}  // namespace tessal_core::json
