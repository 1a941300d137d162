/*
 * Reads JSON from a byte buffer through one moving position, either building values or stepping
 * over them. A reader that fails records the error and returns false, or -1 where it counts items,
 * and its callers stop there; to_error later turns the record into a message with line and column.
 * parse_value picks a reader by the first byte and recurses through arrays and objects, each of
 * which holds one nesting level while it is open. Most scalar readers expect their caller to have
 * eaten the opening quote, minus sign or first letter.
 */
#include "core/json/cursor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/bytescan.h"
#include "core/json/text.h"

namespace tessal_core::json {

// ---- numbers ----

Value Number::to_value() const {
  switch (kind) {
    case Kind::U64:
      return Value(u);
    case Kind::I64:
      return Value(i);
    case Kind::F64:
      // A nonempty `wide` marks an integer too large for 64 bits. Its digits are passed on,
      // because the double in `f` may have been rounded.
      return wide.empty() ? Value(f) : Value::wide_integer(wide);
  }
  return Value();
}

// A wide integer is described as a float here, by its rounded value.
Unexpected Number::unexpected() const {
  Unexpected x{Unexpected::Kind::Unsigned};
  switch (kind) {
    case Kind::U64:
      x.u = u;
      break;
    case Kind::I64:
      x.kind = Unexpected::Kind::Signed;
      x.i = i;
      break;
    case Kind::F64:
      x.kind = Unexpected::Kind::Float;
      x.f = f;
      break;
  }
  return x;
}

namespace {
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// Expects a minus sign to be eaten already, with the position on the first digit. Digits gather in
// `sig` until a dot, an exponent or a value beyond 64 bits moves the work to the float readers. A
// plain integer comes out as U64 without a sign and as I64 with one, if it fits.
bool Cursor::parse_number(bool positive, Number& out) {
  // `start` includes the sign so that the float conversion sees the whole text.
  std::size_t start = positive ? i_ : i_ - 1;
  int c = next();
  if (c < 0) return error(Syntax::EofWhileParsingValue);
  if (c == '0') {
    // A leading zero must stand alone: "01" is refused, while "0", "0.5" and "0e1" are fine.
    if (is_digit(peek_or_null())) return peek_error(Syntax::InvalidNumber);
    int p = peek_or_null();
    // The false says that no nonzero digit has been seen, which matters if the exponent turns out
    // to be enormous.
    if (p == '.') return parse_decimal(positive, start, false, out);
    if (p == 'e' || p == 'E') return parse_exponent(positive, start, false, out);
    // "-0" reads as the integer 0.
    out.kind = Number::Kind::U64;
    out.u = 0;
    if (!positive) {
      out.kind = Number::Kind::I64;
      out.i = 0;
    }
    return true;
  }
  if (!(c >= '1' && c <= '9')) return error(Syntax::InvalidNumber);
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    int p = peek_or_null();
    if (is_digit(p)) {
      std::uint64_t digit = static_cast<std::uint64_t>(p - '0');
      // Tests before multiplying, so `sig` never wraps. The maximum is 18446744073709551615: once
      // `sig` is 1844674407370955161, a further 5 still fits and a 6 does not.
      if (sig >= kMax / 10 && (sig > kMax / 10 || digit > kMax % 10)) {
        // Too long for 64 bits: the rest is read as a float.
        for (;;) {
          int q = peek_or_null();
          if (is_digit(q)) {
            eat();
          } else if (q == '.') {
            return parse_decimal(positive, start, true, out);
          } else if (q == 'e' || q == 'E') {
            return parse_exponent(positive, start, true, out);
          } else {
            return finish_float(positive, start, out);
          }
        }
      }
      eat();
      sig = sig * 10 + digit;
    } else if (p == '.') {
      return parse_decimal(positive, start, true, out);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, start, true, out);
    } else {
      break;
    }
  }
  if (positive) {
    out.kind = Number::Kind::U64;
    out.u = sig;
  } else if (sig <= (std::uint64_t{1} << 63)) {
    // A magnitude of 9223372036854775808 is valid only as a negative number. It has no positive
    // int64 form to negate, so the minimum is written directly.
    out.kind = Number::Kind::I64;
    out.i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(sig);
  } else {
    // A negative integer below the int64 range keeps a rounded double and its exact text. `start`
    // points at the sign, so `wide` includes the minus.
    out.kind = Number::Kind::F64;
    out.f = -static_cast<double>(sig);
    out.wide.assign(reinterpret_cast<const char*>(d_ + start), i_ - start);
  }
  return true;
}

