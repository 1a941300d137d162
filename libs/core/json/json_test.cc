// Reader and writer cases beyond the reference table: the rules our JSON forms settle themselves
// (integers, -0, UTF-8 everywhere, depth of skipped values), the direct path for unions, and the
// writers' refusal of invalid text.
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/testing/json_test_types.h"
#include "core/tool/probe.h"

namespace tessal_core::json {
namespace {

struct Case {
  const char* type;
  std::string input;
  std::string want;  // compact output, or "ERR " + message ("OK": any success)
};

std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonReader, RulesOfOurForms) {
  const std::string author = R"("author":{"name":"a","email":"e","verify_key":"k"})";
  const Case cases[] = {
      // -0 reads as the integer 0 for every integer kind; a float zero does not.
      {"MapOfU32", R"({"a":-0})", R"({"a":0})"},
      {"Kinds",
       R"({"text":"t","small":-0,"big":-0,"signed":-0,"flag":false,"list":[],"set":[],"map":{},)" +
           author + "}",
       R"({"text":"t","small":0,"big":0,"signed":0,"flag":false,"list":[],"set":[],"map":{},)" +
           author + "}"},
      {"MapOfU32", R"({"a":-0.0})",
       "ERR invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      // Integer ranges.
      {"MapOfU32", R"({"a":4294967295})", R"({"a":4294967295})"},
      {"MapOfU32", R"({"a":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"Kinds", R"({"big":18446744073709551615})", "ERR missing field `text` at line 1 column 28"},
      {"Kinds", R"({"signed":-9223372036854775808})",
       "ERR missing field `text` at line 1 column 31"},
      {"Kinds", R"({"signed":9223372036854775807})",
       "ERR missing field `text` at line 1 column 30"},
      {"Kinds", R"({"big":-1})",
       "ERR invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"Kinds", R"({"small":1,"small":2})", "ERR duplicate field `small` at line 1 column 18"},
      // Number syntax.
      {"Value", "-", "ERR EOF while parsing a value at line 1 column 1"},
      {"Value", "-x", "ERR invalid number at line 1 column 2"},
      {"Value", "1.", "ERR EOF while parsing a value at line 1 column 2"},
      {"Value", "1.x", "ERR invalid number at line 1 column 3"},
      {"Value", "1e", "ERR EOF while parsing a value at line 1 column 2"},
      {"Value", "1e+x", "ERR invalid number at line 1 column 4"},
      {"Value", "1e-99999999999", "OK"},
      {"Value", "1e99999999999", "ERR number out of range at line 1 column 12"},
      {"Value", "+1", "ERR expected value at line 1 column 1"},
      // An integer too wide for 64 bits is written back with its own digits; a float is not.
      {"Value", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"Value", "[-18446744073709551616,18446744073709551616]",
       "[-18446744073709551616,18446744073709551616]"},
      {"Value", "-9223372036854775809", "-9223372036854775809"},
      {"Value", "1.50", "1.5"},
      {"Value", "1e2", "100.0"},
      // Skipped values: syntax only, but nesting and UTF-8 still count.
      {"Author", R"({"x":[1e999,"\ud800",-0.5],"name":"a","email":"e","verify_key":"k"})",
       R"({"name":"a","email":"e","verify_key":"k"})"},
      {"Author",
       R"({"x":")"
       "\xff"
       R"(","name":"a"})",
       "ERR invalid unicode code point at line 1 column 8"},
      {"Author", "{\"x\":" + nested(126, "[", "]") + "}",
       "ERR missing field `name` at line 1 column 258"},
      {"Author", "{\"x\":" + nested(127, "[", "]") + "}",
       "ERR recursion limit exceeded at line 1 column 132"},
      {"Author", "{\"x\":" + nested(126, "[", "]") + R"(,"name":"a","email":"e","verify_key":"k"})",
       R"({"name":"a","email":"e","verify_key":"k"})"},
      {"Author", R"({"x":[1 2]})", "ERR expected `,` or `]` at line 1 column 9"},
      {"Author", R"({"x":{"a" 1}})", "ERR expected `:` at line 1 column 11"},
      {"Author", R"({"x":{1:1}})", "ERR key must be a string at line 1 column 7"},
      {"Author", R"({"x":[)", "ERR EOF while parsing a list at line 1 column 6"},
      {"Author", R"({"x":-)", "ERR invalid number at line 1 column 6"},
      // Missing fields: the first in declaration order; array form with defaulted tail.
      {"Author", R"({"verify_key":"k"})", "ERR missing field `name` at line 1 column 18"},
      {"Modes", R"(["x",null])", R"({"id":"x","note":null})"},
      {"Modes", R"(["x","n",0,0,0,"",false,null,[],[],{},null])", R"({"id":"x","note":"n"})"},
      {"ChangeOp",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":18446744073709551615})",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":18446744073709551615})"},
      {"ChangeOp", R"({"op":"delete_file","path":"a","content_id":"c"})",
       R"({"op":"delete_file","path":"a"})"},
      {"ChangeOp", R"({"path":"a","op":"delete_file"})", R"({"op":"delete_file","path":"a"})"},
      {"ChangeOp",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":1,"renamed_from":null,"executable":true})",
       R"({"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":1,"executable":true})"},
      {"ChangeOp", "[]", "ERR missing field `op` at line 1 column 2"},
      {"ChangeOp", "null",
       "ERR invalid type: null, expected internally tagged enum ChangeOp at line 1 column 4"},
      {"ChangePlaintext",
       R"({"message":"m","recorded_at":1,"parents":null,"origin":null,"ops":[]})",
       R"({"message":"m","recorded_at":1,"ops":[]})"},
      {"ChangePlaintext", R"({"message":"m","recorded_at":1,"parents":[],"ops":[]})",
       R"({"message":"m","recorded_at":1,"parents":[],"ops":[]})"},
      // A buffered identifier may be an index.
      {"TestRecord", R"(["batch","m",1,null,null,[[1,"a"]]])",
       R"({"record_type":"batch","message":"m","recorded_at":1,"ops":[{"op":"delete_file","path":"a"}]})"},
      {"TestRecord", R"(["batch","m",1,null,null,[[2,"a"]]])",
       "ERR invalid value: integer `2`, expected variant index 0 <= i < 2"},
      // Unit variants: a buffered `{}` is the unit too; read straight from text it is not.
      {"TestRecord",
       R"({"record_type":"plain","id":"x","kind":{"local":{}},"mode":"plain","op":["delete_file","a"]})",
       R"({"record_type":"plain","id":"x","kind":"local","mode":"plain","op":{"op":"delete_file","path":"a"}})"},
      {"RealmKind", R"({"local":{}})", "ERR invalid type: map, expected unit at line 1 column 9"},
      {"Mode", R"("delta")", "ERR invalid type: unit variant, expected struct variant"},
      // An object's key is a string whatever the object stands for.
      {"RealmKind", R"({1:null})", "ERR key must be a string at line 1 column 2"},
      {"Mode", R"( { [] : {}})", "ERR key must be a string at line 1 column 4"},
      {"Mode", R"({)", "ERR EOF while parsing a value at line 1 column 1"},
      {"PlainBody", R"({"id":"x","kind":"local","mode":"delta"})",
       "ERR invalid type: unit variant, expected struct variant at line 1 column 40"},
      {"SetOfText", R"(["b","a","b"])", R"(["a","b"])"},
      {"Value", "\"\xc3\xa9\"", "OK"},
      {"Value", "\"\xc0\xaf\"", "ERR invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) {
    for (bool direct : {true, false}) {
      auto r = probe::json_check(c.type, c.input, direct);
      std::string want = c.want;
      if (want.rfind("ERR ", 0) == 0) {
        ASSERT_FALSE(r.ok()) << c.type << " " << c.input;
        EXPECT_EQ(r.error().message(), want.substr(4)) << c.type << " " << c.input;
      } else {
        ASSERT_TRUE(r.ok()) << c.type << " " << c.input << ": " << r.error().message();
        if (want != "OK") {
          EXPECT_EQ(r->compact, want) << c.type << " " << c.input;
        }
      }
    }
  }
}

// The reader scans strings sixteen bytes at a time: the byte that stops a scan (an escape, a
// control byte, a byte past ASCII, valid or not) is put at every offset across two blocks, in a
// string read as a value and in one skipped as an unknown field, and each must read as it would
// byte by byte: the same text, or the same refusal at the same column.
TEST(JsonReader, StringsReadTheSameWhereverTheScanStops) {
  struct Mark {
    std::string bytes;
    std::string compact;  // the mark in the value's compact form, or empty for a refusal
    std::string refusal;
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const Mark marks[] = {
      {"\\n", "\\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80\xc3\xa9", "\xf0\x9f\x98\x80\xc3\xa9", ""},
      {"\x7f", "\x7f", ""},
      {"\x01", "", control},
      {"\xff", "", "invalid unicode code point"},
      {"\xc3", "", "invalid unicode code point"},
      // An escape between the bytes does not hide them.
      {"\\n\xff", "", "invalid unicode code point"},
      {"\xff\\n", "", "invalid unicode code point"},
      {"\\u00e9\xc3", "", "invalid unicode code point"},
  };
  const std::string author_rest = R"(,"name":"a","email":"e","verify_key":"k"})";
  constexpr std::size_t kSpan = 40;
  for (const Mark& mark : marks) {
    for (std::size_t at = 0; at < kSpan; ++at) {
      const std::string before(at, 'a'), after(kSpan - at, 'b');
      const std::string body = before + mark.bytes + after;
      const std::string value = "\"" + body + "\"";
      const std::string skipped = R"({"x":")" + body + "\"" + author_rest;
      Result<probe::Rewritten> read = probe::json_check("Value", value);
      Result<probe::Rewritten> skip = probe::json_check("Author", skipped);
      if (mark.refusal.empty()) {
        ASSERT_TRUE(read.ok()) << at << ": " << read.error().message();
        EXPECT_EQ(read->compact, "\"" + before + mark.compact + after + "\"") << at;
        ASSERT_TRUE(skip.ok()) << at << ": " << skip.error().message();
        continue;
      }
      // A control byte is refused where it stands (a skipped string names the byte before it, as
      // it always did), text that is not UTF-8 once the string ends.
      const bool control_byte = mark.refusal == control;
      const std::size_t read_column = control_byte ? at + 2 : value.size();
      const std::size_t skip_column = control_byte ? at + 6 : body.size() + 7;
      ASSERT_FALSE(read.ok()) << at;
      EXPECT_EQ(read.error().message(),
                mark.refusal + " at line 1 column " + std::to_string(read_column))
          << at;
      ASSERT_FALSE(skip.ok()) << at;
      EXPECT_EQ(skip.error().message(),
                mark.refusal + " at line 1 column " + std::to_string(skip_column))
          << at;
    }
  }
}

// The direct path for unions must give exactly what the buffered path gives, on any input.
TEST(JsonReader, DirectUnionPathMatchesBufferedPath) {
  const std::vector<std::pair<const char*, std::string>> seeds = {
      {"StoreRecord",
       R"({"record_type":"change","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","author":{"name":"a","email":"e","verify_key":"k"},"signature":"s","created_at":6,"key_generation":2})"},
      {"StoreRecord",
       R"({"record_type":"attestation","id":"i","realm_id":"r","sequence":1,"push_keys":["k1","k2"],"created_at":1,"author":{"name":"a","email":"e","verify_key":"k"},"signature":"s"})"},
      {"TestRecord",
       R"({"record_type":"batch","message":"m","recorded_at":1,"parents":[],"ops":[{"op":"put_file","path":"a","content_id":"c","plaintext_blake3":"h","byte_len":3,"executable":true}]})"},
      {"TestRecord",
       R"({"record_type":"plain","id":"x","kind":"local","mode":{"delta":{"base":"b","depth":1}},"op":{"op":"delete_file","path":"a"},"size":4})"},
      // A union nested in a struct, with enumerations read from the union's buffer.
      {"ReviewPlaintext",
       R"({"recorded_at":5,"kind":{"kind":"conflict","path":"a","heads":["h1","h2"],"base_change_id":"b","sides":[{"change_id":"h1","content_id":"c","plaintext_blake3":"p","executable":true},["h2"]]}})"},
      {"ReviewPlaintext",
       R"({"recorded_at":5,"kind":{"kind":"custody_rule","denied":["local-device",{"unknown":null}],"reason":"r"}})"},
  };
  const char* fragments[] = {
      R"("x":1e999,)",
      R"("x":"\ud800",)",
      R"("x":[1,2,],)",
      R"("record_type":"change",)",
      R"("id":5,)",
      R"("author":{},)",
      R"("kind":{"local":{}},)",
      R"("size":-1,)",
      R"("x":{"y":1,"y":2},)",
      "\"x\":\"\xff\",",
      R"("parents":null,)",
      R"("ops":[[1,"a"]],)",
      R"("key_generation":0,)",
      R"("mode":"delta",)",
      R"("op":["delete_file","a","b"],)",
      R"("author":{"name":"a","email":"e","verify_key":"k","x":1e999},)",
      R"("denied":[0],)",
      R"("kind":"comment",)",
      R"("sides":[{"executable":null}],)",
  };
  std::mt19937 rng(20261212);
  int compared = 0;
  for (const auto& [type, seed] : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0: {  // insert a fragment after the opening brace or after a comma
            std::vector<size_t> spots;
            for (size_t i = 0; i < s.size(); ++i) {
              if (s[i] == '{' || s[i] == ',') spots.push_back(i + 1);
            }
            if (spots.empty()) break;
            size_t at = spots[rng() % spots.size()];
            s.insert(at, fragments[rng() % std::size(fragments)]);
            break;
          }
          case 1: {  // cut the text short
            s.resize(rng() % (s.size() + 1));
            break;
          }
          case 2: {  // drop one byte
            if (!s.empty()) s.erase(rng() % s.size(), 1);
            break;
          }
          case 3: {  // move the tag to the end
            auto pos = s.find("\"record_type\":\"");
            if (pos != std::string::npos && s.size() > 2) {
              auto end = s.find(',', pos);
              if (end != std::string::npos) {
                std::string tag = s.substr(pos, end - pos);
                s.erase(pos, end - pos + 1);
                s.insert(s.size() - 1, "," + tag);
              }
            }
            break;
          }
        }
      }
      auto direct = probe::json_check(type, s, true);
      auto buffered = probe::json_check(type, s, false);
      ASSERT_EQ(direct.ok(), buffered.ok()) << s;
      if (direct.ok()) {
        EXPECT_EQ(direct->compact, buffered->compact) << s;
      } else {
        EXPECT_EQ(direct.error().message(), buffered.error().message()) << s;
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, 2400);
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  model::Author a{"\xff", "e", "k"};
  EXPECT_FALSE(to_compact(a).ok());
  EXPECT_FALSE(to_pretty(a).ok());
  EXPECT_FALSE(to_value(a).ok());
  std::string out = "prefix";
  EXPECT_FALSE(append_compact(out, a).ok());
  EXPECT_EQ(out, "prefix");
  std::map<std::string, std::uint32_t> m{{"\xc3", 1}};
  EXPECT_FALSE(to_compact(m).ok());
  EXPECT_EQ(to_compact(Value("\xe2\x82\xac")).value(), "\"\xe2\x82\xac\"");
}

TEST(JsonWriter, PrettyAndValueFormsAgree) {
  testing::Modes m;
  m.id = "x";
  m.items = {"a"};
  m.parents = std::vector<std::string>{};
  auto pretty = to_pretty(m).value();
  EXPECT_EQ(pretty,
            "{\n  \"id\": \"x\",\n  \"note\": null,\n  \"parents\": [],\n  \"items\": [\n    "
            "\"a\"\n  ]\n}");
  // The value tree keeps the same keys and order; written compact it is the compact form.
  auto tree = to_value(m).value();
  EXPECT_EQ(to_compact(tree).value(), to_compact(m).value());
  auto back = from_value<testing::Modes>(tree).value();
  EXPECT_EQ(to_compact(back).value(), to_compact(m).value());
}

// Declared structs and enumerations say when a TXQ_OMIT field of their type is empty.
struct Inner {
  std::map<std::string, std::uint32_t> entries;
};
TXQ_JSON_STRUCT(Inner, "Inner", TXQ_REQ(entries));
bool txq_json_is_empty(const Inner& v) { return v.entries.empty(); }

enum class Level : std::uint8_t { Low, Unset };
TXQ_JSON_ENUM(Level, "Level", "low", "unset");
bool txq_json_is_empty(Level l) { return l == Level::Unset; }

struct Outer {
  std::string id;
  Inner inner;
  Level level = Level::Unset;
};
TXQ_JSON_STRUCT(Outer, "Outer", TXQ_REQ(id), TXQ_OMIT(inner), TXQ_OMIT(level));

TEST(JsonWriter, OmitsDeclaredTypesThatSayTheyAreEmpty) {
  Outer o{"x", {}, Level::Unset};
  EXPECT_EQ(to_compact(o).value(), R"({"id":"x"})");
  EXPECT_EQ(to_compact(to_value(o).value()).value(), R"({"id":"x"})");
  o.inner.entries["a"] = 1;
  o.level = Level::Low;
  EXPECT_EQ(to_compact(o).value(), R"({"id":"x","inner":{"entries":{"a":1}},"level":"low"})");
  // Omitted fields are defaulted on reading, in both forms.
  auto back = from_str<Outer>(R"(["y"])").value();
  EXPECT_TRUE(back.inner.entries.empty());
  EXPECT_EQ(back.level, Level::Unset);
  EXPECT_EQ(from_str<Outer>(R"({"id":"y","level":"low"})")->level, Level::Low);
}

TEST(JsonValue, LookupTakesTheLastMember) {
  auto v = parse(R"({"a":1,"b":2,"a":3})").value();
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->as_uint(), 3u);
  EXPECT_EQ(v.find("z"), nullptr);
  EXPECT_EQ(v.as_object().size(), 3u);
}

TEST(JsonText, DebugQuoteAndFloats) {
  EXPECT_EQ(debug_quote("a\"b\\c\td\x01\xc2\xa0\xcc\x81\xe2\x80\x8b\xc3\xa9 "),
            "\"a\\\"b\\\\c\\td\\u{1}\\u{a0}\\u{301}\\u{200b}\xc3\xa9 \"");
  const std::pair<double, const char*> floats[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e-7, "1e-7"},
      {2.5e20, "2.5e+20"},
      {0.001234, "0.001234"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(format_float(d), want) << d;
}

}  // namespace
}  // namespace tessal_core::json
