/*
 * Checks the functions that the program offers to Lua scripts: which ones each script type gets
 * and in what order, how arguments are converted, how C++ exceptions reach the script, and how
 * long a function may be used. The tests build a registry or take the program's own, run a short
 * Lua chunk with it and compare the returned text, the printed lines or the log. Typed functions
 * convert arguments and fail silently towards the output, while guarded raw functions also print
 * each failure with their name.
 */
#include "lua/functions.hpp"

#include <gmock/gmock.h>

#include <set>

#include "lua_test_support.hpp"
#include "util/errors.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The functions shared by all script types, in the order in which they are pushed; a type's own
// functions follow them.
const std::vector<std::string> kCommon{
    "make_href",           "get_semirare_encounters",      "get_inventory_counts",        "get_status_info",
    "get_item_data_by_id", "get_item_data_by_name",        "get_fallback_choicespoilers", "get_pulverize_groups",
    "get_faxbot_monsterlist", "get_current_brackwen_version", "get_latest_brackwen_version",
    "brackwen_log_time_interval", "can_read_state", "parse_table_string", "get_recipes"};

std::vector<std::string> common(std::vector<std::string> own) {
  std::vector<std::string> all = kCommon;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// A registry that fills every slot with a typed function giving its own name,
// and records the order in which the slots are pushed.
struct SpyRegistry {
  // Grows with every run that uses this registry, so a test that compares the order needs a new
  // spy for each run.
  std::vector<std::string> pushed;
  std::unique_ptr<HostFunctionRegistry> registry;

  // The entries keep a pointer to this object, so a spy must stay where it was built for as long
  // as its registry is in use.
  SpyRegistry() {
    // Several script types share names, and the registry refuses a name given twice, so the names
    // are gathered in a set first.
    std::set<std::string> names;
    for (auto type : {ScriptType::Automate, ScriptType::Intercept, ScriptType::Printer, ScriptType::Process,
                      ScriptType::Whenever})
      for (const auto& n : registrationOrder(type)) names.insert(n);
    std::vector<HostFunctionEntry> entries;
    for (const auto& n : names)
      entries.push_back({n, [this, n](lua_State* L, const RefType&) {
                           pushed.push_back(n);
                           pushTypedFunction(L, [n] { return n; });
                         }});
    registry = std::make_unique<HostFunctionRegistry>(std::move(entries));
  }
};

class HostFunctions : public LuaTest {};

TEST_F(HostFunctions, EachScriptTypeGetsItsFunctionsInOrder) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"automate", common({"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"})},
      {"intercept", common({"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"})},
      {"printer", common({"get_state", "reset_fight_state"})},
      {"process", common({"set_state", "get_state", "reset_fight_state"})},
      {"whenever", common({"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"})},
  };
  // Host functions are userdata while the standard library's globals are functions, tables or a
  // string, so this filter finds just the host functions. The names are sorted because pairs has
  // no fixed order.
  const std::string listUserdata =
      "local names = {}\n"
      "for k, v in pairs(_G) do if type(v) == 'userdata' then names[#names + 1] = k end end\n"
      "table.sort(names) return table.concat(names, ' ')";
  for (const auto& [type, expected] : cases) {
    SpyRegistry spy;
    std::string seen = text(runWith(*spy.registry, listUserdata, type));
    // Compares order as well as content; the sorted comparison below then shows that what was
    // pushed really became a global under its name.
    EXPECT_THAT(spy.pushed, ElementsAreArray(expected)) << type;
    std::vector<std::string> sorted = expected;
    // This one is a global in each script type but is not pushed through the registry, so it is
    // expected among the globals and not in the spy's record.
    sorted.push_back("brackwen_debug_print");
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& n : sorted) joined += (joined.empty() ? "" : " ") + n;
    EXPECT_EQ(seen, joined) << type;
  }
}