// `nonzero` tells whether any digit so far was other than 0. It decides what a huge exponent
// means: 0.0e9999999999 is zero, but 0.1e9999999999 is out of range.
bool Cursor::parse_decimal(bool positive, std::size_t start, bool nonzero, Number& out) {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek_or_null())) {
    if (peek_or_null() != '0') nonzero = true;
    eat();
    any = true;
  }
  // A dot needs a digit after it. "1." at the end of the input counts as cut short, and "1.x" as
  // an invalid number.
  if (!any) {
    return peek() >= 0 ? peek_error(Syntax::InvalidNumber)
                       : peek_error(Syntax::EofWhileParsingValue);
  }
  int p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, start, nonzero, out);
  return finish_float(positive, start, out);
}

// Checks the form of the exponent and catches one too large for 32 bits. `exp` serves that check
// alone; finish_float converts the number from its text again.
bool Cursor::parse_exponent(bool positive, std::size_t start, bool nonzero, Number& out) {
  eat();  // 'e'
  bool positive_exp = true;
  int p = peek_or_null();
  if (p == '+') {
    eat();
  } else if (p == '-') {
    eat();
    positive_exp = false;
  }
  int c = next();
  if (c < 0) return error(Syntax::EofWhileParsingValue);
  if (!is_digit(c)) return error(Syntax::InvalidNumber);
  std::int32_t exp = c - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (is_digit(peek_or_null())) {
    int digit = peek_or_null() - '0';
    eat();
    // The same test as for integers, with a maximum of 2147483647: after 214748364 a 7 still fits
    // and an 8 does not.
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      // The exponent itself overflows: infinity is an error, anything else reads as zero.
      if (nonzero && positive_exp) return error(Syntax::NumberOutOfRange);
      while (is_digit(peek_or_null())) eat();
      out.kind = Number::Kind::F64;
      // Reached when the digits are all zero or the exponent is hugely negative. The remaining
      // digits have been eaten, so the position stands after the number, and the sign is kept as
      // -0.0.
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  return finish_float(positive, start, out);
}

bool Cursor::finish_float(bool positive, std::size_t start, Number& out) {
  (void)positive;
  // The syntax has been checked; the conversion is correctly rounded. Our programs never change
  // the C locale, so the decimal point is '.'.
  std::string text(reinterpret_cast<const char*>(d_ + start), i_ - start);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // Text of valid form can still be too large, such as 1e400. A value too small for a double is
  // accepted as strtod returns it.
  if (std::isinf(v)) return error(Syntax::NumberOutOfRange);
  // `wide` is not cleared for text with a dot or an exponent, so callers should pass a fresh
  // Number, as those here do.
  out.kind = Number::Kind::F64;
  out.f = v;
  // An integer (no fraction, no exponent) too wide for 64 bits keeps its digits.
  if (text.find_first_of(".eE") == std::string::npos) out.wide = std::move(text);
  return true;
}

// ---- identifiers and texts ----

bool Cursor::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter and passes the rest, such as "ull". What follows the
  // word is not looked at: in "nullx" the x is left for the next read to refuse.
  for (char want : rest) {
    int c = next();
    if (c < 0) return error(Syntax::EofWhileParsingValue);
    if (c != static_cast<unsigned char>(want)) return error(Syntax::ExpectedSomeIdent);
  }
  return true;
}

namespace {
// Gives -1 for anything but a hex digit, in either case.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Cursor::decode_hex_escape(std::uint16_t& out) {
  // Moves to the end of the input first, so the position afterwards is the end and not the middle
  // of a cut-off escape.
  if (n_ - i_ < 4) {
    i_ = n_;
    return error(Syntax::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    // All four bytes are taken even after a bad one, so the position always ends behind the group.
    // The bits a bad digit adds do not matter, as `v` is then dropped. "00e9" gives 0xE9.
    int h = hex_value(d_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 15);
  }
  i_ += 4;
  if (!ok) return error(Syntax::InvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Cursor::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate cannot come first, so it is refused before anything is written.
  if (n >= 0xDC00 && n <= 0xDFFF) return error(Syntax::LoneLeadingSurrogateInHexEscape);
  // Outside the leading range D800 to DBFF the four digits are a whole code point.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  if (i_ >= n_) return error(Syntax::EofWhileParsingString);
  if (d_[i_] != '\\') {
    ++i_;
    return error(Syntax::UnexpectedEndOfHexEscape);
  }
  ++i_;
  if (i_ >= n_) return error(Syntax::EofWhileParsingString);
  if (d_[i_] != 'u') {
    ++i_;
    return error(Syntax::UnexpectedEndOfHexEscape);
  }
  ++i_;
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Syntax::LoneLeadingSurrogateInHexEscape);
  std::uint32_t cp =
      ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) +
      0x10000;
  append_utf8(out, cp);
  return true;
}

