#include "lua/functions.hpp"

#include <map>
#include <memory>
#include <stdexcept>

#include "lua/script_limits.hpp"
#include "lua/values.hpp"
#include "zoz/text_logs.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

// The registry key of the host functions' metatable: an address, not a name,
// so that finding it interns no string (every push and every call looks it up).
const char kHostMetatableKey = 0;

void pushMetatableKey(lua_State* L) { lua_pushlightuserdata(L, const_cast<char*>(&kHostMetatableKey)); }

struct HostFunction {
  detail::HostBody body;
  std::string failureName;
  bool printFailure;
};

// The userdata holds a shared_ptr: a call keeps its own copy while the body
// runs, so a __gc during the call (by hand, or by the collector once the
// callable is off the stack) cannot pull the body out from under it. __gc only
// empties the pointer, which makes it idempotent.
using HostSlot = std::shared_ptr<HostFunction>;
static_assert(alignof(HostSlot) <= alignof(void*), "Lua aligns userdata to a pointer");

// The slot at index when it is one of our host functions, else null.
HostSlot* hostSlot(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  if (!p || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  pushMetatableKey(L);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? static_cast<HostSlot*>(p) : nullptr;
}

int runBody(lua_State* L, HostSlot fn) {
  std::string message;
  try {
    return fn->body(L);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (fn->printFailure) printLine("lua error in " + fn->failureName + ": " + message);
  return detail::pushFailure(L, message);
}

int callHostFunction(lua_State* L) {
  HostSlot* slot = hostSlot(L, 1);
  if (!slot) {
    lua_pushstring(L, "host function called without its callable");
    return lua_error(L);
  }
  if (!*slot) {
    lua_pushstring(L, "host function called after it was released");
    return lua_error(L);
  }
  int n = [&] {
    HostSlot fn = *slot;  // copied before the callable leaves the stack
    lua_remove(L, 1);
    HostFunctionTime away(L);  // not the run's Lua time
    return runBody(L, std::move(fn));
  }();
  // The body's C++ scope is left: now the failure may become a Lua error.
  if (n < 0) return lua_error(L);
  return n;
}

int releaseHostFunction(lua_State* L) {
  if (HostSlot* slot = hostSlot(L, 1)) slot->reset();
  return 0;
}

void pushHostMetatable(lua_State* L) {
  pushMetatableKey(L);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, callHostFunction);
  lua_setfield(L, -2, "__call");
  lua_pushcfunction(L, releaseHostFunction);
  lua_setfield(L, -2, "__gc");
  pushMetatableKey(L);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

namespace detail {

void pushHostFunction(lua_State* L, HostBody body, std::string failureName, bool printFailure) {
  auto fn = std::make_shared<HostFunction>(HostFunction{std::move(body), std::move(failureName), printFailure});
  void* mem = lua_newuserdata(L, sizeof(HostSlot));
  new (mem) HostSlot(std::move(fn));
  pushHostMetatable(L);
  lua_setmetatable(L, -2);
}

bool typedArgument(lua_State* L, int index, std::string& out) {
  if (index <= lua_gettop(L) && lua_isstring(L, index)) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    out.assign(s, len);
    return true;
  }
  int t = index <= lua_gettop(L) ? lua_type(L, index) : LUA_TNONE;
  pushFailure(L, std::string("string expected, got ") + lua_typename(L, t));
  return false;
}

int pushFailure(lua_State* L, std::string_view text) {
  lua_checkstack(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  return -1;
}

}  // namespace detail

void pushGuardedRawFunction(lua_State* L, RawFunction fn, std::string name) {
  detail::pushHostFunction(L, std::move(fn), std::move(name), true);
}

void registerRawFunction(lua_State* L, const std::string& name, RawFunction fn) {
  pushGuardedRawFunction(L, std::move(fn), name);
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
}

// ---- the registry ----

namespace {

constexpr std::array<std::string_view, 5> kTypeNames{"automate", "intercept", "printer", "process", "whenever"};

size_t typeIndex(ScriptType t) { return static_cast<size_t>(t); }

const std::array<std::vector<std::string>, 5>& orders() {
  static const std::array<std::vector<std::string>, 5> all = [] {
    const std::vector<std::string> common{
        "make_href",
        "get_semirare_encounters",
        "get_inventory_counts",
        "get_status_info",
        "get_item_data_by_id",
        "get_item_data_by_name",
        "get_fallback_choicespoilers",
        "get_pulverize_groups",
        "get_faxbot_monsterlist",
        "get_current_brackwen_version",
        "get_latest_brackwen_version",
        "brackwen_log_time_interval",
        "can_read_state",
        "parse_table_string",
        "get_recipes",
    };
    auto with = [&](std::vector<std::string> own) {
      std::vector<std::string> names = common;
      names.insert(names.end(), own.begin(), own.end());
      return names;
    };
    const std::vector<std::string> pageRequests{"set_state", "get_state", "submit_page", "async_submit_page",
                                                "get_api_itemid_info"};
    std::array<std::vector<std::string>, 5> o;
    o[typeIndex(ScriptType::Automate)] = with(pageRequests);
    o[typeIndex(ScriptType::Intercept)] = with(pageRequests);
    o[typeIndex(ScriptType::Printer)] = with({"get_state", "reset_fight_state"});
    o[typeIndex(ScriptType::Process)] = with({"set_state", "get_state", "reset_fight_state"});
    o[typeIndex(ScriptType::Whenever)] =
        with({"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"});
    return o;
  }();
  return all;
}

}  // namespace

std::optional<ScriptType> scriptTypeFromName(std::string_view name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == name) return static_cast<ScriptType>(i);
  return std::nullopt;
}

std::string_view scriptTypeName(ScriptType type) { return kTypeNames[typeIndex(type)]; }

const std::vector<std::string>& registrationOrder(ScriptType type) { return orders()[typeIndex(type)]; }

HostFunctionRegistry::HostFunctionRegistry(std::vector<HostFunctionEntry> entries) : entries_(std::move(entries)) {
  std::map<std::string_view, size_t> byName;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!byName.emplace(entries_[i].name, i).second)
      throw std::logic_error("host function " + vt::show(entries_[i].name) + " is given twice");
  }
  std::map<std::string_view, bool> used;
  for (size_t t = 0; t < orders().size(); ++t) {
    for (const auto& name : orders()[t]) {
      auto it = byName.find(name);
      if (it == byName.end()) {
        missing_[t].push_back(name);
      } else {
        byType_[t].push_back(it->second);
        used[name] = true;
      }
    }
  }
  for (const auto& e : entries_)
    if (!used.count(e.name))
      throw std::logic_error("host function " + vt::show(e.name) + " has no place in any script type");
}