// A function that a script type does not get is simply a nil global. Calling it gives Lua's
// ordinary error, and a script can test for it with type, as the last check does for get_state.
TEST_F(HostFunctions, MissingFunctionsAreLuaCallErrors) {
  SpyRegistry spy;
  OutputCapture out;
  auto r = runWith(*spy.registry, "set_state('day', 'a', 'b')", "printer");
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_THAT(failureOf(r)->message, HasSubstr("attempt to call global 'set_state' (a nil value)"));
  EXPECT_EQ(text(runWith(*spy.registry, "return get_chat_state()", "whenever")),
            "get_chat_state");
  EXPECT_EQ(text(runWith(*spy.registry, "return type(get_state)", "whenever")), "nil");
}

TEST_F(HostFunctions, ProgramRegistryLeavesOnlyOtherUnitsSlotsOpen) {
  // Filled by the page-request unit.
  const std::set<std::string> others{"make_href", "submit_page", "async_submit_page", "get_api_itemid_info"};
  for (auto type : {ScriptType::Automate, ScriptType::Intercept, ScriptType::Printer, ScriptType::Process,
                    ScriptType::Whenever})
    for (const auto& name : programHostFunctions().missing(type))
      EXPECT_TRUE(others.count(name)) << name << " is not registered";
}

// Both mistakes are found when the registry is built, before any script runs, and count as
// programming errors rather than user errors.
TEST_F(HostFunctions, RegistryRefusesUnknownAndDoubledNames) {
  auto push = [](lua_State* L, const RefType&) { lua_pushnil(L); };
  EXPECT_THROW(HostFunctionRegistry({{"no_such_function", push}}), std::logic_error);
  EXPECT_THROW(HostFunctionRegistry({{"get_state", push}, {"get_state", push}}), std::logic_error);
}

TEST_F(HostFunctions, HostFunctionsAreCallableUserdata) {
  // A script that asks for type 'function' will not recognise a host function; it can only be
  // called like one. The empty list turns into Lua source text for an empty table.
  EXPECT_EQ(text(run("return type(parse_table_string) .. ' ' .. parse_table_string('[]')")), "userdata return {  }");
}

// A registry with typed functions of two parameters, to see the conversions.
HostFunctionRegistry typedRegistry() {
  return HostFunctionRegistry({
      {"get_state",
       [](lua_State* L, const RefType&) {
         // The bar shows where the first argument ends, so swapped or merged arguments would be
         // visible in the result.
         pushTypedFunction(L, [](const std::string& set, const std::string& name) { return set + "|" + name; });
       }},
      {"set_state",
       [](lua_State* L, const RefType&) {
         pushTypedFunction(L, [](const std::string&, const std::string&, const std::string& v) {
           // Two exception types with different texts: a UserError reaches the script as user
           // error (M), an IOError as its bare text.
           if (v == "fail") throw UserError("M");
           if (v == "io") throw IOError("plain text");
         });
       }},
  });
}

// Numbers are taken as text, so 5 arrives as "5", and surplus arguments are ignored. Anything else
// is refused, with a missing argument told apart from nil. The message carries no script position
// and no function name, and a function that returns nothing yields nil.
TEST_F(HostFunctions, TypedArgumentsAreTextsOrNumbers) {
  auto registry = typedRegistry();
  struct Case {
    const char* call;
    const char* result;
  };
  const Case cases[] = {
      {"get_state('fight', 5)", "true fight|5"},
      {"get_state(1.5, 'x', {})", "true 1.5|x"},
      {"get_state('fight')", "false string expected, got no value"},
      {"get_state('fight', {})", "false string expected, got table"},
      {"get_state(nil, 'x')", "false string expected, got nil"},
      {"get_state(true, 'x')", "false string expected, got boolean"},
      {"get_state('a', print)", "false string expected, got function"},
      {"get_state('a', get_state)", "false string expected, got userdata"},
      {"get_state()", "false string expected, got no value"},
      {"set_state('a', 'b', 'c')", "true nil"},
      {"set_state('a', 'b', 'fail')", "false user error (M)"},
      {"set_state('a', 'b', 'io')", "false plain text"},
  };
  OutputCapture out;
  // The call is wrapped in a Lua function so that pcall also catches errors in evaluating it, and
  // tostring makes a nil result printable.
  for (const auto& c : cases)
    EXPECT_EQ(text(runWith(registry, std::string("local ok, r = pcall(function() return ") + c.call +
                                         " end) return tostring(ok) .. ' ' .. tostring(r)")),
              c.result)
        << c.call;
  EXPECT_EQ(out.text(), "");  // typed functions print nothing
}

