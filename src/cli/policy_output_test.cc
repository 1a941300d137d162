/*
 * Pins the exact text, tabs and line ends included, that two renderers of the policy commands
 * return for hand-built reports. No store is opened and no command is run: the tests fill model
 * structs by position and compare whole strings, so a changed separator, order or wording fails
 * here.
 */
#include "cli/policy_output.h"

#include <gtest/gtest.h>

namespace txq::cli {
namespace {

using model::CustodyClass;

// What a store rarely shows end to end: unproven attestations beside none current, and rules of
// several realms with and without reasons.
TEST(PolicyOutput, AttestationsWithoutCurrentOneStillListUnproven) {
  model::AttestationReport report;
  report.unproven = {"public: seq 4 signed by k2, not the creator"};
  EXPECT_EQ(render_attestations(report),
            "no push attestations; servers fall back to their authz.json\n"
            "unproven\tpublic: seq 4 signed by k2, not the creator\n");
  // The unproven entry stays in the report; only the fallback line goes away once a current
  // attestation exists.
  report.attestations.push_back({"r1", "docs", 2, {}, 10});
  report.attestations.push_back({"r2", "team", 1, {"k1", "k2"}, 11});
  EXPECT_EQ(render_attestations(report),
            "docs\tseq 2\tallows\tcreator only\n"
            "team\tseq 1\tallows\tk1, k2\n"
            "unproven\tpublic: seq 4 signed by k2, not the creator\n");
}

TEST(PolicyOutput, CustodyRulesShowTheReasonOnlyWhenGiven) {
  std::vector<model::CustodyPolicyView> rules;
  // Without a reason the line ends right after the classes, with no trailing tab.
  rules.push_back({"r1", "docs", {CustodyClass::BrowserDevice, CustodyClass::Unknown}, 5, {}});
  rules.push_back({"r2", "team", {CustodyClass::ServerCustody}, 6, "hosted keys"});
  EXPECT_EQ(render_custody_policy(rules),
            "docs\tdenies\tbrowser-device, unknown\n"
            "team\tdenies\tserver-custody\t(hosted keys)\n");
}

}  // namespace
}  // namespace txq::cli
