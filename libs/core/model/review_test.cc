// Review plaintexts and the review-thread kinds: null-written versus left-out optionals, the tag
// anywhere in the kind object, the array forms and the reader's messages.
#include "core/model/review.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// Each case pairs a value with its full text, in which the tag `kind` comes first and the
// variant's fields follow in a fixed order. These texts are the reference for the reader cases
// below, whose accepted inputs are expected to come out in the same form.
TEST(ReviewPlaintext, SealedForms) {
  // The tag lies inside the nested `kind` object, not beside `recorded_at`, so the key `kind`
  // occurs at two levels with different meanings.
  testing::expect_form(
      ReviewPlaintext{5, ReviewRecordKind::Comment{"s1", "ok"}},
      R"({"recorded_at":5,"kind":{"kind":"comment","subject_id":"s1","body":"ok"}})");
  // Absent optional texts of the thread kinds are written as null...
  testing::expect_form(ReviewRecordKind(ReviewRecordKind::Proposal{"t", std::nullopt, {}}),
                       R"({"kind":"proposal","title":"t","description":null,"change_ids":[]})");
  // An approval's optional text is called `message`, not `reason` as in the next three kinds. That
  // is why the reader cases expect a `reason` given on an approval to be dropped.
  testing::expect_form(ReviewRecordKind(ReviewRecordKind::Approval{"s", std::nullopt}),
                       R"({"kind":"approval","subject_id":"s","message":null})");
  testing::expect_form(ReviewRecordKind(ReviewRecordKind::Abandonment{"s", std::nullopt}),
                       R"({"kind":"abandonment","subject_id":"s","reason":null})");
  // Only the reason is optional. The replacement id is a plain string, so a supersession names its
  // successor even when it gives no explanation.
  testing::expect_form(
      ReviewRecordKind(ReviewRecordKind::Supersession{"s", "r", std::nullopt}),
      R"({"kind":"supersession","subject_id":"s","replacement_id":"r","reason":null})");
  // Unlike an abandonment or a supersession, a rejection must give its reason: the reader cases
  // expect "missing field `reason`" when it is left out.
  testing::expect_form(ReviewRecordKind(ReviewRecordKind::Rejection{"s", "no"}),
                       R"({"kind":"rejection","subject_id":"s","reason":"no"})");
  // ...while a promotion leaves out its absent source view and review id.
  testing::expect_form(
      ReviewRecordKind(ReviewRecordKind::Promotion{std::nullopt, "r", "n", "c", std::nullopt, {}}),
      R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[]})");
  // Sets both optionals that the case above leaves out, and gives one path without a policy and
  // one with. The initialiser's order is source view, target realm id, target realm name, promoted
  // change id, review id, paths.
  ReviewRecordKind::Promotion full{"v",
                                   "r",
                                   "n",
                                   "c",
                                   "p",
                                   {PromotionPath{"a", std::nullopt},
                                    PromotionPath{"b", PathPolicyRuleView{"b/*", "r", "n", 7}}}};
  // Within a path an absent policy is written as null, although the promotion around it leaves out
  // its own absent optionals. The two rules meet in this one text and must not be merged.
  testing::expect_form(
      ReviewRecordKind(full),
      R"({"kind":"promotion","source_view":"v","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","review_id":"p","paths":[{"path":"a","policy":null},{"path":"b","policy":{"pattern":"b/*","realm_id":"r","realm_name":"n","added_at":7}}]})");
  // The tag that code sees is the same text that is written under `kind`.
  EXPECT_EQ(ReviewRecordKind(full).tag(), "promotion");
}

// Each row gives a type name, an input and the expected outcome: either the text the value is
// written back as, or "ERR " and the reader's message. Messages are compared in full, wording and
// position included. In the rows that read a bare ReviewRecordKind, errors about the tag carry a
// line and column, while errors about the fields behind it carry none.
TEST(ReviewPlaintext, ReaderCases) {
  // Serves both as an input fragment and, through `comment_pt`, as part of an expected output.
  const std::string comment = R"({"kind":"comment","subject_id":"s1","body":"ok"})";
  // The one text that three different inputs must come out as: shuffled keys with strays, an array
  // holding the kind as an object, and arrays at both levels.
  const std::string comment_pt = R"({"recorded_at":5,"kind":)" + comment + "}";
  // The unknown-variant message lists every accepted tag in this order, so adding, renaming or
  // reordering a kind changes the three rows that use it.
  const std::string kinds =
      "one of `promotion`, `proposal`, `comment`, `approval`, `rejection`, `abandonment`, "
      "`supersession`, `amendment`, `authority_grant`, `authority_revocation`, `custody_rule`, "
      "`path_rule`, `path_rule_removal`, `conflict`, `resolution`";
  // Columns count from 1. 9223372036854775808 is one above the largest i64; its last digit is at
  // column 34, 15 characters of prefix plus 19 digits. A repeated `recorded_at` is reported at
  // column 30, the end of the second key, before its value is read. In array forms the length
  // excludes the tag: ["proposal","t",null] has length 2. ["promotion"] reports 1 rather than 0,
  // because the missing source view takes its default and the target realm id is the first element
  // found wanting. In the last two rows, column 62 is the outer closing brace and column 46 the
  // end of the tag.
  testing::run_read_cases({
      // The tag may stand last; stray keys at either level are skipped.
      {"ReviewPlaintext",
       R"({"x":[{"y":1}],"kind":{"subject_id":"s1","recorded_at":9,"body":"ok","kind":"comment"},"recorded_at":5})",
       comment_pt},
      {"ReviewPlaintext", R"([5,)" + comment + "]", comment_pt},
      {"ReviewPlaintext", R"([5,["comment","s1","ok"]])", comment_pt},
      {"ReviewPlaintext", "[5]",
       "ERR invalid length 1, expected struct ReviewPlaintext with 2 elements at line 1 column 3"},
      {"ReviewPlaintext", "{}", "ERR missing field `recorded_at` at line 1 column 2"},
      {"ReviewPlaintext", R"({"recorded_at":5})", "ERR missing field `kind` at line 1 column 17"},
      {"ReviewPlaintext", "5",
       "ERR invalid type: integer `5`, expected struct ReviewPlaintext at line 1 column 1"},
      {"ReviewPlaintext", R"({"recorded_at":-5,"kind":)" + comment + "}",
       R"({"recorded_at":-5,"kind":)" + comment + "}"},
      {"ReviewPlaintext", R"({"recorded_at":9223372036854775808,"kind":)" + comment + "}",
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
      {"ReviewPlaintext", R"({"recorded_at":1.5,"kind":)" + comment + "}",
       "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      {"ReviewPlaintext", R"({"recorded_at":5,"recorded_at":5,"kind":)" + comment + "}",
       "ERR duplicate field `recorded_at` at line 1 column 30"},
      // Omitted and null optionals read the same.
      {"ReviewRecordKind", R"({"kind":"proposal","title":"t","change_ids":["c"]})",
       R"({"kind":"proposal","title":"t","description":null,"change_ids":["c"]})"},
      {"ReviewRecordKind", R"({"kind":"supersession","subject_id":"s","replacement_id":"r"})",
       R"({"kind":"supersession","subject_id":"s","replacement_id":"r","reason":null})"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","source_view":null,"target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","review_id":null,"paths":[{"path":"a","policy":null}]})",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[{"path":"a","policy":null}]})"},
      // An approval that carries a reason is a plain approval.
      {"ReviewRecordKind", R"({"kind":"approval","subject_id":"s","reason":"x"})",
       R"({"kind":"approval","subject_id":"s","message":null})"},
      // Required fields.
      {"ReviewRecordKind", R"({"kind":"rejection","subject_id":"s"})",
       "ERR missing field `reason`"},
      {"ReviewRecordKind", R"({"kind":"proposal","title":"t"})", "ERR missing field `change_ids`"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c"})",
       "ERR missing field `paths`"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[{"path":"a","policy":{"pattern":"p","realm_id":"r","added_at":1}}]})",
       "ERR missing field `realm_name`"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[{"policy":null}]})",
       "ERR missing field `path`"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[["a"]]})",
       "ERR invalid length 1, expected struct PromotionPath with 2 elements"},
      {"ReviewRecordKind",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[["a",["p","r","n",1]],"b"]})",
       "ERR invalid type: string \"b\", expected struct PromotionPath"},
      {"ReviewRecordKind", R"({"kind":"proposal","title":"t","change_ids":"c"})",
       "ERR invalid type: string \"c\", expected a sequence"},
      {"ReviewRecordKind", R"({"kind":"comment","subject_id":1,"body":"b"})",
       "ERR invalid type: integer `1`, expected a string"},
      // The tag.
      {"ReviewRecordKind", R"({"kind":"Comment","subject_id":"s","body":"b"})",
       "ERR unknown variant `Comment`, expected " + kinds + " at line 1 column 17"},
      {"ReviewRecordKind", R"({"kind":"merge"})",
       "ERR unknown variant `merge`, expected " + kinds + " at line 1 column 15"},
      {"ReviewRecordKind", R"({"kind":2})",
       "ERR invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {"ReviewRecordKind", R"("comment")",
       "ERR invalid type: string \"comment\", expected internally tagged enum ReviewRecordKind at "
       "line 1 column 9"},
      {"ReviewRecordKind", R"({"kind":"comment","kind":"comment"})",
       "ERR duplicate field `kind` at line 1 column 24"},
      {"ReviewRecordKind", R"({"subject_id":"s"})", "ERR missing field `kind` at line 1 column 18"},
      {"ReviewRecordKind", "[]", "ERR missing field `kind` at line 1 column 2"},
      // Array forms: an optional that is written as null needs its element; the promotion's
      // defaulted source view comes before required fields.
      {"ReviewRecordKind", R"(["proposal","t",null])",
       "ERR invalid length 2, expected struct variant ReviewRecordKind::Proposal with 3 elements"},
      {"ReviewRecordKind", R"(["proposal","t",null,[]])",
       R"({"kind":"proposal","title":"t","description":null,"change_ids":[]})"},
      {"ReviewRecordKind", R"(["comment","a","b","c"])",
       "ERR invalid length 3, expected 2 elements in sequence"},
      {"ReviewRecordKind", R"(["promotion"])",
       "ERR invalid length 1, expected struct variant ReviewRecordKind::Promotion with 6 elements"},
      {"ReviewRecordKind", R"(["promotion",null,"r","n","c",null,[]])",
       R"({"kind":"promotion","target_realm_id":"r","target_realm_name":"n","promoted_change_id":"c","paths":[]})"},
      // Inside a plaintext read from text, a kind's field errors take the enclosing position.
      {"ReviewPlaintext", R"({"recorded_at":5,"kind":{"kind":"rejection","subject_id":"s"}})",
       "ERR missing field `reason` at line 1 column 62"},
      {"ReviewPlaintext", R"({"recorded_at":5,"kind":{"kind":"unknown_kind"}})",
       "ERR unknown variant `unknown_kind`, expected " + kinds + " at line 1 column 46"},
  });
}

}  // namespace
}  // namespace tessal_core::model
