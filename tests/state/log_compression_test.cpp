/*
 * Runs compressOldDetailedLogs on real files in a temporary data directory, then checks the files
 * left there and the lines printed. A log of an earlier ascension should be compressed, read back
 * and compared, and only then lose its plain file; whatever goes wrong, the plain log must
 * survive. The bunzip2 program reads the results, so the compressor is not judged by its own
 * reader. The last argument is a pause or a callback, which some tests use to change files in the
 * middle of a run.
 */
#include "state/log_compression.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace std::chrono_literals;

class LogCompression : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so no test sees another's files.
  fakes::TempDataDir dir;

  // For example, "Alpha", 1 and ".bz2" give logs/detailed/Alpha-1-detailed.txt.bz2 under the
  // temporary directory.
  std::string logPath(const std::string& name, int k, const std::string& suffix = "") {
    return dir.file("logs/detailed/" + name + "-" + std::to_string(k) + "-detailed.txt" + suffix);
  }
  // Replaces a file that is already there. The stream is a temporary, so the content is flushed
  // and closed before the next statement.
  void put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(dir.file("logs/detailed"));
    std::ofstream(path, std::ios::binary) << content;
  }
  // What the bzip2 tool makes of the file.
  std::string bunzip(const std::string& path) { return fakes::runProgram({"bunzip2", "-c", path}); }
  // Directory order is unspecified, hence the sort. It goes by byte value: "-" comes before
  // digits, digits before letters, and capitals before small letters. The directory must exist, so
  // a put comes first.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("logs/detailed")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The fixed seed gives the same text on each run. Characters run from ' ' (32) to 'y' (121), so
// the text has no line break of its own.
std::string noisyLog(size_t bytes) {
  // Pseudo-random text compresses poorly, so the output takes many pieces.
  std::mt19937 gen(7);
  std::string s;
  s.reserve(bytes);
  while (s.size() < bytes) s += static_cast<char>(' ' + gen() % 90);
  return s;
}

TEST_F(LogCompression, OnlyEarlierAscensionsAreCompressedVerifiedAndRemoved) {
  const std::string one = "[(\"time\",\"...\")]\nline two\n";
  put(logPath("Sample Hero", 1), one);
  put(logPath("Sample Hero", 2), "plain two\n");
  // With both files present for 2, neither may be touched, and the run must still go on to 3.
  put(logPath("Sample Hero", 2, ".bz2"), "not really bzip2");
  put(logPath("Sample Hero", 3), "");  // an empty log is compressed too
  put(logPath("Sample Hero", 4), "current\n");
  put(logPath("Other", 1), "other character\n");

  OutputCapture out;
  compressOldDetailedLogs("Sample Hero", 4, 0ms);
  // The exact list fixes the order too: ascensions go upwards, and the plain file is removed only
  // after "compression ok". Number 4 is the current ascension and is not mentioned.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "compressing " + logPath("Sample Hero", 1),
                             "compressed " + logPath("Sample Hero", 1),
                             "compression ok, removing file " + logPath("Sample Hero", 1),
                             "Error: " + vt::show(logPath("Sample Hero", 2, ".bz2")) + " already exists.",
                             "compressing " + logPath("Sample Hero", 3),
                             "compressed " + logPath("Sample Hero", 3),
                             "compression ok, removing file " + logPath("Sample Hero", 3),
                         }));
  EXPECT_EQ(listing(), (std::vector<std::string>{"Other-1-detailed.txt", "Sample Hero-1-detailed.txt.bz2",
                                                 "Sample Hero-2-detailed.txt", "Sample Hero-2-detailed.txt.bz2",
                                                 "Sample Hero-3-detailed.txt.bz2", "Sample Hero-4-detailed.txt"}));
  EXPECT_EQ(bunzip(logPath("Sample Hero", 1, ".bz2")), one);
  EXPECT_EQ(fakes::readFileText(logPath("Sample Hero", 1, ".bz2")).substr(0, 4), "BZh9");  // 900 kB blocks
  EXPECT_EQ(bunzip(logPath("Sample Hero", 3, ".bz2")), "");

  // A later login reports the pair again and touches nothing else.
  out.clear();
  // Logs 1 and 3 have no plain file left, so they are passed over in silence.
  compressOldDetailedLogs("Sample Hero", 4, 0ms);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"Error: " + vt::show(logPath("Sample Hero", 2, ".bz2")) +
                                                  " already exists."});
}

