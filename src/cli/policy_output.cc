/*
 * Turns the results of path policy, custody policy and push attestation commands into the text
 * shown to a person. Each render function builds and returns a string, printing nothing itself,
 * and leaves the layout of a row to one helper that puts tabs between fields and a newline at the
 * end. Lists inside a field are joined with a comma and a blank, so they do not add columns.
 * Reports that may be empty get a sentence in place of rows.
 */
#include "cli/policy_output.h"

#include <initializer_list>

namespace txq::cli {

namespace {

// Text that a record or policy file carries (patterns, realm names, reasons, keys) on its way into
// a human line. Every such field passes here, so that one place decides how it is shown.
std::string_view shown(std::string_view text) { return text; }

// Appends one row to `out`. The fields are views, and a temporary string built in the call, such
// as "seq " + std::to_string(7), lives until the call's full expression ends, which is long enough
// because the bytes are copied here.
void line(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    // A flag is used because `out` may already hold earlier rows, so its being non-empty would not
    // tell whether this is the first field.
    if (!first) out += '\t';
    out += f;
    first = false;
  }
  out += '\n';
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += shown(item);
  }
  return out;
}

// The keys of an attestation, or the words for an attestation that allows the creator alone.
std::string push_key_list(const std::vector<std::string>& keys) {
  return keys.empty() ? std::string("creator only") : joined(keys);
}

}  // namespace

std::string custody_class_list(const std::vector<model::CustodyClass>& classes) {
  std::string out;
  for (model::CustodyClass c : classes) {
    if (!out.empty()) out += ", ";
    out += c.text();
  }
  return out;
}

std::string render_path_policy(const model::PathPolicyReport& report) {
  std::string out;
  if (report.rules.empty() && report.signed_rules.empty()) return "no path policy rules\n";
  for (const model::PathPolicyRuleView& r : report.rules) {
    line(out, {shown(r.pattern), shown(r.realm_name)});
  }
  // Signed rules come after the plain ones and carry an extra first field, so their pattern is in
  // the second column.
  for (const model::SignedPathRuleView& r : report.signed_rules) {
    line(out, {"signed", shown(r.pattern), shown(r.realm_name)});
  }
  return out;
}

std::string render_path_rule_added(const model::PathPolicyUpdateSummary& summary) {
  std::string out;
  line(out, {"added path policy", shown(summary.pattern), shown(summary.realm_name)});
  return out;
}

std::string render_path_rule_removed(const model::PathPolicyRemoveSummary& summary) {
  std::string out;
  line(out, {"removed path policy", shown(summary.pattern),
             std::to_string(summary.removed) + " rule(s)"});
  return out;
}

std::string render_path_policy_check(const model::PathPolicyCheck& check) {
  std::string out;
  // With no match the row has two fields; with one it has three: path, pattern, realm.
  if (!check.matched) {
    line(out, {shown(check.path), "no match"});
  } else {
    line(out, {shown(check.path), shown(check.matched->pattern), shown(check.matched->realm_name)});
  }
  return out;
}

std::string render_custody_policy(const std::vector<model::CustodyPolicyView>& rules) {
  if (rules.empty()) return "no custody rules; every realm allows all custody classes\n";
  std::string out;
  for (const model::CustodyPolicyView& r : rules) {
    std::string classes = custody_class_list(r.denied);
    // The reason brings its own tab and so becomes a fourth column: "r", "denies",
    // "server-custody", "(hot keys)". Without a reason the row ends after the classes.
    if (r.reason) classes += "\t(" + std::string(shown(*r.reason)) + ")";
    line(out, {shown(r.realm_name), "denies", classes});
  }
  return out;
}

std::string render_custody_rule_set(std::string_view realm,
                                    const std::vector<model::CustodyClass>& denied) {
  std::string out;
  line(out, {"custody rule signed", realm, "denies", custody_class_list(denied)});
  line(out, {"note",
             "enforced by honest clients wherever this realm's key gets wrapped; a dishonest "
             "granter can misdeclare custody, which txq verify surfaces but cannot disprove"});
  return out;
}

std::string render_custody_rule_cleared(std::string_view realm) {
  std::string out;
  line(out, {"custody rule cleared", realm, "allows all custody classes"});
  return out;
}

std::string render_attestations(const model::AttestationReport& report) {
  std::string out;
  // There is no early return here, because unproven entries may still have to be listed below this
  // sentence.
  if (report.attestations.empty()) {
    out += "no push attestations; servers fall back to their authz.json\n";
  }
  for (const model::AttestationView& a : report.attestations) {
    line(out, {shown(a.realm_name), "seq " + std::to_string(a.sequence), "allows",
               push_key_list(a.push_keys)});
  }
  for (const std::string& u : report.unproven) line(out, {"unproven", shown(u)});
  return out;
}

std::string render_attestation_pushed(std::string_view realm,
                                      const model::AttestationEnvelope& attestation) {
  std::string out;
  line(out, {"push attestation signed", realm, "seq " + std::to_string(attestation.sequence),
             "allows", push_key_list(attestation.push_keys)});
  line(out, {"note",
             "a server enforces it from the push after the one that delivers it; the creator key "
             "is always allowed"});
  return out;
}

}  // namespace txq::cli
