#pragma once
// The functions that scripts call ("host functions") and the registry that
// gives each script type its set.
//
// A host function is a full userdata whose metatable holds __call and __gc, so
// Lua's type() says "userdata" and calling it works like calling a function.
// When it is called, the callable itself is removed from the stack first: the
// body sees its first argument at index 1.
//
// A body never raises a Lua error for its own failure. It runs inside a
// trampoline that catches std::exception only (Lua's own errors, C++ throws in
// this build, pass through untouched), keeps the message, leaves the body's
// C++ scope, and only then raises the Lua error with lua_error.
//
// Two kinds of host functions:
//   typed  zero to three text parameters and a text result or none; the bridge
//          converts. A wrong argument is the script error
//          "string expected, got <type>" ("no value" when missing); a failure
//          of the function reaches the script as its text (a UserError M as
//          "user error (M)"); nothing is printed.
//   raw    reads its arguments and pushes its results itself, returns the
//          count; it reports a failure by throwing. The guard prints
//          "lua error in <name>: <text>" and raises the text.
//
// ---- Adding host functions from another unit --------------------------------
//
// Every global a script type gets is a named slot of the registration order
// below (registrationOrder). A unit that builds some of these functions
// exposes one function returning its entries, for instance
//
//     // lua/state_functions.hpp
//     std::vector<lua::HostFunctionEntry> stateHostFunctions();
//
//     // lua/state_functions.cpp
//     std::vector<lua::HostFunctionEntry> stateHostFunctions() {
//       return {
//         {"get_state", [](lua_State* L, const RefType& ref) {
//            lua::pushTypedFunction(L, [&ref](const std::string& set, const std::string& name) {
//              return getScriptState(ref, set, name);
//            });
//          }},
//         ...
//       };
//     }
//
// and adds one line for it to allHostFunctionEntries() in
// lua/host_function_units.cpp. The registry puts each entry at its slot, so the
// order of the entries does not matter; a name that is not a slot, or a slot
// given twice, fails at the first run (a programming error). A slot that no
// unit fills is left out of the state (the script sees nil there).
//
// The request passed to a pusher is the state's request slot: a state may be
// set up before its run, and the run fills the slot in when it takes the state.
// So a function holds a reference to it and reads it when called, never a copy
// made while pushing. The slot outlives the Lua state.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "zoz/util_types.hpp"

