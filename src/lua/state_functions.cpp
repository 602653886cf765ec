/*
 * Builds the table that pairs each Lua name with an installer, which wraps one state operation in
 * a typed closure for the given request. Installing reads and writes no state; that happens when
 * the script calls the function. The closures hold the RefType by reference, so it must outlive
 * every call the script can make.
 */
#include "lua/state_functions.hpp"

#include <string>

#include "state/script_state.hpp"
#include "state/state_store.hpp"
#include "zoz/api.hpp"
#include "zoz/info.hpp"
#include "zoz/util.hpp"

namespace brackwen::lua {

std::vector<HostFunctionEntry> stateHostFunctions() {
  return {
      {"can_read_state",
       [](lua_State* L, const RefType& ref) {
         // A string, not a boolean: "no" is true in a Lua condition, so a script has to compare
         // the text.
         pushTypedFunction(L, [&ref]() { return std::string(canReadState(ref) ? "yes" : "no"); });
       }},
      {"get_state",
       [](lua_State* L, const RefType& ref) {
         pushTypedFunction(L, [&ref](const std::string& stateset, const std::string& name) {
           return getScriptState(ref, stateset, name);
         });
       }},
      {"set_state",
       [](lua_State* L, const RefType& ref) {
         pushTypedFunction(L, [&ref](const std::string& stateset, const std::string& name, const std::string& value) {
           setScriptState(ref, stateset, name, value);
         });
       }},
      {"reset_fight_state",
       [](lua_State* L, const RefType& ref) { pushTypedFunction(L, [&ref]() { dropFightStateEntries(ref); }); }},
      {"get_chat_state",
       [](lua_State* L, const RefType& ref) {
         // Chat state is addressed by name alone, without the stateset that get_state takes.
         pushTypedFunction(L, [&ref](const std::string& name) { return getChatState(ref, name); });
       }},
      {"set_chat_state",
       [](lua_State* L, const RefType& ref) {
         pushTypedFunction(L, [&ref](const std::string& name, const std::string& value) {
           setChatState(ref, name, value);
         });
       }},
      {"get_character_name",
       [](lua_State* L, const RefType& ref) { pushTypedFunction(L, [&ref]() { return getCharName(ref); }); }},
      {"get_player_id",
       [](lua_State* L, const RefType& ref) {
         pushTypedFunction(L, [&ref](const std::string& name) {
           auto id = getPlayerId(name, ref);
           // No id becomes the string "-1", which in Lua does not equal the number -1. The test is
           // for presence, so an id of 0 would still give "0".
           return id ? std::to_string(*id) : std::string("-1");
         });
       }},
  };
}

}  // namespace brackwen::lua