TEST_F(LogCompression, AFirstAscensionHasNothingToCompress) {
  // Only numbers from 1 up to one below the given count qualify. A count of 1 leaves none, and log
  // 0 stays untouched as well.
  put(logPath("Alpha", 1), "x\n");
  put(logPath("Alpha", 0), "x\n");
  OutputCapture out;
  compressOldDetailedLogs("Alpha", 1, 0ms);
  compressOldDetailedLogs("Alpha", 0, 0ms);
  compressOldDetailedLogs("Alpha", -3, 0ms);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(listing().size(), 2u);
}

TEST_F(LogCompression, ALargeLogRoundTrips) {
  // At 900 kB a block, 2,500,001 bytes need more than two blocks, so block boundaries are covered
  // too.
  const std::string big = noisyLog(2'500'000) + "\n";
  put(logPath("Alpha", 1), big);
  compressOldDetailedLogs("Alpha", 2, 0ms);
  EXPECT_FALSE(fakes::fileExists(logPath("Alpha", 1)));
  EXPECT_EQ(bunzip(logPath("Alpha", 1, ".bz2")), big);
}

TEST_F(LogCompression, AnUnfinishedFileOfAKilledRunIsClearedAway) {
  put(logPath("Alpha", 1), "log\n");
  // The leftover must neither block the run nor end up in the result: it is removed, and the log
  // is compressed from the start.
  put(logPath("Alpha", 1, ".bz2.part"), "BZh9 half written");
  OutputCapture out;
  compressOldDetailedLogs("Alpha", 2, 0ms);
  EXPECT_TRUE(out.contains("removing unfinished " + logPath("Alpha", 1, ".bz2.part") + "\n"));
  EXPECT_EQ(listing(), std::vector<std::string>{"Alpha-1-detailed.txt.bz2"});
  EXPECT_EQ(bunzip(logPath("Alpha", 1, ".bz2")), "log\n");
}

