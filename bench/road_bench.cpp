// The latency the proxy adds to a page: the built program with the five
// default scripts and a logged-in character, in front of a loopback game
// server that answers a 30 KB page. Each round fetches the page once directly
// from the game server and once through the proxy (a new connection each, as
// the browser does), so both see the same machine at the same moment.
//
// Two passes of the same number of rounds: back to back, and at a browser's
// pace (3 ms from the end of one round to the start of the next, so work the
// proxy leaves behind an answer has the time a browser gives it).
//
// Reported for each pass: the median and 99th percentile of both, what the
// proxy adds at each, and the proxy's CPU time per page (user + system of the
// whole process over the pass, divided by its pages); then the proxy's
// resident memory after the first 100 pages and after the run.
// Targets: back to back at most 1.0 ms added at the median; at a browser's
// pace at most 0.5 ms at the median and 1.5 ms at the 99th percentile; no
// more than 10 MB of growth. The exit status is 1 when a target is missed.
//
//   road_bench [pages]     (default 2000 per pass)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
const std::string kCookie = "PHPSESSID=bench1";

// A page of about 30 KB shaped like a game page.
std::string gamePage() {
  std::string page = "<html><head><title>The Game</title></head><body><div style='overflow: auto'><center><table>";
  for (int row = 0; page.size() < 30 * 1024 - 200; ++row)
    page += "<tr><td class=small>row " + std::to_string(row) + ": a line of game text with <b>some</b> markup</td></tr>\n";
  page += "</table></center></div></body></html>";
  return page;
}

// One GET on a new connection; the answer is read by its Content-Length or,
// without one, to the end of the stream. Returns the body's size.
size_t fetch(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kCookie +
                        "\r\nUser-Agent: road-bench\r\nConnection: close\r\n\r\n";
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
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      auto at = in.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) want = headEnd + 4 + std::stoul(in.substr(at + 16));
    }
    if (want != std::string::npos && in.size() >= want) break;
  }
  ::close(fd);
  if (headEnd == std::string::npos || in.compare(0, 12, "HTTP/1.1 200") != 0)
    throw std::runtime_error("bad answer: " + in.substr(0, 200));
  return in.size() - headEnd - 4;
}

double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(xs.size() - 1) + 0.5);
  return xs[std::min(i, xs.size() - 1)];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User + system CPU time of the whole process so far, all its threads (the
// ended ones included), in ms.
double cpuMs(pid_t pid) {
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

struct Pass {
  std::vector<double> direct, proxied;
  double cpuPerPage = 0;
  double added50() const { return percentile(proxied, 0.50) - percentile(direct, 0.50); }
  double added99() const { return percentile(proxied, 0.99) - percentile(direct, 0.99); }
};

// pauseMs from the end of one round to the start of the next. afterPage runs
// after each proxied page with its number.
template <class AfterPage>
Pass runPass(int pages, double pauseMs, uint16_t gamePort, uint16_t proxyPort, size_t pageSize, pid_t proxyPid,
             AfterPage afterPage) {
  Pass pass;
  pass.direct.reserve(pages);
  pass.proxied.reserve(pages);
  double cpuBefore = cpuMs(proxyPid);
  for (int i = 0; i < pages; ++i) {
    auto t = Clock::now();
    if (fetch(gamePort, "/page.php") != pageSize) throw std::runtime_error("short direct page");
    pass.direct.push_back(msSince(t));
    t = Clock::now();
    if (fetch(proxyPort, "/page.php") != pageSize) throw std::runtime_error("the proxy changed the page");
    pass.proxied.push_back(msSince(t));
    afterPage(i);
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pauseMs));
  }
  // The work the last pages left behind their answers counts for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pass.cpuPerPage = (cpuMs(proxyPid) - cpuBefore) / pages;
  return pass;
}

