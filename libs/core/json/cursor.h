// The JSON text reader: a byte cursor with peek, the syntax rules and messages of our JSON forms,
// and the positions of errors. Typed readers (schema.h) drive it; it also reads generic values.
//
// Position rule: an error's position is computed from a byte offset only when the final error is
// built. `error()` points at the last byte read, `peek_error()` at the byte just peeked. Errors
// raised by typed readers ("missing field", "invalid type", ...) are created without a position
// and take the position of the enclosing read when it gives up (`fix_position`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json/value.h"

namespace tessal_core::json {

enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(Syntax s);

// What a reader found where it expected something else, as messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Seq,
    Map,
    UnitVariant,
    NewtypeVariant
  };
  Unexpected(Kind k = Kind::Null) : kind(k) {}  // NOLINT: built from a kind alone

  Kind kind;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;

  static Unexpected of(const Value& v);
  std::string describe() const;
};

// Reader messages.
std::string msg_invalid_type(const Unexpected& found, std::string_view expected);
std::string msg_invalid_value(const Unexpected& found, std::string_view expected);
std::string msg_invalid_length(std::size_t len, std::string_view expected);
std::string msg_missing_field(std::string_view field);
std::string msg_duplicate_field(std::string_view field);
// `names`: the variant names in declaration order.
std::string msg_unknown_variant(std::string_view name, const std::string_view* names,
                                std::size_t count);
// "struct Author with 3 elements", "1 element"
std::string expecting_with_len(std::string_view expecting, std::size_t count);
// "3 elements in sequence", "1 element in sequence"
std::string expecting_in_seq(std::size_t count);

// The first failure of a read. A failure without a position takes one later (fix_position).
struct ReadError {
  std::string message;
  bool has_pos = false;
  std::size_t pos = 0;  // byte offset; the column counts bytes of its line before this offset
};

class Fail {
 public:
  bool failed() const { return e_.has_value(); }
  // Records a failure without a position; returns false for `return f.custom(...)`.
  bool custom(std::string message) {
    e_.emplace(ReadError{std::move(message), false, 0});
    return false;
  }
  bool at(std::string message, std::size_t pos) {
    e_.emplace(ReadError{std::move(message), true, pos});
    return false;
  }
  std::optional<ReadError>& slot() { return e_; }
  void clear() { e_.reset(); }

 private:
  std::optional<ReadError> e_;
};

// A number as parsed: unsigned, negative integer, or float.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string wide;  // for an integer too wide for 64 bits (kind F64): its text

  Value to_value() const;
  Unexpected unexpected() const;
};

class Cursor {
 public:
  static constexpr int kDepthLimit = 128;  // opening the 128th nested level fails

  explicit Cursor(std::string_view input)
      : d_(reinterpret_cast<const unsigned char*>(input.data())), n_(input.size()) {}

  Fail& fail() { return fail_; }
  std::size_t index() const { return i_; }

  // Bytes.
  int peek() const { return i_ < n_ ? d_[i_] : -1; }
  int peek_or_null() const { return i_ < n_ ? d_[i_] : 0; }
  void eat() { ++i_; }
  int next() { return i_ < n_ ? d_[i_++] : -1; }
  int parse_whitespace() {
    while (i_ < n_) {
      unsigned char c = d_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }

  // Failures; each returns false.
  bool error(Syntax s) { return fail_.at(std::string(syntax_message(s)), i_); }
  bool peek_error(Syntax s) { return fail_.at(std::string(syntax_message(s)), peek_pos()); }
  bool custom(std::string message) { return fail_.custom(std::move(message)); }
  // Gives a failure without a position the current one.
  void fix_position() {
    auto& e = fail_.slot();
    if (e && !e->has_pos) {
      e->has_pos = true;
      e->pos = i_;
    }
  }

  // Nesting: call before eating `[` or `{`; false (with the error set) past the limit.
  bool enter() {
    if (--depth_ == 0) return peek_error(Syntax::RecursionLimitExceeded);
    return true;
  }
  void leave() { ++depth_; }

  // Texts: call after the opening quote was eaten.
  bool parse_str(std::string& out);
  bool ignore_str();
  // After `n`, `t` or `f` was eaten: the rest of the word.
  bool parse_ident(std::string_view rest);
  // Numbers: call with `-` already eaten for a negative number.
  bool parse_number(bool positive, Number& out);

  // The found-value error for the value at the cursor (scalars are consumed, brackets are not).
  bool peek_invalid_type(std::string_view expected);

  // Any value into a Value tree, and skipping a value. While strict mode is on, skipping reads
  // the value as fully as parse_value does (used where the exact reader would buffer it).
  bool parse_value(Value& out);
  bool ignore_value();

  // Sequence and map stepping. Return -1 on failure, 0 at the end, 1 when an element or a key
  // follows (the cursor then stands at the element; the key has been read into `key`).
  int seq_next(bool& first);
  int map_next_key(bool& first, std::string& key);
  bool parse_object_colon();

  bool end_seq();
  bool end_map();
  // After the visit of a sequence or map: closes it, keeping the visit's own failure if it had one
  // (the closing still consumes what it would).
  bool finish_seq(bool visit_ok);
  bool finish_map(bool visit_ok);
  // Only whitespace may follow the document.
  bool end();

  // A scratch buffer for object keys of typed structs (never held across a nested read).
  std::string& key_scratch() { return key_scratch_; }

  // Typed reading of internally tagged unions may first try a direct path and fall back.
  struct State {
    std::size_t index;
    int depth;
    int strict;
  };
  State save() const { return State{i_, depth_, strict_}; }
  void restore(const State& s) {
    i_ = s.index;
    depth_ = s.depth;
    strict_ = s.strict;
    fail_.clear();
  }
  // Whether unions may take the direct path (on by default; tests compare both ways).
  bool direct_unions() const { return direct_unions_; }
  void set_direct_unions(bool on) { direct_unions_ = on; }
  void strict_begin() { ++strict_; }
  void strict_end() { --strict_; }

  // The final error for the input: the message, and " at line L column C" when it has a position.
  Error to_error() const;

 private:
  std::size_t peek_pos() const { return i_ + 1 < n_ ? i_ + 1 : n_; }
  // Moves past the run of string bytes that need no attention (neither a quote, a backslash nor a
  // control byte), and tells whether a byte past ASCII was among them.
  bool skip_plain_text();
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_escape();
  bool parse_decimal(bool positive, std::size_t start, bool nonzero, Number& out);
  bool parse_exponent(bool positive, std::size_t start, bool nonzero, Number& out);
  bool finish_float(bool positive, std::size_t start, Number& out);
  bool ignore_number();
  bool ignore_exponent();
  bool ignore_value_lenient();

  const unsigned char* d_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kDepthLimit;
  int strict_ = 0;
  bool direct_unions_ = true;
  Fail fail_;
  std::string key_scratch_;
};

// Builds the final error of a read: the message with its position computed from `input`.
Error make_read_error(std::string_view input, const ReadError& e);

}  // namespace tessal_core::json
