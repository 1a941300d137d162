// Custody policies: a private realm's creator forbids handing the realm's key to recipients whose
// private key is held in certain ways. The rule is a creator-signed review record of the realm, so
// it travels with the realm; nothing is cached, every check folds the records again.
#include <algorithm>
#include <utility>

#include "core/model/custody.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "repo/review/signed_policies.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using model::CustodyClass;
using model::RealmKind;
using model::RealmManifest;

}  // namespace

// Holds the store lock from resolving the realm until the rule is recorded. An empty `denied`
// isn't refused here, and a rule in force with an empty set denies nothing in
// `ensure_custody_allowed`.
Result<model::ReviewEnvelope> set_custody_rule(const Repository& repo, std::string_view realm_ref,
                                               std::vector<CustodyClass> denied,
                                               std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  // The kind is judged before the creator, so for a public or local realm anyone gets the message
  // about the kind, whether or not they created it.
  switch (realm.kind) {
    case RealmKind::Public:
      return Error(ErrorCode::Policy, "custody policy cannot target public realm " + realm.name +
                                          ": its key is world-readable by design");
    case RealmKind::Local:
      return Error(ErrorCode::Policy, "custody policy cannot target local realm " + realm.name +
                                          ": local realms never grant their key");
    case RealmKind::Private:
      TRY(ensure_realm_creator(repo, realm));
      break;
  }
  // `std::unique` drops only neighbouring repeats, so the sort must come first: classes given as
  // B, A, B are recorded as A, B, the same list as for A, B.
  std::sort(denied.begin(), denied.end());
  denied.erase(std::unique(denied.begin(), denied.end()), denied.end());
  return record_review_kind(
      repo, lock, realm,
      model::ReviewRecordKind::CustodyRule{std::move(denied), std::move(reason)});
}

// Reads all the store's policies on each call and hands out the custody part, keyed by realm id. A
// caller with several realms to check should fetch the map once and pass it on.
Result<std::map<std::string, SignedCustodyRule>> custody_policies(const Repository& repo) {
  StorePolicies store_policies = TRY(read_store_policies(repo));
  return std::move(store_policies.signed_policies.custody);
}

Result<std::vector<model::CustodyPolicyView>> custody_policy(const Repository& repo) {
  TRY(repo.ensure_config());
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
  std::vector<model::CustodyPolicyView> rows;
  rows.reserve(rules.size());
  for (const auto& [realm_id, rule] : rules) {
    // A rule can name a realm that has no manifest here; its row is kept and shows the id as the
    // name.
    auto realm = realms.find(realm_id);
    rows.push_back(
        model::CustodyPolicyView{realm_id, realm == realms.end() ? realm_id : realm->second.name,
                                 std::vector<CustodyClass>(rule.denied.begin(), rule.denied.end()),
                                 rule.set_at, rule.reason});
  }
  // Rows arrive in order of realm id from the map, and the stable sort keeps that order between
  // realms of the same name.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.realm_name < b.realm_name; });
  return rows;
}

// Works on rules the caller has already read, so a loop over realms doesn't read the records again
// for each one. `operation` only opens the refusal message.
Status ensure_custody_allowed(const Repository& repo,
                              const std::map<std::string, SignedCustodyRule>& rules,
                              std::string_view realm_id, CustodyClass custody_class,
                              std::string_view operation) {
  auto rule = rules.find(std::string(realm_id));
  // A realm without a rule allows every class. Manifests are read only past this point, since only
  // the message needs the realm's name; if that read fails, its error is returned instead, and the
  // caller still gets no success.
  if (rule == rules.end() || !rule->second.denied.contains(custody_class)) return {};
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  auto realm = realms.find(std::string(realm_id));
  const std::string name = realm == realms.end() ? std::string(realm_id) : realm->second.name;
  const std::optional<std::string>& reason = rule->second.reason;
  return Error(ErrorCode::Policy, std::string(operation) + " refused: realm " + name +
                                      "'s custody policy denies " +
                                      std::string(custody_class.text()) + " recipients" +
                                      (reason ? " (" + *reason + ")" : std::string()));
}

// Stops at the first realm that denies the class, in order of id, so the message names that one
// even if others deny it too. An empty set of realms passes, but only once the policies could be
// read: a failed read is an error, never a permission.
Status ensure_custody_allowed_everywhere(const Repository& repo,
                                         const std::set<std::string>& realm_ids,
                                         CustodyClass custody_class, std::string_view operation) {
  const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
  for (const std::string& realm_id : realm_ids) {
    TRY(ensure_custody_allowed(repo, rules, realm_id, custody_class, operation));
  }
  return {};
}

}  // namespace txq::repo
