/*
 * Runs short Lua scripts through run_lua_code and checks what comes back: the returned values, or
 * a ScriptFailure with its message and traceback, along with what is printed and logged on the
 * way. The RunLuaCode tests follow single runs from loading to closing, including the ways out by
 * exception. The PreparedStates tests first make one plain run so that further states get set up
 * in the background. They then wait for such a state and compare the counter of taken states
 * before and after the next run, so the wait has to come before the counter is read.
 */
#include "lua/runner.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "lua/script_runners.hpp"
#include "lua_test_support.hpp"
#include "util/errors.hpp"
#include "zoz/util.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RunLuaCode : public LuaTest {};

TEST_F(RunLuaCode, ReturnedValuesArePresentForStringsAndNumbersOnly) {
  struct Case {
    const char* code;
    ScriptValues expected;
  };
  // Values that are not text keep their place as nullopt, so positions and count survive: "return"
  // gives an empty list, while "return nil" gives one empty entry. Numbers arrive in Lua's string
  // form, 5 as "5". The text with a NUL needs its length of 3 spelled out, because a std::string
  // built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"return", {}},
      {"return 5, 'x', nil, {}", strs({"5", "x", std::nullopt, std::nullopt})},
      {"return 1.5, true, print, coroutine.create(function() end)", strs({"1.5", std::nullopt, std::nullopt, std::nullopt})},
      {"return 'a\\0b', get_recipes", strs({std::string("a\0b", 3), std::nullopt})},
      {"return nil", strs({std::nullopt})},
  };
  for (const auto& c : cases) EXPECT_EQ(values(run(c.code)), c.expected) << c.code;
}

TEST_F(RunLuaCode, RuntimeErrorGivesMessageTracebackAndFourLines) {
  OutputCapture out;
  RunResult r = run("local x = 1\nerror('boom')\n");
  const ScriptFailure* f = failureOf(r);
  ASSERT_NE(f, nullptr);
  const std::string luaMessage = "scripts/test.lua:2: boom";
  EXPECT_EQ(f->message, "error running code (scripts/test.lua):\n" + luaMessage);
  EXPECT_THAT(f->traceback, StartsWith("\nstack traceback:"));
  EXPECT_THAT(f->traceback, HasSubstr("\n\tscripts/test.lua:2: in main chunk"));
  // The traceback itself begins with a newline, so the "traceback: " label ends its own line and
  // the frames follow below it.
  EXPECT_EQ(out.text(), "lua error!\nlua error, top = 2\nlua error: " + luaMessage + "\ntraceback: " + f->traceback + "\n");
}

TEST_F(RunLuaCode, ErrorValuesWithoutTextStillFail) {
  OutputCapture out;
  RunResult r = run("error({})");
  ASSERT_NE(failureOf(r), nullptr);
  // A table thrown by error() has no text of its own, so a placeholder naming its type stands in
  // for it, both in the message and in the printed line.
  EXPECT_EQ(failureOf(r)->message, "error running code (scripts/test.lua):\n(error object is a table value)");
  EXPECT_THAT(out.lines(), ::testing::Contains("lua error: (error object is a table value)"));
}

TEST_F(RunLuaCode, SyntaxErrorGivesStatusThreeAndThreeLines) {
  OutputCapture out;
  RunResult r = run("return +");
  const ScriptFailure* f = failureOf(r);
  ASSERT_NE(f, nullptr);
  const std::string luaMessage = "scripts/test.lua:1: unexpected symbol near '+'";
  // 3 is the status Lua gives for a syntax error. The chunk never started, so there is no stack to
  // describe: the traceback stays empty and its printed line is missing.
  EXPECT_EQ(f->message, "error 3 loading code (scripts/test.lua):\n" + luaMessage);
  EXPECT_EQ(f->traceback, "");
  EXPECT_THAT(out.lines(), ElementsAre("luaload error!", "luaload error, top = 2", "luaload error: " + luaMessage));
}

TEST_F(RunLuaCode, TracebackGlobalIsNilUnlessAnErrorEscapes) {
  // The error is caught by the script's own pcall and never reaches the handler of the run, so the
  // global reads nil before and after it.
  EXPECT_EQ(text(run("local before = brackwen_debug_traceback\n"
                     "pcall(error, 'caught')\n"
                     "return tostring(before) .. ' ' .. tostring(brackwen_debug_traceback)")),
            "nil nil");
}

TEST_F(RunLuaCode, StringGlobalsInOrderLaterNameWins) {
  Params globals{{"params", "[]"}, {"a", "first"}, {"b", "1"}, {"a", "second"}};
  // Globals are assigned in list order, so the second "a" overwrites the first. "b" stays the
  // string "1" and is not turned into a number.
  EXPECT_EQ(values(run("return a, b, type(b)", "process", globals)), strs({"second", "1", "string"}));
}

