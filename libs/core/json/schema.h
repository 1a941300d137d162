// The JSON engine for typed forms: readers (from text and from a buffered Value) and writers
// (compact, pretty, Value tree) generated from the declarations of core/json/declare.h, and the
// entry points from_str, from_value, to_compact, to_pretty, to_value.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json/cursor.h"
#include "core/json/declare.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace tessal_core::json {

// The schema of a declared type, found by argument-dependent lookup.
template <typename T>
concept Declared = requires {
  txq_json_schema(static_cast<const T*>(nullptr));
};

// The null pointer is never followed; its type alone selects the txq_json_schema overload, so the
// declaration must be visible through the namespace of T.
template <typename T>
inline constexpr auto schema_of = txq_json_schema(static_cast<const T*>(nullptr));

// Numbers the three shapes of schema so that the concepts below can tell them apart. A new shape
// without a specialisation here keeps 0, matches none of them, and its types end at the
// static_assert of the primary Traits.
template <typename S>
struct SchemaKind {
  static constexpr int value = 0;
};
template <typename C, typename... Fs>
struct SchemaKind<StructSchema<C, Fs...>> {
  static constexpr int value = 1;
};
template <typename E, std::size_t N>
struct SchemaKind<EnumSchema<E, N>> {
  static constexpr int value = 2;
};
template <typename W, std::size_t N>
struct SchemaKind<VariantSchema<W, N>> {
  static constexpr int value = 3;
};

// Declared<T> has to come first: when it fails the second half is not evaluated, so schema_of is
// not instantiated for a type that has no schema.
template <typename T>
concept DeclaredStruct =
    Declared<T> && SchemaKind<std::remove_cvref_t<decltype(schema_of<T>)>>::value == 1;
template <typename T>
concept DeclaredEnum =
    Declared<T> && SchemaKind<std::remove_cvref_t<decltype(schema_of<T>)>>::value == 2;
template <typename T>
concept DeclaredVariant =
    Declared<T> && SchemaKind<std::remove_cvref_t<decltype(schema_of<T>)>>::value == 3;

// A declared type that says when a field of it counts as empty (for TXQ_OMIT).
template <typename T>
concept HasEmptiness = requires(const T& v) {
  { txq_json_is_empty(v) } -> std::convertible_to<bool>;
};

// Lets an object leave out an optional field without an error, whatever its flags. The array form
// does not ask this: there a missing tail must be marked as defaulted.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Traits: one specialisation per kind of value. Each provides
//   static std::string expecting();                       the expectation in messages
//   static bool read_text(Cursor&, T& out);                read from text into a fresh `out`
//   static bool read_buf(Fail&, Value&&, T& out);          read from a buffered value
//   template <class W> static bool write(W&, const T&);    false on text that is not UTF-8
//   static bool is_empty(const T&);                        for fields omitted when empty

template <typename T>
struct Traits {
  // The condition depends on T, so it fails when this primary template is instantiated for some
  // type and not as soon as the header is read.
  static_assert(sizeof(T) == 0, "this type has no declared JSON form");
};

