// What one script run may take, in the built program: a script that loops is
// stopped at its time limit with a script error, and the pages of other
// sessions, queued behind it on the one request worker, are answered after it.
#include <chrono>
#include <future>

#include "e2e/road_program.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Clock = std::chrono::steady_clock;

class ScriptLimitsProgram : public RoadProgram {};

TEST_F(ScriptLimitsProgram, ALoopingScriptFailsAndThePageQueuedBehindItIsAnswered) {
  scripts({{"process-page.lua",
            "if requestpath == '/loop.php' then\n"
            "  while true do end\n"
            "end\n"
            "return text .. '[process]'\n"}});
  fake.route("/loop.php", FakeAnswer::ok("<html>loop</html>"));
  FakeCharacter other;
  other.name = "Other";
  characters["PHPSESSID=other"] = other;
  extraEnv = {{"BRACKWEN_SCRIPT_TIME_LIMIT", "1"}};
  start();

  auto looping = std::async(std::launch::async, [&] {
    Answer a = get("/loop.php");
    return std::make_pair(a, Clock::now());
  });
  // The script loops from the moment the game has answered the page.
  ASSERT_TRUE(eventually([&] { return !pathsTo("/loop.php").empty(); }));
  Answer queued = get("/main.php", "PHPSESSID=other");
  Clock::time_point queuedAt = Clock::now();
  auto [loop, loopAt] = looping.get();

  const std::string message =
      "error running code (scripts/process-page.lua):\n"
      "scripts/process-page.lua:2: the script ran Lua for more than 1 second without returning into the program "
      "(BRACKWEN_SCRIPT_TIME_LIMIT)";
  EXPECT_TRUE(loop.body.starts_with("<pre style=\"color: red\">process-page.lua error: " + message +
                                    "\n\nstack traceback:\n\tscripts/process-page.lua:2: in main chunk"))
      << loop.body;
  EXPECT_TRUE(loop.body.ends_with("</pre><html>loop</html>[intercept][automate][printer]")) << loop.body;
  EXPECT_EQ(queued.body, "main()[process][intercept][automate][printer]");
  EXPECT_LE(loopAt, queuedAt);
  EXPECT_TRUE(proxy->waitForOutput("lua error: scripts/process-page.lua:2: the script ran Lua for more than 1 second"))
      << proxy->output();
  EXPECT_TRUE(proxy->waitForOutput("traceback: \nstack traceback:\n\tscripts/process-page.lua:2: in main chunk"))
      << proxy->output();
}

}  // namespace
}  // namespace brackwen