TEST_F(RunLuaCode, EveryRunHasAFreshStateWithAllLibraries) {
  // The type names are joined without separators; package.loaded is the one table among functions.
  // The script also sets the global "leak", which the next run looks for.
  EXPECT_EQ(text(run("leak = 'x' return type(string.format) .. type(io.open) .. type(os.time) .. type(debug.traceback)"
                     " .. type(package.loaded) .. type(math.floor) .. type(table.concat) .. type(coroutine.wrap)")),
            "functionfunctionfunctionfunctiontablefunctionfunctionfunction");
  EXPECT_EQ(text(run("return tostring(leak)")), "nil");
}

TEST_F(RunLuaCode, MissingScriptFileEscapesAfterTheOpeningLine) {
  OutputCapture out;
  try {
    run_lua_code("process", "scripts/none.lua", t.ref, {{"params", "[]"}});
    FAIL() << "no failure";
  } catch (const IOError& e) {
    EXPECT_STREQ(e.what(), "scripts/none.lua: No such file or directory");
  }
  EXPECT_EQ(out.text(), "");
  // The opening line is logged before the file is read, so it exists even though the script could
  // not be opened. The length 2 is that of the params text "[]". No timing line follows, as the
  // exception leaves the run early.
  EXPECT_THAT(luaLogLabels(), ElementsAre("run_lua_code:scripts/none.lua [Nothing, param length 2, no text]"));
  EXPECT_THAT(timingLogLines(), ElementsAre());
}

TEST_F(RunLuaCode, UnknownScriptTypeEscapes) {
  // The file has to exist here, so that the exception can only come from the script type and not
  // from a missing script.
  writeFile("scripts/test.lua", "return 1");
  EXPECT_THROW(run_lua_code("chat", "scripts/test.lua", t.ref, {{"params", "[]"}}), std::invalid_argument);
}

TEST_F(RunLuaCode, StateIsClosedOnEveryWayOut) {
  // A host function holds the sentinel until the state that holds it is closed.
  auto sentinel = std::make_shared<int>(0);
  // Each call puts a function holding one more copy of the sentinel into the Lua state. That copy
  // goes away only when the state is closed, which makes use_count() a measure of states still
  // open.
  auto holder = [sentinel](lua_State* L, const RefType&) {
    pushTypedFunction(L, [sentinel] { return std::string("held"); });
  };
  HostFunctionRegistry normal({{"get_state", holder}});
  // Counted after the registry is built, because the registry keeps copies of holder, and so of
  // the sentinel, for itself.
  const long idle = sentinel.use_count();
  EXPECT_EQ(text(runWith(normal, "return get_state()")), "held");
  EXPECT_EQ(sentinel.use_count(), idle);
  OutputCapture out;
  ASSERT_NE(failureOf(runWith(normal, "error('x')")), nullptr);
  ASSERT_NE(failureOf(runWith(normal, "return +")), nullptr);
  EXPECT_EQ(sentinel.use_count(), idle);

  // This registry throws while host functions are being registered, at a time when the state may
  // already hold a sentinel.
  HostFunctionRegistry throwing({{"get_state", holder},
                                 {"reset_fight_state", [](lua_State*, const RefType&) {
                                    throw std::runtime_error("cannot register");
                                  }}});
  // The second registry holds further copies, so the earlier count no longer serves as the
  // baseline.
  const long idleBoth = sentinel.use_count();
  EXPECT_THROW(runWith(throwing, "return 1"), std::runtime_error);
  EXPECT_EQ(sentinel.use_count(), idleBoth);
}

TEST_F(RunLuaCode, OpeningLabelNamesPathParamsAndText) {
  writeFile("scripts/intercept.lua", "return 'page', '/main.php'");
  runInterceptScript(t.ref, mkuri("/main.php"), {}, "GET");
  writeFile("scripts/process-page.lua", "return text");
  runProcessPageScript(t.ref, mkuri("/a.php"), mkuri("/b%22c%22.php"), "hello", {{"x", "1"}});
  // The path shown for a page is that of its second URI, still percent-encoded. The length 11
  // counts the characters of [("x","1")], and an empty list gives "[]" and so 2.
  EXPECT_THAT(luaLogLabels(),
              ElementsAre("run_lua_code:scripts/intercept.lua [Nothing, param length 2, no text]",
                          "run_lua_code:scripts/process-page.lua [Just \"/b%22c%22.php\", param length 11, "
                          "text length 5]"));
}

TEST_F(RunLuaCode, DebugPrintWritesALuaLogLineAndReturnsNil) {
  // The function is a callable userdata, hence its type. The extra argument is dropped, and a
  // table raises an error that pcall can catch.
  EXPECT_EQ(text(run("local r = brackwen_debug_print('hello', 'ignored')\n"
                     "local ok, e = pcall(brackwen_debug_print, {})\n"
                     "return type(brackwen_debug_print) .. ' ' .. tostring(r) .. ' ' .. e")),
            "userdata nil string expected, got table");
  auto labels = luaLogLabels();
  // Only the call that succeeded is logged; the rejected one leaves no line.
  EXPECT_THAT(labels, ElementsAre(StartsWith("run_lua_code:"), "brackwen_debug_print: hello"));
}