namespace detail {

// Reads `[`...`]` from text, calling `elem(cursor)` for each element.
template <typename F>
bool read_seq_text(Cursor& c, std::string_view expecting, F&& elem) {
  // Whitespace is skipped and the next byte looked at without being taken; a negative result means
  // the text has ended. The readers below all rely on this, which is why each calls eat() before
  // going on past an opening byte.
  int p = c.parse_whitespace();
  if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
  bool ok = true;
  if (p == '[') {
    // enter() counts one level of nesting and can refuse. A refusal returns at once, since leave()
    // may only pair with an enter() that succeeded.
    if (!c.enter()) return false;
    c.eat();
    bool first = true;
    for (;;) {
      // The result is negative on a syntax error, 0 at the end of the array and positive when an
      // element follows. seq_next maintains `first` itself, which tells it whether a comma is due,
      // so the loop must not touch it.
      int r = c.seq_next(first);
      if (r < 0) {
        ok = false;
        break;
      }
      if (r == 0) break;
      if (!elem(c)) {
        ok = false;
        break;
      }
    }
    // Runs on failure too, which is why the loop breaks instead of returning: a skipped leave()
    // would leave the depth one too high. finish_seq then takes the verdict so far and gives the
    // final one.
    c.leave();
    ok = c.finish_seq(ok);
  } else {
    ok = c.peek_invalid_type(expecting);
  }
  // Gives a position to an error that has none and leaves one already set alone, so the innermost
  // reader decides the column. In `{"a":4294967296}` read as a map of u32, the integer reader sets
  // column 15 and the map around it does not move it to 16.
  if (!ok) c.fix_position();
  return ok;
}

// A variant identifier read from text: a string naming one of `names`.
bool read_ident_text(Cursor& c, const std::string_view* names, std::size_t count, int& idx);
// The same as the key of an object just entered: anything but a string there (or the object's
// end) is the syntax error every object gives.
bool read_ident_key_text(Cursor& c, const std::string_view* names, std::size_t count, int& idx);
// A variant identifier read from a buffered value (a string, or an index).
bool read_ident_buf(Fail& f, const Value& v, const std::string_view* names, std::size_t count,
                    int& idx);
// The unit `null` read from text.
bool read_unit_text(Cursor& c);
// The payload of a unit variant read from a buffered value (`null` or `{}`).
bool read_unit_buf(Fail& f, const Value& v);
int find_name(std::string_view name, const std::string_view* names, std::size_t count);

// Calls f(std::integral_constant<size_t, I>) for the runtime index idx < N.
template <std::size_t N, typename F, std::size_t... Is>
bool dispatch_impl(std::size_t idx, F& f, std::index_sequence<Is...>) {
  // Holds the result of `f` apart from the fold, which stops at the matching index whether `f`
  // succeeded or not. An index outside 0..N-1 calls nothing and gives false without any error
  // being recorded.
  bool r = false;
  // A struct without fields (a command without arguments) has nothing to dispatch to.
  if constexpr (sizeof...(Is) > 0) {
    ((idx == Is ? (r = f(std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
  } else {
    (void)idx;
    (void)f;
  }
  return r;
}
template <std::size_t N, typename F>
bool dispatch(std::size_t idx, F&& f) {
  return dispatch_impl<N>(idx, f, std::make_index_sequence<N>{});
}

// Declared without a body because it is used inside decltype alone: deduction turns a class
// derived from std::variant into that variant type.
template <typename... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);

}  // namespace detail

// ---- text ----

template <>
struct Traits<std::string> {
  static std::string expecting() { return "a string"; }
  static bool read_text(Cursor& c, std::string& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool ok;
    if (p == '"') {
      c.eat();
      ok = c.parse_str(out);
    } else {
      ok = c.peek_invalid_type("a string");
    }
    if (!ok) c.fix_position();
    return ok;
  }
  static bool read_buf(Fail& f, Value&& v, std::string& out) {
    if (v.is_string()) {
      // Takes the text out of the buffered value, which must not be read again afterwards; the
      // other read_buf functions consume their input in the same way.
      out = std::move(v.as_string());
      return true;
    }
    return f.custom(msg_invalid_type(Unexpected::of(v), "a string"));
  }
  template <typename W>
  static bool write(W& w, const std::string& s) {
    // Gives false for text that is not UTF-8, and each writer above passes that up to the entry
    // point.
    return w.string(s);
  }
  static bool is_empty(const std::string& s) { return s.empty(); }
};

// ---- booleans ----

template <>
struct Traits<bool> {
  static std::string expecting() { return "a boolean"; }
  static bool read_text(Cursor& c, bool& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool ok;
    if (p == 't') {
      c.eat();
      // The first letter was taken by eat(), so only the rest is matched. `out` is set even if
      // that fails; the returned flag alone says whether it counts.
      ok = c.parse_ident("rue");
      out = true;
    } else if (p == 'f') {
      c.eat();
      ok = c.parse_ident("alse");
      out = false;
    } else {
      ok = c.peek_invalid_type("a boolean");
    }
    if (!ok) c.fix_position();
    return ok;
  }
  static bool read_buf(Fail& f, Value&& v, bool& out) {
    if (v.is_bool()) {
      out = v.as_bool();
      return true;
    }
    return f.custom(msg_invalid_type(Unexpected::of(v), "a boolean"));
  }
  template <typename W>
  static bool write(W& w, bool b) {
    w.boolean(b);
    return true;
  }
  // False counts as empty, so a boolean field omitted when empty appears in the output only when
  // it is true.
  static bool is_empty(bool b) { return !b; }
};

// ---- integers ----

template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Traits<I> {
  // Chosen by size and sign rather than by type, so that distinct C++ types of equal width, such
  // as long and long long on many platforms, give the same message.
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static std::string expecting() { return std::string(name()); }

  // The one range check for both text and buffered input, so both refuse with the same words. A
  // number of the right kind but out of range is an invalid value; a float is an invalid type even
  // when it is whole, so 1.0 is no integer.
  static bool accept(Fail& f, const Number& n, I& out) {
    using L = std::numeric_limits<I>;
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u <= static_cast<std::uint64_t>(L::max())) {
          out = static_cast<I>(n.u);
          return true;
        }
        return f.custom(msg_invalid_value(n.unexpected(), name()));
      case Number::Kind::I64:
        // The lower bound is compared as signed and the upper one as unsigned, because the largest
        // u64 does not fit an int64_t. For a u64 field -1 fails the first test, as -1 >= 0 is
        // false; for an i8 field -128 passes it and needs no second.
        if (n.i >= static_cast<std::int64_t>(L::min()) &&
            (n.i < 0 || static_cast<std::uint64_t>(n.i) <= static_cast<std::uint64_t>(L::max()))) {
          out = static_cast<I>(n.i);
          return true;
        }
        return f.custom(msg_invalid_value(n.unexpected(), name()));
      case Number::Kind::F64:
        return f.custom(msg_invalid_type(n.unexpected(), name()));
    }
    return false;
  }

  static bool read_text(Cursor& c, I& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool ok;
    if (p == '-' || (p >= '0' && p <= '9')) {
      bool positive = p != '-';
      // parse_number is told the sign and expects the cursor to stand on the first digit, so the
      // minus has to be taken here. `-0` comes out as the integer 0 for unsigned types as well.
      if (!positive) c.eat();
      Number n;
      ok = c.parse_number(positive, n) && accept(c.fail(), n, out);
    } else {
      ok = c.peek_invalid_type(name());
    }
    if (!ok) c.fix_position();
    return ok;
  }
  static bool read_buf(Fail& f, Value&& v, I& out) {
    Number n;
    // Picks the integer kinds by hand; whatever else the value holds, floats included, is refused
    // before accept() is reached.
    if (v.type() == Value::Type::UInt) {
      n.kind = Number::Kind::U64;
      n.u = v.as_uint();
    } else if (v.type() == Value::Type::Int) {
      n.kind = Number::Kind::I64;
      n.i = v.as_int();
    } else {
      return f.custom(msg_invalid_type(Unexpected::of(v), name()));
    }
    return accept(f, n, out);
  }
  template <typename W>
  static bool write(W& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.sint(static_cast<std::int64_t>(v));
    } else {
      w.uint(static_cast<std::uint64_t>(v));
    }
    return true;
  }
  static bool is_empty(I v) { return v == 0; }
};

