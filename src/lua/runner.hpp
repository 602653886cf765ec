#pragma once
// One run of one script: a fresh Lua state with every standard library, the
// host functions of the script type, the caller's string globals, the
// debug-print function and a message handler that keeps a traceback in the
// global brackwen_debug_traceback. The script file is read afresh, loaded as
// one chunk, run protected, and the state is closed on every way out.
//
// The states of the program's scripts are set up ahead, on a background
// thread, up to the string globals: a run takes one, fills in its request and
// globals, and runs. A state serves one run only. The script is compiled ahead
// from the text the last run read; a run uses that compiled chunk only when
// the file it reads now holds the same bytes. Closing the state is work the
// answer does not need: it waits until the request's answer is written.
//
// A run is bounded in Lua time and Lua memory (lua/script_limits.hpp), read
// from the settings when it starts: over its time it fails with a message
// that says so, over its memory Lua raises "not enough memory". A state that
// held much memory gives it back to the system when it is closed.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lua/functions.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen::lua {

// Why a script did not give its result; the traceback is empty for a script
// that did not load and for a wrong result.
struct ScriptFailure {
  std::string message;
  std::string traceback;
  bool operator==(const ScriptFailure&) const = default;
};

// What the chunk returned, first value first: a string or a number (in Lua's
// string form) is present, any other value absent.
using ScriptValues = std::vector<std::optional<std::string>>;

template <class T>
using ScriptResult = std::variant<ScriptFailure, T>;

using RunResult = ScriptResult<ScriptValues>;

template <class T>
const ScriptFailure* failureOf(const ScriptResult<T>& r) {
  return std::get_if<ScriptFailure>(&r);
}
template <class T>
const T* valueOf(const ScriptResult<T>& r) {
  return std::get_if<T>(&r);
}
// For a result that may give its value away (std::move(*valueOf(r))).
template <class T>
T* valueOf(ScriptResult<T>& r) {
  return std::get_if<T>(&r);
}

// Runs the script file (relative to the working directory) as a script of the
// given type for the request. A script that fails to load or run is a failure
// result, never an exception. What escapes: the script file cannot be read
// (nothing printed, no Lua state made yet), or the script type is not one of
// "automate", "intercept", "printer", "process", "whenever". The host
// functions come from the program's registry unless another one is given
// (tests and benchmarks).
RunResult run_lua_code(std::string_view scriptType, const std::string& scriptFile, const RefType& ref,
                       const Params& globals, const HostFunctionRegistry& registry = programHostFunctions());

// One string global, its texts owned by the caller (a page text is not copied
// on its way into the state).
struct GlobalText {
  std::string_view name;
  std::string_view value;
};
RunResult run_lua_code(std::string_view scriptType, const std::string& scriptFile, const RefType& ref,
                       std::span<const GlobalText> globals,
                       const HostFunctionRegistry& registry = programHostFunctions());

// How many runs so far took a state set up ahead, and how many states wait
// set up for a script (tests).
int preparedStatesTaken();
int preparedStatesReady(std::string_view scriptType, const std::string& scriptFile);

}  // namespace brackwen::lua