TEST_F(RunLuaCode, SlowRunWritesItsTimingLine) {
  // Spins on processor time for 0.02 s, which is long enough for the run to get a timing line.
  run("local t = os.clock() while os.clock() - t < 0.02 do end return 1");
  auto lines = timingLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("<] run lua code: scripts/test.lua ("));
}

// States set up ahead of their runs.
class PreparedStates : public LuaTest {
 protected:
  // Waits until states of the test script wait set up; false after a while.
  bool waitReady(int n) {
    // At most 1000 waits of 5 ms, about five seconds, so a state that never appears fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
      if (preparedStatesReady("process", "scripts/test.lua") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Runs the script once states wait for it, and checks the run took one.
  RunResult runPrepared(const RefType& ref, const Params& globals = {{"params", "[]"}}) {
    EXPECT_TRUE(waitReady(1)) << "no state was set up ahead";
    // Read only once a state is waiting. The exact comparison with before + 1 then shows that this
    // run used a prepared state, and used just one.
    int before = preparedStatesTaken();
    RunResult r = run_lua_code("process", "scripts/test.lua", ref, globals);
    EXPECT_EQ(preparedStatesTaken(), before + 1) << "the run built its own state";
    return r;
  }
};

TEST_F(PreparedStates, AStateServesOneRunOnly) {
  writeFile("scripts/test.lua", "if seen then error('this state ran before') end\n"
                                "seen = true\n"
                                "return tostring(left_by_the_last_run) .. ' ' .. tostring(extra)");
  run_lua_code("process", "scripts/test.lua", t.ref, {{"params", "[]"}});  // the shelf fills behind it
  // Even runs are given "extra" and odd runs are not. A global left over from run 0 would
  // therefore turn the "nil nil" of run 1 into "nil given".
  for (int i = 0; i < 12; ++i) {
    Params globals{{"params", "[]"}};
    if (i % 2 == 0) globals.push_back({"extra", "given"});
    EXPECT_EQ(text(runPrepared(t.ref, globals)), i % 2 == 0 ? "nil given" : "nil nil") << "run " << i;
  }
}

TEST_F(PreparedStates, AScriptCompiledAheadFailsAsItsTextWould) {
  writeFile("scripts/test.lua", "local x = 1\nerror('boom')\n");
  OutputCapture out;
  RunResult fresh = run_lua_code("process", "scripts/test.lua", t.ref, {{"params", "[]"}});
  ASSERT_NE(failureOf(fresh), nullptr);
  EXPECT_EQ(failureOf(fresh)->message, "error running code (scripts/test.lua):\nscripts/test.lua:2: boom");
  // Later states load the chunk compiled for the first one.
  for (int i = 0; i < 4; ++i) {
    RunResult r = runPrepared(t.ref);
    ASSERT_NE(failureOf(r), nullptr);
    // The whole failure is compared, so a chunk compiled ahead must keep the script name and line
    // numbers in its traceback too.
    EXPECT_EQ(*failureOf(r), *failureOf(fresh)) << "run " << i;
  }
}

TEST_F(PreparedStates, TheHostFunctionsReadTheRequestOfTheirRun) {
  TestRef loaded;
  // An empty State still counts as loaded, so this request answers "yes" while t.ref answers "no".
  // Alternating the two shows that a prepared state is not tied to the request that was current
  // when it was set up.
  getStateRef(loaded.ref)->set(State{});
  writeFile("scripts/test.lua", "return can_read_state()");
  run_lua_code("process", "scripts/test.lua", t.ref, {{"params", "[]"}});
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text(runPrepared(t.ref)), "no");
    EXPECT_EQ(text(runPrepared(loaded.ref)), "yes");
  }
  loaded.drainLogs();
}

TEST_F(PreparedStates, AScriptEditedBetweenTwoRunsRunsInItsNewForm) {
  writeFile("scripts/test.lua", "return 'first'");
  run_lua_code("process", "scripts/test.lua", t.ref, {{"params", "[]"}});
  EXPECT_EQ(text(runPrepared(t.ref)), "first");
  // The states left on the shelf hold the first text compiled; the new one
  // has the same length, as an editor saving within the same second might.
  ASSERT_TRUE(waitReady(1));
  writeFile("scripts/test.lua", "return 'other'");
  EXPECT_EQ(text(runPrepared(t.ref)), "other");
  writeFile("scripts/test.lua", "return +");
  OutputCapture out;
  ASSERT_TRUE(waitReady(1));
  int before = preparedStatesTaken();
  RunResult broken = run_lua_code("process", "scripts/test.lua", t.ref, {{"params", "[]"}});
  ASSERT_NE(failureOf(broken), nullptr);
  EXPECT_THAT(failureOf(broken)->message, StartsWith("error 3 loading code (scripts/test.lua):"));
  // The waiting state is used up even though the script's new text does not compile.
  EXPECT_EQ(preparedStatesTaken(), before + 1);
  writeFile("scripts/test.lua", "return 'first'");
  EXPECT_EQ(text(runPrepared(t.ref)), "first");
}

}  // namespace
}  // namespace brackwen::lua::testing
