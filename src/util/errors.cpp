#include "util/errors.hpp"

#include <cerrno>
#include <cstring>

namespace brackwen {

void throwErrno(const std::string& what) { throwErrno(what, errno); }

void throwErrno(const std::string& what, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  throw IOError(what + ": " + text);
}

}  // namespace brackwen
