// claims.json: which repositories of the root may hold each realm. A realm is claimed by the
// first repository a push brings it to; a second repository holds it only through a fork, which
// the operator runs deliberately.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/schema.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"

namespace tessal_server {

// The owners of one realm in claims.json: one repository id as a text, or a list of them. Each
// form is written back as it was read.
struct ClaimOwners : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  bool contains(std::string_view repo_id) const;
};
using Claims = std::map<std::string, ClaimOwners>;

// The root-wide lock that every read-modify-write of claims.json holds: claims are shared by all
// repositories of the root, and the repository lock covers only one of them.
class ClaimsLock {
 public:
  explicit ClaimsLock(HeldLock lock) : lock_(std::move(lock)) {}

 private:
  HeldLock lock_;
};

// claims.json as it stands (empty when missing).
Result<Claims> read_claims(const RootView& root);
// Waits for the root-wide claims lock.
Result<ClaimsLock> lock_claims(const ServerRoot& root);
// Replaces claims.json atomically (temporary file, flush, rename, directory flush).
Status write_claims(const ServerRoot& root, const ClaimsLock& held, const Claims& claims);
// The refusal text when the realm is claimed and the repository is not among its owners.
Result<std::optional<std::string>> claim_conflict(const RootView& root, std::string_view realm_id,
                                                  std::string_view repo_id);
// Under the claims lock: the refusal when another repository owns the realm, else claims it for
// the repository (as a text) unless it already owns it.
Result<std::optional<std::string>> claim_realm(const ServerRoot& root, std::string_view realm_id,
                                               std::string_view repo_id);

// The refusal text of a realm claimed by another repository.
std::string claim_refusal(std::string_view realm_id);

}  // namespace tessal_server

// claims.json values: a text or an array of texts, nothing else.
namespace tessal_core::json {
template <>
struct Traits<tessal_server::ClaimOwners> {
  static std::string expecting() { return "untagged enum ClaimOwners"; }
  static bool read_text(Cursor& c, tessal_server::ClaimOwners& out);
  static bool read_buf(Fail& f, Value&& v, tessal_server::ClaimOwners& out);
  template <typename W>
  static bool write(W& w, const tessal_server::ClaimOwners& v) {
    if (const auto* one = std::get_if<std::string>(&v)) return Traits<std::string>::write(w, *one);
    return Traits<std::vector<std::string>>::write(w, std::get<1>(v));
  }
  static bool is_empty(const tessal_server::ClaimOwners&) { return false; }
};
}  // namespace tessal_core::json
