// The typed errors raised to callers where a failure is not reported as text:
// null reference, invalid argument, not supported, format, overflow, invalid cast.
#pragma once

#include <stdexcept>
#include <string>
#pragma GCC visibility push(default)

namespace kt {

struct NullReferenceError : std::runtime_error {
  explicit NullReferenceError(const std::string& what = "Object reference not set to an instance of an object.")
      : std::runtime_error(what) {}
};
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct NotSupportedError : std::logic_error {
  using std::logic_error::logic_error;
};
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OverflowError : std::overflow_error {
  using std::overflow_error::overflow_error;
};
struct InvalidCastError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InvalidOperationError : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace kt
#pragma GCC visibility pop
