// What idle sessions hold: the built program in front of a loopback game
// server gets one page request from each of many session cookies (3,000 by
// default, four browsers at a time), and then nothing. Each session keeps its
// record for the life of the process, but its game-server connection must go
// once it is idle, and with it its descriptor and its threads.
//
// Two rounds, each with a fresh program and a fresh game server:
//   1. the program closes connections idle for BRACKWEN_IDLE_CLOSE (15 s here,
//      longer than the sessions take, so that all their connections are seen);
//   2. the game server closes connections idle for 2 s, as a server's own
//      keep-alive time-out does, and the program's idle close is far off: the
//      program must close its side at once, leaving no socket in CLOSE-WAIT.
// Reported for each: the program's open descriptors, its threads, the game
// server's open connections and the program's CLOSE-WAIT sockets towards it,
// before the sessions, right after them and once idle.
// Target: once idle, fewer than 50 descriptors and 50 connections, and no
// CLOSE-WAIT socket. The exit status is 1 when a target is missed.
//
//   idle_sessions_bench [sessions]     (default 3000)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTarget = 50;

// One GET on a new connection with this cookie; true for a 200 answer.
bool fetch(uint16_t port, const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET /page.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                          "\r\nUser-Agent: idle-bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return in.compare(0, 12, "HTTP/1.1 200") == 0;
}

int descriptors(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

int threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Sockets in CLOSE-WAIT towards the port (both ends are on this machine, in
// this network namespace, so /proc/net/tcp lists the program's too).
int closeWaitTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int found = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem, st;
    fields >> sl >> local >> rem >> st;
    if (rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 && st == "08") ++found;
  }
  return found;
}

struct Figures {
  int descriptors = 0, threads = 0, connections = 0, closeWait = 0;
};

Figures figures(pid_t pid, const testing::FakeGameServer& game) {
  return Figures{descriptors(pid), threads(pid), game.openConnections(), closeWaitTo(game.port())};
}

void printFigures(const char* when, const Figures& f) {
  std::printf("  %-34s descriptors %5d   threads %5d   game connections %5d   CLOSE-WAIT %5d\n", when,
              f.descriptors, f.threads, f.connections, f.closeWait);
}

bool idleEnough(const Figures& f) { return f.descriptors < kTarget && f.connections < kTarget && f.closeWait == 0; }

// One round; true when its target is met.
bool runRound(const char* name, int sessions, int idleCloseSeconds, int serverIdleCloseMs) {
  testing_support::TempDir tmp;
  std::string work = tmp.path() + "/work";
  std::filesystem::create_directories(work + "/cache/data");
  std::filesystem::create_directories(work + "/scripts");
  for (const char* script : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
    std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + script, work + "/scripts/" + script);
  // Fresh data files, so that no update runs.
  std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
  testing_support::writeFile(work + "/cache/data/last_update", stamp);
  testing_support::writeFile(work + "/cache/data/last_attempt", stamp);

  testing::FakeGameServer game;
  // Every cookie below holds this one, so they are all sessions of one character.
  game.setCharacter(testing::FakeCharacter{}, "PHPSESSID=idle");
  game.route("/page.php", testing::FakeAnswer::ok("<html><body>a page</body></html>"));
  if (serverIdleCloseMs > 0) game.closeIdleAfter(std::chrono::milliseconds(serverIdleCloseMs));

  uint16_t port = testing_support::freeLoopbackPort();
  testing_support::ProxyProcess proxy(work,
                                      {{"HOME", tmp.path()},
                                       {"BRACKWEN_DIRECTORY", tmp.path() + "/data"},
                                       {"BRACKWEN_SERVER", game.url()},
                                       {"BRACKWEN_PORT", std::to_string(port)},
                                       {"BRACKWEN_DATA_SITE", game.url("")},
                                       {"BRACKWEN_IDLE_CLOSE", std::to_string(idleCloseSeconds)}},
                                      tmp.path() + "/output.txt");
  auto until = Clock::now() + std::chrono::seconds(20);
  while (!fetch(port, "PHPSESSID=idlewarmup")) {
    if (Clock::now() > until) throw std::runtime_error("the program did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The warm-up session's connection is let go before the first figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::printf("%s\n", name);
  Figures before = figures(proxy.pid(), game);
  printFigures("before the sessions", before);

  auto start = Clock::now();
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < 4; ++b)
    browsers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < sessions;) {
        char cookie[32];
        std::snprintf(cookie, sizeof cookie, "PHPSESSID=idle%05d", i);
        if (!fetch(port, cookie)) failed.fetch_add(1);
      }
    });
  for (auto& t : browsers) t.join();
  double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %d sessions, one page each, in %.1f s (%d without a 200 answer)\n", sessions, loadSeconds,
              failed.load());
  printFigures("right after the sessions", figures(proxy.pid(), game));

  // Idle: the program's idle close, or the server's, plus a margin.
  auto idleStart = Clock::now();
  auto idleEnd = idleStart + std::chrono::seconds(serverIdleCloseMs > 0 ? 10 : idleCloseSeconds + 10);
  Figures after = figures(proxy.pid(), game);
  while (!idleEnough(after) && Clock::now() < idleEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = figures(proxy.pid(), game);
  }
  // What is left once it has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  after = figures(proxy.pid(), game);
  char label[64];
  std::snprintf(label, sizeof label, "idle (%.1f s after the sessions)",
                std::chrono::duration<double>(Clock::now() - start).count() - loadSeconds);
  printFigures(label, after);
  bool met = idleEnough(after) && failed.load() == 0;
  if (!met) std::printf("  TARGET MISSED (under %d descriptors and connections, no CLOSE-WAIT)\n", kTarget);
  return met;
}

int run(int sessions) {
  bool met = runRound("1. the program closes idle connections (BRACKWEN_IDLE_CLOSE=15)", sessions, 15, 0);
  met = runRound("2. the game server closes idle connections after 2 s (BRACKWEN_IDLE_CLOSE=300)", sessions, 300,
              2000) && met;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  int sessions = 3000;
  // Flags meant for Google Benchmark programs are ignored.
  if (argc > 1 && argv[1][0] != '-') sessions = std::max(1, std::atoi(argv[1]));
  try {
    return brackwen::run(sessions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_sessions_bench: %s\n", e.what());
    return 1;
  }
}
