// Change plaintexts and file operations: the sealed form, absent versus empty parents through
// every form, and the reader's defaults and refusals.
#include "core/model/change.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// A put of three bytes that is neither executable nor renamed. Those two fields are then left out
// of the written form, so expected texts built on it end with byte_len.
PutFile put(std::string path) { return PutFile{std::move(path), "c", "h", 3, false, std::nullopt}; }

TEST(ChangePlaintext, SealedForms) {
  // The parents are present but empty, which marks a root. The written form must keep
  // "parents":[], while the absent origin leaves no key.
  ChangePlaintext root{"m", 5, std::vector<std::string>{}, std::nullopt, {put("a.txt")}};
  testing::expect_form(
      root,
      R"({"message":"m","recorded_at":5,"parents":[],"ops":[{"op":"put_file","path":"a.txt","content_id":"c","plaintext_blake3":"h","byte_len":3}]})");

  // Absent parents: no key at all, and it stays absent through every form.
  ChangePlaintext follows{"m", 5, std::nullopt, std::nullopt, {DeleteFile{"a.txt"}}};
  // Without the parents key a reader takes the realm's previous change as the parent, so writing
  // [] here would turn this change into a root.
  testing::expect_form(
      follows, R"({"message":"m","recorded_at":5,"ops":[{"op":"delete_file","path":"a.txt"}]})");
  // This goes through the JSON value tree instead of text. The optional is tested for presence,
  // not for content: it must be false for `follows` and true for `root`, although the vector in
  // `root` is empty.
  EXPECT_FALSE(json::from_value<ChangePlaintext>(json::to_value(follows).value())->parents);
  EXPECT_TRUE(json::from_value<ChangePlaintext>(json::to_value(root).value())->parents);

  // The opposite of put(): a byte_len of 0 is still written because the field is required, whereas
  // executable and renamed_from now appear because they are set.
  PutFile renamed{"b", "c", "h", 0, true, "a"};
  // The time is negative, so it must be read and written as signed. The parents are given as p2,
  // p1 to show that their order is kept and not sorted.
  ChangePlaintext full{"m",
                       -1,
                       std::vector<std::string>{"p2", "p1"},
                       ChangeOrigin{"git", "abc", "A", "a@x", 1, 2},
                       {renamed}};
  testing::expect_form(
      full,
      R"({"message":"m","recorded_at":-1,"parents":["p2","p1"],"origin":{"system":"git","commit":"abc","author_name":"A","author_email":"a@x","authored_at":1,"committed_at":2},"ops":[{"op":"put_file","path":"b","content_id":"c","plaintext_blake3":"h","byte_len":0,"executable":true,"renamed_from":"a"}]})");
}