TEST_F(HostFunctions, UncaughtTypedFailureFailsTheRunWithItsText) {
  auto registry = typedRegistry();
  OutputCapture out;
  auto r = runWith(registry, "set_state('a', 'b', 'fail')");
  ASSERT_NE(failureOf(r), nullptr);
  // Without a pcall the same text gets the script's path in front, and the name of the failing
  // function appears only in the traceback.
  EXPECT_EQ(failureOf(r)->message, "error running code (scripts/test.lua):\nuser error (M)");
  EXPECT_THAT(failureOf(r)->traceback, HasSubstr("in function 'set_state'"));
}

// A raw function's failure is printed even though the script catches it with pcall; the typed
// functions above print nothing in that case. The failure comes from the cache file, which this
// test has not created.
TEST_F(HostFunctions, RawFailureIsPrintedWithItsNameAndRaised) {
  OutputCapture out;
  EXPECT_EQ(text(run("local ok, e = pcall(get_semirare_encounters) return tostring(ok) .. ' ' .. e")),
            "false cache/data/semirares: No such file or directory");
  EXPECT_THAT(out.lines(), ElementsAre("lua error in get_semirare_encounters: cache/data/semirares: No such file or "
                                       "directory"));
}

TEST_F(HostFunctions, GuardedRawFunctionCarriesTheGivenName) {
  // The function sits in the make_href slot but is guarded under another name. The printed line
  // has to use the guard's name, not the slot's.
  HostFunctionRegistry registry({{"make_href", [](lua_State* L, const RefType&) {
                                    pushGuardedRawFunction(
                                        L, [](lua_State*) -> int { throw UserError("later"); },
                                        "async_submit_page_callback");
                                  }}});
  OutputCapture out;
  EXPECT_EQ(text(runWith(registry, "return select(2, pcall(make_href))")), "user error (later)");
  EXPECT_THAT(out.lines(), ElementsAre("lua error in async_submit_page_callback: user error (later)"));
}

// The results pass through unchanged in number: two values leave c nil and an empty function gives
// a count of 0, which reads 12, nil, 0 and l when joined. The name may be a number, and in the
// three-argument call the function is taken from the last place.
TEST_F(HostFunctions, LogTimeIntervalReturnsEveryResultOfItsFunction) {
  EXPECT_EQ(text(run("local a, b, c = brackwen_log_time_interval('x', function() return 1, 2 end)\n"
                     "local n = select('#', brackwen_log_time_interval(5, function() end))\n"
                     "local last = brackwen_log_time_interval('x', 'ignored', function() return 'l' end)\n"
                     "return a .. b .. tostring(c) .. n .. last")),
            "12nil0l");
}

TEST_F(HostFunctions, LogTimeIntervalPassesTheErrorOn) {
  OutputCapture out;
  // Level 0 keeps Lua from adding a script position to E. The error is then passed on as a user
  // error and printed under the timing function's name, not that of the inner function.
  EXPECT_EQ(text(run("return select(2, pcall(brackwen_log_time_interval, 'x', function() error('E', 0) end))")),
            "user error (E)");
  EXPECT_THAT(out.lines(), ElementsAre("lua error in brackwen_log_time_interval: user error (E)"));
}

TEST_F(HostFunctions, LogTimeIntervalWithoutAFunctionIsAScriptError) {
  OutputCapture out;
  for (const char* args : {"", "'name'"}) {
    // The comma is added only when there is an argument, since pcall would otherwise be followed
    // by a dangling one. Too few arguments give the function's own message, whereas a number in
    // the function's place gives Lua's.
    EXPECT_EQ(text(run(std::string("return select(2, pcall(brackwen_log_time_interval") + (*args ? ", " : "") + args +
                       "))")),
              "user error (brackwen_log_time_interval needs a name and a function)")
        << args;
  }
  EXPECT_EQ(text(run("return select(2, pcall(brackwen_log_time_interval, 'n', 5))")),
            "user error (attempt to call a number value)");
}