// Called with the backslash already eaten. Appends to `out` without clearing it, as parse_str
// builds its text around the escapes.
bool Cursor::parse_escape(std::string& out) {
  int c = next();
  if (c < 0) return error(Syntax::EofWhileParsingString);
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return error(Syntax::InvalidEscape);
  }
}

bool Cursor::skip_plain_text() {
  // Sixteen bytes at a time to a quote, a backslash or a control byte: the strings read here run
  // to tens of kilobytes (a change's sealed text), and looking at each byte was most of the time a
  // command spent opening one. A byte past ASCII stops the scan too; such runs are stepped over
  // here and checked as UTF-8 where the string ends, and only where there was one: almost every
  // string read (ids, hashes, paths, base64) is ASCII alone, which needs no second look.
  constexpr bytescan::Stops kStops{0x20, 0x7f, '"', '\\'};
  const std::string_view all(reinterpret_cast<const char*>(d_), n_);
  bool beyond_ascii = false;
  for (;;) {
    i_ = bytescan::find_stop(all, i_, kStops);
    // Only the end of the input or an ASCII stop ends the scan, so callers need to check for just
    // a quote, a backslash, a control byte or the end. The result covers this call alone.
    if (i_ == n_ || d_[i_] < 0x80) return beyond_ascii;
    beyond_ascii = true;
    while (i_ < n_ && d_[i_] >= 0x80) ++i_;
  }
}

// Expects the opening quote to be eaten and eats the closing one. Text between escapes is copied
// in whole runs: `start` marks where the current run begins, and each quote or backslash appends
// it.
bool Cursor::parse_str(std::string& out) {
  out.clear();
  std::size_t start = i_;
  // Whether the string holds a byte past ASCII, read as it stands or written by an escape: only
  // then can it fail to be UTF-8.
  bool beyond_ascii = false;
  for (;;) {
    // The call must stay on the left of ||. On the right it would be skipped once the flag is
    // true, and the scan would stop moving.
    beyond_ascii = skip_plain_text() || beyond_ascii;
    if (i_ == n_) return error(Syntax::EofWhileParsingString);
    unsigned char c = d_[i_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(d_ + start), i_ - start);
      ++i_;
      // The check covers the whole decoded string at once, with its escapes in place.
      if (beyond_ascii && !is_valid_utf8(out)) return error(Syntax::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(d_ + start), i_ - start);
      ++i_;
      if (!parse_escape(out)) return false;
      // An escape writes one ASCII byte, or a code point whose UTF-8 ends past ASCII.
      beyond_ascii = beyond_ascii || static_cast<unsigned char>(out.back()) >= 0x80;
      // The next run begins after the escape, whose decoded form is already in `out`.
      start = i_;
      continue;
    }
    ++i_;
    return error(Syntax::ControlCharacterWhileParsingString);
  }
}

bool Cursor::ignore_escape() {
  int c = next();
  if (c < 0) return error(Syntax::EofWhileParsingString);
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      // Only the four hex digits matter here; whether they pair up is checked by a real read.
      std::uint16_t ignored = 0;
      return decode_hex_escape(ignored);
    }
    default:
      return error(Syntax::InvalidEscape);
  }
}

// Steps over a string with its opening quote already eaten. Nothing is decoded, so each run
// between escapes is checked as UTF-8 by itself. A bad run is only remembered until the closing
// quote, which lets a later syntax error in the same string be reported instead.
bool Cursor::ignore_str() {
  bool utf8_ok = true;
  std::size_t start = i_;
  for (;;) {
    const bool beyond_ascii = skip_plain_text();
    if (i_ == n_) return error(Syntax::EofWhileParsingString);
    unsigned char c = d_[i_];
    if (c == '"' || c == '\\') {
      if (utf8_ok && beyond_ascii) {
        utf8_ok =
            is_valid_utf8(std::string_view(reinterpret_cast<const char*>(d_ + start), i_ - start));
      }
      ++i_;
      if (c == '"') return utf8_ok ? true : error(Syntax::InvalidUnicodeCodePoint);
      if (!ignore_escape()) return false;
      start = i_;
      continue;
    }
    return error(Syntax::ControlCharacterWhileParsingString);
  }
}

