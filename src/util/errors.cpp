#include "util/errors.hpp"

#include <cerrno>
#include <cstring>

namespace brackwen {

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void throwErrno(const std::string& what) { throwErrno(what, errno); }

void throwErrno(const std::string& what, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  throw IOError(what + ": " + text);
}

}  // namespace brackwen
