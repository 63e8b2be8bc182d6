#pragma once
// Errors are values: a message, a kind callers branch on, and an optional wrapped cause.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quivra {

// What went wrong, for callers that answer differently (not found, busy, ...). Messages are for
// people; kinds are for code.
enum class ErrorKind {
  kOther,
  kNotFound,
  kInvalidInput,
  kUnavailable,
  kTimedOut,
  kCancelled,
  kInternal,
  kUnauthenticated,    // credential unknown, expired or revoked
  kPermissionDenied,   // credential valid but not allowed (missing scope, foreign resource)
  kResourceExhausted,  // a cap or rate limit was reached
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  // `message` is the full text (usually the step's own words followed by the cause's message);
  // the cause stays attached so callers can inspect it.
  // The kind survives wrapping: callers branch on what went wrong at the bottom.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        kind_(cause.kind()),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(ErrorKind kind, std::string message, Error cause)
      : message_(std::move(message)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// Result<T>: either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace quivra
