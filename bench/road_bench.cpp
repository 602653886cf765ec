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
//   road_bench [pages] [NAME=VALUE ...]   (default 2000 per pass; settings for
//                                         the proxy, to weigh one against another)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace brackwen {
namespace {

using bench::Clock;
using bench::cpuMs;
using bench::percentile;
// The answer is read by its Content-Length, so a page's time ends with its body.
const bench::Browser kBrowser{"PHPSESSID=bench1", "road-bench", 10, true};

// One GET on a new connection; the body's size.
size_t fetch(uint16_t port, const std::string& target) { return bench::fetchBodySize(port, target, kBrowser); }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

int run(int pages, const testing_support::ProxyProcess::Env& settings) {
  bench::Program program(testing::FakeCharacter{}, kBrowser.cookie);
  const std::string page = bench::gamePage(30 * 1024);
  program.game.route("/page.php", testing::FakeAnswer::ok(page));

  if (!program.start("/page.php", kBrowser, settings)) {
    std::fprintf(stderr, "the proxy did not start\n");
    return 1;
  }
  testing_support::ProxyProcess& proxy = program.proxy();
  uint16_t port = program.port;
  for (int i = 0; i < 20; ++i) fetch(port, "/page.php");  // warm up both sides

  double rssAt100 = 0;
  Pass backToBack = runPass(pages, 0, program.game.port(), port, page.size(), proxy.pid(), [&](int i) {
    if (i + 1 == 100) rssAt100 = proxy.rssMegabytes();
  });
  Pass paced = runPass(pages, 3.0, program.game.port(), port, page.size(), proxy.pid(), [](int) {});
  double rssAfter = proxy.rssMegabytes();
  double growth = rssAfter - rssAt100;

  std::printf("pages: %d per pass of %zu bytes, one at a time, five default scripts\n", pages, page.size());
  printPass("back to back (target: added median 1.0 ms)", backToBack);
  printPass("at a browser's pace, 3 ms between pages (targets: added median 0.5 ms, p99 1.5 ms)", paced);
  std::printf("proxy RSS: %.1f MB after 100 pages, %.1f MB after %d (growth %.1f MB, target 10)\n", rssAt100,
              rssAfter, 2 * pages, growth);
  printLuaLogBreakdown(program.work + "/lua-log.txt");
  bool met = backToBack.added50() <= 1.0 && paced.added50() <= 0.5 && paced.added99() <= 1.5 && growth <= 10.0;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  int pages = 2000;
  brackwen::testing_support::ProxyProcess::Env settings;
  // Flags meant for Google Benchmark programs are ignored.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with('-')) continue;
    if (auto eq = arg.find('='); eq != std::string::npos) settings[arg.substr(0, eq)] = arg.substr(eq + 1);
    else pages = std::max(100, std::atoi(arg.c_str()));
  }
  try {
    return brackwen::run(pages, settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "road_bench: %s\n", e.what());
    return 1;
  }
}
