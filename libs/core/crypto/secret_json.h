// The JSON form of a secret held as text: a plain JSON string, read straight into the owning type
// so that a document carrying a key or seed leaves no unwiped copy of it.
#pragma once

#include <string>

#include "core/crypto/bytes.h"
#include "core/json/declare.h"

namespace tessal_core::json {

template <>
struct Traits<crypto::SecretString> {
  static std::string expecting();
  static bool read_text(Cursor& c, crypto::SecretString& out);
  static bool read_buf(Fail& f, Value&& v, crypto::SecretString& out);
  template <typename W>
  static bool write(W& w, const crypto::SecretString& s) {
    return w.string(s.view());
  }
  static bool is_empty(const crypto::SecretString& s) { return s.empty(); }
};

}  // namespace tessal_core::json
