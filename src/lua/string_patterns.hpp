#pragma once
// string.find, string.match, string.gmatch (and its old name string.gfind)
// and string.gsub as Lua 5.1 has them, result for result and message for
// message, with two bounds that Lua's own lack:
//
// - Time: Lua's matcher runs in C, where no hook sees it, and backtracks: a
//   pattern such as "(.-)<td>(.-)<td>(.-)x" over a page with no "x" takes
//   hours, and would hold the single request worker for all of them. These
//   count their steps and look at the run's time limit now and then
//   (StateBudget::checkTime), so such a run stops like a looping one.
// - Depth: each pattern item may nest a call, and Lua's nesting is bounded only
//   by the C stack; past kMaxPatternDepth nested items (on one thread, across
//   nested matches) the call fails with "pattern too complex".
//
// Written here rather than wrapped: Lua offers no way into its matcher.
#include <lua.hpp>

namespace brackwen::lua {

inline constexpr int kMaxPatternDepth = 20000;

// Puts the bounded functions into L's string table in place of Lua's own.
void installBoundedPatterns(lua_State* L);

}  // namespace brackwen::lua
