// What the policy and attestation commands (`path-policy`, `custody-policy`, `attest`) print,
// built as text or documents so that the arms only write it out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core/model/custody.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"

namespace txq::cli {

// The document of `custody-policy set` and `custody-policy clear`: the realm and the denied
// classes as the command line gave them (order and repeats kept), and the new record's id.
struct CustodyRuleJson {
  std::string realm;
  std::vector<std::string> denied;
  std::string record_id;
};
TXQ_JSON_STRUCT(CustodyRuleJson, "CustodyRuleJson", TXQ_REQ(realm), TXQ_REQ(denied),
                TXQ_REQ(record_id));

// Custody class names joined by ", ", in the order given.
std::string custody_class_list(const std::vector<model::CustodyClass>& classes);

// Local rules ("{pattern}\t{realm}"), then creator-signed ones ("signed\t..."), or one line saying
// there are none.
std::string render_path_policy(const model::PathPolicyReport& report);

std::string render_path_rule_added(const model::PathPolicyUpdateSummary& summary);
std::string render_path_rule_removed(const model::PathPolicyRemoveSummary& summary);

// "{path}\t{pattern}\t{realm}" for the winning rule, or "{path}\tno match".
std::string render_path_policy_check(const model::PathPolicyCheck& check);

// One "{realm}\tdenies\t{classes}" line per rule (the reason in parentheses when there is one), or
// one line saying that every realm allows every class.
std::string render_custody_policy(const std::vector<model::CustodyPolicyView>& rules);

// The lines of `custody-policy set` (with its note) and `custody-policy clear`.
std::string render_custody_rule_set(std::string_view realm,
                                    const std::vector<model::CustodyClass>& denied);
std::string render_custody_rule_cleared(std::string_view realm);

// One line per current attestation, then one per unproven attestation.
std::string render_attestations(const model::AttestationReport& report);

// The lines of `attest push`: the new attestation (keys as stored) and its note.
std::string render_attestation_pushed(std::string_view realm,
                                      const model::AttestationEnvelope& attestation);

}  // namespace txq::cli
