#pragma once
// The HTTP/1.1 wire, both sides, over POSIX sockets.
#include <string>

#include "util/uri.hpp"
#include "zoz/basic_types.hpp"

namespace brackwen {

// The answer of one exchange with the game server.
struct HttpAnswer {
  Uri uri;           // the request URI
  std::string body;  // one character per byte
  Headers headers;   // in response order
  int status = 0;
};

}  // namespace brackwen