TEST_F(LogCompression, AFailedWriteLeavesNoCompressedFileAndALaterRunSucceeds) {
  // About 90 different characters carry some 6.5 bits each, so 200,000 of them compress to roughly
  // 160,000 bytes, well over the limit set below.
  const std::string log = noisyLog(200'000);
  put(logPath("Alpha", 1), log);
  put(logPath("Alpha", 2), "two\n");

  // A file-size limit makes the write fail half-way, like a full disk.
  struct sigaction ignore {}, old {};
  // Passing the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error, which should surface as IOError.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 50'000;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(compressOldDetailedLogs("Alpha", 3, 0ms), IOError);
  // The limit and the signal action hold for the whole process, so they are restored before other
  // files are written. EXPECT_THROW lets the test reach this point even when it fails.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  // The run ended at the first log, and left it as it was.
  EXPECT_EQ(listing(), (std::vector<std::string>{"Alpha-1-detailed.txt", "Alpha-2-detailed.txt"}));
  EXPECT_EQ(fakes::readFileText(logPath("Alpha", 1)), log);

  // With the limit gone, the same call must finish both logs, so the failed run may leave nothing
  // behind that blocks them.
  compressOldDetailedLogs("Alpha", 3, 0ms);
  EXPECT_EQ(listing(), (std::vector<std::string>{"Alpha-1-detailed.txt.bz2", "Alpha-2-detailed.txt.bz2"}));
  EXPECT_EQ(bunzip(logPath("Alpha", 1, ".bz2")), log);
}

TEST_F(LogCompression, ALogThatChangesWhileCompressedKeepsItsPlainFile) {
  put(logPath("Alpha", 1), "first line\n");
  OutputCapture out;
  // The one-second pause leaves time to append to the log between the writing and the comparison.
  std::thread run([] { compressOldDetailedLogs("Alpha", 2, 1000ms); });
  // "compressed" comes once the data is written and before it is read back.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!out.contains("compressed ") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::ofstream(logPath("Alpha", 1), std::ios::app) << "appended line\n";
  run.join();
  EXPECT_TRUE(out.contains("Error: compressed file is different from the original.\n"));
  // The compressed copy lacks the appended line, so it is dropped and the plain file stays as the
  // only complete one.
  EXPECT_EQ(listing(), std::vector<std::string>{"Alpha-1-detailed.txt"});
  EXPECT_EQ(fakes::readFileText(logPath("Alpha", 1)), "first line\nappended line\n");
}

TEST_F(LogCompression, TwoRunsAtOnceCompressEachLogOnce) {
  for (int k = 1; k <= 4; ++k) put(logPath("Alpha", k), noisyLog(50'000));
  OutputCapture out;
  std::thread a([] { compressOldDetailedLogs("Alpha", 5, 1ms); });
  std::thread b([] { compressOldDetailedLogs("Alpha", 5, 1ms); });
  a.join();
  b.join();
  auto lines = out.lines();
  // Two runs over four logs print four "compressing " lines, not eight. No "Error" line may appear
  // either, so a run must not trip over a .bz2 that the other has just made.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("compressing "); }), 4);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Error"); }), 0);
  EXPECT_EQ(listing().size(), 4u);
}

TEST_F(LogCompression, ACompressedFileThatAppearsMeanwhileIsReplaced) {
  put(logPath("Alpha", 1), "log\n");
  bool appeared = false;
  OutputCapture out;
  // After the check for it, before the compressed data is written.
  compressOldDetailedLogs("Alpha", 2, [&] {
    // The callback may be called more than once. The flag keeps a later call from overwriting the
    // finished file with "stale".
    if (!appeared) put(logPath("Alpha", 1, ".bz2"), "stale");
    appeared = true;
  });
  EXPECT_TRUE(appeared);
  EXPECT_TRUE(out.contains("compression ok, removing file " + logPath("Alpha", 1) + "\n")) << out.text();
  // A .bz2 present at the start stops the compression of its log, but one that appears later is
  // replaced, and the plain file goes.
  EXPECT_EQ(listing(), std::vector<std::string>{"Alpha-1-detailed.txt.bz2"});
  EXPECT_EQ(bunzip(logPath("Alpha", 1, ".bz2")), "log\n");
}

TEST_F(LogCompression, OnlyTheLogsThatExistAreVisitedHoweverLargeTheCount) {
  // Counting from 1 up to this number would not end in practical time, so the run has to start
  // from the files that exist.
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  const std::string below = std::to_string(std::numeric_limits<int64_t>::max() - 1);
  auto file = [&](const std::string& name) { return dir.file("logs/detailed/" + name); };
  // The count itself is the current ascension, so max is left alone while one below it is
  // compressed. The other names fail by a leading zero, a number beyond 64 bits, a minus sign,
  // extra text or a small first letter.
  for (const std::string& name : std::vector<std::string>{
           "Alpha-3-detailed.txt", "Alpha-1-detailed.txt", "Alpha-" + below + "-detailed.txt",
                                  // Not a log of an earlier ascension of Alpha:
                                  "Alpha-" + max + "-detailed.txt", "Alpha-01-detailed.txt",
                                  "Alpha-99999999999999999999-detailed.txt", "Alpha--1-detailed.txt",
                                  "Alpha-1-2-detailed.txt", "Alpha-2-detailed.txt.bak", "alpha-2-detailed.txt"})
    put(file(name), name + "\n");
  OutputCapture out;
  compressOldDetailedLogs("Alpha", std::numeric_limits<int64_t>::max(), 0ms);
  std::vector<std::string> compressing;
  // "compressing " is 12 characters long, so the rest of the line is the path.
  for (const auto& line : out.lines())
    if (line.starts_with("compressing ")) compressing.push_back(line.substr(12));
  // The order is by number, although log 3 was created before log 1.
  EXPECT_EQ(compressing, (std::vector<std::string>{file("Alpha-1-detailed.txt"), file("Alpha-3-detailed.txt"),
                                                   file("Alpha-" + below + "-detailed.txt")}));
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"Alpha--1-detailed.txt", "Alpha-01-detailed.txt", "Alpha-1-2-detailed.txt",
                                      "Alpha-1-detailed.txt.bz2", "Alpha-2-detailed.txt.bak", "Alpha-3-detailed.txt.bz2",
                                      "Alpha-" + below + "-detailed.txt.bz2", "Alpha-" + max + "-detailed.txt",
                                      "Alpha-99999999999999999999-detailed.txt", "alpha-2-detailed.txt"}));
}

TEST_F(LogCompression, ANameThatLeavesTheDirectoryIsRefused) {
  // From logs/detailed, "../escape" with number 1 leads to exactly this file. It exists, so the
  // refusal must come from the name and not from a missing log.
  put(dir.file("logs/escape-1-detailed.txt"), "outside\n");
  EXPECT_THROW(compressOldDetailedLogs("../escape", 2, 0ms), UserError);
  EXPECT_TRUE(fakes::fileExists(dir.file("logs/escape-1-detailed.txt")));
}

}  // namespace
}  // namespace brackwen
