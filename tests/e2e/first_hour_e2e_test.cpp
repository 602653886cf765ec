// The mistakes of a player's first hour, as the built program reports them:
// a missing script, a script that does not load or returns the wrong thing, an
// error on a given line, a data update held back by a failed attempt.
#include <filesystem>

#include "e2e/road_program.hpp"
#include "util/date_time.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using FirstHour = RoadProgram;

const std::string kRed = "<pre style=\"color: red\">";

TEST_F(FirstHour, AMissingScriptsAnswerIsAlsoPrinted) {
  std::filesystem::remove(work + "/scripts/intercept.lua");
  start();
  Answer a = get("/main.php?a=1");
  EXPECT_EQ(a.head, "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n");
  EXPECT_EQ(a.body, "Error:\n\nscripts/intercept.lua: No such file or directory");
  EXPECT_TRUE(proxy->waitForOutput("\n500 answer for /main.php?a=1: scripts/intercept.lua: No such file or directory\n"))
      << proxy->output();
}

TEST_F(FirstHour, FailureTextsShowAsWrittenInTheRedBlock) {
  // Lua's own message holds "<eof>", which a browser would take for a tag.
  scripts({{"intercept.lua", "return submit_page('GET', requestpath), requestpath end"}});
  start();
  const std::string message = "error 3 loading code (scripts/intercept.lua):\n"
                              "scripts/intercept.lua:1: '<eof>' expected near 'end'";
  EXPECT_EQ(get("/main.php").body, kRed + "intercept.lua error: error 3 loading code (scripts/intercept.lua):\n"
                                          "scripts/intercept.lua:1: '&lt;eof&gt;' expected near 'end'\n"
                                          "</pre>{No page loaded.}");
  EXPECT_TRUE(proxy->waitForOutput("\nintercept.lua error: " + message + "\n")) << "printed as written";

  // A script that returns the page where one text was expected: the page shows
  // as text inside the block, not as a second page; the page itself is as sent.
  scripts({{"intercept.lua", kMarkerScripts.at("intercept.lua")}, {"process-page.lua", "return text, 'extra'"}});
  fake.route("/game.php", FakeAnswer::ok("<html><b>game</b></html>"));
  EXPECT_EQ(get("/game.php").body,
            kRed + "process-page.lua error: Lua process call error, return values = "
                   "[Just \"&lt;html&gt;&lt;b&gt;game&lt;/b&gt;&lt;/html&gt;\",Just \"extra\"]\n"
                   "</pre><html><b>game</b></html>[intercept][automate][printer]");
}

TEST_F(FirstHour, ScriptErrorsNameTheFileAndTheLine) {
  scripts({{"process-page.lua", "-- adds the day's count\n"
                                "local count = get_state('day', 'pages')\n"
                                "local missing\n"
                                "return text .. missing\n"}});
  start();
  const std::string error = "scripts/process-page.lua:4: attempt to concatenate local 'missing' (a nil value)";
  Answer a = get("/main.php");
  EXPECT_TRUE(a.body.starts_with(kRed + "process-page.lua error: error running code (scripts/process-page.lua):\n" +
                                 error + "\n\nstack traceback:\n"))
      << a.body;
  EXPECT_NE(a.body.find("\tscripts/process-page.lua:4: in main chunk"), std::string::npos) << a.body;
  EXPECT_TRUE(proxy->waitForOutput("\nlua error: " + error + "\n")) << proxy->output();
  EXPECT_TRUE(proxy->waitForOutput("\nError processing page: error running code (scripts/process-page.lua):\n" +
                                   error + "\n"));
}

TEST_F(FirstHour, AnUpdateHeldBackByAFailedAttemptSaysWhenAndHow) {
  using namespace std::chrono;
  WallTime attempt = wallNow() - 10min;
  writeFile(work + "/cache/data/last_update", "failed");
  writeFile(work + "/cache/data/last_attempt", showUpdateStamp({brackwenUserAgent, attempt}));
  start();
  auto utc = [](WallTime t) { return DateTime::utc(floor<seconds>(t)).text(); };
  const std::string line = "Data files not updated: the last attempt, at " + utc(attempt) +
                           ", failed; the next try comes at " + utc(attempt + 2h) +
                           ". Remove cache/data/last_attempt to try at once.";
  ASSERT_TRUE(proxy->waitForOutput(line + "\n")) << proxy->output();
  // Each page starts a run; none of them says it again.
  get("/main.php");
  get("/main.php");
  auto output = proxy->output();
  EXPECT_EQ(output.find(line), output.rfind(line)) << output;

  std::filesystem::remove(work + "/cache/data/last_attempt");
  get("/main.php");
  EXPECT_TRUE(proxy->waitForOutput("\nDownloading data files...\n")) << proxy->output();
}

}  // namespace
}  // namespace brackwen
