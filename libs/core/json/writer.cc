#include "core/json/writer.h"

#include <charconv>

namespace tessal_core::json {

namespace {
template <typename T>
void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

void CompactWriter::uint(std::uint64_t v) {
  prefix();
  append_int(out_, v);
}
void CompactWriter::sint(std::int64_t v) {
  prefix();
  append_int(out_, v);
}
void CompactWriter::floating(double d) {
  prefix();
  out_ += format_float(d);
}
bool CompactWriter::value(const Value& v) { return write_value(*this, v); }

void PrettyWriter::uint(std::uint64_t v) {
  prefix();
  append_int(out_, v);
}
void PrettyWriter::sint(std::int64_t v) {
  prefix();
  append_int(out_, v);
}
void PrettyWriter::floating(double d) {
  prefix();
  out_ += format_float(d);
}
bool PrettyWriter::value(const Value& v) { return write_value(*this, v); }

Value* ValueWriter::place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (top->is_object()) return &top->push(std::move(key_), std::move(v));
  return &top->push(std::move(v));
}

bool ValueWriter::value(const Value& v) { return write_value(*this, v); }

}  // namespace tessal_core::json