// ---- unsigned 128-bit integers (file times in nanoseconds) ----
//
// Read from text as an integer of digits only: anything that is not an integer is an invalid
// number, a negative or too large one is out of range. A buffered value holds at most 64 bits.
template <>
struct Traits<unsigned __int128> {
  using U128 = unsigned __int128;
  static std::string expecting() { return "u128"; }
  static bool read_text(Cursor& c, U128& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool negative = false;
    if (p == '-') {
      c.eat();
      negative = true;
    }
    int first = c.next();
    if (first == '0') {
      // A digit after a leading zero, as in `07`, is refused at that digit, which is looked at and
      // not consumed.
      if (c.peek_or_null() >= '0' && c.peek_or_null() <= '9') {
        return c.peek_error(Syntax::InvalidNumber);
      }
      out = 0;
      return true;  // "-0" reads as 0
    }
    if (first < '1' || first > '9') return c.error(Syntax::InvalidNumber);
    U128 v = static_cast<U128>(first - '0');
    bool overflow = false;
    constexpr U128 kMax = ~U128{0};
    while (c.peek_or_null() >= '0' && c.peek_or_null() <= '9') {
      unsigned digit = static_cast<unsigned>(c.peek_or_null() - '0');
      c.eat();
      // v * 10 + digit fits exactly when v <= (kMax - digit) / 10. kMax ends in ...455: when v
      // holds all its digits but the last, a final 5 still passes and a final 6 sets the flag. The
      // loop keeps consuming, so the error stands after the whole number, and the wrapped value,
      // well defined for an unsigned type, is dropped.
      if (v > (kMax - digit) / 10) overflow = true;
      v = v * 10 + digit;
    }
    // Minus zero has already returned above, so a negative number that gets here is below the
    // range.
    if (overflow || negative) return c.error(Syntax::NumberOutOfRange);
    out = v;
    return true;
  }
  static bool read_buf(Fail& f, Value&& v, U128& out) {
    if (v.type() == Value::Type::UInt) {
      // A buffered integer is at most 64 bits wide, so it fits without a check.
      out = v.as_uint();
      return true;
    }
    if (v.type() == Value::Type::Int) {
      return f.custom(msg_invalid_value(Unexpected::of(v), "u128"));
    }
    return f.custom(msg_invalid_type(Unexpected::of(v), "u128"));
  }
  template <typename W>
  static bool write(W& w, U128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
      w.uint(static_cast<std::uint64_t>(v));
      return true;
    }
    // The largest value, 2^128 - 1, has 39 digits, so 40 bytes are enough. Digits come out lowest
    // first and are reversed below; smaller values took the branch above, so `v` is not zero and
    // the loop runs at least once.
    char buf[40];
    int n = 0;
    while (v > 0) {
      buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    }
    std::string digits(buf, static_cast<std::size_t>(n));
    std::reverse(digits.begin(), digits.end());
    w.raw_number(digits);
    return true;
  }
  static bool is_empty(U128 v) { return v == 0; }
};

// ---- any JSON ----

template <>
struct Traits<Value> {
  // Cannot refuse a buffered value, and from text fails only where parse_value does; typed readers
  // use it to keep a member whose type is not known yet.
  static std::string expecting() { return "any valid JSON value"; }
  static bool read_text(Cursor& c, Value& out) { return c.parse_value(out); }
  static bool read_buf(Fail&, Value&& v, Value& out) {
    out = std::move(v);
    return true;
  }
  template <typename W>
  static bool write(W& w, const Value& v) {
    return write_value(w, v);
  }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

// ---- optional ----

template <typename T>
struct Traits<std::optional<T>> {
  // Gives the words of the inner type, so a message about an optional field does not mention that
  // null would do as well.
  static std::string expecting() { return Traits<T>::expecting(); }
  static bool read_text(Cursor& c, std::optional<T>& out) {
    // Only an `n` is handled here. The end of the text and other bytes go to the reader of T,
    // which looks at the same byte again and words the error.
    if (c.parse_whitespace() == 'n') {
      c.eat();
      if (!c.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    // Builds a fresh T first, since readers expect `out` to hold defaults and leave fields that
    // are absent from the input as they are.
    out.emplace();
    return Traits<T>::read_text(c, *out);
  }
  static bool read_buf(Fail& f, Value&& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Traits<T>::read_buf(f, std::move(v), *out);
  }
  template <typename W>
  static bool write(W& w, const std::optional<T>& v) {
    if (!v) {
      w.null();
      return true;
    }
    return Traits<T>::write(w, *v);
  }
  // Only absence is empty. An optional list that is present with no elements is still written as
  // `[]`, which keeps `"parents":[]` apart from no parents when a document is read and written
  // again.
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
};

// ---- lists and sets ----

// Lists keep their order; a set is written in ascending order, each element once, and repeats
// merge on reading. Both read a JSON array one element at a time into the container's end.
template <typename C>
struct SeqTraits {
  using T = typename C::value_type;
  static std::string expecting() { return "a sequence"; }
  static void add(C& out, T&& e) {
    // Uses push_back where the container has it and otherwise inserts with a hint at the end,
    // which is constant time on average for a set read in ascending order. The hint is no promise:
    // `["b","a","b"]` still becomes a, b.
    if constexpr (requires { out.push_back(std::move(e)); }) {
      out.push_back(std::move(e));
    } else {
      out.insert(out.end(), std::move(e));
    }
  }
  static bool read_text(Cursor& c, C& out) {
    return detail::read_seq_text(c, "a sequence", [&](Cursor& cc) {
      // A new element each round, so nothing of the previous one shows through in fields that this
      // one leaves out.
      T e{};
      if (!Traits<T>::read_text(cc, e)) return false;
      add(out, std::move(e));
      return true;
    });
  }
  static bool read_buf(Fail& f, Value&& v, C& out) {
    if (!v.is_array()) return f.custom(msg_invalid_type(Unexpected::of(v), "a sequence"));
    auto& arr = v.as_array();
    // The length of a buffered array is known, so a vector allocates once; a set has no reserve
    // and skips this.
    if constexpr (requires { out.reserve(arr.size()); }) out.reserve(arr.size());
    for (auto& e : arr) {
      T x{};
      if (!Traits<T>::read_buf(f, std::move(e), x)) return false;
      add(out, std::move(x));
    }
    return true;
  }
  template <typename W>
  static bool write(W& w, const C& v) {
    w.begin_array();
    for (const auto& e : v) {
      // Stops in the middle of the array, leaving the output unfinished. The entry points drop or
      // cut back what was written, so a failed write must not be continued.
      if (!Traits<T>::write(w, e)) return false;
    }
    w.end_array();
    return true;
  }
  static bool is_empty(const C& v) { return v.empty(); }
};

template <typename T>
struct Traits<std::vector<T>> : SeqTraits<std::vector<T>> {};
template <typename T>
struct Traits<std::set<T>> : SeqTraits<std::set<T>> {};

// ---- maps with text keys, in byte order of the keys; a repeated key keeps its last value ----

template <typename V>
struct Traits<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static std::string expecting() { return "a map"; }
  static bool read_text(Cursor& c, Map& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool ok = true;
    if (p == '{') {
      if (!c.enter()) return false;
      c.eat();
      bool first = true;
      for (;;) {
        // Declared inside the loop because the key is moved into the map at the end of each round.
        std::string key;
        int r = c.map_next_key(first, key);
        if (r < 0) {
          ok = false;
          break;
        }
        if (r == 0) break;
        V v{};
        // The colon is read separately from the key; without this call the value reader would meet
        // `:` as its first byte.
        if (!c.parse_object_colon() || !Traits<V>::read_text(c, v)) {
          ok = false;
          break;
        }
        // Documents write their maps in key order: hinting the end makes reading them linear.
        out.insert_or_assign(out.end(), std::move(key), std::move(v));
      }
      c.leave();
      ok = c.finish_map(ok);
    } else {
      ok = c.peek_invalid_type("a map");
    }
    if (!ok) c.fix_position();
    return ok;
  }
  static bool read_buf(Fail& f, Value&& v, Map& out) {
    if (!v.is_object()) return f.custom(msg_invalid_type(Unexpected::of(v), "a map"));
    for (auto& [k, e] : v.as_object()) {
      V x{};
      if (!Traits<V>::read_buf(f, std::move(e), x)) return false;
      // Entries are taken in input order, so the last of equal keys stays, as in the text form.
      // Declared structs differ: they refuse a repeated key.
      out.insert_or_assign(std::move(k), std::move(x));
    }
    return true;
  }
  template <typename W>
  static bool write(W& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      // Map keys are data, so key() checks them and a key that is not UTF-8 fails the write; field
      // names, which come from the declarations, are written with key_trusted.
      if (!w.key(k) || !Traits<V>::write(w, v)) return false;
    }
    w.end_object();
    return true;
  }
  static bool is_empty(const Map& m) { return m.empty(); }
};

// ---- declared structs ----

template <typename C>
struct StructTraits {
  static constexpr const auto& S = schema_of<C>;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(S)>::kSize;
  // The fields met so far are tracked as bits of one std::uint64_t, one per field, so a 65th field
  // would have no bit.
  static_assert(N <= 64, "at most 64 fields per type");