TEST_F(HostFunctions, LogTimeIntervalTimesItsFunction) {
  // The loop burns 0.02 s of processor time, enough to be logged; the fast call is expected to
  // leave no line at all.
  run("brackwen_log_time_interval('slow', function() local t = os.clock() while os.clock() - t < 0.02 do end end)"
      " brackwen_log_time_interval('fast', function() end)");
  auto lines = timingLogLines();
  // The slow function, then the whole run around it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(":<] lua:slow ("));
  EXPECT_THAT(lines[1], HasSubstr("<] run lua code: scripts/test.lua ("));
}

// Calling __gc by hand releases the function while the global still refers to it. The second call
// must find nothing left to free, and so must the collector when it gets to the object later.
TEST_F(HostFunctions, ReleasedFunctionsFailAndReleaseIsIdempotent) {
  EXPECT_EQ(text(run("local gc = getmetatable(get_recipes).__gc\n"
                     "gc(get_recipes) gc(get_recipes)\n"
                     "collectgarbage()\n"
                     "return select(2, pcall(get_recipes))")),
            "host function called after it was released");
}

// The function releases itself while it is still running, so the call has to keep its callable
// alive until it returns. That done comes back shows the running call was finished normally; the
// next call through f is refused.
TEST_F(HostFunctions, ReleaseDuringItsOwnCallIsSafe) {
  EXPECT_EQ(text(run("local f = brackwen_log_time_interval\n"
                     "local r = f('x', function()\n"
                     "  getmetatable(f).__gc(f) brackwen_log_time_interval = nil collectgarbage() return 'done'\n"
                     "end)\n"
                     "return r .. ' ' .. select(2, pcall(f, 'y', print))")),
            "done host function called after it was released");
}

TEST_F(HostFunctions, CallEntryRefusesForeignSelf) {
  EXPECT_EQ(text(run("local call = getmetatable(get_recipes).__call\n"
                     "local a = select(2, pcall(call, io.stdout))\n"
                     "local b = select(2, pcall(call, {}))\n"
                     "getmetatable(get_recipes).__gc(io.stdout)\n"
                     "return a .. '/' .. b .. '/' .. tostring(io.stdout ~= nil)")),
            "host function called without its callable/host function called without its callable/true");
}

// The text comes back unchanged, with its final line feed, and a missing file is an error that is
// not printed. Two calls are made, yet the label may appear in the log just once.
TEST_F(HostFunctions, GetRecipesReturnsTheFileAndLogsIt) {
  OutputCapture out;
  EXPECT_EQ(text(run("return select(2, pcall(get_recipes))")), "cache/data/recipes: No such file or directory");
  writeFile("cache/data/recipes", "[(\"a\",[(\"type\",\"still\")])]\n");
  EXPECT_EQ(text(run("return get_recipes()")), "[(\"a\",[(\"type\",\"still\")])]\n");
  EXPECT_EQ(out.text(), "");
  auto labels = luaLogLabels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "get_recipes"), 1);
}

// Each round takes one path that succeeds and one that fails on its argument, so a value left
// behind by either would pile up. Every timed call returns exactly one result, which makes the sum
// 20000.
TEST_F(HostFunctions, StackIsBalancedAfterManyCalls) {
  // Each call leaves only its results; a long loop would overflow a leaking stack.
  EXPECT_EQ(text(run("local n = 0\n"
                     "for i = 1, 20000 do\n"
                     "  n = n + select('#', brackwen_log_time_interval('x', function() return 1 end))\n"
                     "  pcall(parse_table_string, {})\n"
                     "end\n"
                     "return n")),
            "20000");
}

}  // namespace
}  // namespace brackwen::lua::testing
