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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/close_wait.hpp"

namespace brackwen {
namespace {

using bench::Clock;
constexpr int kTarget = 50;

// One page request of the session with this cookie; true for a 200 answer.
bool fetch(uint16_t port, const std::string& cookie) {
  return bench::fetchOk(port, "/page.php", bench::Browser{cookie, "idle-bench"});
}

struct Figures {
  int descriptors = 0, threads = 0, connections = 0, closeWait = 0;
};

Figures figures(pid_t pid, const testing::FakeGameServer& game) {
  // Both ends are on this machine, so the program's sockets are among those counted.
  return Figures{bench::descriptors(pid), bench::threads(pid), game.openConnections(),
                 testing_support::closeWaitSocketsTo(game.port())};
}

void printFigures(const char* when, const Figures& f) {
  std::printf("  %-34s descriptors %5d   threads %5d   game connections %5d   CLOSE-WAIT %5d\n", when,
              f.descriptors, f.threads, f.connections, f.closeWait);
}

bool idleEnough(const Figures& f) { return f.descriptors < kTarget && f.connections < kTarget && f.closeWait == 0; }

// One round; true when its target is met.
bool runRound(const char* name, int sessions, int idleCloseSeconds, int serverIdleCloseMs) {
  // Every cookie below holds this one, so they are all sessions of one character.
  bench::Program program(testing::FakeCharacter{}, "PHPSESSID=idle");
  testing::FakeGameServer& game = program.game;
  game.route("/page.php", testing::FakeAnswer::ok("<html><body>a page</body></html>"));
  if (serverIdleCloseMs > 0) game.closeIdleAfter(std::chrono::milliseconds(serverIdleCloseMs));

  if (!program.start("/page.php", bench::Browser{"PHPSESSID=idlewarmup", "idle-bench"},
                     {{"BRACKWEN_IDLE_CLOSE", std::to_string(idleCloseSeconds)}}))
    throw std::runtime_error("the program did not start");
  testing_support::ProxyProcess& proxy = program.proxy();
  uint16_t port = program.port;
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
