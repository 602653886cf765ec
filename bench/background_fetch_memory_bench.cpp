// Resident memory over a long run of pages that scripts fetch in the
// background: the built program with a logged-in character in front of a
// loopback game server. Each browser page runs an automate.lua that starts
// `per` background fetches (`async_submit_page`) and then collects every
// `every`-th of them; the others are fetched, processed and logged with nobody
// waiting for them. The next browser page starts once the game server has had
// every page of this one, so the script never runs ahead of the server.
//
// The proxy's resident memory (VmRSS) and thread count are read each time
// another 10,000 background pages have reached the game server, once the
// page-load log holds a row for every page so far (browser and background):
// what the program holds then is what it keeps, not pages on their way. At
// the end the bench checks that the log has every row.
// Target: at most 4 MB of growth from the 10,000th page to the last. The exit
// status is 1 when it is missed or a row is missing.
//
// Larger waves (1000 per browser page) hold more at once: resident memory then
// climbs to the mark of the largest burst of pages processed together, which
// malloc keeps, and stays there. An answer delay makes the game server as slow
// as a real one: the pages then spend their time on their way, where none of
// them holds a thread.
//
//   background_fetch_memory_bench [pages [per [every [answer delay ms]]]]
//   (default 100000 pages, 200 per browser page, every 10th collected, no delay)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace brackwen {
namespace {

using bench::Clock;
// Its own receive time-out is long: a browser page waits for the background pages it collects.
const bench::Browser kBrowser{"PHPSESSID=bench1", "memory-bench", 120};
constexpr int kStep = 10000;
constexpr double kTargetGrowthMb = 4.0;

struct Options {
  int pages = 100000;
  int per = 200;
  int every = 10;
  int delayMs = 0;
};

std::string automateScript(const Options& o) {
  return "local kept = {}\n"
         "for i = 1, " + std::to_string(o.per) + " do\n"
         "  local f = async_submit_page('GET', '/bg.php', { { key = 'n', value = tostring(i) } })\n"
         "  if i % " + std::to_string(o.every) + " == 0 then kept[#kept + 1] = f end\n"
         "end\n"
         "for _, f in ipairs(kept) do f() end\n"
         "return text\n";
}

bool fetch(uint16_t port, const std::string& target) { return bench::fetchOk(port, target, kBrowser); }

// The rows of the page-load log (the one database of the data directory's
// raw logs) so far; -1 while it cannot be read.
long pageloadRows(const std::string& dataDir) {
  std::string path;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dataDir + "/logs/raw", ec))
    if (e.path().string().ends_with(".ascension-log.sqlite3")) path = e.path().string();
  if (path.empty()) return -1;
  sqlite3* db = nullptr;
  long rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pageloads", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

int run(const Options& o) {
  bench::Program program(testing::FakeCharacter{}, kBrowser.cookie);
  program.script("automate.lua", automateScript(o));
  testing::FakeGameServer& game = program.game;
  game.route("/page.php", testing::FakeAnswer::ok(bench::gamePage(4 * 1024, "browser page")));
  std::atomic<int> background{0};
  testing::FakeAnswer bgAnswer = testing::FakeAnswer::ok(bench::gamePage(4 * 1024, "background page"));
  bgAnswer.delay = std::chrono::milliseconds(o.delayMs);
  game.route("/bg.php", [&](const testing::FakeRequest&) {
    background.fetch_add(1);
    return bgAnswer;
  });

  if (!program.start("/favicon.ico", kBrowser)) {
    std::fprintf(stderr, "the proxy did not start:\n%s\n", program.proxy().output().c_str());
    return 1;
  }
  testing_support::ProxyProcess& proxy = program.proxy();
  uint16_t port = program.port;
  const std::string& data = program.data;

  std::printf("background pages: %d, %d per browser page, every %d%s collected later, %zu bytes each%s\n", o.pages,
              o.per, o.every, o.every == 2 ? "nd" : "th", bgAnswer.body.size(),
              o.delayMs ? (", answered after " + std::to_string(o.delayMs) + " ms").c_str() : "");
  std::printf("%10s %10s %8s %10s\n", "pages", "RSS MB", "threads", "seconds");
  std::printf("%10d %10.1f %8d %10.1f\n", 0, proxy.rssMegabytes(), bench::threads(proxy.pid()), 0.0);
  std::vector<double> rss;
  auto start = Clock::now();
  int next = kStep, started = 0, browserPages = 0;
  while (background.load() < o.pages) {
    if (!fetch(port, "/page.php")) {
      std::fprintf(stderr, "a browser page failed:\n%s\n", proxy.output().c_str());
      return 1;
    }
    ++browserPages;
    started += o.per;
    // Pages that nobody collected may still be on their way.
    auto limit = Clock::now() + std::chrono::seconds(120);
    while (background.load() < started && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (background.load() >= next) {
      // Read once the work of the pages so far is done (their rows are in the
      // log): what is left then is what the program keeps.
      long expected = static_cast<long>(background.load()) + browserPages;
      auto rowsBy = Clock::now() + std::chrono::seconds(60);
      while (pageloadRows(data) < expected && Clock::now() < rowsBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      rss.push_back(proxy.rssMegabytes());
      std::printf("%10d %10.1f %8d %10.1f\n", next, rss.back(), bench::threads(proxy.pid()),
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
      next += kStep;
    }
  }

  // Every page processed and logged: one row each, the browser's pages too.
  long expected = static_cast<long>(background.load()) + browserPages;
  auto waitFrom = Clock::now();
  long rows = pageloadRows(data);
  while (rows < expected && Clock::now() - waitFrom < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = pageloadRows(data);
  }
  std::printf("page-load rows: %ld of %ld, the last %.1f s after the last page; then RSS %.1f MB\n", rows, expected,
              std::chrono::duration<double>(Clock::now() - waitFrom).count(), proxy.rssMegabytes());
  double growth = rss.back() - rss.front();
  std::printf("growth from the %dth to the %dth page: %.1f MB (target %.1f)\n", kStep, o.pages, growth,
              kTargetGrowthMb);
  bool met = growth <= kTargetGrowthMb && rows == expected;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  brackwen::Options o;
  // Flags meant for Google Benchmark programs are ignored.
  std::vector<int> numbers;
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) numbers.push_back(std::atoi(argv[i]));
  if (numbers.size() > 0) o.pages = std::max(2, numbers[0] / brackwen::kStep) * brackwen::kStep;
  if (numbers.size() > 1) o.per = std::max(1, numbers[1]);
  if (numbers.size() > 2) o.every = std::max(1, numbers[2]);
  if (numbers.size() > 3) o.delayMs = std::max(0, numbers[3]);
  try {
    return brackwen::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "background_fetch_memory_bench: %s\n", e.what());
    return 1;
  }
}
