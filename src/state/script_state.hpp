#pragma once
// The operations behind the scripts' state functions, with their checks and
// messages; the Lua bridge registers them as typed functions, so a failure's
// text ("user error (...)") is what the script sees. A failed call changes
// nothing.
//
//   get_state(stateset, name)        -> getScriptState
//   set_state(stateset, name, value) -> setScriptState
//   reset_fight_state()              -> dropFightStateEntries (state_store.hpp)
//   can_read_state()                 -> canReadState (zoz/util.hpp)
//   get_chat_state(name)             -> getChatState
//   set_chat_state(name, value)      -> setChatState
#include <string>
#include <string_view>

#include "zoz/util_types.hpp"

namespace brackwen {

// The value, or the empty text. Statesets: "fight" (day entries "fight." + name),
// "session", "character", "ascension", "day".
std::string getScriptState(const RefType& ref, std::string_view stateset, std::string_view name);

// An empty value removes the entry. "character" cannot be written.
void setScriptState(const RefType& ref, std::string_view stateset, std::string_view name, std::string_view value);

// The character's chat state file ("chat-" + name + ".state"), read on every call.
std::string getChatState(const RefType& ref, std::string_view name);
// Reads the file, sets the entry (an empty value stays an empty entry), writes it back.
void setChatState(const RefType& ref, std::string_view name, std::string_view value);

}  // namespace brackwen
