#pragma once
// The browser's side of a connection to the proxy, for tests: connect, send
// some bytes, read until the proxy closes. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace brackwen::testing_support {

// A connected socket; closed when it goes.
class BrowserConnection {
 public:
  // Fails when nothing listens there.
  explicit BrowserConnection(uint16_t port, const std::string& host = "127.0.0.1", int timeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed: " + std::to_string(err));
    }
  }
  ~BrowserConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  BrowserConnection(const BrowserConnection&) = delete;
  BrowserConnection& operator=(const BrowserConnection&) = delete;

  void send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }
  // Everything until the proxy closes the connection (or the time-out passes).
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One request, the whole answer.
inline std::string askProxy(uint16_t port, std::string_view request, const std::string& host = "127.0.0.1") {
  BrowserConnection conn(port, host);
  conn.send(request);
  return conn.readAll();
}

// The same, or "" when nothing listens there.
inline std::string tryAskProxy(uint16_t port, std::string_view request, const std::string& host = "127.0.0.1") {
  try {
    return askProxy(port, request, host);
  } catch (const std::exception&) {
    return "";
  }
}

inline std::string getRequest(std::string_view target, std::string_view extraHeaders = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) + "\r\n";
}

inline std::string postRequest(std::string_view target, std::string_view body, std::string_view extraHeaders = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Whether a connection to host:port is refused.
inline bool refused(uint16_t port, const std::string& host) {
  try {
    BrowserConnection conn(port, host, 2);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// Polls cond until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The exact texts of the proxy's own answers.
inline std::string textAnswer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + std::string(body);
}
inline std::string htmlAnswer(std::string_view body) {
  return "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" +
         std::string(body);
}

}  // namespace brackwen::testing_support
