#pragma once
// The settings kept on the game server: the character, ascension and day maps,
// stamped with the turn count, as one JSON object that travels inside the
// player's action-bar object, and their application back to the state.
//
// The settings object, members in this order, every leaf a JSON string:
//   "character": {"name", "state"}, "ascension": {"ascension", "state"},
//   "day": {"ascension-day", "state"}, "timestamp": {"turnsplayed"}
// Each "state" is the map in the value text notation, as a state file holds it
// but without the line feed. The session map (it holds "pwd") never goes in.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// The settings object of the request's state. Needs loaded state whose session
// map holds "character", "ascension number" and "day" (the two numbers whole
// integers); prints "new server settings timestamp: (T,{...})". Changes nothing.
Json buildServerSettings(const RefType& ref, int64_t turnsplayed);

// Applies a stored settings object while it is not older than the current turn
// count and fits the character, then its ascension, then its day. Gives the
// labels of what was loaded: "Nothing", or "account", "skills" and, as far as
// they fit, "ascension flags", "day flags". Every member used is checked before
// any map changes; the chosen maps are replaced in memory in one update, and
// the request and session maps never are.
std::vector<std::string> applyServerSettings(const RefType& ref, const Json& stored, int64_t turnsplayed);

}  // namespace brackwen
