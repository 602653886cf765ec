// The log viewer's summary of one long ascension: a detailed log of 5,000 page
// loads with 20 KB page texts (about 100 MB), plain and bzip2-compressed.
//
//   BM_SummaryPlain        customLogsPage on the plain log (target: at most 1 s)
//   BM_SummaryBzip2        the same log compressed
//   BM_SummaryPeakMemory   one summary in a forked child: its resident size just
//                          before (idle_MB), its peak during (peak_MB, VmHWM
//                          reset first) and the difference (over_idle_MB;
//                          target: at most 32). /0 plain, /1 bzip2.
//
// The diagnostic lines (one per page load) go to /dev/null while measuring.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "state/log_compression.hpp"
#include "state/log_viewer.hpp"
#include "state/page_log.hpp"
#include "support/fake_databases.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

constexpr int kPageLoads = 5000;
constexpr size_t kPageBytes = 16 * 1024;  // a log line of about 20 KB once escaped twice

// A page of the game's kind: markup, quoted attributes, line breaks, a few
// bytes above 127, all of which the log escapes twice.
std::string pageText(std::mt19937& gen, int load) {
  static const char* words[] = {"the",   "goblin", "hits",  "you", "for",   "<b>12</b>", "damage", "class=\"x\"",
                                "\n",    "\t",     "caf\xc3\xa9", "Misty", "Glade", "&nbsp;", "<td>", "</td>"};
  std::string page = "<html><head><title>Load " + std::to_string(load) + "</title></head><body>";
  while (page.size() < kPageBytes - 20) {
    page += words[gen() % std::size(words)];
    page += ' ';
  }
  page += "</body></html>";
  page.resize(kPageBytes, ' ');
  return page;
}

std::string statusText(int64_t turns, int zone) {
  std::string z = std::to_string(zone);
  return R"({"status":{"name":"Bench","turnsthisrun":)" + std::to_string(turns) +
         R"(,"lastadv":{"name":"Zone )" + z + R"(","link":"adventure.php?snarfblat=)" + z +
         R"(","container":"place.php?whichplace=woods"},"hp":"120","mp":"40","meat":"12345","adventures":"88",)"
         R"("effects":{"a1b2c3":["Confused","5","confused.gif"]},"pwd":"0123456789abcdef0123456789abcdef"}})";
}

// Each turn: another page, the adventure, its fight and the character pane.
void writeLog(const std::string& path) {
  std::mt19937 gen(12);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  WallTime t = wallNow();
  int64_t turns = 100;
  for (int load = 0; load < kPageLoads; ++load) {
    int zone = static_cast<int>(turns / 20 % 30) + 1;
    std::string requested;
    OptParams params;
    switch (load % 4) {
      case 0: requested = load % 12 == 0 ? "/inventory.php?which=2" : "/main.php"; break;
      case 1: requested = "/adventure.php?snarfblat=" + std::to_string(zone); break;
      case 2: requested = "/fight.php"; params = Params{{"action", "attack"}}; break;
      default: requested = "/charpane.php"; break;
    }
    LogItem item{DateTime::local(t + std::chrono::seconds(load)), statusText(turns, zone), "{}", std::nullopt,
                 std::nullopt, "0123456789abcdef0123456789abcdef", mkuri(requested), params,
                 mkuri("https://game.test" + requested), pageText(gen, load)};
    out << detailedLogLine(item) << '\n';
    if (load % 4 == 3) ++turns;
  }
}

// The two logs, made once per run: Bench-2 plain, Bench-1 compressed by the
// program's own compression.
struct Logs {
  fakes::TempDataDir dir;
  double plainMB = 0;
  double compressedMB = 0;
  Logs() {
    writeLog(getFilePath("detailed log", "Bench-1-detailed.txt"));
    compressOldDetailedLogs("Bench", 2, std::chrono::milliseconds(0));
    writeLog(getFilePath("detailed log", "Bench-2-detailed.txt"));
    plainMB = std::filesystem::file_size(getFilePath("detailed log", "Bench-2-detailed.txt")) / 1e6;
    compressedMB = std::filesystem::file_size(getFilePath("detailed log", "Bench-1-detailed.txt.bz2")) / 1e6;
  }
};
Logs& logs() {
  static Logs l;
  return l;
}

// Standard output into /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::string summaryOf(const char* which) {
  std::string page = customLogsPage(std::string(which));
  if (page.find("[101-") == std::string::npos) throw std::runtime_error("unexpected summary: " + page.substr(0, 200));
  return page;
}

void BM_SummaryPlain(benchmark::State& st) {
  Logs& l = logs();
  QuietStdout quiet;
  for (auto _ : st) benchmark::DoNotOptimize(summaryOf("Bench-2"));
  st.counters["log_MB"] = l.plainMB;
  st.counters["MB_per_s"] = benchmark::Counter(l.plainMB, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SummaryPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SummaryBzip2(benchmark::State& st) {
  Logs& l = logs();
  QuietStdout quiet;
  for (auto _ : st) benchmark::DoNotOptimize(summaryOf("Bench-1"));
  st.counters["log_MB"] = l.plainMB;
  st.counters["bz2_MB"] = l.compressedMB;
}
BENCHMARK(BM_SummaryBzip2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

double statusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
  return -1;
}

// {idle, peak} in kB, measured in a child that does nothing but the summary.
std::pair<double, double> summaryInChild(const char* which) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double figures[2] = {-1, -1};
    {
      QuietStdout quiet;
      // Freed memory of the parent goes back first, so growth shows as growth.
      malloc_trim(0);
      figures[0] = statusKilobytes("VmRSS:");
      // "5" resets the peak to the present size.
      bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
      try {
        if (reset) summaryOf(which);
        figures[1] = reset ? statusKilobytes("VmHWM:") : -1;
      } catch (...) {
        figures[1] = -2;
      }
    }
    ssize_t n = ::write(fds[1], figures, sizeof figures);
    ::_exit(n == sizeof figures ? 0 : 1);
  }
  ::close(fds[1]);
  double figures[2] = {-1, -1};
  ssize_t n = ::read(fds[0], figures, sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof figures) throw std::runtime_error("the child gave no figures");
  return {figures[0], figures[1]};
}

void BM_SummaryPeakMemory(benchmark::State& st) {
  logs();
  const char* which = st.range(0) == 0 ? "Bench-2" : "Bench-1";
  std::pair<double, double> kb;
  for (auto _ : st) kb = summaryInChild(which);
  if (kb.second < 0) {
    st.SkipWithError(kb.second == -2 ? "the summary failed" : "the peak could not be reset (/proc/self/clear_refs)");
    return;
  }
  st.counters["idle_MB"] = kb.first / 1024;
  st.counters["peak_MB"] = kb.second / 1024;
  st.counters["over_idle_MB"] = (kb.second - kb.first) / 1024;
  st.SetLabel(st.range(0) == 0 ? "plain" : "bzip2");
}
BENCHMARK(BM_SummaryPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace brackwen

BENCHMARK_MAIN();