  template <std::size_t I>
  static constexpr const auto& desc() {
    return std::get<I>(S.fields);
  }
  template <std::size_t I>
  using MemberT = typename std::remove_cvref_t<decltype(std::get<I>(S.fields))>::Member;

  template <std::size_t... Is>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<Is...>) {
    return {std::get<Is>(S.fields).key...};
  }
  static constexpr std::array<std::string_view, N> kKeys = make_keys(std::make_index_sequence<N>{});

  static std::string expecting() {
    std::string e = S.kind == StructKind::StructVariant ? "struct variant " : "struct ";
    e += S.name;
    return e;
  }

  // Gives the field's place in the declaration or -1 for a key the type does not know, which the
  // callers skip rather than refuse.
  static int field_index(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (kKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t I>
  static constexpr bool defaulted() {
    return (desc<I>().flags & kDefaulted) != 0;
  }

  // After an object closed: the first field in declaration order that must be present.
  static bool check_missing(Fail& f, std::uint64_t seen) {
    return check_missing_impl(f, seen, std::make_index_sequence<N>{});
  }
  // A missing field is an error only when its bit is clear, it is not defaulted and it is not
  // optional. f.custom returns false, which clears `ok` and keeps later fields from being checked,
  // so the first one is named: an Author with just `verify_key` reports `name`.
  template <std::size_t... Is>
  static bool check_missing_impl(Fail& f, std::uint64_t seen, std::index_sequence<Is...>) {
    bool ok = true;
    ((ok = ok && ((seen >> Is) & 1 || defaulted<Is>() || IsOptional<MemberT<Is>>::value ||
                  f.custom(msg_missing_field(kKeys[Is])))),
     ...);
    return ok;
  }

  static bool read_field_text(Cursor& c, C& out, std::size_t idx) {
    // Turns the runtime index into a constant so that the member and its Traits are picked at
    // compile time; `out.*member` is then filled in place.
    return detail::dispatch<N>(
        idx, [&](auto I) { return Traits<MemberT<I()>>::read_text(c, out.*(desc<I()>().member)); });
  }
  static bool read_field_buf(Fail& f, Value&& v, C& out, std::size_t idx) {
    return detail::dispatch<N>(idx, [&](auto I) {
      return Traits<MemberT<I()>>::read_buf(f, std::move(v), out.*(desc<I()>().member));
    });
  }

  // The members of an object, from text. `first` is false when the object's first key was read
  // already; a key equal to `reserved` gives up (the caller then reads the exact way).
  static bool visit_map_text(Cursor& c, C& out, bool first, std::string_view reserved) {
    std::uint64_t seen = 0;
    // One string shared through the cursor to spare an allocation per object. A nested struct
    // overwrites it while its fields are read, so after field_index the code works with `idx` and
    // must not look at `key` again.
    std::string& key = c.key_scratch();
    for (;;) {
      int r = c.map_next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (!reserved.empty() && key == reserved) return c.custom(msg_duplicate_field(reserved));
      int idx = field_index(key);
      if (idx < 0) {
        // The value of an unknown key is stepped over without being built, so outside a union's
        // strict section a number too large for a double passes here, as long as its syntax is
        // right.
        if (!c.parse_object_colon() || !c.ignore_value()) return false;
        continue;
      }
      // Tested before the value is read, so the error stands at the second key: column 18 in
      // `{"small":1,"small":2}`.
      if ((seen >> idx) & 1) return c.custom(msg_duplicate_field(kKeys[idx]));
      if (!c.parse_object_colon()) return false;
      if (!read_field_text(c, out, static_cast<std::size_t>(idx))) return false;
      seen |= std::uint64_t{1} << idx;
    }
    return check_missing(c.fail(), seen);
  }

  // The fields in declaration order, from the elements of an array in text.
  static bool visit_seq_text(Cursor& c, C& out) {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      int r = c.seq_next(first);
      if (r < 0) return false;
      if (r == 0) {
        // Once the array has ended, each remaining field comes through here and must be defaulted.
        // `["y"]` is a complete Outer, because `inner` and `level` are omitted when empty and thus
        // defaulted.
        if (field_defaulted(i)) continue;
        // `i` equals the number of elements read, so this reports the length found; an empty array
        // gives 0.
        return c.custom(msg_invalid_length(i, expecting_with_len(expecting(), N)));
      }
      if (!read_field_text(c, out, i)) return false;
    }
    return true;
  }

  static bool field_defaulted(std::size_t i) {
    return detail::dispatch<N>(i, [](auto I) { return defaulted<I()>(); });
  }

  static bool read_text(Cursor& c, C& out) {
    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    bool ok;
    if (p == '[') {
      if (!c.enter()) return false;
      c.eat();
      ok = visit_seq_text(c, out);
      // The visit functions return early on errors, so the pairing of enter() and leave() is kept
      // here, outside them. finish_seq also closes the array after a good visit, which stops
      // without looking past the last field.
      c.leave();
      ok = c.finish_seq(ok);
    } else if (p == '{') {
      if (!c.enter()) return false;
      c.eat();
      // The first key is still to come, and no key is reserved; a reserved key matters only to the
      // direct path for unions.
      ok = visit_map_text(c, out, true, {});
      c.leave();
      ok = c.finish_map(ok);
    } else {
      ok = c.peek_invalid_type(expecting());
    }
    if (!ok) c.fix_position();
    return ok;
  }

  static bool from_object(Fail& f, Object&& obj, C& out) {
    std::uint64_t seen = 0;
    for (auto& [k, v] : obj) {
      int idx = field_index(k);
      // The unknown member was already parsed in full when the object was buffered, so there is
      // nothing left to check.
      if (idx < 0) continue;
      if ((seen >> idx) & 1) return f.custom(msg_duplicate_field(kKeys[idx]));
      if (!read_field_buf(f, std::move(v), out, static_cast<std::size_t>(idx))) return false;
      // Set only after a good read, and used by both the duplicate test above and check_missing
      // below.
      seen |= std::uint64_t{1} << idx;
    }
    return check_missing(f, seen);
  }

  static bool from_array(Fail& f, Array&& arr, C& out) {
    std::size_t n = arr.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n) {
        if (field_defaulted(i)) continue;
        return f.custom(msg_invalid_length(i, expecting_with_len(expecting(), N)));
      }
      if (!read_field_buf(f, std::move(arr[i]), out, i)) return false;
    }
    // Comes after the fields, so a bad element is reported in preference to a surplus one. For
    // Inner, which has one field, `[{},{}]` gives "invalid length 2, expected 1 element in
    // sequence".
    if (n > N) return f.custom(msg_invalid_length(n, expecting_in_seq(N)));
    return true;
  }

  static bool read_buf(Fail& f, Value&& v, C& out) {
    if (v.is_object()) return from_object(f, std::move(v.as_object()), out);
    if (v.is_array()) return from_array(f, std::move(v.as_array()), out);
    return f.custom(msg_invalid_type(Unexpected::of(v), expecting()));
  }

  // Writes the members without the braces, so that an internally tagged union can put its tag in
  // the same object ahead of them.
  template <typename W>
  static bool write_fields(W& w, const C& v) {
    return write_fields_impl(w, v, std::make_index_sequence<N>{});
  }
  template <typename W, std::size_t... Is>
  static bool write_fields_impl(W& w, const C& v, std::index_sequence<Is...>) {
    // `ok` stops the fold at the first field that cannot be written; fields go out in declaration
    // order whatever order they were read in.
    bool ok = true;
    ((ok = ok && write_one<Is>(w, v)), ...);
    return ok;
  }
  template <std::size_t I, typename W>
  static bool write_one(W& w, const C& v) {
    const auto& m = v.*(desc<I>().member);
    // Compares against the whole mask, as one shared bit would not be enough. Being `if
    // constexpr`, it asks for is_empty only on omitted fields, so a declared type needs
    // txq_json_is_empty only when it is used in such a field.
    if constexpr ((desc<I>().flags & kOmitted) == kOmitted) {
      if (Traits<MemberT<I>>::is_empty(m)) return true;
    }
    w.key_trusted(kKeys[I]);
    return Traits<MemberT<I>>::write(w, m);
  }
  template <typename W>
  static bool write(W& w, const C& v) {
    w.begin_object();
    if (!write_fields(w, v)) return false;
    w.end_object();
    return true;
  }

  static bool is_empty(const C& v) requires HasEmptiness<C> { return txq_json_is_empty(v); }
};

