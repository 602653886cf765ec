#include "lua/version_functions.hpp"

#include "gamedata/downloads.hpp"

namespace brackwen::lua {

std::vector<HostFunctionEntry> versionHostFunctions() {
  return {
      {"get_current_brackwen_version",
       [](lua_State* L, const RefType&) { pushTypedFunction(L, [] { return currentVersionInfo(); }); }},
      // A failed download reaches the script as its Lua error.
      {"get_latest_brackwen_version",
       [](lua_State* L, const RefType&) { pushTypedFunction(L, [] { return latestVersionCheck(); }); }},
  };
}

}  // namespace brackwen::lua