// ---- found values ----

bool Cursor::peek_invalid_type(std::string_view expected) {
  // Always returns false, as its job is to say what was found in place of `expected`. Scalars are
  // read in full so that the message can name their value, and a malformed one reports its own
  // syntax error instead. Arrays and objects are recognized by their bracket, which stays unread.
  int p = peek_or_null();
  Unexpected found{Unexpected::Kind::Null};
  switch (p) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found.kind = Unexpected::Kind::Bool;
      found.b = true;
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found.kind = Unexpected::Kind::Bool;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = p != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      found = n.unexpected();
      break;
    }
    case '"': {
      eat();
      found.kind = Unexpected::Kind::Str;
      if (!parse_str(found.s)) return false;
      break;
    }
    case '[':
      found.kind = Unexpected::Kind::Seq;
      break;
    case '{':
      found.kind = Unexpected::Kind::Map;
      break;
    default:
      return peek_error(Syntax::ExpectedSomeValue);
  }
  custom(msg_invalid_type(found, expected));
  fix_position();
  return false;
}

// ---- sequences and maps ----

int Cursor::seq_next(bool& first) {
  // Returns 1 when an element should follow, 0 at the closing bracket, which is left for end_seq
  // to eat, and -1 once an error is recorded. The caller starts with `first` true and passes the
  // same variable each time.
  int p = parse_whitespace();
  if (p == ']') return 0;
  // A comma before the first element is not eaten here: for "[,1]" the result is 1, and the value
  // reader then refuses the comma.
  if (p == ',' && !first) {
    eat();
    p = parse_whitespace();
  } else if (p >= 0) {
    if (first) {
      first = false;
    } else {
      peek_error(Syntax::ExpectedListCommaOrEnd);
      return -1;
    }
  } else {
    peek_error(Syntax::EofWhileParsingList);
    return -1;
  }
  // The bracket can only be seen here after a comma, as in "[1,]", since a plain closing bracket
  // returned 0 above.
  if (p == ']') {
    peek_error(Syntax::TrailingComma);
    return -1;
  }
  if (p < 0) {
    peek_error(Syntax::EofWhileParsingValue);
    return -1;
  }
  return 1;
}

// Follows the same 1, 0 and -1 scheme as seq_next, but on 1 it has already read the key. The
// caller must then call parse_object_colon before it reads the value.
int Cursor::map_next_key(bool& first, std::string& key) {
  int p = parse_whitespace();
  if (p == '}') return 0;
  if (p == ',' && !first) {
    eat();
    p = parse_whitespace();
  } else if (p >= 0) {
    if (first) {
      first = false;
    } else {
      peek_error(Syntax::ExpectedObjectCommaOrEnd);
      return -1;
    }
  } else {
    peek_error(Syntax::EofWhileParsingObject);
    return -1;
  }
  if (p == '"') {
    eat();
    return parse_str(key) ? 1 : -1;
  }
  if (p == '}') {
    peek_error(Syntax::TrailingComma);
    return -1;
  }
  if (p < 0) {
    peek_error(Syntax::EofWhileParsingValue);
    return -1;
  }
  // This also catches a comma before the first key, as in "{,".
  peek_error(Syntax::KeyMustBeAString);
  return -1;
}

bool Cursor::parse_object_colon() {
  int p = parse_whitespace();
  if (p == ':') {
    eat();
    return true;
  }
  if (p >= 0) return peek_error(Syntax::ExpectedColon);
  return peek_error(Syntax::EofWhileParsingObject);
}

bool Cursor::end_seq() {
  int p = parse_whitespace();
  if (p == ']') {
    eat();
    return true;
  }
  if (p == ',') {
    eat();
    // Looks past the comma to tell two cases apart: "[1,]" has a trailing comma, while "[1,2]"
    // read by a caller that wanted one element has characters left over.
    if (parse_whitespace() == ']') return peek_error(Syntax::TrailingComma);
    return peek_error(Syntax::TrailingCharacters);
  }
  if (p >= 0) return peek_error(Syntax::TrailingCharacters);
  return peek_error(Syntax::EofWhileParsingList);
}