void HostFunctionRegistry::registerInto(lua_State* L, ScriptType type, const RefType& ref) const {
  for (size_t i : byType_[typeIndex(type)]) {
    const HostFunctionEntry& e = entries_[i];
    int top = lua_gettop(L);
    e.push(L, ref);
    if (lua_gettop(L) != top + 1)
      throw std::logic_error("host function " + vt::show(e.name) + " did not push exactly one value");
    lua_setfield(L, LUA_GLOBALSINDEX, e.name.c_str());
  }
}

std::vector<std::string> HostFunctionRegistry::missing(ScriptType type) const { return missing_[typeIndex(type)]; }

const HostFunctionRegistry& programHostFunctions() {
  // Never destroyed: the thread that sets states up ahead uses it until the
  // process ends, static destructors included.
  static const HostFunctionRegistry* registry = new HostFunctionRegistry(allHostFunctionEntries());
  return *registry;
}

void registerScriptFunctions(std::string_view scriptType, const RefType& ref, lua_State* L) {
  registerScriptFunctions(scriptType, ref, L, programHostFunctions());
}

void registerScriptFunctions(std::string_view scriptType, const RefType& ref, lua_State* L,
                             const HostFunctionRegistry& registry) {
  auto type = scriptTypeFromName(scriptType);
  if (!type) throw std::invalid_argument("registerScriptFunctions: unknown script type " + vt::show(scriptType));
  registry.registerInto(L, *type, ref);
}

// ---- the common functions ----

namespace {

// (name, f): runs f protected and timed as "lua:" + name; gives all its results.
int logTimeIntervalFunction(const RefType& ref, lua_State* L) {
  if (lua_gettop(L) < 2) throw UserError("brackwen_log_time_interval needs a name and a function");
  std::string name = readText(L, 1).value_or("");
  lua_remove(L, 1);
  // With more than two arguments the last one is called; only its results return.
  int below = lua_gettop(L) - 1;
  int status = logTimeInterval(ref, "lua:" + name, [&] { return lua_pcall(L, 0, LUA_MULTRET, 0); });
  if (status != 0) {
    // Past the run's time the error caught here is the memory error that
    // stops it; the line says why.
    if (StateBudget* budget = StateBudget::of(L); budget && budget->timedOut()) throw UserError(*budget->timedOut());
    throw UserError(readText(L, -1).value_or(""));
  }
  return lua_gettop(L) - below;
}

}  // namespace

std::vector<HostFunctionEntry> commonHostFunctions() {
  return {
      {"brackwen_log_time_interval",
       [](lua_State* L, const RefType& ref) {
         pushGuardedRawFunction(
             L, [&ref](lua_State* S) { return logTimeIntervalFunction(ref, S); }, "brackwen_log_time_interval");
       }},
      {"parse_table_string",
       [](lua_State* L, const RefType&) {
         pushTypedFunction(L, [](const std::string& s) { return parseTableString(s); });
       }},
      {"get_recipes",
       [](lua_State* L, const RefType& ref) {
         pushTypedFunction(L, [&ref]() {
           return lua_log_line(ref, "get_recipes", [] { return readWholeFile(kRecipesFile); });
         });
       }},
  };
}

}  // namespace brackwen::lua
