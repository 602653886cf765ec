#pragma once
// What the fuzz targets share: the input as text, the check that turns a broken
// property into a crash libFuzzer keeps, and a socket stream that reads a given
// input, for the readers that take a stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zoz/http_lowlevel.hpp"

namespace brackwen::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property does not hold: say which, then abort, so that libFuzzer saves the input.
[[noreturn]] inline void fail(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n  %.*s\n", property, static_cast<int>(std::min<size_t>(detail.size(), 2000)),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(condition, detail) \
  do {                                \
    if (!(condition)) ::brackwen::fuzz::fail(#condition, (detail)); \
  } while (0)

// The text before the first line feed and the text after it (the second is
// empty when there is none): for targets that take two inputs.
inline std::pair<std::string_view, std::string_view> splitAtLineFeed(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {text, {}};
  return {text.substr(0, lf), text.substr(lf + 1)};
}

// A stream whose peer has sent the bytes and shut its sending side, as a
// browser or server does that sends one message and waits. The peer never
// reads, and the stream does not block: a reader that writes more than the
// peer's buffer takes fails as a time-out would. Bytes beyond what the socket
// buffers hold are cut; the targets' max_len stays far below that.
struct FedStream {
  UniqueFd peer;
  std::unique_ptr<SocketStream> stream;
};

inline FedStream streamReading(std::string_view bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  FedStream fed{UniqueFd(fds[1]), nullptr};
  UniqueFd own(fds[0]);
  int big = 4 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fed.stream = std::make_unique<SocketStream>(std::move(own), "fuzz peer");
  return fed;
}

}  // namespace brackwen::fuzz
