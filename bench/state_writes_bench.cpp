// What a page's state writes cost the browser: the built program with the
// default scripts, except a process-page.lua that sets as many day values as
// the page's query asks ("writes=N"), in front of a loopback game server that
// answers a 30 KB page. Each round asks for one page with 0, 1 and 50 writes
// (a new connection each, as the browser does), so the three see the same
// machine at the same moment; 2 ms pass between pages.
//
// Reported per count: the median and 99th percentile of the page's time
// through the proxy, and what the writes add to the page without any (at the
// median and the 99th percentile). At the end the day table is read back: it
// must hold the last page's 50 values.
//
//   state_writes_bench [rounds]     (default 1000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace brackwen {
namespace {

using bench::Clock;
using bench::percentile;
const int kCounts[] = {0, 1, 50};
const bench::Browser kBrowser{"PHPSESSID=bench2", "state-bench"};

size_t fetch(uint16_t port, const std::string& target) { return bench::fetchBodySize(port, target, kBrowser); }

int countRows(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT count(*) FROM \"" + table + "\" WHERE name LIKE 'w.%'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

int run(int rounds) {
  testing::FakeCharacter character;
  bench::Program program(character, kBrowser.cookie);
  program.script("process-page.lua",
                 "local n = tonumber(string.match(requestquery, 'writes=(%d+)')) or 0\n"
                 "local stamp = tostring(os.clock())\n"
                 "for i = 1, n do set_state('day', 'w.' .. i, stamp) end\n"
                 "return text\n");
  const std::string page = bench::gamePage(30 * 1024);
  program.game.route("/page.php", testing::FakeAnswer::ok(page));

  if (!program.start("/page.php", kBrowser)) {
    std::fprintf(stderr, "the proxy did not start\n");
    return 1;
  }
  testing_support::ProxyProcess& proxy = program.proxy();
  uint16_t port = program.port;
  for (int i = 0; i < 20; ++i)
    for (int n : kCounts) fetch(port, "/page.php?writes=" + std::to_string(n));

  std::vector<std::vector<double>> times(std::size(kCounts));
  for (int r = 0; r < rounds; ++r) {
    for (size_t c = 0; c < std::size(kCounts); ++c) {
      auto t = Clock::now();
      if (fetch(port, "/page.php?writes=" + std::to_string(kCounts[c])) != page.size())
        throw std::runtime_error("the proxy changed the page: " + proxy.output());
      times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::printf("rounds: %d, each one page with 0, 1 and 50 state writes (30 KB page, 2 ms apart)\n", rounds);
  double base50 = percentile(times[0], 0.5), base99 = percentile(times[0], 0.99);
  for (size_t c = 0; c < std::size(kCounts); ++c) {
    double m = percentile(times[c], 0.5), p = percentile(times[c], 0.99);
    std::printf("  %2d writes: median %.3f ms   p99 %.3f ms   added to 0 writes: median %+.3f ms   p99 %+.3f ms\n",
                kCounts[c], m, p, m - base50, p - base99);
  }
  std::string table = "day_" + std::to_string(std::stoi(character.ascensions) + 1) + "_" + character.daysthisrun;
  int rows = countRows(program.data + "/state/character-" + character.name + ".state.sqlite3", table);
  std::printf("day table rows written by the pages: %d (50 expected)\n", rows);
  return rows == 50 ? 0 : 1;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  int rounds = 1000;
  if (argc > 1 && argv[1][0] != '-') rounds = std::max(50, std::atoi(argv[1]));
  try {
    return brackwen::run(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "state_writes_bench: %s\n", e.what());
    return 1;
  }
}
