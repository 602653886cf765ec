/*
 * Checks when game data files are downloaded, what an update leaves in the cache directory and
 * which lines it prints. Time is a fixed instant passed in, the directory is temporary and the
 * sources are fakes that record each request, so a run can be judged by its printed lines, its
 * files and its requests. Two stamps steer it: last_update tells whether the data is fresh,
 * last_attempt whether a recent failure still holds the next try back. A run records the attempt
 * first, then downloads and writes step by step, and sets last_update at the end.
 */
#include "gamedata/update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "gamedata_support.hpp"
#include "util/output.hpp"

namespace brackwen {

// Lets the test framework show a stamp as text when a comparison fails. It stands outside the
// unnamed namespace because it is found by argument lookup in the namespace of UpdateStamp.
void PrintTo(const UpdateStamp& s, std::ostream* os) { *os << showUpdateStamp(s); }

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The fraction is deliberately not a whole second: 123400 us is written as .1234, so trailing
// zeros and the cut to seconds in messages both show up in the expected texts.
const WallTime kNow = time_point_cast<microseconds>(sys_days{2011y / June / 1}) + 9h + 5min + 7s + 123400us;
// Listed in the order in which an update writes them, which the tests of half-finished updates
// rely on: a failure splits this list into new files before it and old ones after. The two stamps
// are not included.
const std::vector<std::string> kCacheFiles = {"items", "recipes", "semirares", "choice-spoilers", "pulverize-groups",
                                              "faxbot-monsterlist"};

// A stamp of the running version, written the given time before kNow. A negative age dates it
// later than kNow, and 0s gives what a run at kNow writes itself.
std::string ownStamp(microseconds age) { return showUpdateStamp({brackwenUserAgent, kNow - age}); }
// Same as ownStamp but from a different version, which makes the data stale at any age and the
// attempt irrelevant.
std::string foreignStamp(microseconds age) { return showUpdateStamp({"brackwen/2.26", kNow - age}); }

TEST(UpdateStamp, WrittenAndReadBack) {
  EXPECT_EQ(showUpdateStamp({brackwenUserAgent, kNow}), "(\"brackwen/2.27b\",2011-06-01 09:05:07.1234 UTC)");
  // Taking off the 123400 us leaves a whole second, which is written with no decimal point. A
  // quote inside the agent name is escaped with a backslash.
  EXPECT_EQ(showUpdateStamp({"a\"b", kNow - 123400us}), "(\"a\\\"b\",2011-06-01 09:05:07 UTC)");

  // The reader accepts the written form and little else: a fraction may have 12 digits but not 13
  // or none after the point, and the date must exist, so February 30 is refused. Even one trailing
  // blank or line feed makes the whole text unreadable.
  const std::vector<std::pair<std::string, std::optional<UpdateStamp>>> cases = {
      {"(\"brackwen/2.27b\",2011-06-01 09:05:07.1234 UTC)", UpdateStamp{"brackwen/2.27b", kNow}},
      {"(\"x\",2011-06-01 09:05:07 UTC)", UpdateStamp{"x", kNow - 123400us}},
      {"(\"x\",2011-06-01 09:05:07.123400000000 UTC)", UpdateStamp{"x", kNow}},
      {"(\"x\",2011-06-01 09:05:07.1234567 UTC)", UpdateStamp{"x", kNow + 56us}},  // cut to microseconds
      {"(\"x\",2011-06-01 09:05:07.1234 UTC)\n", std::nullopt},
      {"(\"x\",2011-06-01 09:05:07.1234 UTC) ", std::nullopt},
      {"(\"x\",2011-06-01 09:05:07.1234 UTC", std::nullopt},
      {"(\"x\",2011-06-01 09:05:07. UTC)", std::nullopt},
      {"(\"x\",2011-06-01 09:05:07.1234567890123 UTC)", std::nullopt},
      {"(\"x\",2011-02-30 09:05:07 UTC)", std::nullopt},
      {"(\"x\",2011-06-01 24:05:07 UTC)", std::nullopt},
      {"(\"x\",2011-06-01 09:05:07 GMT)", std::nullopt},
      {"(\"x\",2011-6-01 09:05:07 UTC)", std::nullopt},
      {"(x,2011-06-01 09:05:07 UTC)", std::nullopt},
      {"failed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(readUpdateStamp(text), want) << text;
}

TEST(UpdateStamp, AgeText) {
  // Ages print as seconds with up to six decimals and no trailing zeros: 7200123400 us becomes
  // 7200.1234s and 500 ms below zero becomes -0.5s.
  const std::vector<std::pair<microseconds, std::string>> cases = {
      {93784500000us, "93784.5s"}, {86400s, "86400s"},  {-300s, "-300s"},
      {0us, "0s"},                 {1us, "0.000001s"},  {-500ms, "-0.5s"},
      {7200123400us, "7200.1234s"},
  };
  for (const auto& [age, want] : cases) EXPECT_EQ(showAge(age), want);
}

class DataUpdate : public ::testing::Test {
 protected:
  // Each test starts with the mirror answering every source file correctly; a test then replaces
  // single answers to make one step fail. The origin serves nothing unless a test adds it.
  void SetUp() override { fake.serveFixturesOnMirror(); }

  // One run at kNow against the fake sources; the lines it printed.
  Lines run(WallTime now = kNow) {
    // Only output printed while this object lives is collected, so the lines belong to this run
    // alone.
    OutputCapture out;
    updateDataFilesIfDue(now, dir.path(), [this] { return fake.sources(); });
    return out.lines();
  }
  // Gives each file a content that differs from any expected result, so that isOld proves a file
  // was left untouched and isNew that it was rewritten.
  void writeOldCacheFiles() {
    for (const auto& f : kCacheFiles) dir.write(f, "[\"old " + f + "\"]");
  }
  bool isOld(const std::string& f) { return dir.read(f) == "[\"old " + f + "\"]"; }
  bool isNew(const std::string& f) { return dir.read(f) == gamedata_testing::fixture("expected/" + f); }

  gamedata_testing::TempDir dir;
  gamedata_testing::FakeSources fake;
};

TEST_F(DataUpdate, AFullUpdateWritesEveryCacheFileAndBothStamps) {
  EXPECT_EQ(run(), (Lines{"Downloading data files...", "Data files updated."}));
  for (const auto& f : kCacheFiles) EXPECT_EQ(dir.read(f), gamedata_testing::fixture("expected/" + f)) << f;
  EXPECT_EQ(dir.read("last_attempt"), "(\"brackwen/2.27b\",2011-06-01 09:05:07.1234 UTC)");
  EXPECT_EQ(dir.read("last_update"), "(\"brackwen/2.27b\",2011-06-01 09:05:07.1234 UTC)");

  // The requests must match the source list in order and name the mirror only: the origin is not
  // asked while the mirror answers.
  Lines order;
  for (const auto& f : gamedata_testing::kSourceFiles) order.push_back(gamedata_testing::mirror(f));
  EXPECT_EQ(fake.requested(), order);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Six cache files plus the two stamps, so eight entries in all.
  EXPECT_EQ(entries, kCacheFiles.size() + 2);

  // Fresh now: the next run does nothing at all.
  EXPECT_EQ(run(kNow + 1h), Lines{});
  EXPECT_EQ(fake.requested().size(), order.size());
}

// The line of a run that an attempt of the last two hours holds back.
std::string heldBack(const std::string& dir, const std::string& at, const std::string& next) {
  return "Data files not updated: the last attempt, at 2011-06-01 " + at + " UTC, failed; the next try comes at "
         "2011-06-01 " + next + " UTC. Remove " + dir + "/last_attempt to try at once.";
}

// The limits are exact: data is stale from 86400 s on and an attempt holds back for less than 7200
// s. An attempt 7199 s ago was at 07:05:08, so the next try comes at 09:05:08, one second after
// kNow. An unreadable stamp counts as absent, and for last_update that changes the start line from
// Updating to Downloading.
TEST_F(DataUpdate, TheStampsDecideWhetherToUpdate) {
  struct Case {
    const char* what;
    std::optional<std::string> lastUpdate, lastAttempt;
    std::optional<std::string> startLine;  // none: the run does nothing
    std::optional<std::pair<std::string, std::string>> heldBackAt = std::nullopt;  // the attempt's time, the next's
  };
  const std::vector<Case> cases = {
      {"no stamps", std::nullopt, std::nullopt, "Downloading data files..."},
      {"fresh", ownStamp(86399s), std::nullopt, std::nullopt},
      {"just under a day, with a fraction", ownStamp(86399999999us), std::nullopt, std::nullopt},
      {"a day old", ownStamp(86400s), std::nullopt, "Updating data files... [86400s old]"},
      {"older, with a fraction", ownStamp(93784500000us), std::nullopt, "Updating data files... [93784.5s old]"},
      {"dated later than now", ownStamp(-300s), std::nullopt, std::nullopt},
      {"another version", foreignStamp(300s), std::nullopt, "Updating data files... [300s old]"},
      {"another version, later than now", foreignStamp(-300s), std::nullopt, "Updating data files... [-300s old]"},
      {"another version, attempt of this one", foreignStamp(300s), ownStamp(100s), std::nullopt,
       std::pair{"09:03:27", "11:03:27"}},
      {"another version, attempt of another", foreignStamp(300s), foreignStamp(100s),
       "Updating data files... [300s old]"},
      {"failed, attempt 7199 s ago", "failed", ownStamp(7199s), std::nullopt, std::pair{"07:05:08", "09:05:08"}},
      {"failed, attempt 7200 s ago", "failed", ownStamp(7200s), "Downloading data files..."},
      {"stale, attempt an hour ago", ownStamp(90000s), ownStamp(3600s), std::nullopt,
       std::pair{"08:05:07", "10:05:07"}},
      {"a line feed after the update stamp", ownStamp(10s) + "\n", std::nullopt, "Downloading data files..."},
      {"a line feed after the attempt stamp", "failed", ownStamp(10s) + "\n", "Downloading data files..."},
      {"an empty update stamp", "", ownStamp(7300s), "Downloading data files..."},
      {"a cut-off attempt stamp", std::nullopt, ownStamp(10s).substr(0, 20), "Downloading data files..."},
  };
  for (const auto& c : cases) {
    // Every case has its own directory and sources, so stamps written by one case cannot decide
    // the next.
    gamedata_testing::TempDir d;
    if (c.lastUpdate) d.write("last_update", *c.lastUpdate);
    if (c.lastAttempt) d.write("last_attempt", *c.lastAttempt);
    gamedata_testing::FakeSources f;
    f.serveFixturesOnMirror();
    OutputCapture out;
    updateDataFilesIfDue(kNow, d.path(), [&f] { return f.sources(); });
    // A run that does nothing must also leave last_attempt as it was. If it wrote a new stamp,
    // every held-back run would push the next try two hours further away.
    if (!c.startLine) {
      Lines expected;
      if (c.heldBackAt) expected.push_back(heldBack(d.path(), c.heldBackAt->first, c.heldBackAt->second));
      EXPECT_EQ(out.lines(), expected) << c.what;
      EXPECT_TRUE(f.requested().empty()) << c.what;
      EXPECT_EQ(d.exists("last_attempt"), c.lastAttempt.has_value()) << c.what;
      if (c.lastAttempt) {
        EXPECT_EQ(d.read("last_attempt"), *c.lastAttempt) << c.what;
      }
    } else {
      EXPECT_EQ(out.lines(), (Lines{*c.startLine, "Data files updated."})) << c.what;
      // A run that went ahead replaces both stamps with the current time and version, whatever
      // they held before.
      EXPECT_EQ(d.read("last_attempt"), ownStamp(0s)) << c.what;
      EXPECT_EQ(d.read("last_update"), ownStamp(0s)) << c.what;
    }
  }
}

// The message is tied to the attempt's time, not to the run: the same stamp stays quiet a minute
// later, while a stamp with another time is announced again. 600 s before kNow is 08:55:07, and
// two hours on gives 10:55:07.
TEST_F(DataUpdate, AHeldBackRunSaysSoOncePerAttempt) {
  dir.write("last_update", "failed");
  dir.write("last_attempt", ownStamp(600s));
  const Lines once{heldBack(dir.path(), "08:55:07", "10:55:07")};
  EXPECT_EQ(run(), once);
  EXPECT_EQ(run(kNow + 1min), Lines{}) << "the runs of later pages say nothing more";
  dir.write("last_attempt", ownStamp(300s));
  EXPECT_EQ(run(), (Lines{heldBack(dir.path(), "09:00:07", "11:00:07")})) << "a new attempt is told again";
  EXPECT_TRUE(fake.requested().empty());

  // Removing the stamp, as the line says, tries at once.
  std::filesystem::remove(dir.file("last_attempt"));
  EXPECT_EQ(run(), (Lines{"Downloading data files...", "Data files updated."}));
}

TEST_F(DataUpdate, AStampThatCannotBeReadCountsAsNone) {
  // A directory in place of the stamp makes reading fail in another way than a missing file does.
  // The run must still start, and only its first line is checked because the stamp's place stays
  // blocked for writing.
  std::filesystem::create_directory(dir.file("last_attempt"));
  dir.write("last_update", "failed");
  Lines lines = run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Downloading data files...");
}

TEST_F(DataUpdate, AFailingStepLeavesEarlierFilesNewAndLaterFilesOld) {
  writeOldCacheFiles();
  // The mirror answers 404, so the download falls back to the origin, where the connection is
  // refused. The first failure is printed as an exception line, and the second one ends the
  // update.
  fake.serve(gamedata_testing::mirror("concoctions.txt"), "<html>Not Found</html>", 404);
  Lines lines = run();
  EXPECT_EQ(lines, (Lines{"Downloading data files...",
                          "load_data_file exception: status 404 from " + gamedata_testing::mirror("concoctions.txt"),
                          "Failed to update data files: connect: Connection refused (" +
                              gamedata_testing::origin("concoctions.txt") + ")"}));
  EXPECT_TRUE(isNew("items"));
  for (const auto& f : {"recipes", "semirares", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"})
    EXPECT_TRUE(isOld(f)) << f;
  // The word failed is not a readable stamp, so later runs see no earlier update, and only
  // last_attempt keeps them from trying again at once.
  EXPECT_EQ(dir.read("last_update"), "failed");
  EXPECT_EQ(dir.read("last_attempt"), ownStamp(0s));
  // Nothing after the failing download was asked for.
  EXPECT_EQ(fake.requested().back(), gamedata_testing::origin("concoctions.txt"));

  // Two hours later the retry starts as a first download would.
  Lines retry = run(kNow + 2h);
  EXPECT_EQ(retry.front(), "Downloading data files...");
}

TEST_F(DataUpdate, AParseFailureFailsTheUpdateAtItsStep) {
  writeOldCacheFiles();
  // The download itself succeeds, but the second definition of groupNames makes parsing fail. The
  // mirror's text is not given up for the origin's: the update ends here with two lines.
  fake.serve(gamedata_testing::mirror("67792.user.js"), "var groupNames = [\"A\"];\nvar groupNames = [\"B\"];\n");
  Lines lines = run();
  // Stops the test before lines[1] is read if fewer lines came. The rfind call with position 0
  // checks that the line begins with the given text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Failed to update data files: ", 0), 0u) << lines[1];
  for (const auto& f : {"items", "recipes", "semirares", "choice-spoilers"}) EXPECT_TRUE(isNew(f)) << f;
  for (const auto& f : {"pulverize-groups", "faxbot-monsterlist"}) EXPECT_TRUE(isOld(f)) << f;
  EXPECT_EQ(dir.read("last_update"), "failed");
}

// Content that parses to nothing useful is treated apart from a failure: the old file is kept, a
// warning is printed and the later steps go on. The update then counts as done, so the next one is
// due only after a day.
TEST_F(DataUpdate, FailedSanityTestsAreReportedAndTheUpdateStillSucceeds) {
  writeOldCacheFiles();
  fake.serve(gamedata_testing::mirror("itemdescs.txt"), "<html>moved</html>");
  fake.serve(gamedata_testing::mirror("Quillmark.java"), "{ \"Some Other One\", SEMIRARE }\n");
  Lines lines = run();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Downloading data files...");
  EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 9),
            (Lines{"  ---   ", "Error parsing item names!", "  ---   ", "  0 items, data:", "      []", "  ---   ",
                   "Error parsing item names!", "  ---   "}));
  EXPECT_EQ(lines[9], "Error parsing semirares!");
  EXPECT_EQ(lines[10], "Data files updated.");
  EXPECT_TRUE(isOld("items"));
  EXPECT_TRUE(isOld("semirares"));
  for (const auto& f : {"recipes", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"})
    EXPECT_TRUE(isNew(f)) << f;
  EXPECT_EQ(dir.read("last_update"), ownStamp(0s));
}

TEST_F(DataUpdate, WithoutTheCacheDirectoryEachRunPrintsOneFailureLine) {
  // The directory is never created, so the attempt stamp cannot be written. That ends the run
  // before any request, and since no attempt is on record the second run is not held back and
  // prints the same two lines.
  const std::string missing = dir.file("cache/data");
  for (int i = 0; i < 2; ++i) {
    OutputCapture out;
    updateDataFilesIfDue(kNow, missing, [this] { return fake.sources(); });
    Lines lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Downloading data files...");
    EXPECT_EQ(lines[1].rfind("Failed to update data files: ", 0), 0u);
    EXPECT_NE(lines[1].find("No such file or directory"), std::string::npos) << lines[1];
  }
  EXPECT_TRUE(fake.requested().empty());
}

TEST_F(DataUpdate, BadSettingsFailTheUpdateOnceTheAttemptIsRecorded) {
  OutputCapture out;
  // The sources are made by a callback rather than passed in ready, so an error in the settings is
  // raised inside the update, after the attempt stamp is written. It is then reported like any
  // other failure and later runs wait two hours before repeating it.
  updateDataFilesIfDue(kNow, dir.path(), []() -> DataSources {
    throw UserError("BRACKWEN_DATA_SITE is not an absolute http URL: \"nope\"");
  });
  EXPECT_EQ(out.lines(), (Lines{"Downloading data files...",
                                "Failed to update data files: user error (BRACKWEN_DATA_SITE is not an absolute "
                                "http URL: \"nope\")"}));
  EXPECT_EQ(dir.read("last_attempt"), ownStamp(0s));
  EXPECT_EQ(dir.read("last_update"), "failed");
}

TEST_F(DataUpdate, TwoRunsAtOnceMakeOneUpdate) {
  std::mutex m;
  std::condition_variable cv;
  bool inFetch = false, release = false;
  // The first request reports that it has arrived and then blocks until release is set. Later
  // requests find inFetch already true and pass straight through.
  fake.beforeAnswer = [&](const std::string&) {
    std::unique_lock lock(m);
    if (!inFetch) {
      inFetch = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  };
  OutputCapture out;
  std::thread first([&] { updateDataFilesIfDue(kNow, dir.path(), [this] { return fake.sources(); }); });
  {
    std::unique_lock lock(m);
    // Waits until the first run is surely inside its download; without this the second run could
    // start first and do the update itself.
    cv.wait(lock, [&] { return inFetch; });
  }
  // The first run holds the lock inside its first download: the second ends at once.
  updateDataFilesIfDue(kNow, dir.path(), [this] { return fake.sources(); });
  EXPECT_EQ(out.lines(), Lines{"Downloading data files..."});
  {
    // The flag is changed under the mutex so that the waiting thread cannot miss it between its
    // check and its sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The thread uses the locals above by reference, so it must end before they go and before the
  // final output is compared.
  first.join();
  EXPECT_EQ(out.lines(), (Lines{"Downloading data files...", "Data files updated."}));
  EXPECT_EQ(fake.requested().size(), gamedata_testing::kSourceFiles.size());
}

// updateDataFiles takes no arguments: it works on cache/data below the working directory and uses
// the real clock. The test therefore moves the whole process into a temporary directory and back
// again.
TEST(UpdateDataFiles, NeverRaisesAndWorksInTheWorkingDirectory) {
  gamedata_testing::TempDir dir;
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    // No cache/data here: the attempt stamp cannot be written, nothing is downloaded.
    OutputCapture out;
    updateDataFiles();
    Lines lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Downloading data files...");
    EXPECT_EQ(lines[1].rfind("Failed to update data files: ", 0), 0u);
  }
  {
    // A fresh stamp of this version in cache/data: nothing to do.
    std::filesystem::create_directories("cache/data");
    // Stamped with the real time, not kNow, since the call below compares it with the real clock.
    dir.write("cache/data/last_update", showUpdateStamp({brackwenUserAgent, wallNow()}));
    OutputCapture out;
    updateDataFiles();
    EXPECT_EQ(out.text(), "");
  }
  ASSERT_EQ(chdir(previous), 0);
  // getcwd was given no buffer and allocated one, which the caller has to free.
  free(previous);
}

}  // namespace
}  // namespace brackwen
