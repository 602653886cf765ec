#pragma once
// The state functions scripts get: can_read_state, get_state, set_state and
// reset_fight_state for the page scripts; get_chat_state, set_chat_state,
// get_character_name and get_player_id for the chat script. All are typed: a
// failure reaches the script as its text and nothing is printed.
#include <vector>

#include "lua/functions.hpp"

namespace brackwen::lua {

std::vector<HostFunctionEntry> stateHostFunctions();

}  // namespace brackwen::lua
