// Error values of the whole system: a layered error (outermost context first), error codes, and
// the Result<T> type with the TRY macro. No exceptions anywhere: failures travel as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessal_core::errors {

// The ten classes of failure, in their fixed order; the index drives the client's exit status.
enum class ErrorCode : std::uint8_t {
  Error = 0,
  Usage = 1,
  NotFound = 2,
  Conflict = 3,
  Policy = 4,
  Locked = 5,
  Busy = 6,
  Corrupt = 7,
  Verification = 8,
  Unsupported = 9,
};

inline constexpr int kErrorCodeCount = 10;

// "not_found": the JSON text form.
std::string_view error_code_text(ErrorCode code);
// "NotFound": the debug form.
std::string_view error_code_debug_name(ErrorCode code);
// Index 0..9 of the code.
inline int error_code_index(ErrorCode code) { return static_cast<int>(code); }

// A coded layer: a class of failure and the complete message. Its text is its message alone.
struct CodedError {
  ErrorCode code;
  std::string message;

  // CodedError { code: NotFound, message: "..." }
  std::string debug_string() const;
};

// One error value: layers from outermost to innermost. Each layer keeps its own message; any layer
// may carry a code. The outermost message is the message of the whole error; the others form the
// chain of causes.
class Error {
 public:
  struct Layer {
    std::string message;
    std::optional<ErrorCode> code;
    // The operating-system error number for a layer made from a failed system call, so that
    // callers can tell "does not exist" from other failures without parsing text.
    int os_errno = 0;
  };

  Error() = default;
  explicit Error(std::string message) { layers_.push_back(Layer{std::move(message), {}, 0}); }
  Error(CodedError coded) {  // NOLINT: implicit on purpose, a coded error is an error
    layers_.push_back(Layer{std::move(coded.message), coded.code, 0});
  }
  Error(ErrorCode code, std::string message) {
    layers_.push_back(Layer{std::move(message), code, 0});
  }

  // An error from a failed system call: the message is already formatted by the caller.
  static Error from_errno(int err, std::string message) {
    Error e(std::move(message));
    e.layers_.back().os_errno = err;
    return e;
  }

  // Wraps this error in a further layer of context.
  Error context(std::string message) && {
    layers_.insert(layers_.begin(), Layer{std::move(message), {}, 0});
    return std::move(*this);
  }
  Error context(CodedError coded) && {
    layers_.insert(layers_.begin(), Layer{std::move(coded.message), coded.code, 0});
    return std::move(*this);
  }
  Error context(ErrorCode code, std::string message) && {
    return std::move(*this).context(CodedError{code, std::move(message)});
  }

  const std::string& message() const;
  const std::vector<Layer>& layers() const { return layers_; }
  std::vector<Layer>& mutable_layers() { return layers_; }
  // The messages of the causes below the outermost layer, outermost first.
  std::vector<std::string> causes() const;
  // The operating-system error number of the innermost layer that has one, or 0.
  int os_errno() const;

 private:
  std::vector<Layer> layers_;
};

// The class of an error: the code of the outermost coded layer, else ErrorCode::Error.
ErrorCode error_code(const Error& error);

// Wraps any error with a further context message (free-function form).
inline Error context(Error e, std::string message) {
  return std::move(e).context(std::move(message));
}

template <typename T>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Value or Error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");

 public:
  using value_type = T;

  template <
      typename U = T,
      typename = std::enable_if_t<
          std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
          !std::is_same_v<std::decay_t<U>, CodedError> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}          // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}              // NOLINT
  Result(CodedError error) : v_(std::in_place_index<1>, Error(std::move(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

  // Adds a context layer to a failure; a success passes through.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }
  Result context(ErrorCode code, std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(code, std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}              // NOLINT
  Result(CodedError error) : error_(Error(std::move(error))) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }
  Result context(ErrorCode code, std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(code, std::move(message));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace tessal_core::errors

namespace tessal_core {
using errors::CodedError;
using errors::Error;
using errors::ErrorCode;
using errors::Result;
using errors::Status;
}  // namespace tessal_core

// Evaluates a Result expression; on failure returns its error from the enclosing function, else
// yields the value. Uses a GNU statement expression (gcc and clang).
#define TRY(...)                                                          \
  ({                                                                      \
    auto&& txq_try_result_ = (__VA_ARGS__);                               \
    if (!txq_try_result_.ok()) return std::move(txq_try_result_).error(); \
    std::move(txq_try_result_).value();                                   \
  })

// As TRY, but adds a context message to a failure first.
#define TRY_CTX(msg, ...)                                                              \
  ({                                                                                   \
    auto&& txq_try_result_ = (__VA_ARGS__);                                            \
    if (!txq_try_result_.ok()) return std::move(txq_try_result_).error().context(msg); \
    std::move(txq_try_result_).value();                                                \
  })
