#pragma once

// Errors are values. An Error carries the message a user reads, in the
// system's own words; Result<T> holds either a T or an Error and is shaped
// like C++23 std::expected: callers use only `if (!r)`, `*r`, `r->` and
// `r.error()`.

#include <cstdarg>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Beside its text, an error may say its kind: the errno it came from (set
// only by errnoError). Code tells kinds by it, never by the text; an answer
// of the service is no error but a record with its status (ServiceAnswer).
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // The errno behind the error, or 0.
  int errnoValue() const { return errno_; }

  Error withErrno(int err) && {
    errno_ = err;
    return std::move(*this);
  }

 private:
  std::string message_;
  int errno_ = 0;
};

// Formats an Error printf-style.
Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports a Result read on the wrong side (the value of an error, or the
// error of a value), a fault of the program and never of its input: writes
// `what` to standard error and aborts, in every build.
[[noreturn]] void resultMisuse(const char* what);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value(); }
  const T& operator*() const { return *value(); }
  T* operator->() { return value(); }
  const T* operator->() const { return value(); }
  const Error& error() const {
    if (has_value()) resultMisuse("Result: error() di un valore");
    return *std::get_if<1>(&v_);
  }

 private:
  T* value() {
    if (!has_value()) resultMisuse("Result: valore di un errore");
    return std::get_if<0>(&v_);
  }
  const T* value() const {
    if (!has_value()) resultMisuse("Result: valore di un errore");
    return std::get_if<0>(&v_);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const {
    if (!error_) resultMisuse("Result: error() di un successo");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};
