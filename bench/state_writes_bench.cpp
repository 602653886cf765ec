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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
const std::string kCookie = "PHPSESSID=bench2";
const int kCounts[] = {0, 1, 50};

std::string gamePage() {
  std::string page = "<html><head><title>The Game</title></head><body><center><table>";
  for (int row = 0; page.size() < 30 * 1024 - 200; ++row)
    page += "<tr><td class=small>row " + std::to_string(row) + ": a line of game text with <b>some</b> markup</td></tr>\n";
  page += "</table></center></body></html>";
  return page;
}

// One GET on a new connection, read to the end of the answer; its body's size.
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
                        "\r\nUser-Agent: state-bench\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("send");
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || in.compare(0, 12, "HTTP/1.1 200") != 0)
    throw std::runtime_error("bad answer: " + in.substr(0, 200));
  return in.size() - headEnd - 4;
}

double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(xs.size() - 1) + 0.5);
  return xs[std::min(i, xs.size() - 1)];
}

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
  testing_support::TempDir tmp;
  std::string work = tmp.path() + "/work";
  std::filesystem::create_directories(work + "/cache/data");
  std::filesystem::create_directories(work + "/scripts");
  for (const char* name : {"intercept.lua", "automate.lua", "printer.lua", "chat.lua"})
    std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name, work + "/scripts/" + name);
  testing_support::writeFile(work + "/scripts/process-page.lua",
                             "local n = tonumber(string.match(requestquery, 'writes=(%d+)')) or 0\n"
                             "local stamp = tostring(os.clock())\n"
                             "for i = 1, n do set_state('day', 'w.' .. i, stamp) end\n"
                             "return text\n");
  std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
  testing_support::writeFile(work + "/cache/data/last_update", stamp);
  testing_support::writeFile(work + "/cache/data/last_attempt", stamp);

  testing::FakeGameServer game;
  testing::FakeCharacter character;
  game.setCharacter(character, kCookie);
  const std::string page = gamePage();
  game.route("/page.php", testing::FakeAnswer::ok(page));

  uint16_t port = testing_support::freeLoopbackPort();
  std::string data = tmp.path() + "/data";
  testing_support::ProxyProcess proxy(work,
                                      {{"HOME", tmp.path()},
                                       {"BRACKWEN_DIRECTORY", data},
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
  int rows = countRows(data + "/state/character-" + character.name + ".state.sqlite3", table);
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