// StructTraits stays a template of its own so that a union can call from_object, visit_map_text
// and write_fields on its alternatives, not just the common Traits functions.
template <DeclaredStruct C>
struct Traits<C> : StructTraits<C> {};

// ---- declared enumerations without data ----

template <DeclaredEnum E>
struct Traits<E> {
  static constexpr const auto& S = schema_of<E>;
  static constexpr std::size_t N = S.names.size();

  static std::string expecting() { return "enum " + std::string(S.name); }
  // The enumerator's value is the index into the names, so enumerators must count from 0 without
  // gaps, in the order of the names: Level::Unset is 1 and gives "unset". The readers cast the
  // index back in the same way.
  static std::string_view name_of(E e) { return S.names[static_cast<std::size_t>(e)]; }

  static bool read_text(Cursor& c, E& out) {
    int p = c.parse_whitespace();
    int idx = -1;
    // An enumerator may be written as `"low"` or as `{"low":null}`. In the second form the payload
    // must be null when read from text.
    if (p == '{') {
      if (!c.enter()) return false;
      c.eat();
      bool ok = detail::read_ident_key_text(c, S.names.data(), N, idx) && c.parse_object_colon() &&
                detail::read_unit_text(c);
      c.leave();
      if (!ok) return false;
      int q = c.parse_whitespace();
      if (q == '}') {
        c.eat();
      } else if (q >= 0) {
        // After the one pair only a closing brace will do; a comma and a second member end here.
        return c.error(Syntax::ExpectedSomeValue);
      } else {
        return c.error(Syntax::EofWhileParsingObject);
      }
    } else if (p == '"') {
      if (!detail::read_ident_text(c, S.names.data(), N, idx)) return false;
    } else if (p >= 0) {
      return c.peek_error(Syntax::ExpectedSomeValue);
    } else {
      return c.peek_error(Syntax::EofWhileParsingValue);
    }
    out = static_cast<E>(idx);
    return true;
  }

