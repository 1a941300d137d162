// The amendment, policy, conflict and resolution kinds: optionals always left out when absent,
// the conflict's optional base between two required lists, and the readers of `action` and
// custody classes from the union's buffer.
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/model/review.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// Each call pairs a value with its exact compact text: the tag first, then the fields in declared
// order.
TEST(ReviewKinds, WrittenForms) {
  using K = ReviewRecordKind;
  // An absent reason leaves no key at all, not a null.
  testing::expect_form(
      K(K::Amendment{AmendmentAction::Unrecord, "c1", "c2", std::nullopt}),
      R"({"kind":"amendment","action":"unrecord","superseded_change_id":"c1","replacement_change_id":"c2"})");
  testing::expect_form(
      K(K::Amendment{AmendmentAction::Amend, "c1", "c2", "typo"}),
      R"({"kind":"amendment","action":"amend","superseded_change_id":"c1","replacement_change_id":"c2","reason":"typo"})");
  // With three absent optionals in a row, only the tag and the required key remain.
  testing::expect_form(K(K::AuthorityGrant{"k1", std::nullopt, std::nullopt, std::nullopt}),
                       R"({"kind":"authority_grant","verify_key":"k1"})");
  testing::expect_form(
      K(K::AuthorityGrant{"k1", "Ann", "a@x", "lead"}),
      R"({"kind":"authority_grant","verify_key":"k1","name":"Ann","email":"a@x","reason":"lead"})");
  // Only the middle optional is set, so each one must be left out by itself; a writer that stopped
  // at the first absent field would lose the email.
  testing::expect_form(K(K::AuthorityGrant{"k1", std::nullopt, "a@x", std::nullopt}),
                       R"({"kind":"authority_grant","verify_key":"k1","email":"a@x"})");
  testing::expect_form(K(K::AuthorityRevocation{"k1", "left"}),
                       R"({"kind":"authority_revocation","verify_key":"k1","reason":"left"})");
  // The inner {} is an empty list. `denied` is required, so it is written as [] where an absent
  // optional would vanish.
  testing::expect_form(K(K::CustodyRule{{}, std::nullopt}),
                       R"({"kind":"custody_rule","denied":[]})");
  // Class names are written with hyphens, though the kind tags use underscores.
  testing::expect_form(
      K(K::CustodyRule{{CustodyClass::BrowserDevice, CustodyClass::ServerCustody}, std::nullopt}),
      R"({"kind":"custody_rule","denied":["browser-device","server-custody"]})");
  testing::expect_form(K(K::PathRule{"docs/*", std::nullopt}),
                       R"({"kind":"path_rule","pattern":"docs/*"})");
  testing::expect_form(K(K::PathRuleRemoval{"docs/*", "gone"}),
                       R"({"kind":"path_rule_removal","pattern":"docs/*","reason":"gone"})");
  // The side of h1 holds the path and writes both content fields; its false `executable` is left
  // out as the default. In h2 each {} is an empty optional, which leaves change_id alone.
  testing::expect_form(
      K(K::Conflict{
          "a.txt",
          {"h1", "h2"},
          "b0",
          {ConflictSideState{"h1", "k1", "p1", false}, ConflictSideState{"h2", {}, {}, false}}}),
      R"({"kind":"conflict","path":"a.txt","heads":["h1","h2"],"base_change_id":"b0","sides":[{"change_id":"h1","content_id":"k1","plaintext_blake3":"p1"},{"change_id":"h2"}]})");
  // The base drops out from between `heads` and `sides`, which works in the object form because
  // keys tell the fields apart. A true `executable` is written.
  testing::expect_form(
      K(K::Conflict{
          "a.txt", {"h1", "h2"}, std::nullopt, {ConflictSideState{"h1", "k1", "p1", true}}}),
      R"({"kind":"conflict","path":"a.txt","heads":["h1","h2"],"sides":[{"change_id":"h1","content_id":"k1","plaintext_blake3":"p1","executable":true}]})");
  testing::expect_form(
      K(K::Resolution{"r1", "m1", "worktree"}),
      R"({"kind":"resolution","conflict_id":"r1","resolved_change_id":"m1","strategy":"worktree"})");
}

// In the object form the tag may come after other fields, an unknown key such as `granted_at` is
// skipped, and a null optional reads as absent. A repeated `pattern` is an error, so the last
// value does not win here as it does for the `id` of an unknown record line.
TEST(ReviewKinds, ReaderCases) {
  // Three inputs below must read to this one text: a null reason, an `action` given as an object
  // ahead of the tag, and the array form.
  const std::string unrecord =
      R"({"kind":"amendment","action":"unrecord","superseded_change_id":"c1","replacement_change_id":"c2"})";
  // Names are matched with exact case, so `Local-Device` is refused with this list.
  const std::string classes =
      "one of `local-device`, `browser-device`, `server-custody`, `unknown`";
  // Each row names a type, an input and either the text written back or "ERR " and the message. In
  // the array form the tag comes first and is not counted: ["amendment","amend","c1"] has length 2
  // of 4. Trailing optionals may be missing, so ["resolution","r1","m1"] reads, but a null must
  // hold the place of an optional that stands before a required field, as the conflict's base
  // does. Surplus elements fail too: path_rule takes 2, so 3 are refused. Errors from the union's
  // buffer carry no position, whereas ConflictSideState read directly from [] reports column 2.
  testing::run_read_cases({
      {"ReviewRecordKind",
       R"({"kind":"amendment","action":"unrecord","superseded_change_id":"c1","replacement_change_id":"c2","reason":null})",
       unrecord},
      // `action` from the buffer: a string, or a one-key object whose value is null or {}.
      {"ReviewRecordKind",
       R"({"action":{"unrecord":null},"kind":"amendment","superseded_change_id":"c1","replacement_change_id":"c2"})",
       unrecord},
      {"ReviewRecordKind", R"(["amendment",{"unrecord":{}},"c1","c2"])", unrecord},
      {"ReviewRecordKind", R"(["amendment","Amend","c1","c2"])",
       "ERR unknown variant `Amend`, expected `amend` or `unrecord`"},
      {"ReviewRecordKind", R"(["amendment",{"amend":null,"unrecord":null},"c1","c2"])",
       "ERR invalid value: map, expected map with a single key"},
      {"ReviewRecordKind", R"(["amendment",0,"c1","c2"])",
       "ERR invalid type: integer `0`, expected string or map"},
      {"ReviewRecordKind", R"(["amendment",{"amend":1},"c1","c2"])",
       "ERR invalid type: integer `1`, expected unit"},
      {"ReviewRecordKind", R"({"kind":"amendment","action":"amend","replacement_change_id":"c2"})",
       "ERR missing field `superseded_change_id`"},
      // Array forms: optional tails read as absent, a required field after an optional does not.
      {"ReviewRecordKind", R"(["resolution","r1","m1"])",
       R"({"kind":"resolution","conflict_id":"r1","resolved_change_id":"m1"})"},
      {"ReviewRecordKind", R"(["amendment","amend","c1"])",
       "ERR invalid length 2, expected struct variant ReviewRecordKind::Amendment with 4 elements"},
      {"ReviewRecordKind", R"(["conflict","a.txt",["h1","h2"],null])",
       "ERR invalid length 3, expected struct variant ReviewRecordKind::Conflict with 4 elements"},
      {"ReviewRecordKind",
       R"(["conflict","a.txt",["h1","h2"],null,[["h1"],["h2",null,null,false]]])",
       R"({"kind":"conflict","path":"a.txt","heads":["h1","h2"],"sides":[{"change_id":"h1"},{"change_id":"h2"}]})"},
      {"ReviewRecordKind", R"(["path_rule","docs/*","why","more"])",
       "ERR invalid length 3, expected 2 elements in sequence"},
      {"ReviewRecordKind", R"(["authority_grant","k1"])",
       R"({"kind":"authority_grant","verify_key":"k1"})"},
      {"ReviewRecordKind", R"(["authority_grant"])",
       "ERR invalid length 0, expected struct variant ReviewRecordKind::AuthorityGrant with 4 "
       "elements"},
      {"ReviewRecordKind", R"({"kind":"conflict","path":"a.txt"})", "ERR missing field `heads`"},
      {"ReviewRecordKind", R"({"kind":"path_rule","pattern":"a","pattern":"b"})",
       "ERR duplicate field `pattern`"},
      {"ReviewRecordKind",
       R"({"kind":"authority_grant","verify_key":"k1","granted_at":5,"name":null})",
       R"({"kind":"authority_grant","verify_key":"k1"})"},
      // Sides.
      {"ReviewRecordKind",
       R"({"kind":"conflict","path":"a","heads":[],"sides":[{"change_id":"h1","executable":"yes"}]})",
       "ERR invalid type: string \"yes\", expected a boolean"},
      {"ReviewRecordKind",
       R"({"kind":"conflict","path":"a","heads":[],"sides":[{"content_id":"k1"}]})",
       "ERR missing field `change_id`"},
      {"ReviewRecordKind", R"({"kind":"conflict","path":"a","heads":[],"sides":[1]})",
       "ERR invalid type: integer `1`, expected struct ConflictSideState"},
      {"ConflictSideState", R"(["h1"])", R"({"change_id":"h1"})"},
      {"ConflictSideState", "[]",
       "ERR invalid length 0, expected struct ConflictSideState with 4 elements at line 1 column "
       "2"},
      // Custody classes inside a review record are read from the buffer.
      {"ReviewRecordKind", R"({"kind":"custody_rule","denied":[{"local-device":null},"unknown"]})",
       R"({"kind":"custody_rule","denied":["local-device","unknown"]})"},
      {"ReviewRecordKind", R"({"kind":"custody_rule","denied":["Local-Device"]})",
       "ERR unknown variant `Local-Device`, expected " + classes},
      {"ReviewRecordKind", R"({"kind":"custody_rule","denied":[0]})",
       "ERR invalid type: integer `0`, expected string or map"},
      {"ReviewRecordKind", R"({"kind":"custody_rule"})", "ERR missing field `denied`"},
  });
}

}  // namespace
}  // namespace tessal_core::model
