// The three JSON writers: compact text, pretty text (two-space indent, no final newline) and a
// Value tree. All three refuse text that is not valid UTF-8: a writer never produces bytes that
// our own reader would refuse.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/text.h"
#include "core/json/value.h"

namespace tessal_core::json {

void append_decimal(std::string& out, std::uint64_t v);
void append_decimal(std::string& out, std::int64_t v);

// The text forms. Compact: no whitespace at all. Pretty: members on their own lines, indented two
// spaces per level; `key: value`; empty containers as `{}` and `[]`; nothing after the last
// bracket. Both append to a caller's string.
template <bool kPretty>
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A key known to be valid UTF-8 (a field name of a declared type).
  void key_trusted(std::string_view k) {
    separate();
    append_quoted(out_, k);
    out_.append(kPretty ? ": " : ":");
    after_key_ = true;
  }
  bool key(std::string_view k) {
    if (!is_valid_utf8(k)) return false;
    key_trusted(k);
    return true;
  }
  bool string(std::string_view s) {
    if (!is_valid_utf8(s)) return false;
    prefix();
    append_quoted(out_, s);
    return true;
  }
  void uint(std::uint64_t v) {
    prefix();
    append_decimal(out_, v);
  }
  void sint(std::int64_t v) {
    prefix();
    append_decimal(out_, v);
  }
  void boolean(bool b) {
    prefix();
    out_.append(b ? "true" : "false");
  }
  void null() {
    prefix();
    out_.append("null");
  }
  void floating(double d) {
    prefix();
    out_ += format_float(d);
  }
  // An integer already in decimal digits (for values wider than 64 bits).
  void raw_number(std::string_view digits) {
    prefix();
    out_.append(digits);
  }
  bool value(const Value& v);

 private:
  // Before a member or element: the separator from the previous one and, when pretty, the new
  // line and indent.
  void separate() {
    bool had = any_.back();
    any_.back() = true;
    if constexpr (kPretty) {
      out_.append(had ? ",\n" : "\n");
      out_.append(any_.size() * 2, ' ');
    } else if (had) {
      out_.push_back(',');
    }
  }
  void prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!any_.empty()) separate();
  }
  void open(char c) {
    prefix();
    out_.push_back(c);
    any_.push_back(false);
  }
  void close(char c) {
    bool had = any_.back();
    any_.pop_back();
    if (kPretty && had) {
      out_.push_back('\n');
      out_.append(any_.size() * 2, ' ');
    }
    out_.push_back(c);
  }

  std::string& out_;
  std::vector<bool> any_;
  bool after_key_ = false;
};

using CompactWriter = TextWriter<false>;
using PrettyWriter = TextWriter<true>;

// Builds a Value tree with the same members, order and omissions as the text forms.
class ValueWriter {
 public:
  ValueWriter() = default;

  void begin_object() { open(Value::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(Value::array()); }
  void end_array() { stack_.pop_back(); }
  void key_trusted(std::string_view k) { key_ = std::string(k); }
  bool key(std::string_view k) {
    if (!is_valid_utf8(k)) return false;
    key_trusted(k);
    return true;
  }
  bool string(std::string_view s) {
    if (!is_valid_utf8(s)) return false;
    place(Value(std::string(s)));
    return true;
  }
  void uint(std::uint64_t v) { place(Value(v)); }
  void sint(std::int64_t v) { place(Value(v)); }
  void boolean(bool b) { place(Value(b)); }
  void null() { place(Value()); }
  void floating(double d) { place(Value(d)); }
  void raw_number(std::string_view digits) { place(Value::wide_integer(std::string(digits))); }
  bool value(const Value& v);

  Value take() { return std::move(root_); }

 private:
  Value* place(Value v);
  void open(Value v) { stack_.push_back(place(std::move(v))); }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Writes any Value with a writer; false if it holds text that is not valid UTF-8.
template <typename W>
bool write_value(W& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      w.null();
      return true;
    case Value::Type::Bool:
      w.boolean(v.as_bool());
      return true;
    case Value::Type::UInt:
      w.uint(v.as_uint());
      return true;
    case Value::Type::Int:
      w.sint(v.as_int());
      return true;
    case Value::Type::Float:
      if (const std::string* digits = v.wide_digits()) {
        w.raw_number(*digits);
      } else {
        w.floating(v.as_float());
      }
      return true;
    case Value::Type::String:
      return w.string(v.as_string());
    case Value::Type::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) {
        if (!write_value(w, e)) return false;
      }
      w.end_array();
      return true;
    case Value::Type::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        if (!w.key(k) || !write_value(w, e)) return false;
      }
      w.end_object();
      return true;
  }
  return false;
}

template <bool kPretty>
bool TextWriter<kPretty>::value(const Value& v) {
  return write_value(*this, v);
}

}  // namespace tessal_core::json
