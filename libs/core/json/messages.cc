// The words of the reader's errors: what a syntax error, a value of the wrong type, length or
// variant, and a missing or repeated field say, each as the message a caller shows.
// Declared in cursor.h, beside the reader that raises them.
#include <string>

#include "core/json/cursor.h"
#include "core/json/text.h"

namespace tessal_core::json {

std::string_view syntax_message(Syntax s) {
  switch (s) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      // The doubled backslashes make the message show the two bounds as written escapes instead of
      // holding the control characters themselves.
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached when no case above matches; without it the function would run off its end, which is
  // undefined for one that returns a value.
  return "invalid JSON";
}

// Keeps of a value just what describe() prints: the scalar for booleans, numbers and strings, and
// the bare kind for arrays and objects, whose contents no message shows. Starting from Kind::Null
// leaves the null case nothing to do.
Unexpected Unexpected::of(const Value& v) {
  Unexpected u{Kind::Null};
  switch (v.type()) {
    case Value::Type::Null:
      break;
    case Value::Type::Bool:
      u.kind = Kind::Bool;
      u.b = v.as_bool();
      break;
    case Value::Type::UInt:
      u.kind = Kind::Unsigned;
      u.u = v.as_uint();
      break;
    case Value::Type::Int:
      u.kind = Kind::Signed;
      u.i = v.as_int();
      break;
    case Value::Type::Float:
      u.kind = Kind::Float;
      u.f = v.as_float();
      break;
    case Value::Type::String:
      u.kind = Kind::Str;
      u.s = v.as_string();
      break;
    case Value::Type::Array:
      u.kind = Kind::Seq;
      break;
    case Value::Type::Object:
      u.kind = Kind::Map;
      break;
  }
  return u;
}

// Reads just the member that belongs to `kind`, so whoever fills an Unexpected by hand must set
// the two together. Floats go through format_float, which keeps 100.0 apart from the integer 100,
// and strings through debug_quote, which turns a tab into `\t`.
std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(u) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(i) + "`";
    case Kind::Float:
      return "floating point `" + format_float(f) + "`";
    case Kind::Str:
      return "string " + debug_quote(s);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::UnitVariant:
      return "unit variant";
    case Kind::NewtypeVariant:
      return "newtype variant";
  }
  return "value";
}

// For a value of the wrong kind: -0.0 where a u32 belongs gives "invalid type: floating point
// `-0.0`, expected u32".
std::string msg_invalid_type(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid type: " + found.describe() + ", expected ";
  m += expected;
  return m;
}

// For a value of the right kind that does not fit: 4294967296 for a u32 gives "invalid value:
// integer `4294967296`, expected u32".
std::string msg_invalid_value(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid value: " + found.describe() + ", expected ";
  m += expected;
  return m;
}

// `len` is the length found, not the one wanted; the wanted one is part of `expected`, built by
// expecting_with_len or expecting_in_seq.
std::string msg_invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(len) + ", expected ";
  m += expected;
  return m;
}

std::string msg_missing_field(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return m;
}

std::string msg_duplicate_field(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return m;
}

// The wording depends on how many names there are. For `x` against low and unset it is "unknown
// variant `x`, expected `low` or `unset`"; from three names on it becomes "expected one of" and a
// list. `names` must hold at least `count` entries, and `name` goes in as it was read, without
// escaping.
std::string msg_unknown_variant(std::string_view name, const std::string_view* names,
                                std::size_t count) {
  std::string m = "unknown variant `";
  m += name;
  if (count == 0) {
    m += "`, there are no variants";
    return m;
  }
  m += "`, expected ";
  if (count == 1) {
    m += '`';
    m += names[0];
    m += '`';
  } else if (count == 2) {
    m += '`';
    m += names[0];
    m += "` or `";
    m += names[1];
    m += '`';
  } else {
    m += "one of ";
    for (std::size_t k = 0; k < count; ++k) {
      if (k) m += ", ";
      m += '`';
      m += names[k];
      m += '`';
    }
  }
  return m;
}

// Used when an array ends before its fields do: "struct Outer" and 3 give "struct Outer with 3
// elements".
std::string expecting_with_len(std::string_view expecting, std::size_t count) {
  std::string m(expecting);
  m += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return m;
}

// Used when an array has more elements than the type has fields; a type of one field gives "1
// element in sequence".
std::string expecting_in_seq(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace tessal_core::json
