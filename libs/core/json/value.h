// The generic JSON value: an insertion-ordered tree. Objects keep their members in the order read
// or built, duplicates included; lookups take the last member of a key. It serves as the buffer of
// internally tagged unions, the fallback for records of unknown kinds and the services' replies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessal_core::json {

class Value;

// A number read with a fraction or an exponent, or an integer too wide for 64 bits. Such an
// integer keeps the digits it was read from, and writing it gives them back: an identifier of 30
// digits (a JSON-RPC id) is echoed as it was sent, not as the nearest double.
struct FloatNumber {
  double value = 0;
  std::shared_ptr<const std::string> digits;  // an integer's own text, sign included

  friend bool operator==(const FloatNumber& a, const FloatNumber& b) {
    if (a.value != b.value || (a.digits == nullptr) != (b.digits == nullptr)) return false;
    return a.digits == nullptr || *a.digits == *b.digits;
  }
};

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  // UInt holds non-negative integers as read; Int holds negative ones (and any signed value built
  // in code); Float holds numbers written with a fraction or exponent, and integers too wide for
  // 64 bits with their digits (FloatNumber).
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(std::uint64_t u) : v_(u) {}                  // NOLINT
  Value(std::uint32_t u) : v_(std::uint64_t{u}) {}   // NOLINT
  Value(std::int64_t i) : v_(i) {}                   // NOLINT
  Value(int i) : v_(std::int64_t{i}) {}              // NOLINT
  Value(double d) : v_(FloatNumber{d, nullptr}) {}   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(json::Array a) : v_(std::move(a)) {}         // NOLINT
  Value(json::Object o) : v_(std::move(o)) {}        // NOLINT

  // An integer too wide for 64 bits, by its decimal digits (an optional "-" first).
  static Value wide_integer(std::string digits);

  static Value array() { return Value(json::Array{}); }
  static Value object() { return Value(json::Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_number() const {
    auto t = type();
    return t == Type::UInt || t == Type::Int || t == Type::Float;
  }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<FloatNumber>(v_).value; }
  // The digits of an integer too wide for 64 bits; none for any other value.
  const std::string* wide_digits() const {
    const FloatNumber* f = std::get_if<FloatNumber>(&v_);
    return f != nullptr ? f->digits.get() : nullptr;
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // The last member named `key` of an object, or null when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Appends a member to an object (the value must be an object).
  Value& push(std::string key, Value v) {
    auto& o = as_object();
    o.emplace_back(std::move(key), std::move(v));
    return o.back().second;
  }
  // Appends an element to an array (the value must be an array).
  Value& push(Value v) {
    auto& a = as_array();
    a.push_back(std::move(v));
    return a.back();
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  explicit Value(FloatNumber f) : v_(std::move(f)) {}

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, FloatNumber, std::string,
               json::Array, json::Object>
      v_;
};

}  // namespace tessal_core::json
