/*
 * Fills a CustodyGate with two callbacks that forward to the custody policy checks, one for a set
 * of realms and one for a single realm, and installs it for device enrolment to call.
 */
#include "repo/review/device_custody.h"

#include "core_aliases.h"
#include "repo/realms/device_enroll.h"
#include "repo/review/custody_policy.h"

namespace txq::repo {

void install_device_custody_gate() {
  CustodyGate gate;
  gate.everywhere = [](const Repository& repo, const std::set<std::string>& realm_ids,
                       tessal_core::model::CustodyClass custody_class,
                       std::string_view operation) -> Status {
    return ensure_custody_allowed_everywhere(repo, realm_ids, custody_class, operation);
  };
  gate.one = [](const Repository& repo, const std::string& realm_id,
                tessal_core::model::CustodyClass custody_class,
                std::string_view operation) -> Status {
    // Read on each call, so a rule recorded after installation counts; a failed read is returned
    // before the check.
    const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
    return ensure_custody_allowed(repo, rules, realm_id, custody_class, operation);
  };
  install_custody_gate(std::move(gate));
}

}  // namespace txq::repo
