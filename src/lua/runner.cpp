#include "lua/runner.hpp"

#include <lua.hpp>

#include <new>
#include <stdexcept>

#include "lua/functions.hpp"
#include "lua/values.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/text_logs.hpp"
#include "util/output.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

constexpr const char* kTracebackHandler =
    "local dtb = debug.traceback; return function(e) brackwen_debug_traceback = dtb(\"\", 2) return e end";

// A Lua error outside any protected call would otherwise end the process.
int throwOnPanic(lua_State* L) {
  const char* m = lua_tostring(L, -1);
  throw std::runtime_error(std::string("unprotected Lua error: ") + (m ? m : "(no message)"));
}

class LuaState {
 public:
  LuaState() : L_(luaL_newstate()) {
    if (!L_) throw std::bad_alloc();
    lua_atpanic(L_, throwOnPanic);
  }
  ~LuaState() { close(); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  LuaState(LuaState&& other) noexcept : L_(std::exchange(other.L_, nullptr)) {}

  lua_State* get() const { return L_; }
  void close() {
    if (L_) lua_close(std::exchange(L_, nullptr));
  }

 private:
  lua_State* L_;
};

// A value as text for the printed lines and messages; a script may raise any
// value, and the traceback may be missing (the handler does not run for a
// memory error).
std::string valueText(lua_State* L, int index) {
  if (auto t = readText(L, index)) return *t;
  return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
}

// States that wait for the request's answer before they are closed may hold
// this much memory together; beyond it a state is closed at once.
constexpr size_t kDeferredCloseLimit = 16 << 20;

// Closing is work the answer does not need: it waits for the answer, unless
// the request has set aside enough already.
void closeTimed(const RefType& ref, LuaState& state) {
  logTimeInterval(ref, "close lua", [&] { state.close(); });
}

void closeAfterAnswer(const RefType& ref, std::optional<LuaState>& state) {
  const auto& later = ref.otherstuff.afteranswer;
  size_t bytes = static_cast<size_t>(lua_gc(state->get(), LUA_GCCOUNT, 0)) * 1024;
  if (!later || !later->setAside(bytes, kDeferredCloseLimit)) {
    closeTimed(ref, *state);
    return;
  }
  auto held = std::make_shared<LuaState>(std::move(*state));
  state.reset();
  later->add([ref, held] { closeTimed(ref, *held); });
}

const std::string* lookup(const Params& globals, std::string_view name) {
  for (const auto& [k, v] : globals)
    if (k == name) return &v;
  return nullptr;
}

void writeOpeningLine(const RefType& ref, const std::string& scriptFile, const Params& globals) {
  try {
    const std::string* path = lookup(globals, "path");
    const std::string* params = lookup(globals, "params");
    const std::string* text = lookup(globals, "text");
    std::string label = "run_lua_code:" + scriptFile + " [" +
                        vt::show(path ? std::optional<std::string>(*path) : std::nullopt) + ", param length " +
                        std::to_string(params ? params->size() : 0);
    label += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    lua_log_line(ref, label, [] {});
  } catch (const std::exception& e) {
    printLine(std::string("run_lua_code error: ") + e.what());
  }
}

}  // namespace

RunResult run_lua_code(std::string_view scriptType, const std::string& scriptFile, const RefType& ref,
                       const Params& globals, const HostFunctionRegistry& registry) {
  writeOpeningLine(ref, scriptFile, globals);

  std::optional<LuaState> state;  // closed on every way out, an escaping failure included
  int loadStatus = logTimeInterval(ref, "setup lua: " + scriptFile, [&] {
    std::string code = readWholeFile(scriptFile);
    lua_State* L = state.emplace().get();
    luaL_openlibs(L);
    registerScriptFunctions(scriptType, ref, L, registry);
    for (const auto& [name, value] : globals) {
      pushText(L, value);
      lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
    }
    registerTypedFunction(L, "brackwen_debug_print", [&ref](const std::string& message) {
      lua_log_line(ref, "brackwen_debug_print: " + message, [] {});
    });
    // The handler stays at index 1.
    luaL_loadstring(L, kTracebackHandler);
    lua_pcall(L, 0, 1, 0);
    // Named by the text itself, as Lua then names the chunk by its beginning
    // in messages; loaded with its length, so a NUL byte does not cut it.
    return luaL_loadbuffer(L, code.data(), code.size(), code.c_str());
  });
  lua_State* L = state->get();

  RunResult result;
  if (loadStatus != 0) {
    std::string message = valueText(L, -1);
    printLines({"luaload error!", "luaload error, top = " + std::to_string(lua_gettop(L)),
                "luaload error: " + message});
    result = ScriptFailure{"error " + std::to_string(loadStatus) + " loading code (" + scriptFile + "):\n" + message,
                           ""};
  } else {
    int status = logTimeInterval(ref, "run lua code: " + scriptFile,
                                 [&] { return lua_pcall(L, 0, LUA_MULTRET, 1); });
    if (status != 0) {
      int top = lua_gettop(L);
      std::string message = valueText(L, -1);
      lua_getfield(L, LUA_GLOBALSINDEX, "brackwen_debug_traceback");
      std::string traceback = readText(L, -1).value_or("");
      printLines({"lua error!", "lua error, top = " + std::to_string(top), "lua error: " + message,
                  "traceback: " + traceback});
      result = ScriptFailure{"error running code (" + scriptFile + "):\n" + message, traceback};
    } else {
      ScriptValues values;
      int n = lua_gettop(L);
      for (int i = 2; i <= n; ++i) values.push_back(readText(L, i));
      result = std::move(values);
    }
  }
  closeAfterAnswer(ref, state);
  return result;
}

}  // namespace brackwen::lua
