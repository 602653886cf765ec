#pragma once
// The program's own failure kinds, beside ConnectionException (zoz/util_types.hpp).
#include <exception>
#include <stdexcept>
#include <string>

namespace brackwen {

// A failed system call or stream operation; what() is the system's text.
class IOError : public std::runtime_error {
 public:
  explicit IOError(const std::string& text) : std::runtime_error(text) {}
};

// The program's ordinary failure with a message. It is an IOError so that the
// connection handler counts it among the I/O failures.
class UserError : public IOError {
 public:
  explicit UserError(const std::string& message)
      : IOError("user error (" + message + ")"), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The text of a caught failure: what() of an exception, else a fixed text.
std::string failureText(const std::exception_ptr& failure);

// IOError for errno, in the form "<what>: <strerror text>".
[[noreturn]] void throwErrno(const std::string& what);
[[noreturn]] void throwErrno(const std::string& what, int err);

}  // namespace brackwen