void printPass(const char* name, const Pass& p) {
  std::printf("%s\n", name);
  std::printf("  direct:   median %.3f ms   p99 %.3f ms\n", percentile(p.direct, 0.5), percentile(p.direct, 0.99));
  std::printf("  proxied:  median %.3f ms   p99 %.3f ms\n", percentile(p.proxied, 0.5), percentile(p.proxied, 0.99));
  std::printf("  added:    median %.3f ms   p99 %.3f ms\n", p.added50(), p.added99());
  std::printf("  proxy CPU time per page: %.3f ms\n", p.cpuPerPage);
}

// Where a proxied page spends its time, from the Lua log: the median of each
// label ("[%8.1fms] label"), labels cut at their first " [" or " http".
void printLuaLogBreakdown(const std::string& path) {
  std::map<std::string, std::vector<double>> byLabel;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 13 || line[0] != '[') continue;
    std::string label = line.substr(13);
    for (const char* cut : {" [", " http", " /"})
      if (auto at = label.find(cut); at != std::string::npos) label.resize(at);
    byLabel[label].push_back(std::stod(line.substr(1, 8)));
  }
  std::printf("Lua log medians (ms):\n");
  for (const auto& [label, ms] : byLabel)
    std::printf("  %-40s %7.2f  (%zu)\n", label.c_str(), percentile(ms, 0.5), ms.size());
}

int run(int pages) {
  testing_support::TempDir tmp;
  std::string work = tmp.path() + "/work";
  std::filesystem::create_directories(work + "/cache/data");
  std::filesystem::create_directories(work + "/scripts");
  for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
    std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name, work + "/scripts/" + name);
  // Fresh data files, so that no update runs.
  std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
  testing_support::writeFile(work + "/cache/data/last_update", stamp);
  testing_support::writeFile(work + "/cache/data/last_attempt", stamp);

  testing::FakeGameServer game;
  game.setCharacter(testing::FakeCharacter{}, kCookie);
  const std::string page = gamePage();
  game.route("/page.php", testing::FakeAnswer::ok(page));

  uint16_t port = testing_support::freeLoopbackPort();
  testing_support::ProxyProcess proxy(work,
                                      {{"HOME", tmp.path()},
                                       {"BRACKWEN_DIRECTORY", tmp.path() + "/data"},
                                       {"BRACKWEN_SERVER", game.url()},
                                       {"BRACKWEN_PORT", std::to_string(port)},
                                       {"BRACKWEN_DATA_SITE", game.url("")}},
                                      tmp.path() + "/output.txt");
  auto until = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      fetch(port, "/page.php");
      break;
    } catch (const std::exception&) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the proxy did not start\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (int i = 0; i < 20; ++i) fetch(port, "/page.php");  // warm up both sides

  double rssAt100 = 0;
  Pass backToBack = runPass(pages, 0, game.port(), port, page.size(), proxy.pid(), [&](int i) {
    if (i + 1 == 100) rssAt100 = proxy.rssMegabytes();
  });
  Pass paced = runPass(pages, 3.0, game.port(), port, page.size(), proxy.pid(), [](int) {});
  double rssAfter = proxy.rssMegabytes();
  double growth = rssAfter - rssAt100;

  std::printf("pages: %d per pass of %zu bytes, one at a time, five default scripts\n", pages, page.size());
  printPass("back to back (target: added median 1.0 ms)", backToBack);
  printPass("at a browser's pace, 3 ms between pages (targets: added median 0.5 ms, p99 1.5 ms)", paced);
  std::printf("proxy RSS: %.1f MB after 100 pages, %.1f MB after %d (growth %.1f MB, target 10)\n", rssAt100,
              rssAfter, 2 * pages, growth);
  printLuaLogBreakdown(work + "/lua-log.txt");
  bool met = backToBack.added50() <= 1.0 && paced.added50() <= 0.5 && paced.added99() <= 1.5 && growth <= 10.0;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  int pages = 2000;
  // Flags meant for Google Benchmark programs are ignored.
  if (argc > 1 && argv[1][0] != '-') pages = std::max(100, std::atoi(argv[1]));
  try {
    return brackwen::run(pages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "road_bench: %s\n", e.what());
    return 1;
  }
}
