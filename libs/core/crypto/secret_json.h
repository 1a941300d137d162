// The JSON form of a secret held as text: a plain JSON string, read straight into the owning type
// so that a document carrying a key or seed leaves no unwiped copy of it.
#pragma once

#include <string>
#include <utility>

#include "core/crypto/bytes.h"
#include "core/json/schema.h"

namespace tessal_core::json {

template <>
struct Traits<crypto::SecretString> {
  static std::string expecting() { return Traits<std::string>::expecting(); }
  static bool read_text(Cursor& c, crypto::SecretString& out) {
    out.clear();
    // Keys and seeds are short; a buffer this size takes them without growing unwiped.
    out.reserve(128);
    return Traits<std::string>::read_text(c, out.filled_in_place());
  }
  static bool read_buf(Fail& f, Value&& v, crypto::SecretString& out) {
    if (!v.is_string())
      return Traits<std::string>::read_buf(f, std::move(v), out.filled_in_place());
    out = crypto::SecretString(std::move(v.as_string()));
    return true;
  }
  template <typename W>
  static bool write(W& w, const crypto::SecretString& s) {
    return w.string(s.view());
  }
  static bool is_empty(const crypto::SecretString& s) { return s.empty(); }
};

}  // namespace tessal_core::json