  static bool read_buf(Fail& f, Value&& v, E& out) {
    const Value* name = nullptr;
    const Value* payload = nullptr;
    // Owns the key while `name` points at it, so it must be declared outside the branch.
    Value key_holder;
    if (v.is_object()) {
      auto& o = v.as_object();
      // An empty object names no variant and one with several is ambiguous, so the size must be
      // exactly 1; this also makes o[0] valid below.
      if (o.size() != 1) {
        return f.custom(
            msg_invalid_value(Unexpected{Unexpected::Kind::Map}, "map with a single key"));
      }
      key_holder = Value(std::move(o[0].first));
      name = &key_holder;
      payload = &o[0].second;
    } else if (v.is_string()) {
      name = &v;
    } else {
      // A bare number is refused here, before read_ident_buf, so its index form does not apply to
      // these enumerations.
      return f.custom(msg_invalid_type(Unexpected::of(v), "string or map"));
    }
    int idx = -1;
    if (!detail::read_ident_buf(f, *name, S.names.data(), N, idx)) return false;
    if (payload && !detail::read_unit_buf(f, *payload)) return false;
    out = static_cast<E>(idx);
    return true;
  }

  template <typename W>
  static bool write(W& w, E e) {
    return w.string(name_of(e));
  }

  static bool is_empty(E e) requires HasEmptiness<E> { return txq_json_is_empty(e); }
};

// ---- declared externally tagged enumerations and internally tagged unions ----

template <DeclaredVariant W>
struct Traits<W> {
  static constexpr const auto& S = schema_of<W>;
  static constexpr std::size_t N = S.names.size();
  using Base = decltype(detail::variant_base(std::declval<const W&>()));
  // Names and alternatives are matched by position alone. The count is checked here, but their
  // order is not, so both lists must be changed together.
  static_assert(std::variant_size_v<Base> == N, "one name per alternative");
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, Base>;
  template <std::size_t I>
  static constexpr StructKind kind() {
    return schema_of<Alt<I>>.kind;
  }

  static std::string expecting() {
    if (S.style == TagStyle::Internal) return "internally tagged enum " + std::string(S.name);
    return "enum " + std::string(S.name);
  }

  template <std::size_t I>
  static Alt<I>& emplace(W& out) {
    // Replaces whatever is held with a freshly built alternative. Readers depend on this for
    // default values, and it also clears what an abandoned direct read left behind.
    return static_cast<Base&>(out).template emplace<I>();
  }

  // ---- externally tagged ----

