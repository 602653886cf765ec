#include "zoz/text_logs.hpp"

#include "zoz/failure_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/output.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace std::chrono;
using testing_support::readFile;

// A request record whose log channel the test drains by hand, in a working
// directory of its own.
class TextLogs : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  testing_support::ScopedChdir cwd{tmp.path()};
  RefType ref = [] {
    RefType r;
    r.logstuff.logchan = util::Channel<LogAction>::make();
    return r;
  }();

  void runQueued() {
    while (auto action = ref.logstuff.logchan->tryRead()) (*action)();
  }
  std::string file(const char* name) {
    runQueued();
    return testing_support::fileExists(name) ? readFile(name) : "";
  }
};

const WallTime kEnd = sys_days{2026y / 12 / 19} + 16h + 18s + microseconds(123400);

TEST_F(TextLogs, TimingLineFormat) {
  struct Case {
    double ms;
    int depth;
    std::string label;
    WallTime end;
    std::string line;
  };
  const std::string pad = std::string(35 - 28, ' ');
  const std::vector<Case> cases = {
      {42.0, 1, "making response", kEnd,
       "  [2026-12-19 16:00:18.1234 UTC" + pad + " :<] making response (   42.0ms)"},
      {11.25, 0, "x", kEnd, "  [2026-12-19 16:00:18.1234 UTC" + pad + " <] x (   11.2ms)"},
      {1234567.8, 3, std::string(50, 'L'), sys_days{2026y / 12 / 19} + 16h + 18s,
       "  [2026-12-19 16:00:18 UTC" + std::string(35 - 23, ' ') + " :::<] " + std::string(50, 'L') +
           " (1234567.8ms)"},
  };
  for (const auto& c : cases) {
    auto start = c.end - microseconds(static_cast<int64_t>(c.ms * 1000));
    detail::writeTimingLine(ref, 10.0, c.depth, c.label, start, c.end);
  }
  std::string expected;
  for (const auto& c : cases) expected += c.line + "\n";
  EXPECT_EQ(file(kTimingLog), expected);
}

TEST_F(TextLogs, OnlyLongerThanTheThresholdWritesALine) {
  detail::writeTimingLine(ref, 10.0, 0, "equal", kEnd - milliseconds(10), kEnd);
  detail::writeTimingLine(ref, 10.0, 0, "shorter", kEnd - milliseconds(9), kEnd);
  detail::writeTimingLine(ref, 10.0, 0, "longer", kEnd - microseconds(10001), kEnd);
  std::string log = file(kTimingLog);
  EXPECT_EQ(log.find("equal"), std::string::npos);
  EXPECT_EQ(log.find("shorter"), std::string::npos);
  EXPECT_NE(log.find("longer (   10.0ms)"), std::string::npos);
}