namespace brackwen::lua {

// ---- host functions ----

// Reads the stack (first argument at index 1), pushes the results, returns
// their count; fails by throwing.
using RawFunction = std::function<int(lua_State*)>;

// Pushes the raw function as a host function; its failures are printed with
// the given name (a registered function's global name).
void pushGuardedRawFunction(lua_State* L, RawFunction fn, std::string name);
// pushGuardedRawFunction under the name, stored as the global of that name.
void registerRawFunction(lua_State* L, const std::string& name, RawFunction fn);

namespace detail {

// The body that the trampoline runs: the count of results on the top of the
// stack, or -1 with the failure's message on the top (raised after it returned).
using HostBody = std::function<int(lua_State*)>;
void pushHostFunction(lua_State* L, HostBody body, std::string failureName, bool printFailure);

// The typed argument at index as text; otherwise pushes the message
// "string expected, got <type>" and gives false.
bool typedArgument(lua_State* L, int index, std::string& out);
// Pushes the text and gives -1.
int pushFailure(lua_State* L, std::string_view text);

template <class F>
constexpr int typedArity() {
  using S = std::string&;
  if constexpr (std::is_invocable_v<F&>)
    return 0;
  else if constexpr (std::is_invocable_v<F&, S>)
    return 1;
  else if constexpr (std::is_invocable_v<F&, S, S>)
    return 2;
  else if constexpr (std::is_invocable_v<F&, S, S, S>)
    return 3;
  else
    return -1;
}

template <class F, size_t N>
using TypedResult = decltype(std::apply(std::declval<F&>(), std::declval<std::array<std::string, N>&>()));

}  // namespace detail

// A typed host function: fn takes zero to three texts and returns a text
// (std::string) or nothing (void, which the script sees as one nil).
template <class F>
void pushTypedFunction(lua_State* L, F fn) {
  constexpr int arity = detail::typedArity<F>();
  static_assert(arity >= 0, "a typed host function takes zero to three texts");
  constexpr size_t n = static_cast<size_t>(arity);
  using R = detail::TypedResult<F, n>;
  static_assert(std::is_void_v<R> || std::is_convertible_v<R, std::string>,
                "a typed host function returns a text or nothing");
  detail::pushHostFunction(
      L,
      [fn = std::move(fn)](lua_State* S) mutable -> int {
        std::array<std::string, n> args;
        for (size_t i = 0; i < n; ++i)
          if (!detail::typedArgument(S, static_cast<int>(i) + 1, args[i])) return -1;
        // A failure thrown here is caught by the trampoline, which raises its
        // text without printing it.
        if constexpr (std::is_void_v<R>) {
          std::apply(fn, args);
          lua_pushnil(S);
        } else {
          std::string result = std::apply(fn, args);
          lua_pushlstring(S, result.data(), result.size());
        }
        return 1;
      },
      std::string(), false);
}

// pushTypedFunction, stored as the global of that name.
template <class F>
void registerTypedFunction(lua_State* L, const std::string& name, F fn) {
  pushTypedFunction(L, std::move(fn));
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
}

// ---- the registry ----

enum class ScriptType { Automate, Intercept, Printer, Process, Whenever };

// "automate", "intercept", "printer", "process", "whenever".
std::optional<ScriptType> scriptTypeFromName(std::string_view name);
std::string_view scriptTypeName(ScriptType type);

// Pushes one host function (exactly one value) for a run of the request.
using HostFunctionPusher = std::function<void(lua_State* L, const RefType& ref)>;

struct HostFunctionEntry {
  std::string name;
  HostFunctionPusher push;
};

// The globals a script type gets, in registration order: make_href, the
// common functions, then the type's own.
const std::vector<std::string>& registrationOrder(ScriptType type);

class HostFunctionRegistry {
 public:
  // Fails (std::logic_error) on a name outside every registration order or a
  // name given twice.
  explicit HostFunctionRegistry(std::vector<HostFunctionEntry> entries);
  HostFunctionRegistry(HostFunctionRegistry&&) = default;
  HostFunctionRegistry& operator=(HostFunctionRegistry&&) = default;

  // Pushes and stores as globals, in registration order, every filled slot of
  // the type; leaves the stack as it was.
  void registerInto(lua_State* L, ScriptType type, const RefType& ref) const;

  // The slots of the type that no entry fills, in registration order.
  std::vector<std::string> missing(ScriptType type) const;

 private:
  std::vector<HostFunctionEntry> entries_;
  std::array<std::vector<size_t>, 5> byType_;  // indices into entries_
  std::array<std::vector<std::string>, 5> missing_;
};

// The program's registry, built once from allHostFunctionEntries().
const HostFunctionRegistry& programHostFunctions();

// Every unit's entries (lua/host_function_units.cpp).
std::vector<HostFunctionEntry> allHostFunctionEntries();

// The registry's functions of the script type into the state, for the request.
// An unknown script type fails (std::invalid_argument) before anything is pushed.
void registerScriptFunctions(std::string_view scriptType, const RefType& ref, lua_State* L);
void registerScriptFunctions(std::string_view scriptType, const RefType& ref, lua_State* L,
                             const HostFunctionRegistry& registry);

// The common functions built here: brackwen_log_time_interval,
// parse_table_string, get_recipes.
std::vector<HostFunctionEntry> commonHostFunctions();

inline constexpr const char* kRecipesFile = "cache/data/recipes";

}  // namespace brackwen::lua
