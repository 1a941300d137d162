#include "core/crypto/secret_json.h"

#include <utility>

#include "core/json/schema.h"

namespace tessal_core::json {

std::string Traits<crypto::SecretString>::expecting() { return Traits<std::string>::expecting(); }

bool Traits<crypto::SecretString>::read_text(Cursor& c, crypto::SecretString& out) {
  out.clear();
  // Keys and seeds are short; a buffer this size takes them without growing unwiped.
  out.reserve(128);
  return Traits<std::string>::read_text(c, out.filled_in_place());
}

bool Traits<crypto::SecretString>::read_buf(Fail& f, Value&& v, crypto::SecretString& out) {
  if (!v.is_string()) return Traits<std::string>::read_buf(f, std::move(v), out.filled_in_place());
  out = crypto::SecretString(std::move(v.as_string()));
  return true;
}

}  // namespace tessal_core::json
