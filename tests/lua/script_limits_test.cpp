#include "lua/script_limits.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "lua_test_support.hpp"
#include "util/errors.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs under the given settings, unset again afterwards.
class ScriptLimitsTest : public LuaTest {
 protected:
  void TearDown() override {
    unsetenv(kScriptTimeLimitVariable);
    unsetenv(kScriptMemoryLimitVariable);
    LuaTest::TearDown();
  }
};

const std::string kOneSecond =
    "the script ran Lua for more than 1 second without returning into the program (BRACKWEN_SCRIPT_TIME_LIMIT)";

struct StoppedRun {
  const char* code;
  const char* where;  // where the run was when it passed its time
};

// Each run, under a limit of 1 s, fails with the time message, the place and
// a traceback, printed as every script error is.
void expectStoppedAtOneSecond(const std::function<RunResult(const std::string&)>& run,
                              const std::vector<StoppedRun>& cases) {
  setenv(kScriptTimeLimitVariable, "1", 1);
  for (const auto& c : cases) {
    OutputCapture out;
    auto start = std::chrono::steady_clock::now();
    RunResult r = run(c.code);
    auto took = std::chrono::steady_clock::now() - start;
    const ScriptFailure* f = failureOf(r);
    ASSERT_NE(f, nullptr) << c.code;
    EXPECT_EQ(f->message, "error running code (scripts/test.lua):\n" + std::string(c.where) + kOneSecond) << c.code;
    // Inside a pattern call the traceback starts with the library function.
    EXPECT_THAT(f->traceback, StartsWith("\nstack traceback:\n\t")) << c.code;
    EXPECT_THAT(f->traceback, HasSubstr("\n\t" + std::string(c.where, std::strlen(c.where) - 2))) << c.code;
    EXPECT_THAT(out.text(), ::testing::EndsWith("lua error!\nlua error, top = 2\nlua error: " + std::string(c.where) +
                                                kOneSecond + "\ntraceback: " + f->traceback + "\n"))
        << c.code;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.code;
  }
}

TEST_F(ScriptLimitsTest, ALoopIsStoppedAtTheTimeLimitHoweverItHidesFromIt) {
  expectStoppedAtOneSecond([this](const std::string& code) { return run(code); }, {
      {"while true do end", "scripts/test.lua:1: "},
      // Its own pcall catches the error, and meets the next one.
      {"local n = 0\nwhile true do pcall(function() while true do n = n + 1 end end) end", "scripts/test.lua:2: "},
      // A handler of its own that loops sees no error at all.
      {"xpcall(function() while true do end end, function() while true do end end)", "scripts/test.lua:1: "},
      // Lua that a host function runs is Lua time.
      {"brackwen_log_time_interval('x', function() while true do end end)", "scripts/test.lua:1: "},
      {"coroutine.wrap(function() while true do end end)()", "scripts/test.lua:1: "},
  });
}

TEST_F(ScriptLimitsTest, APatternCallThatBacktracksForHoursIsStoppedAtTheTimeLimit) {
  // One call of each pattern function, in C all along.
  expectStoppedAtOneSecond([this](const std::string& code) { return run(code); }, {
      {"local page = string.rep('<td>x</td>', 3000)\nreturn page:find('(.-)<td>(.-)<td>(.-)<td>(.-)y')",
       "scripts/test.lua:2: "},
      {"local page = string.rep('<td>x</td>', 3000)\nfor a in page:gmatch('.-.-.-.-y') do end", "scripts/test.lua:2: "},
      {"local page = string.rep('(', 200000)\nreturn page:gsub('%b()', '')", "scripts/test.lua:2: "},
      {"local page = string.rep('a', 30000)\nreturn page:match('a-a-a-a-b')", "scripts/test.lua:2: "},
  });
}

TEST_F(ScriptLimitsTest, TimeInsideHostFunctionsDoesNotCount) {
  setenv(kScriptTimeLimitVariable, "1", 1);
  HostFunctionRegistry slow({{"get_state", [](lua_State* L, const RefType&) {
                                pushTypedFunction(L, [] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  return std::string("waited");
                                });
                              }}});
  EXPECT_EQ(text(runWith(slow, "local r for i = 1, 5 do r = get_state() end return r")), "waited");
}

TEST_F(ScriptLimitsTest, AGrowingTableFailsWithNotEnoughMemoryAtTheCap) {
  setenv(kScriptMemoryLimitVariable, "16", 1);
  OutputCapture out;
  RunResult r = run("local t, i = {}, 0\nwhile true do i = i + 1 t[i] = 'x' .. i end");
  const ScriptFailure* f = failureOf(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, "error running code (scripts/test.lua):\nnot enough memory");
  EXPECT_EQ(f->traceback, "");  // the message handler does not run for a memory error
  EXPECT_THAT(out.lines(), ElementsAre("lua error!", "lua error, top = 2", "lua error: not enough memory", "traceback: "));

  // The state held close to the cap, never past it, and the script goes on
  // once it lets the table go.
  std::string held = text(run("local t, i, kb = {}, 0\n"
                              "local ok, e = pcall(function() while true do i = i + 1 t[i] = 'x' .. i end end)\n"
                              "kb = collectgarbage('count')\n"
                              "t = nil collectgarbage()\n"
                              "return tostring(ok) .. ' ' .. e .. ' ' .. kb"));
  EXPECT_THAT(held, StartsWith("false not enough memory "));
  double kb = std::stod(held.substr(held.rfind(' ') + 1));
  EXPECT_LE(kb, 16 * 1024);
  EXPECT_GE(kb, 8 * 1024);
}

TEST(ScriptLimitSettings, AWholeNumberInRangeOrTheStartIsRefused) {
  EXPECT_EQ(scriptTimeLimitFromSetting(std::nullopt), 30);
  EXPECT_EQ(scriptMemoryLimitFromSetting(std::nullopt), 1024);
  EXPECT_EQ(scriptTimeLimitFromSetting("1"), 1);
  EXPECT_EQ(scriptTimeLimitFromSetting("86400"), 86400);
  EXPECT_EQ(scriptMemoryLimitFromSetting("1048576"), 1048576);
  for (const char* bad : {"", "0", "-1", "1.5", " 30", "30s", "+30", "0x10", "86401", "99999999999"}) {
    try {
      scriptTimeLimitFromSetting(std::string(bad));
      ADD_FAILURE() << "took " << bad;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), std::string("BRACKWEN_SCRIPT_TIME_LIMIT is not a whole number of seconds from 1 to 86400: \"") +
                                 bad + "\"");
    }
  }
  for (const char* bad : {"", "0", "1e3", "1048577"})
    EXPECT_THROW(scriptMemoryLimitFromSetting(std::string(bad)), UserError) << bad;
  try {
    scriptMemoryLimitFromSetting(std::string("lots"));
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "BRACKWEN_SCRIPT_MEMORY_LIMIT is not a whole number of MiB from 1 to 1048576: \"lots\"");
  }

  // At run time a bad value gives the default.
  setenv(kScriptTimeLimitVariable, "soon", 1);
  setenv(kScriptMemoryLimitVariable, "7", 1);
  ScriptLimits limits = scriptLimitsFromEnvironment();
  EXPECT_EQ(limits.timeSeconds, 30);
  EXPECT_EQ(limits.memoryMiB, 7);
  EXPECT_THROW(checkScriptLimitSettings(), UserError);
  unsetenv(kScriptTimeLimitVariable);
  unsetenv(kScriptMemoryLimitVariable);
}

}  // namespace
}  // namespace brackwen::lua::testing