  static bool read_text_external(Cursor& c, W& out) {
    int p = c.parse_whitespace();
    int idx = -1;
    if (p == '{') {
      if (!c.enter()) return false;
      c.eat();
      // The && chain matters: `idx` is -1 until the identifier has been read, so the dispatch may
      // run only after that succeeded.
      bool ok = detail::read_ident_key_text(c, S.names.data(), N, idx) && c.parse_object_colon() &&
                detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
                  if constexpr (kind<I()>() == StructKind::Unit) {
                    emplace<I()>(out);
                    return detail::read_unit_text(c);
                  } else {
                    return StructTraits<Alt<I()>>::read_text(c, emplace<I()>(out));
                  }
                });
      c.leave();
      if (!ok) return false;
      int q = c.parse_whitespace();
      if (q == '}') {
        c.eat();
        return true;
      }
      if (q >= 0) return c.error(Syntax::ExpectedSomeValue);
      return c.error(Syntax::EofWhileParsingObject);
    }
    if (p == '"') {
      if (!detail::read_ident_text(c, S.names.data(), N, idx)) return false;
      // A bare string carries no payload, so it can name only a unit variant. The errors set here
      // have no position: `"delta"` as a whole document reports none, while the same text in a
      // struct field gets its place from the enclosing reader.
      return detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
        if constexpr (kind<I()>() == StructKind::Unit) {
          emplace<I()>(out);
          return true;
        } else if constexpr (kind<I()>() == StructKind::StructVariant) {
          return c.custom(
              msg_invalid_type(Unexpected{Unexpected::Kind::UnitVariant}, "struct variant"));
        } else {
          return c.custom(
              msg_invalid_type(Unexpected{Unexpected::Kind::UnitVariant}, "newtype variant"));
        }
      });
    }
    if (p >= 0) return c.peek_error(Syntax::ExpectedSomeValue);
    return c.peek_error(Syntax::EofWhileParsingValue);
  }

  static bool read_buf_external(Fail& f, Value&& v, W& out) {
    Value* payload = nullptr;
    Value name;
    if (v.is_object()) {
      auto& o = v.as_object();
      if (o.size() != 1) {
        return f.custom(
            msg_invalid_value(Unexpected{Unexpected::Kind::Map}, "map with a single key"));
      }
      // Moves the key out but leaves the member in place, so `payload` can keep pointing into the
      // object.
      name = Value(std::move(o[0].first));
      payload = &o[0].second;
    } else if (v.is_string()) {
      name = std::move(v);
    } else {
      return f.custom(msg_invalid_type(Unexpected::of(v), "string or map"));
    }
    int idx = -1;
    if (!detail::read_ident_buf(f, name, S.names.data(), N, idx)) return false;
    return detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
      if constexpr (kind<I()>() == StructKind::Unit) {
        emplace<I()>(out);
        return payload ? detail::read_unit_buf(f, *payload) : true;
      } else if constexpr (kind<I()>() == StructKind::StructVariant) {
        if (!payload) {
          return f.custom(
              msg_invalid_type(Unexpected{Unexpected::Kind::UnitVariant}, "struct variant"));
        }
        auto& alt = emplace<I()>(out);
        // Unwraps objects and arrays here instead of calling read_buf, so that any other payload
        // is refused with the plain words "struct variant" rather than the full name.
        if (payload->is_object()) {
          return StructTraits<Alt<I()>>::from_object(f, std::move(payload->as_object()), alt);
        }
        if (payload->is_array()) {
          return StructTraits<Alt<I()>>::from_array(f, std::move(payload->as_array()), alt);
        }
        return f.custom(msg_invalid_type(Unexpected::of(*payload), "struct variant"));
      } else {
        if (!payload) {
          return f.custom(
              msg_invalid_type(Unexpected{Unexpected::Kind::UnitVariant}, "newtype variant"));
        }
        return StructTraits<Alt<I()>>::read_buf(f, std::move(*payload), emplace<I()>(out));
      }
    });
  }

  // ---- internally tagged ----

  static bool read_alt_object(Fail& f, int idx, Object&& rest, W& out) {
    return detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
      static_assert(kind<I()>() != StructKind::Unit, "unions hold structs");
      return StructTraits<Alt<I()>>::from_object(f, std::move(rest), emplace<I()>(out));
    });
  }
  static bool read_alt_array(Fail& f, int idx, Array&& rest, W& out) {
    return detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
      return StructTraits<Alt<I()>>::from_array(f, std::move(rest), emplace<I()>(out));
    });
  }

  // The direct path for the usual shape (tag first): the variant's fields are read straight from
  // the text. Anything else, or any failure, returns false and the caller reads the exact way.
  static bool read_text_direct(Cursor& c, W& out) {
    if (c.parse_whitespace() != '{') return false;
    // From here on the early returns skip leave(), so this function may be called only between
    // save() and restore(), as read_text_internal does.
    if (!c.enter()) return false;
    c.eat();
    bool first = true;
    std::string& key = c.key_scratch();
    // Only an object whose first key is the tag goes this way: until the variant is known there is
    // no telling which fields to read into.
    if (c.map_next_key(first, key) != 1 || key != S.tag) return false;
    int idx = -1;
    if (!c.parse_object_colon() || !detail::read_ident_text(c, S.names.data(), N, idx)) {
      return false;
    }
    // A success here is final, while a refusal costs only a second read. The fields must therefore
    // not be read more leniently than the buffered path reads them: `1e999` under an unknown key
    // is refused there, because it is parsed into a Value. Being too strict does no harm.
    c.strict_begin();
    bool ok = detail::dispatch<N>(static_cast<std::size_t>(idx), [&](auto I) {
      // False because the tag was the first key, so a comma is due. The tag is also passed as the
      // reserved key: a second one gives up here, and the buffered path reports the duplicate.
      return StructTraits<Alt<I()>>::visit_map_text(c, emplace<I()>(out), false, S.tag);
    });
    c.strict_end();
    c.leave();
    return ok && c.end_map();
  }

  static bool read_text_internal(Cursor& c, W& out) {
    if (c.direct_unions()) {
      auto state = c.save();
      if (read_text_direct(c, out)) return true;
      // Goes back to the state before the attempt and discards its error; the reading below starts
      // over and gives the message the caller sees.
      c.restore(state);
    }

    int p = c.parse_whitespace();
    if (p < 0) return c.peek_error(Syntax::EofWhileParsingValue);
    int idx = -1;
    if (p == '{') {
      if (!c.enter()) return false;
      c.eat();
      // Holds the members until the tag is found, which may be anywhere in the object. Order and
      // repeats are kept, so from_object can still refuse a field given twice.
      Object rest;
      bool ok = true;
      bool first = true;
      for (;;) {
        std::string key;
        int r = c.map_next_key(first, key);
        if (r < 0) {
          ok = false;
          break;
        }
        if (r == 0) break;
        if (key == S.tag) {
          // `idx` doubles as the mark that a tag was seen: it is -1 until then and a valid index
          // afterwards.
          if (idx >= 0) {
            ok = c.custom(msg_duplicate_field(S.tag));
            break;
          }
          if (!c.parse_object_colon() || !detail::read_ident_text(c, S.names.data(), N, idx)) {
            ok = false;
            break;
          }
          continue;
        }
        if (!c.parse_object_colon()) {
          ok = false;
          break;
        }
        // The slot is added first and the value parsed straight into it, which spares a move.
        // `key` is empty after this and is made anew in the next round.
        rest.emplace_back(std::move(key), Value());
        if (!c.parse_value(rest.back().second)) {
          ok = false;
          break;
        }
      }
      // Raised only for an object that was otherwise sound, so a syntax error in it takes
      // precedence over the missing tag.
      if (ok && idx < 0) ok = c.custom(msg_missing_field(S.tag));
      c.leave();
      ok = c.finish_map(ok);
      if (!ok) {
        c.fix_position();
        return false;
      }
      // The text has been consumed by now, so errors in the fields come back without a position;
      // an enclosing reader supplies its own, and a union that is the whole document has none.
      return read_alt_object(c.fail(), idx, std::move(rest), out);
    }
    if (p == '[') {
      if (!c.enter()) return false;
      c.eat();
      Array rest;
      bool first = true;
      bool ok = true;
      int r = c.seq_next(first);
      if (r < 0) {
        ok = false;
      } else if (r == 0) {
        ok = c.custom(msg_missing_field(S.tag));
      } else if (!detail::read_ident_text(c, S.names.data(), N, idx)) {
        ok = false;
      } else {
        for (;;) {
          r = c.seq_next(first);
          if (r < 0) {
            ok = false;
            break;
          }
          if (r == 0) break;
          rest.emplace_back();
          if (!c.parse_value(rest.back())) {
            ok = false;
            break;
          }
        }
      }
      c.leave();
      ok = c.finish_seq(ok);
      if (!ok) {
        c.fix_position();
        return false;
      }
      return read_alt_array(c.fail(), idx, std::move(rest), out);
    }
    if (p == 'n' || p == 't' || p == 'f' || p == '"' || p == '-' || (p >= '0' && p <= '9')) {
      Value scalar;
      // Parsed in full so that the message can name the value, and so that a malformed scalar
      // reports its own syntax error. `null` is refused as an invalid type at column 4, its last
      // byte.
      if (!c.parse_value(scalar)) return false;
      c.custom(msg_invalid_type(Unexpected::of(scalar), expecting()));
      c.fix_position();
      return false;
    }
    return c.peek_error(Syntax::ExpectedSomeValue);
  }

  static bool read_buf_internal(Fail& f, Value&& v, W& out) {
    int idx = -1;
    if (v.is_object()) {
      Object rest;
      for (auto& m : v.as_object()) {
        if (m.first == S.tag) {
          if (idx >= 0) return f.custom(msg_duplicate_field(S.tag));
          if (!detail::read_ident_buf(f, m.second, S.names.data(), N, idx)) return false;
          continue;
        }
        // `m` may be moved from because the tag case has already continued past this line.
        rest.push_back(std::move(m));
      }
      if (idx < 0) return f.custom(msg_missing_field(S.tag));
      return read_alt_object(f, idx, std::move(rest), out);
    }
    if (v.is_array()) {
      auto& arr = v.as_array();
      // Has to precede the use of arr[0] and of begin() + 1, neither of which an empty array has.
      if (arr.empty()) return f.custom(msg_missing_field(S.tag));
      if (!detail::read_ident_buf(f, arr[0], S.names.data(), N, idx)) return false;
      Array rest(std::make_move_iterator(arr.begin() + 1), std::make_move_iterator(arr.end()));
      return read_alt_array(f, idx, std::move(rest), out);
    }
    return f.custom(msg_invalid_type(Unexpected::of(v), expecting()));
  }

  // ---- entry points ----

  static bool read_text(Cursor& c, W& out) {
    if constexpr (S.style == TagStyle::Internal) {
      return read_text_internal(c, out);
    } else {
      return read_text_external(c, out);
    }
  }
  static bool read_buf(Fail& f, Value&& v, W& out) {
    if constexpr (S.style == TagStyle::Internal) {
      return read_buf_internal(f, std::move(v), out);
    } else {
      return read_buf_external(f, std::move(v), out);
    }
  }

  // Writes `alt` as the alternative I of this union or enumeration. Lets a type that holds the
  // same alternatives at the same places (a parsed record line) write them without a copy.
  template <std::size_t I, typename Wr>
  static bool write_alt(Wr& w, const Alt<I>& alt) {
    // There are three shapes: with an internal tag `{"op":"delete_file","path":"a"}`, as a unit
    // variant `"local"`, and with data `{"delta":{...}}`. The tag is written first, which is also
    // the order the direct reading path needs.
    if constexpr (S.style == TagStyle::Internal) {
      w.begin_object();
      w.key_trusted(S.tag);
      w.string(S.names[I]);
      if (!StructTraits<Alt<I>>::write_fields(w, alt)) return false;
      w.end_object();
      return true;
    } else if constexpr (kind<I>() == StructKind::Unit) {
      return w.string(S.names[I]);
    } else {
      w.begin_object();
      w.key_trusted(S.names[I]);
      if (!StructTraits<Alt<I>>::write(w, alt)) return false;
      w.end_object();
      return true;
    }
  }

  template <typename Wr>
  static bool write(Wr& w, const W& v) {
    const Base& b = v;
    return detail::dispatch<N>(b.index(),
                               [&](auto I) { return write_alt<I()>(w, std::get<I()>(b)); });
  }

  // The tag text of the alternative held.
  static std::string_view tag_of(const W& v) {
    return S.names[static_cast<const Base&>(v).index()];
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one document of type T from text; only whitespace may follow it.
struct ReadOptions {
  // Read internally tagged unions whose tag comes first straight from the text (the result is the
  // same either way; only the speed differs).
  bool direct_unions = true;
};

template <typename T>
Result<T> from_str(std::string_view text, ReadOptions options = {}) {
  Cursor c(text);
  c.set_direct_unions(options.direct_unions);
  T out{};
  // end() runs only after a good read and refuses anything but whitespace behind the document. T
  // must be default constructible, since the readers fill an existing object.
  if (!Traits<T>::read_text(c, out) || !c.end()) return c.to_error();
  return out;
}

// Reads a T from a buffered value; failures carry no position.
template <typename T>
Result<T> from_value(Value v) {
  Fail f;
  T out{};
  // Only the message is taken from the slot, as a buffered value has no lines or columns to
  // report.
  if (!Traits<T>::read_buf(f, std::move(v), out)) return Error(f.slot()->message);
  return out;
}

Error invalid_utf8_error();

// Appends the compact form of `v` to `out`; on failure `out` is left as it was.
template <typename T>
Status append_compact(std::string& out, const T& v) {
  // Remembers the old length, since the writer appends to `out` as it goes; on failure everything
  // past it is cut off, and a caller's "prefix" is left unchanged.
  std::size_t mark = out.size();
  CompactWriter w(out);
  if (!Traits<T>::write(w, v)) {
    out.resize(mark);
    return invalid_utf8_error();
  }
  return {};
}

template <typename T>
Result<std::string> to_compact(const T& v) {
  std::string out;
  TRY(append_compact(out, v));
  return out;
}

// Pretty form: two-space indent, no final newline.
template <typename T>
Result<std::string> to_pretty(const T& v) {
  std::string out;
  PrettyWriter w(out);
  if (!Traits<T>::write(w, v)) return invalid_utf8_error();
  return out;
}

template <typename T>
Result<Value> to_value(const T& v) {
  // Runs the same Traits::write as the text forms, so the tree has the same keys, order and
  // omitted fields as the compact form.
  ValueWriter w;
  if (!Traits<T>::write(w, v)) return invalid_utf8_error();
  return w.take();
}

// Any JSON document as a Value.
inline Result<Value> parse(std::string_view text) { return from_str<Value>(text); }

}  // namespace tessal_core::json
