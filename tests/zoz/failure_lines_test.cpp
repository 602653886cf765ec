/*
 * Checks how repeated failures are thinned out when printed, and which interval settings are
 * accepted. The key is the place together with the reason: the first failure of a key is printed,
 * later ones within the interval are only counted, and the next printed line reports that count.
 * The interval comes from an environment variable, so each test removes it again at the end.
 */
#include "zoz/failure_lines.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "util/errors.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

TEST(FailureLines, OneLinePerPlaceAndReasonPerIntervalThenTheCountOfThoseLeftOut) {
  // Remembered failures would otherwise carry over from earlier calls in the same process and hold
  // back the first line.
  forgetPrintedFailures();
  setenv(kFailureLineIntervalVariable, "1", 1);
  OutputCapture out;
  for (int i = 0; i < 3; ++i) printRepeatedFailure("a.sqlite3", "disk full", "db exception: full " + std::to_string(i));
  printRepeatedFailure("b.sqlite3", "disk full", "db exception: full in b");
  printRepeatedFailure("a.sqlite3", "read-only", "db exception: read-only");
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "db exception: full 0 [a.sqlite3; the same failure is printed at most once every 1 s]",
                             "db exception: full in b [b.sqlite3; the same failure is printed at most once every 1 s]",
                             "db exception: read-only [a.sqlite3; the same failure is printed at most once every 1 s]",
                         }));
  out.clear();
  // 1100 ms outlasts the interval of 1 s. Of the three failures in the loop two were held back,
  // hence "2 more"; the call after the next falls into the new interval and prints nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  printRepeatedFailure("a.sqlite3", "disk full", "db exception: full again");
  printRepeatedFailure("a.sqlite3", "disk full", "db exception: full once more");
  EXPECT_EQ(out.lines(), std::vector<std::string>{"db exception: full again [a.sqlite3; 2 more since the last line]"});
  unsetenv(kFailureLineIntervalVariable);
}

TEST(FailureLines, TheIntervalSettingIsWholeSecondsFromOneToADay) {
  EXPECT_EQ(failureLineIntervalFromSetting(std::nullopt), std::chrono::seconds(60));
  EXPECT_EQ(failureLineIntervalFromSetting("1"), std::chrono::seconds(1));
  EXPECT_EQ(failureLineIntervalFromSetting("86400"), std::chrono::seconds(86400));
  // 0 and 86401 lie just outside the range, a day being 86400 seconds; signs, units, blanks and
  // fractions are refused too.
  for (const char* bad : {"", "0", "86401", "-5", "10s", " 5", "1.5", "99999999999"}) {
    try {
      failureLineIntervalFromSetting(std::string(bad));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UserError& e) {
      EXPECT_NE(std::string(e.what()).find("BRACKWEN_FAILURE_LINE_INTERVAL"), std::string::npos) << e.what();
    }
  }
  setenv(kFailureLineIntervalVariable, "soon", 1);
  EXPECT_THROW(checkFailureLineIntervalSetting(), UserError);
  unsetenv(kFailureLineIntervalVariable);
  EXPECT_NO_THROW(checkFailureLineIntervalSetting());
}

}  // namespace
}  // namespace brackwen
