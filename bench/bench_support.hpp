#pragma once
// What the benchmarks that run the built program share: a page shaped like a
// game page, a browser's GET on a new loopback connection, the program in a
// temporary directory in front of a fake game server with a logged-in
// character, and what /proc tells of the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_process.hpp"
#include "gamedata/update.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "zoz/util.hpp"

namespace brackwen::bench {

using Clock = std::chrono::steady_clock;

// A page of about `bytes` shaped like a game page, with the place where the
// program puts its messages.
inline std::string gamePage(size_t bytes, const std::string& title = "The Game") {
  std::string page =
      "<html><head><title>" + title + "</title></head><body><div style='overflow: auto'><center><table>";
  for (int row = 0; page.size() + 200 < bytes; ++row)
    page += "<tr><td class=small>row " + std::to_string(row) + ": a line of game text with <b>some</b> markup</td></tr>\n";
  return page + "</table></center></div></body></html>";
}

// How a bench's browser asks: its session cookie and User-Agent, how long it
// waits for the answer, and whether it stops at the end of the body that a
// Content-Length gives rather than at the end of the stream.
struct Browser {
  std::string cookie;
  std::string userAgent;
  int receiveSeconds = 10;
  bool toContentLength = false;
};

// One GET on a new loopback connection, with "Connection: close": the answer
// as read. Throws std::runtime_error ("socket", "connect", "send") when it
// cannot be asked.
inline std::string fetchAnswer(uint16_t port, const std::string& target, const Browser& browser) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  timeval tv{browser.receiveSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + browser.cookie +
                        "\r\nUser-Agent: " + browser.userAgent + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("send");
  }
  std::string in;
  size_t headEnd = std::string::npos, want = std::string::npos;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (!browser.toContentLength) continue;
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      auto at = in.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) want = headEnd + 4 + std::stoul(in.substr(at + 16));
    }
    if (want != std::string::npos && in.size() >= want) break;
  }
  ::close(fd);
  return in;
}

inline bool isOk(const std::string& answer) { return answer.compare(0, 12, "HTTP/1.1 200") == 0; }

// True for a 200 answer; false for any other, or none.
inline bool fetchOk(uint16_t port, const std::string& target, const Browser& browser) {
  try {
    return isOk(fetchAnswer(port, target, browser));
  } catch (const std::exception&) {
    return false;
  }
}

// The body's size of a 200 answer; throws for any other, or none.
inline size_t fetchBodySize(uint16_t port, const std::string& target, const Browser& browser) {
  std::string in = fetchAnswer(port, target, browser);
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || !isOk(in)) throw std::runtime_error("bad answer: " + in.substr(0, 200));
  return in.size() - headEnd - 4;
}

inline double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(xs.size() - 1) + 0.5);
  return xs[std::min(i, xs.size() - 1)];
}

// The built program in a temporary directory, with the scripts that come with
// it and fresh data files (so that no update runs), in front of a fake game
// server that knows the character by its session cookie. The bench writes its
// own scripts and routes, then calls start().
class Program {
 public:
  testing_support::TempDir tmp;
  const std::string work = tmp.path() + "/work";
  const std::string data = tmp.path() + "/data";
  testing::FakeGameServer game;
  uint16_t port = 0;

  Program(const testing::FakeCharacter& character, const std::string& cookie) {
    std::filesystem::create_directories(work + "/cache/data");
    std::filesystem::create_directories(work + "/scripts");
    for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
      std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name, work + "/scripts/" + name);
    std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
    testing_support::writeFile(work + "/cache/data/last_update", stamp);
    testing_support::writeFile(work + "/cache/data/last_attempt", stamp);
    game.setCharacter(character, cookie);
  }

  void script(const std::string& name, const std::string& code) {
    testing_support::writeFile(work + "/scripts/" + name, code);
  }

  // Starts it on a free loopback port, with these settings beside the ones
  // every bench sets, and waits until it answers `target` with a 200; false
  // when it has not within 20 s, or has ended.
  [[nodiscard]] bool start(const std::string& target, const Browser& browser,
                           const testing_support::ProxyProcess::Env& extra = {}) {
    port = testing_support::freeLoopbackPort();
    testing_support::ProxyProcess::Env env{{"HOME", tmp.path()},
                                           {"BRACKWEN_DIRECTORY", data},
                                           {"BRACKWEN_SERVER", game.url()},
                                           {"BRACKWEN_PORT", std::to_string(port)},
                                           {"BRACKWEN_DATA_SITE", game.url("")}};
    env.insert(extra.begin(), extra.end());
    proxy_.emplace(work, env, tmp.path() + "/output.txt");
    for (auto until = Clock::now() + std::chrono::seconds(20); !fetchOk(port, target, browser);) {
      if (Clock::now() > until || !proxy_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  testing_support::ProxyProcess& proxy() { return *proxy_; }

 private:
  std::optional<testing_support::ProxyProcess> proxy_;
};

// User + system CPU time of the whole process so far, all its threads (the
// ended ones included), in ms.
inline double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields count from its closing ")".
  auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read the proxy's CPU time");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Its threads now; -1 when they cannot be read.
inline int threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Its open descriptors now.
inline int descriptors(pid_t pid) {
  auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<int>(std::distance(fds, std::filesystem::directory_iterator{}));
}

}  // namespace brackwen::bench