bool Cursor::end_map() {
  int p = parse_whitespace();
  if (p == '}') {
    eat();
    return true;
  }
  if (p == ',') return peek_error(Syntax::TrailingComma);
  if (p >= 0) return peek_error(Syntax::TrailingCharacters);
  return peek_error(Syntax::EofWhileParsingObject);
}

// Closes an array after its elements were read, successfully or not. After a failure end_seq still
// runs for its effect on the position, but the first error is put aside and restored, so that a
// complaint about the missing bracket cannot replace it.
bool Cursor::finish_seq(bool visit_ok) {
  if (visit_ok) return end_seq();
  auto saved = std::move(fail_.slot());
  end_seq();
  fail_.slot() = std::move(saved);
  return false;
}

// Keeps the first failure in the same way as finish_seq, for objects.
bool Cursor::finish_map(bool visit_ok) {
  if (visit_ok) return end_map();
  auto saved = std::move(fail_.slot());
  end_map();
  fail_.slot() = std::move(saved);
  return false;
}

// After the outermost value only whitespace may remain, so "1 2" fails here.
bool Cursor::end() {
  if (parse_whitespace() >= 0) return peek_error(Syntax::TrailingCharacters);
  return true;
}

// ---- generic values ----

namespace {

// parse_value of an array or an object once its depth is taken: from the opening bracket on.
bool parse_array_value(Cursor& c, Value& out) {
  c.eat();
  Array arr;
  bool first = true;
  bool ok = true;
  for (;;) {
    int r = c.seq_next(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    // The element is added as null and filled in place. If that fails, the partial array is
    // dropped and `out` stays as it was.
    arr.emplace_back();
    if (!c.parse_value(arr.back())) {
      ok = false;
      break;
    }
  }
  // Gives back the level that parse_value took with enter, on success and failure alike; a missed
  // call would make later values seem nested deeper than they are.
  c.leave();
  ok = c.finish_seq(ok);
  if (ok) out = Value(std::move(arr));
  return ok;
}

// Expects the level to be taken by parse_value, as for arrays. Members are appended in the order
// read with no search for an equal key, so {"a":1,"a":2} yields two entries.
bool parse_object_value(Cursor& c, Value& out) {
  c.eat();
  Object obj;
  bool first = true;
  bool ok = true;
  for (;;) {
    // Declared inside the loop because its content is moved into the object each time round.
    std::string key;
    int r = c.map_next_key(first, key);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!c.parse_object_colon()) {
      ok = false;
      break;
    }
    obj.emplace_back(std::move(key), Value());
    if (!c.parse_value(obj.back().second)) {
      ok = false;
      break;
    }
  }
  c.leave();
  ok = c.finish_map(ok);
  if (ok) out = Value(std::move(obj));
  return ok;
}

}  // namespace

// Chooses a reader by the first byte after whitespace. `out` is assigned only when the whole value
// has been read.
bool Cursor::parse_value(Value& out) {
  int p = parse_whitespace();
  if (p < 0) return peek_error(Syntax::EofWhileParsingValue);
  bool ok = true;
  switch (p) {
    case 'n':
      eat();
      ok = parse_ident("ull");
      if (ok) out = Value();
      break;
    case 't':
      eat();
      ok = parse_ident("rue");
      if (ok) out = Value(true);
      break;
    case 'f':
      eat();
      ok = parse_ident("alse");
      if (ok) out = Value(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = p != '-';
      if (!positive) eat();
      Number n;
      ok = parse_number(positive, n);
      if (ok) out = n.to_value();
      break;
    }
    case '"': {
      eat();
      std::string s;
      ok = parse_str(s);
      if (ok) out = Value(std::move(s));
      break;
    }
    case '[':
      // When enter refuses, no level is held, so this returns at once and skips the helper that
      // would call leave.
      if (!enter()) return false;
      ok = parse_array_value(*this, out);
      break;
    case '{':
      if (!enter()) return false;
      ok = parse_object_value(*this, out);
      break;
    default:
      return peek_error(Syntax::ExpectedSomeValue);
  }
  if (!ok) fix_position();
  return ok;
}

