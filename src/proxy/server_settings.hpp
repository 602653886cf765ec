#pragma once
// The settings kept on the game server, inside the JSON object the game keeps
// for the player under "/actionbar.php": the game's own members stay as they
// are, in their order, and the one member "brackwen state" comes last.
#include <optional>
#include <string>

#include "zoz/util_types.hpp"

namespace brackwen {

// Fetches the action-bar object, replaces its "brackwen state" with the
// settings built from the request's state and posts it back (a processed page
// load of the request). Gives the JSON text posted. Nothing is posted when the
// fetch, its answer or the state fails; every failure escapes.
std::string storeSettingsOnServer(const RefType& ref);

// Fetches the action-bar object and applies its "brackwen state" to the
// request's state, then saves the state. None when there is no such member
// (nothing changes); otherwise the labels of what was loaded as a written list
// of texts, such as ["account","skills"]. Every failure escapes.
std::optional<std::string> loadSettingsFromServer(const RefType& ref);

}  // namespace brackwen
