/*
 * Appends integers as decimal text and builds the Value tree, each new value going into the
 * innermost open container.
 */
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

void append_decimal(std::string& out, std::uint64_t v) { append_int(out, v); }
void append_decimal(std::string& out, std::int64_t v) { append_int(out, v); }

Value* ValueWriter::place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (top->is_object()) return &top->push(std::move(key_), std::move(v));
  // Growing this array may move its elements, but stack_ points only to it and its ancestors.
  return &top->push(std::move(v));
}

bool ValueWriter::value(const Value& v) { return write_value(*this, v); }

}  // namespace tessal_core::json
