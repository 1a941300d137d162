/*
 * Turns a type name given at run time into a call of the JSON reader and writer for the matching
 * C++ type, and separately reports on single record-log lines. A constant table pairs each name
 * with an instantiation of one checking template; json_check searches that table and
 * json_type_names lists it, so a new row reaches both. Line parsing does not use the table: it
 * goes through the model's own segment parser and writer. Failures travel back as errors in the
 * Result, and no state changes between calls.
 */
#include "core/tool/probe.h"

#include "core/json/json.h"
#include "core/manifest.h"
#include "core/model/model.h"
#include "core/testing/json_test_types.h"

namespace tessal_core::probe {

namespace {

using Checker = Result<Rewritten> (*)(std::string_view, bool);

// Instantiated once per table row, so that types with nothing in common share the one function
// signature Checker needs. Both texts are written from the parsed value, not from `input`, so the
// layout of the input does not carry over. A failed step returns its error at once through TRY,
// and no half-filled Rewritten gets out.
template <typename T>
Result<Rewritten> check(std::string_view input, bool direct_unions) {
  // Only the read depends on the flag; the two writes below are the same for either setting.
  T value = TRY(json::from_str<T>(input, json::ReadOptions{direct_unions}));
  Rewritten out;
  out.compact = TRY(json::to_compact(value));
  out.pretty = TRY(json::to_pretty(value));
  return out;
}

// `name` views a string literal, so it stays valid for the whole run and can be handed out to
// callers without a copy.
struct Entry {
  std::string_view name;
  Checker checker;
};

// Every type with a JSON form, by its declared name.
constexpr Entry kEntries[] = {
    {"Value", &check<json::Value>},
    // Record model: records and envelopes.
    {"Author", &check<model::Author>},
    {"ContentEnvelope", &check<model::ContentEnvelope>},
    {"ChangeEnvelope", &check<model::ChangeEnvelope>},
    {"ReviewEnvelope", &check<model::ReviewEnvelope>},
    {"AttestationEnvelope", &check<model::AttestationEnvelope>},
    {"StoreRecord", &check<model::StoreRecord>},
    // Changes.
    {"ChangeOrigin", &check<model::ChangeOrigin>},
    {"ChangeOp", &check<model::ChangeOp>},
    {"ChangePlaintext", &check<model::ChangePlaintext>},
    // Reviews.
    {"ReviewPlaintext", &check<model::ReviewPlaintext>},
    {"ReviewRecordKind", &check<model::ReviewRecordKind>},
    {"PromotionPath", &check<model::PromotionPath>},
    {"PathPolicyRuleView", &check<model::PathPolicyRuleView>},
    {"ConflictSideState", &check<model::ConflictSideState>},
    {"AmendmentAction", &check<model::AmendmentAction>},
    // Keychain documents.
    {"CustodyClass", &check<model::CustodyClass>},
    {"Keychain", &check<model::Keychain>},
    {"RealmKeyEntry", &check<model::RealmKeyEntry>},
    {"RealmKeyGeneration", &check<model::RealmKeyGeneration>},
    {"KeychainMembership", &check<model::KeychainMembership>},
    {"RealmMembership", &check<model::RealmMembership>},
    {"RealmGrant", &check<model::RealmGrant>},
    {"RealmRevocation", &check<model::RealmRevocation>},
    {"KeychainRecipient", &check<model::KeychainRecipient>},
    {"EncryptedKeychain", &check<model::EncryptedKeychain>},
    {"IdentityFile", &check<model::IdentityFile>},
    // Store documents.
    {"RealmKind", &check<model::RealmKind>},
    {"RepoConfig", &check<model::RepoConfig>},
    {"RealmManifest", &check<model::RealmManifest>},
    {"SealedRealmManifest", &check<manifest::SealedRealmManifest>},
    {"ViewManifest", &check<model::ViewManifest>},
    {"PathPolicy", &check<model::PathPolicy>},
    {"PathPolicyRule", &check<model::PathPolicyRule>},
    {"ReviewAuthorityPolicy", &check<model::ReviewAuthorityPolicy>},
    {"ReviewAuthorityRealm", &check<model::ReviewAuthorityRealm>},
    {"ReviewAuthorityGrant", &check<model::ReviewAuthorityGrant>},
    {"ReviewAuthorityRevocation", &check<model::ReviewAuthorityRevocation>},
    // Bundles.
    {"BundleManifest", &check<model::BundleManifest>},
    {"BundleKeyMode", &check<model::BundleKeyMode>},
    {"BundleRealmEntry", &check<model::BundleRealmEntry>},
    {"BundleRecordEntry", &check<model::BundleRecordEntry>},
    // Shapes of the JSON engine's own tests.
    {"Membership", &check<json::testing::Membership>},
    {"Kinds", &check<json::testing::Kinds>},
    {"Modes", &check<json::testing::Modes>},
    {"Mode", &check<json::testing::Mode>},
    {"KeyMode", &check<json::testing::KeyMode>},
    {"Solo", &check<json::testing::Solo>},
    {"PlainBody", &check<json::testing::PlainBody>},
    {"TestRecord", &check<json::testing::TestRecord>},
    {"ListOfChangeOp", &check<json::testing::ListOfChangeOp>},
    {"MapOfU32", &check<json::testing::MapOfU32>},
    {"SetOfText", &check<json::testing::SetOfText>},
};

}  // namespace

// The match is exact and the first row wins, so a second row with the same name would never be
// reached. The name is settled before `input` is looked at: for an unknown type even malformed
// input gives the usage error.
Result<Rewritten> json_check(std::string_view type, std::string_view input, bool direct_unions) {
  for (const auto& e : kEntries) {
    if (e.name == type) return e.checker(input, direct_unions);
  }
  return Error(ErrorCode::Usage, "unknown type `" + std::string(type) +
                                     "`; run `txq-core-tool types` for the known names");
}

// The vector is new on each call, but its views point at the table's literals and outlive it.
std::vector<std::string_view> json_type_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kEntries) out.push_back(e.name);
  return out;
}

namespace {

// Borrows the JSON writer's escaping and drops the surrounding quotes. For the three characters a,
// line feed, b the quoted form is the six characters "a\nb", and the four from index 1 are kept.
// Empty text quotes to two characters and adds nothing. The quoting goes into a string of its own
// because index 1 and the length count from the opening quote, not from what `out` already holds.
void append_unquoted(std::string& out, std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

// The line goes last and is not escaped, so it may contain raw tabs; a consumer must split at the
// first two tabs only.
Result<std::string> parse_line(std::string_view line) {
  model::SegmentRecord record = TRY(model::parse_segment_line(line));
  std::string out;
  append_unquoted(out, record.record_type());
  out.push_back('\t');
  append_unquoted(out, record.id());
  out.push_back('\t');
  // Appends behind the two columns already in `out`. If it fails, TRY returns the error and the
  // partial text is dropped.
  TRY(model::append_segment_line(out, record));
  return out;
}

}  // namespace tessal_core::probe