// Pins how lenient the reader is and the exact text of its refusals. A case that reads is compared
// by what is written back, which shows both the accepted value and its normal form: keys return in
// declaration order, and unset optional parts disappear.
TEST(ChangePlaintext, ReaderCases) {
  // Serves as input in one case and as the expected normal form in others, so it must stay exactly
  // what the writer produces.
  const std::string put_a =
      R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":3})";
  // If several fields are missing, the first declared one is named: {"recorded_at":5} lacks
  // message and ops but reports message, at column 17, its closing brace. For a ChangeOp, a
  // missing or wrong tag is reported with a position, whereas errors in the fields behind a known
  // tag carry none. In array form the tag is not counted, so ["put_file","a","c","h"] has length
  // 3; the expected 6 includes executable and renamed_from, though both may be left off the end. A
  // deletion ignores extra keys but refuses an extra array element. The large byte_len is the
  // highest 64-bit unsigned value and must survive unchanged.
  testing::run_read_cases({
      // null reads as absent, and the key is then left out.
      {"ChangePlaintext",
       R"({"message":"m","recorded_at":5,"parents":null,"origin":null,"ops":[]})",
       R"({"message":"m","recorded_at":5,"ops":[]})"},
      {"ChangePlaintext", R"({"ops":[],"recorded_at":5,"message":"m","parents":[]})",
       R"({"message":"m","recorded_at":5,"parents":[],"ops":[]})"},
      {"ChangePlaintext", R"({"recorded_at":5})",
       "ERR missing field `message` at line 1 column 17"},
      {"ChangePlaintext", R"({"message":"m","recorded_at":5})",
       "ERR missing field `ops` at line 1 column 31"},
      // Array form: parents and origin are defaulted but ops is not, so a four-element array
      // reads its fourth element as the origin and then misses ops.
      {"ChangePlaintext", R"(["m",5,null,null,[]])", R"({"message":"m","recorded_at":5,"ops":[]})"},
      {"ChangePlaintext", R"(["m",5,[],null])",
       "ERR invalid length 4, expected struct ChangePlaintext with 5 elements at line 1 column 15"},
      {"ChangePlaintext", R"(["m"])",
       "ERR invalid length 1, expected struct ChangePlaintext with 5 elements at line 1 column 5"},
      {"ChangePlaintext", R"({"message":"m","recorded_at":1.5,"ops":[]})",
       "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 32"},
      {"ChangePlaintext",
       R"({"message":"m","recorded_at":5,"origin":{"system":"git","commit":"c","author_name":"a","author_email":"e","authored_at":1},"ops":[]})",
       "ERR missing field `committed_at` at line 1 column 122"},
      // An unknown operation fails the whole plaintext.
      {"ChangePlaintext",
       R"({"message":"m","recorded_at":5,"ops":[)" + put_a + R"(,{"op":"chmod","path":"a"}]})",
       "ERR unknown variant `chmod`, expected `put_file` or `delete_file` at line 1 column 133"},
      // put_file: executable only when true, `null` refused; renamed_from null is absent; the tag
      // may stand last.
      {"ChangeOp",
       R"({"path":"a","content_id":"c","plaintext_blake3":"h","byte_len":3,"executable":false,"renamed_from":null,"op":"put_file"})",
       put_a},
      {"ChangeOp",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":3,"executable":null})",
       "ERR invalid type: null, expected a boolean"},
      {"ChangeOp",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":18446744073709551615})",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":18446744073709551615})"},
      {"ChangeOp",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":-1})",
       "ERR invalid value: integer `-1`, expected u64"},
      {"ChangeOp", R"({"op":"put_file","path":"a","content_id":"c","byte_len":1})",
       "ERR missing field `plaintext_blake3`"},
      // A deletion that carries put_file keys is a plain deletion.
      {"ChangeOp",
       R"({"op":"delete_file","path":"a","content_id":"c","byte_len":3,"executable":true})",
       R"({"op":"delete_file","path":"a"})"},
      {"ChangeOp", R"({"op":"delete_file"})", "ERR missing field `path`"},
      {"ChangeOp", R"({"path":"a"})", "ERR missing field `op` at line 1 column 12"},
      {"ChangeOp", R"({"op":1,"path":"a"})",
       "ERR invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {"ChangeOp", R"("put_file")",
       "ERR invalid type: string \"put_file\", expected internally tagged enum ChangeOp at line 1 "
       "column 10"},
      // Array forms.
      {"ChangeOp", R"(["put_file","a","c","h",3])", put_a},
      {"ChangeOp", R"(["put_file","a","c","h",3,true,"z"])",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":3,"executable":true,"renamed_from":"z"})"},
      {"ChangeOp", R"(["put_file","a","c","h"])",
       "ERR invalid length 3, expected struct variant ChangeOp::PutFile with 6 elements"},
      {"ChangeOp", R"(["delete_file","a"])", R"({"op":"delete_file","path":"a"})"},
      {"ChangeOp", R"(["delete_file"])",
       "ERR invalid length 0, expected struct variant ChangeOp::DeleteFile with 1 element"},
      {"ChangeOp", R"(["delete_file","a","b"])",
       "ERR invalid length 2, expected 1 element in sequence"},
  });
}

}  // namespace
}  // namespace tessal_core::model