TEST_F(TextLogs, NestedTimersWriteTheInnerLineFirstWithOneColonMore) {
  int depthBefore = timingDepth();
  int result = logTimeIntervalOver(ref, 1.0, "outer", [&] {
    return logTimeIntervalOver(ref, 1.0, "inner", [] {
      std::this_thread::sleep_for(milliseconds(3));
      return 5;
    });
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(timingDepth(), depthBefore);
  std::string log = file(kTimingLog);
  size_t inner = log.find(" :<] inner (");
  size_t outer = log.find(" <] outer (");
  ASSERT_NE(inner, std::string::npos) << log;
  ASSERT_NE(outer, std::string::npos) << log;
  EXPECT_LT(inner, outer);
}

TEST_F(TextLogs, AFailingTimedActionWritesNothingAndPassesItsFailureOn) {
  EXPECT_THROW(logTimeIntervalOver(ref, -1.0, "failing", []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_THROW(lua_log_line(ref, "failing", [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(timingDepth(), 0);
  EXPECT_EQ(file(kTimingLog), "");
  EXPECT_EQ(file(kLuaLog), "");
}

TEST_F(TextLogs, TheOtherThreeLogs) {
  detail::writeLuaLine(ref, "get_state", kEnd, kEnd);
  detail::writeLuaLine(ref, "get_api_itemid_info", kEnd - microseconds(12500), kEnd);
  logHttpRequest(ref, "/fight.php", kEnd - milliseconds(231), kEnd);
  logFileDownload(ref, "proxy:" + vt::show(mkuri("/main.php")), std::nullopt);
  logFileDownload(ref, mkuri("/inv_use.php"), Params{{"which", "3"}, {"whichitem", "1234"}});
  logTiming(ref, "request", mkuri("/main.php"));
  EXPECT_EQ(file(kLuaLog), "[     0.0ms] get_state\n[    12.5ms] get_api_itemid_info\n");
  EXPECT_EQ(file(kHttpLog), "[   231.0ms load] /fight.php\n");
  EXPECT_EQ(file(kDownloadLog),
            "\"proxy:/main.php\"  Nothing\n/inv_use.php  Just [(\"which\",\"3\"),(\"whichitem\",\"1234\")]\n");
  EXPECT_EQ(file(kTimingLog), "request: /main.php\n");
}

// ---- long texts ----

TEST(LongTexts, AWrittenTextIsCutWithoutSplittingAnEscape) {
  struct Case {
    std::string written;
    size_t limit;
    std::string cut;  // before the length note
  };
  const std::vector<Case> cases{
      {"\"abcdef\"", 8, "\"abcdef\""},  // within the limit: as it is, no note
      {"\"abcdef\"", 4, "\"abc"},
      {"\"ab\\123cd\"", 5, "\"ab"},      // "\123" would be split after "\1"
      {"\"ab\\123cd\"", 7, "\"ab\\123"},  // it ends where the cut is
      {"\"ab\\DELcd\"", 6, "\"ab"},
      {"\"ab\\\\cd\"", 4, "\"ab"},        // "\\" is one escape
      {"\"a\\\\\\\\b\"", 4, "\"a\\\\"},   // two escapes: the first whole, the cut after it
      {"\"a\\\\\\\\b\"", 5, "\"a\\\\"},
      {"\"a\\\\\\\\b\"", 6, "\"a\\\\\\\\"},
      {"\"\\SO\\&H\"", 5, "\"\\SO"},
  };
  for (const auto& c : cases) {
    std::string expected = c.cut;
    if (c.written.size() > c.limit) expected += "... (" + std::to_string(c.written.size()) + " bytes in all)";
    EXPECT_EQ(cutWrittenText(c.written, c.limit), expected) << c.written << " at " << c.limit;
  }
  // A raw text is cut on a character's boundary.
  EXPECT_EQ(cutRawText("ab\xc3\xa9z", 3), "ab... (5 bytes in all)");
  EXPECT_EQ(cutRawText("ab\xe2\x82\xac", 4), "ab... (5 bytes in all)");
  EXPECT_EQ(cutRawText("abc", 3), "abc");
}

TEST_F(TextLogs, AMegabyteFormBodyGivesAtMostSixtyFourKilobytesInEachTextLog) {
  const std::string body(1 << 20, 'a');
  const Params form{{"text", body}, {"more", "x"}};
  const size_t written = vt::show(OptParams{form}).size();
  const std::string note = "... (" + std::to_string(written) + " bytes in all)";
  logFileDownload(ref, "proxy:" + vt::show(mkuri("/post.php")), form);
  logFileDownload(ref, mkuri("/post.php"), form);
  logHttpRequest(ref, vt::show(mkuri("/post.php")) + vt::show(form), kEnd - milliseconds(5), kEnd);

  auto linesOf = [](const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      size_t lf = text.find('\n', at);
      lines.push_back(text.substr(at, lf - at));
      at = lf + 1;
    }
    return lines;
  };
  auto downloads = linesOf(file(kDownloadLog));
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_TRUE(downloads[0].starts_with("\"proxy:/post.php\"  Just [(\"text\",\"aaaa")) << downloads[0].substr(0, 50);
  EXPECT_TRUE(downloads[1].starts_with("/post.php  Just [(\"text\",\"aaaa")) << downloads[1].substr(0, 50);
  for (const auto& line : downloads) {
    EXPECT_LE(line.size(), kDefaultLogTextLimit + 100);
    EXPECT_TRUE(line.ends_with(note)) << line.substr(line.size() - 60);
  }
  auto http = linesOf(file(kHttpLog));
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].substr(0, 36), "[     5.0ms load] /post.php[(\"text\",");
  EXPECT_LE(http[0].size(), kDefaultLogTextLimit + 100);
  const size_t httpWhole = vt::show(mkuri("/post.php")).size() + vt::show(form).size();
  EXPECT_TRUE(http[0].ends_with("... (" + std::to_string(httpWhole) + " bytes in all)"));
}

TEST_F(TextLogs, TheCutIsASetting) {
  {
    testing_support::ScopedEnv small(kLogTextLimitVariable, "20");
    EXPECT_EQ(logTextLimit(), 20u);
    EXPECT_NO_THROW(checkTextLimitSettings());
    logFileDownload(ref, mkuri("/p.php"), Params{{"a", std::string(30, 'b')}});
    EXPECT_EQ(file(kDownloadLog), "/p.php  Just [(\"a\",\"bbbbbbbb... (45 bytes in all)\n");
  }
  for (const char* bad : {"", "0", "-1", "12x", "1073741825", "99999999999999999999"}) {
    testing_support::ScopedEnv env(kPrintedStatusLimitVariable, bad);
    EXPECT_EQ(printedStatusLimit(), kDefaultPrintedStatusLimit) << bad << ": the default at run time";
    try {
      checkTextLimitSettings();
      ADD_FAILURE() << bad;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), std::string(kPrintedStatusLimitVariable) + " is not a number of bytes from 1 to 1073741824: " +
                                 vt::show(std::string(bad)));
    }
  }
  EXPECT_EQ(textLimitFromSetting(kLogTextLimitVariable, std::nullopt, 7), 7u);
  EXPECT_EQ(textLimitFromSetting(kLogTextLimitVariable, "1073741824", 7), size_t{1} << 30);
}

TEST_F(TextLogs, AFailingLogActionDoesNotStopTheOnesAfterIt) {
  auto chan = util::Channel<LogAction>::make();
  ref.logstuff.logchan = chan;
  OutputCapture out;
  startLogWriter(chan);
  queueLogAction(ref, appendLineAction("missing-dir/x.txt", "lost"));
  queueLogAction(ref, appendLineAction("kept.txt", "kept"));
  for (int i = 0; i < 1000 && !testing_support::fileExists("kept.txt"); ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(readFile("kept.txt"), "kept\n");
  EXPECT_TRUE(out.contains("writelog error: missing-dir/x.txt: No such file or directory"));
}

TEST_F(TextLogs, ALuaLogFailureIsPrintedByTheActionItself) {
  mkdir(kLuaLog, 0700);  // a directory where the file should be
  OutputCapture out;
  detail::writeLuaLine(ref, "x", kEnd, kEnd);
  EXPECT_NO_THROW(runQueued());
  EXPECT_TRUE(out.contains("lua_log_line error:lua-log.txt: "));
}

TEST_F(TextLogs, ARequestsLinesWaitForItsAnswerAndGoAsOneBatch) {
  auto later = std::make_shared<AfterAnswer>(ref.logstuff.logchan);
  ref.otherstuff.afteranswer = later;
  logTiming(ref, "request", mkuri("/main.php"));
  detail::writeLuaLine(ref, "one", kEnd, kEnd);
  std::vector<std::string> order;
  later->add([&] {
    order.push_back("work");
    detail::writeLuaLine(ref, "two", kEnd, kEnd);  // the work's own lines join the batch
  });
  detail::writeLuaLine(ref, "three", kEnd, kEnd);
  EXPECT_EQ(ref.logstuff.logchan->size(), 0u) << "nothing before the answer";
  EXPECT_TRUE(order.empty());

  later->answered();
  later->run();
  EXPECT_EQ(order, std::vector<std::string>{"work"});
  EXPECT_EQ(ref.logstuff.logchan->size(), 1u) << "one wake-up of the writer";
  EXPECT_EQ(file(kLuaLog), "[     0.0ms] one\n[     0.0ms] three\n[     0.0ms] two\n");
  EXPECT_EQ(file(kTimingLog), "request: /main.php\n");
  EXPECT_TRUE(waitForAnsweredWork(std::chrono::steady_clock::now()));

  // Once the batch has gone, lines and work go at once.
  detail::writeLuaLine(ref, "four", kEnd, kEnd);
  EXPECT_EQ(ref.logstuff.logchan->size(), 1u);
  later->add([&] { order.push_back("late"); });
  EXPECT_EQ(order.back(), "late");
  EXPECT_EQ(file(kLuaLog), "[     0.0ms] one\n[     0.0ms] three\n[     0.0ms] two\n[     0.0ms] four\n");
  ref.otherstuff.afteranswer.reset();
}

TEST_F(TextLogs, ALongRequestDoesWhatItKeptAheadInOrder) {
  auto later = AfterAnswer::make(ref.logstuff.logchan);
  ref.otherstuff.afteranswer = later;
  std::mutex mutex;
  std::vector<int> order;
  auto addWork = [&](int i) {
    later->add([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      detail::writeLuaLine(ref, "work " + std::to_string(i), kEnd, kEnd);
    });
  };
  int n = static_cast<int>(AfterAnswer::kMaxKeptWork);
  for (int i = 0; i < n; ++i) addWork(i);
  // Done on a thread of its own while the request goes on; its lines follow.
  for (int i = 0; i < 1000 && ref.logstuff.logchan->size() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(ref.logstuff.logchan->size(), 1u);
  addWork(n);
  later->answered();
  later->run();
  std::string expected;
  for (int i = 0; i <= n; ++i) {
    EXPECT_EQ(order[i], i);
    expected += "[     0.0ms] work " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(file(kLuaLog), expected);

  // Lines alone are bounded too.
  auto lines = AfterAnswer::make(ref.logstuff.logchan);
  ref.otherstuff.afteranswer = lines;
  for (size_t i = 0; i < AfterAnswer::kMaxKeptLines; ++i) detail::writeLuaLine(ref, "line", kEnd, kEnd);
  for (int i = 0; i < 1000 && ref.logstuff.logchan->size() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(ref.logstuff.logchan->size(), 1u);
  lines->run();
  ref.otherstuff.afteranswer.reset();
}

TEST_F(TextLogs, AnInterruptDoesTheKeptWorkOfRequestsNotYetAnswered) {
  auto later = AfterAnswer::make(ref.logstuff.logchan);
  ref.otherstuff.afteranswer = later;
  bool done = false;
  detail::writeLuaLine(ref, "kept", kEnd, kEnd);
  later->add([&] { done = true; });
  EXPECT_TRUE(doKeptWorkNow(steady_clock::now() + 10s));
  EXPECT_TRUE(done);
  EXPECT_EQ(file(kLuaLog), "[     0.0ms] kept\n");
  // What the request does later goes at once; its answer finds nothing left.
  detail::writeLuaLine(ref, "later", kEnd, kEnd);
  later->answered();
  later->run();
  EXPECT_EQ(file(kLuaLog), "[     0.0ms] kept\n[     0.0ms] later\n");
  EXPECT_TRUE(waitForAnsweredWork(steady_clock::now()));
  ref.otherstuff.afteranswer.reset();
}

TEST(AfterAnswerMemory, SetAsideStaysWithinItsLimit) {
  AfterAnswer later(nullptr);
  EXPECT_FALSE(later.setAside(17, 16)) << "one piece over the limit alone";
  EXPECT_TRUE(later.setAside(10, 16));
  EXPECT_FALSE(later.setAside(7, 16));
  EXPECT_TRUE(later.setAside(6, 16));
  EXPECT_FALSE(later.setAside(1, 16));
  later.run();
  EXPECT_FALSE(later.setAside(0, 16)) << "nothing is set aside once the work is done";
}

TEST_F(TextLogs, ABatchReportsEachLineThatDidNotReachItsFile) {
  forgetPrintedFailures();
  mkdir(kLuaLog, 0700);  // a directory where the file should be
  std::vector<LogAction> actions;
  actions.push_back(appendLineAction("missing-dir/x.txt", "lost"));
  actions.push_back(appendLineAction("kept.txt", "first"));
  actions.push_back([] { throw std::runtime_error("a failing action"); });
  actions.push_back(appendLineAction("missing-dir/x.txt", "lost too"));
  actions.push_back(appendLineAction("kept.txt", std::string(100000, 'k')));
  actions.push_back(appendLineAction("kept.txt", "last"));
  ref.logstuff.logchan->write(logBatch(std::move(actions)));
  detail::writeLuaLine(ref, "x", kEnd, kEnd);
  OutputCapture out;
  EXPECT_EQ(file("kept.txt"), "first\n" + std::string(100000, 'k') + "\nlast\n");
  // The second line that cannot reach missing-dir/x.txt fails alike: it is
  // counted, not printed again (a full disk would print a line per line).
  const std::string once = " [a text log; the same failure is printed at most once every 60 s]";
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"writelog error: missing-dir/x.txt: No such file or directory" + once,
                                                   "writelog error: a failing action" + once,
                                                   "lua_log_line error:lua-log.txt: Is a directory"}));
}

TEST_F(TextLogs, TheDiscardingSinkWritesNothing) {
  auto sink = util::Channel<LogAction>::make();
  ref.logstuff.logchan = sink;
  startDiscardingLogSink(sink);
  int ran = 0;
  int v = logTimeIntervalOver(ref, -1.0, "chat", [] { return 3; });
  queueLogAction(ref, [&] { ++ran; });
  for (int i = 0; i < 1000 && sink->size() > 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(testing_support::fileExists(kTimingLog));
}

}  // namespace
}  // namespace brackwen