bool Cursor::ignore_number() {
  // At the end of the input this yields 0, which falls through to InvalidNumber; a lone minus sign
  // ends up there.
  int c = i_ < n_ ? d_[i_++] : 0;
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_error(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return error(Syntax::InvalidNumber);
  }
  int p = peek_or_null();
  if (p == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return peek_error(Syntax::InvalidNumber);
    p = peek_or_null();
  }
  if (p == 'e' || p == 'E') return ignore_exponent();
  // Size plays no part here: an integer of any length passes, and so does 1e999, which
  // parse_number would refuse.
  return true;
}

// Entered on the e itself. One digit must follow the optional sign; the exponent's value is never
// computed, so it cannot overflow.
bool Cursor::ignore_exponent() {
  eat();
  int p = peek_or_null();
  if (p == '+' || p == '-') eat();
  int c = i_ < n_ ? d_[i_++] : 0;
  if (!is_digit(c)) return error(Syntax::InvalidNumber);
  while (is_digit(peek_or_null())) eat();
  return true;
}

bool Cursor::ignore_value() {
  // In strict mode a skipped value is parsed in full and thrown away, so it fails on everything a
  // real read would, such as an out-of-range number or an unpaired surrogate.
  if (strict_ > 0) {
    Value discarded;
    return parse_value(discarded);
  }
  return ignore_value_lenient();
}

// Skips a value without building it: numbers are checked for syntax only and escapes only for
// their form. Nesting counts against the same limit as every other read.
bool Cursor::ignore_value_lenient() {
  // Stands in for recursion: one byte per open bracket, so deep nesting adds no call frames. Each
  // entry matches one successful enter.
  std::string frames;  // open brackets, innermost last
  for (;;) {
    int p = parse_whitespace();
    if (p < 0) return peek_error(Syntax::EofWhileParsingValue);
    bool opened = false;
    switch (p) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_number()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ignore_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        frames.push_back(static_cast<char>(p));
        opened = true;
        break;
      default:
        return peek_error(Syntax::ExpectedSomeValue);
    }
    // Right after an opening bracket a comma is wrong, while after a finished value it is the
    // separator.
    bool accept_comma = !opened;
    if (frames.empty()) return true;
    // Close finished containers; stop when the next value of the innermost one follows.
    for (;;) {
      char frame = frames.back();
      int q = parse_whitespace();
      // Once the comma is eaten another item must follow: in "[1,]" the next round meets the
      // bracket where it needs a value and fails.
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      // The closing bracket must match the innermost open one, so "[1}" is refused.
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        leave();
        frames.pop_back();
        if (frames.empty()) return true;
        // The container just closed is itself a finished value of the one around it, so a comma
        // may follow.
        accept_comma = true;
        continue;
      }
      if (q >= 0) {
        if (accept_comma) {
          return peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd
                                         : Syntax::ExpectedObjectCommaOrEnd);
        }
        // Reached only just after an opening bracket, with the first element or key next.
        break;
      }
      return peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
    }
    // An object's key and colon are consumed here, so the outer loop always starts at a value.
    if (frames.back() == '{') {
      int q = parse_whitespace();
      if (q == '"') {
        eat();
      } else if (q >= 0) {
        return peek_error(Syntax::KeyMustBeAString);
      } else {
        return peek_error(Syntax::EofWhileParsingObject);
      }
      if (!ignore_str()) return false;
      q = parse_whitespace();
      if (q == ':') {
        eat();
      } else if (q >= 0) {
        return peek_error(Syntax::ExpectedColon);
      } else {
        return peek_error(Syntax::EofWhileParsingObject);
      }
    }
  }
}

// ---- final errors ----

Error make_read_error(std::string_view input, const ReadError& e) {
  // Without a position there is no line to count, so the message goes out alone.
  if (!e.has_pos) return Error(e.message);
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t end = e.pos < input.size() ? e.pos : input.size();
  for (std::size_t k = 0; k < end; ++k) {
    if (input[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Error(e.message + " at line " + std::to_string(line) + " column " +
               std::to_string(end - line_start));
}

Error Cursor::to_error() const {
  // The cast only serves to call slot() from a const method; the record is read and not changed.
  auto& e = const_cast<Fail&>(fail_).slot();
  // Covers a call made when no error was recorded.
  if (!e) return Error("invalid JSON");
  return make_read_error(std::string_view(reinterpret_cast<const char*>(d_), n_), *e);
}

}  // namespace tessal_core::json
