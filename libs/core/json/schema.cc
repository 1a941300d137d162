/*
 * Holds the parts of the typed readers that do not depend on the type being read, so the templates
 * of the header can share them. An identifier is looked up in a table of names and comes back as
 * an index, which the templates then turn into an enumerator or a union's alternative. The readers
 * come in pairs: those on a Cursor consume text, those on a Fail look at a parsed Value and accept
 * a little more. Member lookup in a Value and the making of over-wide integers are here too.
 */
#include "core/json/schema.h"

#include <cstdlib>
#include <memory>

namespace tessal_core::json {

namespace detail {

// Gives the index of the first equal name, or -1. Callers must check for -1 before using the index
// in a cast or a dispatch.
int find_name(std::string_view name, const std::string_view* names, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == name) return static_cast<int>(k);
  }
  return -1;
}

bool read_ident_text(Cursor& c, const std::string_view* names, std::size_t count, int& idx) {
  int p = c.parse_whitespace();
  if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
  if (p != '"') {
    c.peek_invalid_type("variant identifier");
    return false;
  }
  c.eat();
  std::string name;
  if (!c.parse_str(name)) return false;
  idx = find_name(name, names, count);
  if (idx < 0) {
    c.custom(msg_unknown_variant(name, names, count));
    // A custom message has no position until this call gives it the cursor's place, here just
    // after the name.
    c.fix_position();
    return false;
  }
  return true;
}

bool read_ident_key_text(Cursor& c, const std::string_view* names, std::size_t count, int& idx) {
  const int p = c.parse_whitespace();
  // The end of the text and a `}` go on to read_ident_text, so a lone `{` is reported as EOF while
  // parsing a value, while `{1:null}` fails here at column 2.
  if (p >= 0 && p != '"' && p != '}') return c.peek_error(Syntax::KeyMustBeAString);
  return read_ident_text(c, names, count, idx);
}

bool read_ident_buf(Fail& f, const Value& v, const std::string_view* names, std::size_t count,
                    int& idx) {
  if (v.is_string()) {
    idx = find_name(v.as_string(), names, count);
    if (idx < 0) return f.custom(msg_unknown_variant(v.as_string(), names, count));
    return true;
  }
  if (v.type() == Value::Type::UInt) {
    // A buffered identifier may also name the variant by its index.
    if (v.as_uint() < count) {
      idx = static_cast<int>(v.as_uint());
      return true;
    }
    // With two variants the indexes 0 and 1 pass and 2 gives "expected variant index 0 <= i < 2".
    return f.custom(
        msg_invalid_value(Unexpected::of(v), "variant index 0 <= i < " + std::to_string(count)));
  }
  return f.custom(msg_invalid_type(Unexpected::of(v), "variant identifier"));
}

bool read_unit_text(Cursor& c) {
  int p = c.parse_whitespace();
  if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
  bool ok;
  if (p == 'n') {
    c.eat();
    ok = c.parse_ident("ull");
  } else {
    ok = c.peek_invalid_type("unit");
  }
  if (!ok) c.fix_position();
  return ok;
}

bool read_unit_buf(Fail& f, const Value& v) {
  if (v.is_null()) return true;
  // An empty object stands for the unit in a buffered value; read_unit_text refuses the same `{}`.
  if (v.is_object() && v.as_object().empty()) return true;
  return f.custom(msg_invalid_type(Unexpected::of(v), "unit"));
}

}  // namespace detail

Error invalid_utf8_error() { return Error("cannot write JSON: text is not valid UTF-8"); }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  // Searching from the back makes the last of repeated members win: "a" in `{"a":1,"b":2,"a":3}`
  // finds 3.
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value Value::wide_integer(std::string digits) {
  // The double has to be computed before `digits` is moved from on the next line. The digits are
  // kept beside it so that the number can be written back exactly.
  const double nearest = std::strtod(digits.c_str(), nullptr);
  return Value(FloatNumber{nearest, std::make_shared<const std::string>(std::move(digits))});
}

Value* Value::find(std::string_view key) {
  // Casting the const away is sound because this overload runs on an object that is not const.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

}  // namespace tessal_core::json
