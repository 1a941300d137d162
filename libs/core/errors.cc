/*
 * Gives error codes their two text forms by table lookup and answers questions about a layered
 * error by walking its layers. They are stored outermost first, so the message and the code are
 * sought from the front and the system error number from the back.
 */
#include "core/errors.h"

namespace tessal_core::errors {

namespace {
// Looked up by the code's index, so the order must follow the enum: NotFound is 2 and entry 2 is
// "not_found".
constexpr std::string_view kTexts[kErrorCodeCount] = {
    "error",  "usage", "not_found", "conflict",     "policy",
    "locked", "busy",  "corrupt",   "verification", "unsupported",
};
constexpr std::string_view kDebugNames[kErrorCodeCount] = {
    "Error",  "Usage", "NotFound", "Conflict",     "Policy",
    "Locked", "Busy",  "Corrupt",  "Verification", "Unsupported",
};

// message() returns a reference, so the text for an error without layers must outlive the call.
const std::string& empty_string() {
  static const std::string empty;
  return empty;
}
}  // namespace

std::string_view error_code_text(ErrorCode code) { return kTexts[error_code_index(code)]; }

std::string_view error_code_debug_name(ErrorCode code) {
  return kDebugNames[error_code_index(code)];
}

std::string CodedError::debug_string() const {
  std::string out = "CodedError { code: ";
  out += error_code_debug_name(code);
  out += ", message: \"";
  for (char c : message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" }";
  return out;
}

const std::string& Error::message() const {
  return layers_.empty() ? empty_string() : layers_.front().message;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Starts at 1 to leave out the outermost message; an error with one layer has no causes.
  for (size_t i = 1; i < layers_.size(); ++i) out.push_back(layers_[i].message);
  return out;
}

int Error::os_errno() const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (it->os_errno != 0) return it->os_errno;
  }
  return 0;
}

ErrorCode error_code(const Error& error) {
  for (const auto& layer : error.layers()) {
    if (layer.code.has_value()) return *layer.code;
  }
  return ErrorCode::Error;
}

}  // namespace tessal_core::errors
