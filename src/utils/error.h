// Errors as values: an Error is empty (success) or holds a message and,
// when it wraps another error, the cause, so callers can ask Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarnix {

// Identity of an error that callers test for (like a sentinel value).
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr);

  // "context: cause" with the cause kept for Is().
  static Error Wrap(std::string_view context, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  const std::string& message() const;
  const ErrorKind* kind() const;
  // Whether this error or one it wraps has the given kind.
  bool Is(const ErrorKind& kind) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// Error kinds shared across modules.
extern const ErrorKind kCanceledKind;  // "context canceled"
extern const ErrorKind kTimeoutKind;   // a wait whose limit passed first
extern const ErrorKind kEofKind;       // clean end of a stream where one was not expected

// The error with which every wait on a cancelled session ends.
Error CanceledError();

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(runtime/explicit)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarnix

template <>
struct fmt::formatter<tarnix::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
